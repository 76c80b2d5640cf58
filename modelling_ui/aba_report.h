#pragma once
// The modelling report of one open modelling window: the HTML section made
// from what the pages show (exploration, every retained fit, the mapping
// model and the uncertainty results), the printable document around it, the
// report page with its preview from in-memory images, and the export as a
// self-contained HTML file with a PDF printed from it. GUI thread only.

#include <QColor>
#include <QColorSpace>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPoint>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

#include "window/deferred_text.h"

class QComboBox;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tarvik {

class AbaFigureLabel;
class AbaModelingWindow;
class AbaReportBrowser;

struct AbaReportPage {
    QPushButton* exportButton = nullptr;    // "GenerateAreaBasedReportButton"
    QComboBox* backgroundCombo = nullptr;   // "AbaReportFigureBackground"
    QPushButton* colourButton = nullptr;    // "AbaReportFigureColour"
    AbaReportBrowser* preview = nullptr;    // "AbaReportPreview"
    QString lastPreviewKey;
    QString logo; // the program logo as a PNG data URL, empty without one
    // The PNG data URLs of the last composition that wrote data URLs, by the
    // digest of what the PNG writer reads from each figure: an export, the
    // report job and the window's close compose the same figures again, and
    // a figure whose pixels did not change is not encoded again.
    QHash<QByteArray, QString> encodedFigures;
};

// A figure kept for a later encoding, at its place in a section's text:
// its pixel rows packed by zlib's fastest level (the figures are megabytes
// of mostly even background, kept as they are they would take hundreds of
// megabytes) and everything else the PNG writer reads of it.
struct AbaKeptFigure {
    qsizetype at = 0;
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    int dotsPerMeterX = 0;
    int dotsPerMeterY = 0;
    QPoint offset;
    qreal devicePixelRatio = 1.0;
    QColorSpace colorSpace;
    QList<QPair<QString, QString>> texts;
    QList<QRgb> colorTable;
    QByteArray rows;
};

// The figure kept at `at`, and the image it was kept from, the same in
// everything the PNG writer reads.
AbaKeptFigure abaKeepFigure(qsizetype at, const QImage& image);
QImage abaKeptFigureImage(const AbaKeptFigure& figure);

// One composition: the section text, the figure counter and, for the
// preview, the table the figures go to instead of data URLs.
struct AbaReportComposer {
    QString html;
    int figureCounter = 0;
    QHash<QString, QImage>* images = nullptr;
    // When set (and `images` is not), the figures are kept here instead of
    // being encoded, each with the place in `html` its data URL belongs at;
    // their source is left empty until abaSectionWithFigures puts it in.
    std::vector<AbaKeptFigure>* keptFigures = nullptr;
    // Data URLs of an earlier composition to reuse (read only) and those of
    // this one, both keyed by abaFigureDigest.
    const QHash<QByteArray, QString>* earlierFigures = nullptr;
    QHash<QByteArray, QString> encodedFigures;

    void paragraph(const QString& text);
    void table(const QTableWidget* table);
    // The figure's src text; with keptFigures the figure is kept for the
    // end of `html` as it stands, so the caller appends the returned (empty)
    // text there.
    QString figureSource(const QImage& image);
    void imageFigure(const QImage& image, const QString& caption);
    void labelFigure(const AbaFigureLabel* label, const QString& title, const QString& extraHtml);

private:
    void appendFigure(const QImage& image, const QString& captionHtml);
};

// A 128-bit hash of everything the PNG writer takes from an image (size,
// format, resolution, offset, colour space, text keys, colour table and the
// pixel rows): equal images give equal digests and equal PNG bytes. Not a
// cryptographic digest: the figures are the program's own drawings.
QByteArray abaFigureDigest(const QImage& image);

// The widget table as HTML: visible columns only, texts escaped.
QString abaReportTableHtml(const QTableWidget* table);

// The report section, empty without a fitted model. Figures go to `images`
// under "aba-report-figure-<n>" when given, else into PNG data URLs. The
// chart style is switched to the report's figure background for the
// composition and restored afterwards.
QString abaComposeReportHtml(AbaModelingWindow& window, QHash<QString, QImage>* images);

// The section of abaComposeReportHtml with data URLs, composed now with its
// figures kept (AbaKeptFigure); they are encoded when the text is first
// read, into the same text an immediate composition gives. What the report
// section provider hands out: a section that nobody reads costs no encoding.
DeferredText abaComposeReportSectionOnRead(AbaModelingWindow& window);

// `html` with the data URL of each kept figure put in at its place (figures
// in the order of their places); `earlierFigures` as in AbaReportComposer.
QString abaSectionWithFigures(const QString& html, const std::vector<AbaKeptFigure>& figures,
                              const QHash<QByteArray, QString>& earlierFigures);

// The complete document: a template "report_template_aba.html" beside the
// program (or in its "assets" folder) holding "{{BODY}}", else the built-in
// printable document. `programFolder` replaces the program's own folder in
// that lookup when it is not empty.
QString abaReportDocument(AbaModelingWindow& window, const QString& title, const QString& subtitle,
                          const QString& section, const QString& programFolder = QString());

// "<project>_ABA_report.html" with the project name made safe for a file
// name; "Tarvik_ABA_report.html" without one.
QString abaReportDefaultFileName(const QString& projectName);

// The key of the report as it would be composed now.
QString abaReportPreviewKey(AbaModelingWindow& window);

void abaBuildReportPage(AbaModelingWindow& window);
// Applies the background list's choice (settings and the colour button).
void abaReportFigureBackground(AbaModelingWindow& window);
// Takes a chosen colour as the custom background (the colour dialog's answer).
void abaSetReportFigureColour(AbaModelingWindow& window, const QColor& colour);
void abaComposeReportPreview(AbaModelingWindow& window);
// Shows a section in the preview; data URLs become in-memory images.
void abaShowReportPreview(AbaModelingWindow& window, const QString& section, QHash<QString, QImage> images);

// Writes <folder>/<base>.html and prints <base>.pdf beside it; the HTML path,
// or empty when nothing was written.
QString abaWriteReports(AbaModelingWindow& window, const QString& folder, const QString& base, bool showMessage);
// The export button with the file already chosen.
void abaExportReportTo(AbaModelingWindow& window, const QString& chosenPath);

// The saved message with its "Open report folder" button; `openFolder`
// receives the folder when the user asks for it.
void abaShowAreaBasedReportSaved(QWidget* parent, const QString& folder, const QString& htmlPath, bool pdfMade,
                                 const QString& pdfError);
// How "Open report folder" opens a folder; tests replace it.
std::function<void(const QString&)>& abaOpenFolderHook();

} // namespace tarvik
