#pragma once
// Convert TXT/CSV to LAS/LAZ (Tools > Point Cloud): the user picks delimited
// text point files, previews the first, maps its columns to LAS fields and
// converts every file with that one mapping through the point-cloud library's
// text converter; afterwards the new files can be opened in the project. The
// preview, the mapping, the output names and the run are free functions over
// plain values, and the dialog takes its input paths as an argument, so tests
// drive it without a file dialog.

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableWidget;

namespace tarvik {

class TarvikMainWindow;

// What "Load Columns" finds in the first lines of a file.
struct TextToLasPreview {
    char delimiter = ',';
    bool header = false;
    QStringList names;       // the header's fields, else "Column 1", "Column 2", ...
    QList<QStringList> rows; // the lines after the header, split
    std::vector<int> roles;  // the guessed role of each column (TextColumnRole codes)
};

// Reads at most the first ten lines of `path`. False with the warning to
// show: the file does not open, holds only blank lines, or has fewer than
// three columns.
bool tarvikTextToLasPreview(const QString& path, TextToLasPreview& preview, QString& error);

// "comma", "semicolon", "tab" or "whitespace".
QString tarvikTextDelimiterName(char delimiter);

// The information label after a column load of `fileCount` selected files.
QString tarvikTextToLasPreviewText(const QString& firstPath, const TextToLasPreview& preview, int fileCount);

// The input line: the full path of one file, else "<n> files selected (<first name>, ...)".
QString tarvikTextToLasSelectionText(const QStringList& paths);

// The column of each LAS field (-1 when no column names it; a later column
// wins over an earlier one) and the two format flags.
struct TextToLasColumns {
    int x = -1, y = -1, z = -1, intensity = -1, classification = -1, returnNumber = -1, numberOfReturns = -1,
        gpsTime = -1, red = -1, green = -1, blue = -1;
    bool withGpsTime = false;
    bool withColour = false;
};
TextToLasColumns tarvikTextToLasColumns(const std::vector<int>& roles);

// One output per input in `folder`: the input's complete base name with
// ".laz" or ".las". A name an earlier input of the run already took gets
// "_2", "_3", ... so no output replaces another one of the same run.
QStringList tarvikTextToLasOutputPaths(const QStringList& inputs, const QString& folder, bool laz);

// Everything the dialog hands to the run.
struct TextToLasRequest {
    QStringList inputs;
    char delimiter = ',';
    bool header = false;
    std::vector<int> roles; // one per column, in column order
    double xyScale = 0.001;
    double zScale = 0.001;
    QString epsg;
    QString outputFolder; // empty: the first input's folder
    bool laz = true;
};

// The conversion after the dialog closed: every file in order, the failures
// in one warning, the log line, the information box and the question to open
// the new files. True when at least one file was converted.
bool tarvikRunTextToLas(TarvikMainWindow& window, const TextToLasRequest& request);

// The dialog. Its slots change only its own widgets and lists.
class TextToLasDialog : public QDialog {
public:
    explicit TextToLasDialog(QWidget* parent);

    // A new choice of input files (what the input "Browse..." does after
    // its file dialog): the column load has to be repeated.
    void setInputPaths(const QStringList& paths);
    // "Load Columns" on the first selected file.
    void loadColumns();
    // The values for the run; the roles are the mapping combos' indexes.
    TextToLasRequest request() const;

    QStringList inputPaths;
    char delimiter = ',';
    bool header = false;
    int columnCount = 0;
    QStringList columnNames;
    QList<QComboBox*> mappingCombos;

    QLineEdit* inputEdit = nullptr;
    QPushButton* loadButton = nullptr;
    QPushButton* convertButton = nullptr;
    QLabel* infoLabel = nullptr;
    QTableWidget* previewTable = nullptr;
    QScrollArea* mappingScroll = nullptr;
    QFormLayout* mappingForm = nullptr;
    QDoubleSpinBox* xyScale = nullptr;
    QDoubleSpinBox* zScale = nullptr;
    QLineEdit* epsgEdit = nullptr;
    QLineEdit* outputFolderEdit = nullptr;
    QComboBox* formatCombo = nullptr;

private:
    void browseFiles();
    void browseOutputFolder();
};

// Builds the dialog, runs it and converts when it is accepted. True when at
// least one file was converted.
bool tarvikShowTextToLasTool(TarvikMainWindow& window);

// Registers the command "showTextToLasTool".
void tarvikInstallTextToLasTool(TarvikMainWindow& window);

} // namespace tarvik
