/*
 * Converts delimited text point files to LAS or LAZ through one column mapping, guessed from the
 * first file and corrected by the user. The installed command opens the dialog; a column load
 * fills its preview table and one role combo per column, and an accepted dialog is flattened into
 * a plain request that the run works through file by file. Files must be chosen before columns can
 * be loaded, and columns loaded before Convert is enabled, because the delimiter, the header flag
 * and the roles all come from that load. The run derives the output names, calls the library
 * converter, collects failures and offers the results for import.
 */
#include "tools/text_to_las_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "cli/cli_args.h"
#include "pointcloud/text_to_las.h"
#include "project/open_point_clouds.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Shared by the message boxes of the load and the run; the dialog window sets its own title, which
// also mentions CSV.
const QString kTextToLasTitle = QStringLiteral("Convert TXT to LAS/LAZ");

void warn(QWidget* parent, const QString& text)
{
    QMessageBox::warning(parent, kTextToLasTitle, text, QMessageBox::Ok);
}

// The splitter works on std::string, so text goes to UTF-8 and back, which keeps non-ASCII column
// names intact. The header line and the data lines both pass through here, so they are cut by the
// same rule.
QStringList splitFields(const QString& line, char delimiter)
{
    QStringList fields;
    for (const std::string& field : tarvikSplitTextFields(line.toStdString(), delimiter))
        fields.append(QString::fromStdString(field));
    return fields;
}

// The role code is used directly as an index into the name table without a range check, so callers
// must stay within TextColumnSkip to TextColumnBlue.
QString roleName(int role)
{
    return QString::fromStdString(text_column_role_names()[static_cast<std::size_t>(role)]);
}

} // namespace

// Works on the first lines only: finds the delimiter, decides whether line one is a header, names
// the columns, splits the remaining lines and guesses one role per column. On success names and
// roles have the same length, at least 3, while a row may have more or fewer fields than that.
bool tarvikTextToLasPreview(const QString& path, TextToLasPreview& preview, QString& error)
{
    // Both outputs are reset first, so a reused preview or error string carries nothing over from
    // an earlier call.
    preview = TextToLasPreview{};
    error.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("Could not open ") + path + QStringLiteral(" for preview.");
        return false;
    }
    QStringList lines;
    // Blank lines count towards the ten lines read but are not kept.
    for (int i = 0; i < 10 && !file.atEnd(); ++i) {
        QString line = QString::fromUtf8(file.readLine());
        // Text mode already turns CR LF into LF on reading; the loop also removes any carriage
        // return that is still left at the end.
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Trimming serves only this test. The line is stored untrimmed, so a leading or trailing
        // tab still reaches the splitter as a delimiter.
        if (!line.trimmed().isEmpty())
            lines.append(line);
    }
    file.close();
    // Must come before the delimiter detection, which reads the first element of the list.
    if (lines.isEmpty()) {
        error = QStringLiteral("The selected file appears to be empty.");
        return false;
    }
    preview.delimiter = tarvikDetectTextDelimiter(lines.front().toStdString());
    const QStringList first = splitFields(lines.front(), preview.delimiter);
    // One field that does not parse as a number is enough to make the first line a header: "x,y,z"
    // is one, "1.5,2.5,3.5" is not. An empty field does not parse either and therefore counts as
    // text.
    for (const QString& field : first) {
        bool number = false;
        field.trimmed().toDouble(&number);
        if (!number) {
            preview.header = true;
            break;
        }
    }
    const int columns = static_cast<int>(first.size());
    // Besides informing the user, this guarantees that the fallback below can write roles 0, 1 and
    // 2 without leaving the vector.
    if (columns < 3) {
        error = QStringLiteral("The file needs at least 3 columns (X, Y, Z).");
        return false;
    }
    if (preview.header) {
        preview.names = first;
        // The header leaves the list so that it does not show up again as the first data row;
        // `first` is a separate copy and stays valid.
        lines.removeFirst();
    } else {
        for (int i = 1; i <= columns; ++i)
            preview.names.append(QStringLiteral("Column %1").arg(i));
    }
    for (const QString& line : lines)
        preview.rows.append(splitFields(line, preview.delimiter));

    // Columns start as skipped, and without a header no name is looked up, so a file of plain
    // numbers ends up as X, Y, Z and then skipped columns.
    preview.roles.assign(static_cast<std::size_t>(columns), TextColumnSkip);
    if (preview.header)
        for (int i = 0; i < columns; ++i)
            preview.roles[static_cast<std::size_t>(i)] = tarvikGuessTextColumns(preview.names[i].toStdString());
    // Without a recognised name the first three columns are taken as the
    // coordinates, the usual order of point text files.
    const auto named = [&preview](int role) {
        // Searches the roles as they are at the moment of the call, so a guess overwritten by an
        // earlier fallback is noticed. With only Y recognised, in column 0, X takes column 0, Y is
        // then found missing and takes column 1, and Z takes column 2.
        return std::find(preview.roles.begin(), preview.roles.end(), role) != preview.roles.end();
    };
    if (!named(TextColumnX))
        preview.roles[0] = TextColumnX;
    if (!named(TextColumnY))
        preview.roles[1] = TextColumnY;
    if (!named(TextColumnZ))
        preview.roles[2] = TextColumnZ;
    return true;
}

QString tarvikTextDelimiterName(char delimiter)
{
    switch (delimiter) {
    case ',': return QStringLiteral("comma");
    case ';': return QStringLiteral("semicolon");
    case '\t': return QStringLiteral("tab");
    // A blank ends up here, as does any character without a case of its own.
    default: return QStringLiteral("whitespace");
    }
}

QString tarvikTextToLasPreviewText(const QString& firstPath, const TextToLasPreview& preview, int fileCount)
{
    // Carries its own leading line break because it is appended directly behind the column count;
    // for a single file it is empty and the text ends with that count.
    const QString many =
        fileCount > 1
            ? QStringLiteral("\n%1 files selected; this same column mapping will be applied to all of them.")
                  .arg(fileCount)
            : QString();
    return QStringLiteral("Preview file: %1\nDetected delimiter: %2   Header row: %3   Columns: %4%5")
        .arg(QFileInfo(firstPath).fileName(), tarvikTextDelimiterName(preview.delimiter),
             preview.header ? QStringLiteral("yes") : QStringLiteral("no"))
        .arg(preview.names.size())
        .arg(many);
}

QString tarvikTextToLasSelectionText(const QStringList& paths)
{
    if (paths.size() == 1)
        return paths.front();
    // Has to be ruled out before the last return, which takes the first path of the list.
    if (paths.isEmpty())
        return {};
    return QStringLiteral("%1 files selected (%2, ...)").arg(paths.size()).arg(QFileInfo(paths.front()).fileName());
}

// Inverts the mapping: the input gives a role for each column, the result gives a column for each
// field. Roles X, Y, Z, Skip, X yield x = 4, y = 1 and z = 2, because the second X overwrites the
// first. Fields without a column keep -1.
TextToLasColumns tarvikTextToLasColumns(const std::vector<int>& roles)
{
    TextToLasColumns c;
    // In the order of the role codes.
    int* const fields[] = {nullptr,   &c.x,           &c.y,           &c.z,
                           &c.intensity, &c.classification, &c.returnNumber, &c.numberOfReturns,
                           &c.gpsTime, &c.red,          &c.green,       &c.blue};
    for (std::size_t column = 0; column < roles.size(); ++column) {
        const int role = roles[column];
        // Rejects codes the pointer table has no field for; without it the skip role would write
        // through the null entry and a larger code would read past the end of the table.
        if (role <= TextColumnSkip || role > TextColumnBlue)
            continue;
        *fields[role] = static_cast<int>(column);
        c.withGpsTime = c.withGpsTime || role == TextColumnGpsTime;
        // A single colour column is enough to set the flag; the other channels then stay at -1 and
        // are passed to the converter like that.
        c.withColour = c.withColour || role == TextColumnRed || role == TextColumnGreen || role == TextColumnBlue;
    }
    return c;
}

// The result has the length and order of the inputs, which the run relies on when it pairs them by
// index. Only the last suffix is replaced, so "site.v1.txt" becomes "site.v1.laz".
QStringList tarvikTextToLasOutputPaths(const QStringList& inputs, const QString& folder, bool laz)
{
    const QString suffix = laz ? QStringLiteral(".laz") : QStringLiteral(".las");
    const QDir dir(folder);
    QSet<QString> used;
    QStringList outputs;
    for (const QString& input : inputs) {
        const QString base = QFileInfo(input).completeBaseName();
        QString name = base + suffix;
        // Tests each numbered name as well, since an input may already have produced it: a.txt,
        // a_2.txt and a.csv give a.laz, a_2.laz and a_3.laz.
        for (int n = 2; used.contains(name); ++n)
            name = QStringLiteral("%1_%2%3").arg(base).arg(n).arg(suffix);
        used.insert(name);
        outputs.append(dir.filePath(name));
    }
    return outputs;
}

// Needs no dialog, only the request. A file that fails is recorded and the loop goes on, so one
// bad file does not stop the others; the result depends on whether anything was written.
bool tarvikRunTextToLas(TarvikMainWindow& window, const TextToLasRequest& request)
{
    if (request.inputs.isEmpty() || request.roles.empty())
        return false;
    const TextToLasColumns c = tarvikTextToLasColumns(request.roles);
    // The mapping combos let the user unassign a coordinate, so this is checked here before any
    // output is made.
    if (c.x < 0 || c.y < 0 || c.z < 0) {
        warn(&window, QStringLiteral("X, Y and Z columns must be assigned."));
        return false;
    }
    // With no folder given, all outputs go beside the first input, even when other inputs come
    // from different folders.
    const QString folder = request.outputFolder.trimmed().isEmpty()
                               ? QFileInfo(request.inputs.front()).absolutePath()
                               : request.outputFolder.trimmed();
    // The field asks for an EPSG code; a bare number is one.
    QString crs = request.epsg.trimmed();
    bool isCode = false;
    // "32633" becomes "EPSG:32633". Text such as "EPSG:32633" does not parse as an unsigned number
    // and is passed on as typed, and an empty field stays empty.
    crs.toUInt(&isCode);
    if (isCode)
        crs = QStringLiteral("EPSG:") + crs;
    const QStringList outputs = tarvikTextToLasOutputPaths(request.inputs, folder, request.laz);
    QStringList written;
    QStringList failures;
    for (int i = 0; i < request.inputs.size(); ++i) {
        const QString& input = request.inputs[i];
        const QString& output = outputs[i];
        const QString name = QFileInfo(input).fileName();
        // A text file named like a point cloud could otherwise be converted
        // over itself, and one input over another.
        bool namesInput = false;
        // Compares the output with the whole input list and not just its own source. For text
        // files a.txt and a.laz in one folder with LAZ output, a.txt would write a.laz and is
        // refused, while a.laz goes to a_2.laz.
        for (const QString& other : request.inputs)
            namesInput = namesInput || cli_paths_name_same_file(other.toStdString(), output.toStdString());
        if (namesInput) {
            failures.append(QStringLiteral("%1: %2").arg(name, QStringLiteral("The output %1 would replace an input "
                                                                              "file.")
                                                                   .arg(QDir::toNativeSeparators(output))));
            continue;
        }
        // Declared inside the loop so that a message from one file cannot be reported for the
        // next.
        std::string error;
        std::string clamped;
        // The column arguments are positional integers, so a swapped pair would compile and
        // silently mix up fields. The delimiter and header flag are those found in the first file
        // and apply to each input.
        if (tarvikConvertTextToLas(input.toStdString(), output.toStdString(), request.delimiter, request.header, c.x,
                                   c.y, c.z, c.intensity, c.classification, c.returnNumber, c.numberOfReturns,
                                   c.gpsTime, c.red, c.green, c.blue, request.xyScale, request.zScale, c.withGpsTime,
                                   c.withColour, error, &clamped, crs.toStdString())) {
            written.append(output);
            // A clamping message does not make the file a failure; it still counts as written and
            // the message goes to the log only.
            if (!clamped.empty())
                window.appendLog(QStringLiteral("Convert TXT to LAS/LAZ: %1: %2")
                                     .arg(name, QString::fromStdString(clamped)));
        } else {
            failures.append(QStringLiteral("%1: %2").arg(name, QString::fromStdString(error)));
        }
    }
    // Shown before the early return below, so the reasons also appear when no file could be
    // converted.
    if (!failures.isEmpty())
        warn(&window, QStringLiteral("Some files failed to convert:\n\n%1").arg(failures.join(QLatin1Char('\n'))));
    if (written.isEmpty())
        return false;
    window.appendLog(QStringLiteral("Convert TXT to LAS/LAZ: %1 of %2 file(s) converted to %3")
                         .arg(written.size())
                         .arg(request.inputs.size())
                         .arg(QDir::toNativeSeparators(folder)));
    QMessageBox::information(&window, kTextToLasTitle,
                             QStringLiteral("Converted %1 of %2 file(s) successfully.")
                                 .arg(written.size())
                                 .arg(request.inputs.size()),
                             QMessageBox::Ok);
    const auto answer = QMessageBox::question(&window, kTextToLasTitle,
                                              QStringLiteral("Import the converted LAS/LAZ file(s) into the current "
                                                             "project now?"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // Only the files actually written are offered to the project. Declining the import does not
    // change the result, which reports the conversion.
    if (answer == QMessageBox::Yes)
        tarvikOpenPointCloudPaths(window, written, QStringLiteral("Converted from TXT/CSV"), false);
    return true;
}

// --- The dialog ----------------------------------------------------------------------------------

TextToLasDialog::TextToLasDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Convert TXT/CSV to LAS/LAZ"));
    setMinimumWidth(760);
    auto* layout = new QVBoxLayout(this);

    auto* inputGroup = new QGroupBox(QStringLiteral("1. Input file(s)"), this);
    auto* inputLayout = new QVBoxLayout(inputGroup);
    auto* inputRow = new QHBoxLayout;
    inputEdit = new QLineEdit(inputGroup);
    inputEdit->setReadOnly(true);
    inputEdit->setPlaceholderText(QStringLiteral("No files selected"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), inputGroup);
    inputRow->addWidget(inputEdit, 1);
    inputRow->addWidget(browse);
    inputLayout->addLayout(inputRow);
    loadButton = new QPushButton(QStringLiteral("Load Columns"), inputGroup);
    // Stays disabled until setInputPaths has received at least one path.
    loadButton->setEnabled(false);
    inputLayout->addWidget(loadButton, 0, Qt::AlignLeft);
    layout->addWidget(inputGroup);

    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut in the
    // title.
    auto* previewGroup = new QGroupBox(QStringLiteral("2. Preview && column mapping"), this);
    auto* previewLayout = new QVBoxLayout(previewGroup);
    infoLabel = new QLabel(QStringLiteral("Select file(s) above, then click \"Load Columns\" to preview the data and "
                                          "assign X/Y/Z (and optional) fields."),
                           previewGroup);
    infoLabel->setWordWrap(true);
    previewLayout->addWidget(infoLabel);
    previewTable = new QTableWidget(previewGroup);
    previewTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Its full height from the start, so the rows a column load adds are
    // not squeezed out of sight by the rows below.
    previewTable->setMinimumHeight(140);
    previewTable->setMaximumHeight(140);
    previewLayout->addWidget(previewTable);
    previewLayout->addWidget(new QLabel(QStringLiteral("Column mapping:"), previewGroup));
    mappingScroll = new QScrollArea(previewGroup);
    mappingScroll->setWidgetResizable(true);
    mappingScroll->setMaximumHeight(220);
    // Parent of the form and of the combos and labels in it; loadColumns reaches it again through
    // the form's parentWidget().
    auto* mappingHost = new QWidget(mappingScroll);
    mappingForm = new QFormLayout(mappingHost);
    mappingScroll->setWidget(mappingHost);
    previewLayout->addWidget(mappingScroll);
    layout->addWidget(previewGroup);

    auto* lasGroup = new QGroupBox(QStringLiteral("3. LAS output settings"), this);
    auto* lasForm = new QFormLayout(lasGroup);
    const auto scaleBox = [lasGroup] {
        auto* box = new QDoubleSpinBox(lasGroup);
        // Decimals must be set before range and value, because the spin box rounds both to its
        // current precision. With the default of two decimals the minimum of 0.000001 would become
        // 0 and allow a zero scale.
        box->setDecimals(6);
        box->setRange(0.000001, 1.0);
        box->setValue(0.001);
        return box;
    };
    xyScale = scaleBox();
    zScale = scaleBox();
    lasForm->addRow(QStringLiteral("XY scale"), xyScale);
    lasForm->addRow(QStringLiteral("Z scale"), zScale);
    auto* offsetNote = new QLabel(QStringLiteral("Offset is set automatically to each file's own minimum X/Y/Z, the "
                                                 "usual LAS/LAZ convention."),
                                  lasGroup);
    offsetNote->setWordWrap(true);
    lasForm->addRow(offsetNote);
    epsgEdit = new QLineEdit(lasGroup);
    epsgEdit->setPlaceholderText(QStringLiteral("e.g. 32633 (optional; left blank writes no projection)"));
    lasForm->addRow(QStringLiteral("Output CRS / EPSG code"), epsgEdit);
    layout->addWidget(lasGroup);

    auto* outputGroup = new QGroupBox(QStringLiteral("4. Output location"), this);
    auto* outputForm = new QFormLayout(outputGroup);
    auto* folderRow = new QHBoxLayout;
    outputFolderEdit = new QLineEdit(outputGroup);
    outputFolderEdit->setReadOnly(true);
    outputFolderEdit->setPlaceholderText(QStringLiteral("Defaults to the input file's own folder"));
    auto* folderBrowse = new QPushButton(QStringLiteral("Browse..."), outputGroup);
    folderRow->addWidget(outputFolderEdit, 1);
    folderRow->addWidget(folderBrowse);
    outputForm->addRow(QStringLiteral("Output folder"), folderRow);
    formatCombo = new QComboBox(outputGroup);
    // LAZ has to stay the first entry, since request() recognises it by index 0.
    formatCombo->addItems({QStringLiteral("LAZ (compressed)"), QStringLiteral("LAS (uncompressed)")});
    outputForm->addRow(QStringLiteral("Output format"), formatCombo);
    layout->addWidget(outputGroup);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    convertButton = buttons->button(QDialogButtonBox::Ok);
    convertButton->setText(QStringLiteral("Convert"));
    // Only a successful loadColumns enables it, so the dialog cannot be accepted with this button
    // before a mapping exists.
    convertButton->setEnabled(false);
    layout->addWidget(buttons);

    connect(browse, &QPushButton::clicked, this, [this] { browseFiles(); });
    connect(loadButton, &QPushButton::clicked, this, [this] { loadColumns(); });
    connect(folderBrowse, &QPushButton::clicked, this, [this] { browseOutputFolder(); });
    // Accepting merely closes the dialog; the conversion starts afterwards in
    // tarvikShowTextToLasTool.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TextToLasDialog::browseFiles()
{
    const QStringList picked =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Select Text/CSV Point Files"), QString(),
                                      QStringLiteral("Text point files (*.txt *.csv *.asc *.xyz);;All files (*.*)"));
    // A cancelled file dialog returns an empty list, which leaves the earlier choice and its
    // mapping in place.
    if (!picked.isEmpty())
        setInputPaths(picked);
}

void TextToLasDialog::browseOutputFolder()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Select output folder"),
                                                             outputFolderEdit->text(), QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        outputFolderEdit->setText(chosen);
}

void TextToLasDialog::setInputPaths(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    inputPaths = paths;
    inputEdit->setText(tarvikTextToLasSelectionText(paths));
    loadButton->setEnabled(true);
    // The mapping on screen still belongs to the previous choice, so converting is blocked until
    // the columns are loaded again.
    convertButton->setEnabled(false);
}

// Reads into a local preview first, so a failed load shows its warning and leaves the members, the
// table and the combos as they were. On success it replaces all of them, including roles the user
// had changed by hand.
void TextToLasDialog::loadColumns()
{
    if (inputPaths.isEmpty())
        return;
    const QString first = inputPaths.front();
    TextToLasPreview preview;
    QString error;
    if (!tarvikTextToLasPreview(first, preview, error)) {
        warn(this, error);
        return;
    }
    delimiter = preview.delimiter;
    header = preview.header;
    columnCount = static_cast<int>(preview.names.size());
    columnNames = preview.names;
    infoLabel->setText(tarvikTextToLasPreviewText(first, preview, static_cast<int>(inputPaths.size())));

    previewTable->clear();
    // Clearing the table keeps its dimensions, so both counts are set anew; the column count has
    // to precede the labels, which only apply to existing columns.
    previewTable->setColumnCount(columnCount);
    previewTable->setRowCount(static_cast<int>(std::min<qsizetype>(5, preview.rows.size())));
    previewTable->setHorizontalHeaderLabels(columnNames);
    for (int row = 0; row < previewTable->rowCount(); ++row) {
        const QStringList& fields = preview.rows[row];
        // Bounded by both sizes: a short row leaves its last cells empty, and fields beyond the
        // named columns are not shown.
        for (int column = 0; column < columnCount && column < fields.size(); ++column)
            previewTable->setItem(row, column, new QTableWidgetItem(fields[column]));
    }

    while (mappingForm->rowCount() > 0)
        mappingForm->removeRow(0); // deletes the old combos with their rows
    // The rows just removed took their combos with them, so the old pointers must go before
    // anything reads the list.
    mappingCombos.clear();
    QStringList choices;
    // Entries are added in role-code order so that a combo's index is the role code itself. The
    // preselection below and request() both depend on this; sorting or filtering the list would
    // break them.
    for (int role = TextColumnSkip; role <= TextColumnBlue; ++role)
        choices.append(roleName(role));
    for (int i = 0; i < columnCount; ++i) {
        auto* combo = new QComboBox(mappingForm->parentWidget());
        combo->addItems(choices);
        combo->setCurrentIndex(preview.roles[static_cast<std::size_t>(i)]);
        mappingForm->addRow(QStringLiteral("Col %1 (%2)").arg(i + 1).arg(columnNames[i]), combo);
        mappingCombos.append(combo);
    }
    // The area asks for the height of its rows (up to its maximum, then it
    // scrolls), so a dialog opened before the rows existed grows to show
    // them instead of squeezing them. New rows of a shown form only appear
    // at the next event, so they are shown first to be measured.
    for (QWidget* child : mappingForm->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->show();
    // Recomputes the layout at once, so that the size hint read next includes the new rows.
    mappingForm->activate();
    // The frame is added on both sides. With a frame width of 1, rows needing 100 pixels give a
    // minimum of 102, while rows needing 300 are held at the maximum of 220 and scroll.
    mappingScroll->setMinimumHeight(
        std::min(mappingScroll->maximumHeight(), mappingForm->sizeHint().height() + 2 * mappingScroll->frameWidth()));
    // Fills an empty field only, so a folder chosen before the load is not overwritten.
    if (outputFolderEdit->text().isEmpty())
        outputFolderEdit->setText(QFileInfo(first).absolutePath());
    convertButton->setEnabled(true);
}

TextToLasRequest TextToLasDialog::request() const
{
    TextToLasRequest r;
    r.inputs = inputPaths;
    r.delimiter = delimiter;
    r.header = header;
    // The combos are stored in column order, so position in this vector is the column number and
    // the value is its role.
    for (const QComboBox* combo : mappingCombos)
        r.roles.push_back(combo->currentIndex());
    r.xyScale = xyScale->value();
    r.zScale = zScale->value();
    r.epsg = epsgEdit->text();
    r.outputFolder = outputFolderEdit->text();
    r.laz = formatCombo->currentIndex() == 0;
    return r;
}

bool tarvikShowTextToLasTool(TarvikMainWindow& window)
{
    TextToLasDialog dialog(&window);
    // Cancelling returns false just as a run without any converted file does. The two list checks
    // also cover an acceptance that did not come through the Convert button.
    if (dialog.exec() != QDialog::Accepted || dialog.inputPaths.isEmpty() || dialog.mappingCombos.isEmpty())
        return false;
    // Copies the values out of the widgets, so the run does not depend on the dialog's state.
    const TextToLasRequest request = dialog.request();
    return tarvikRunTextToLas(window, request);
}

void tarvikInstallTextToLasTool(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    // The lambda keeps a plain pointer to the window, whose own command table holds it; the
    // success flag of the tool is dropped here.
    window.windowCommands.insert(QStringLiteral("showTextToLasTool"), [w] { tarvikShowTextToLasTool(*w); });
}

} // namespace tarvik
