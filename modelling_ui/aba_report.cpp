/*
 * Composes the area-based modeling report as one HTML section from the window's wizard state and
 * pages, and shows, saves or defers it. composeReportHtml walks the state and hands each figure to
 * AbaReportComposer::figureSource, which names it for the preview, keeps it for later encoding, or
 * embeds it as a PNG data URL. abaWriteReports wraps the section in a full page, writes the HTML,
 * then has the PDF made from that file. The page built at the end connects the controls to these
 * steps; a key over the visible inputs decides whether the preview must be composed again.
 */
#include "modelling_ui/aba_report.h"

#include <QApplication>
#include <QBuffer>
#include <QColorDialog>
#include <QColorSpace>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/project_file.h"
#include "app/resource_lookup.h"
#include "modelling/exploration.h"
#include "modelling/uncertainty.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_fit_figures.h"
#include "modelling_ui/aba_fit_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_ols_summary.h"
#include "modelling_ui/aba_prediction_map.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "report/report_pdf.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Keys of persistent settings: abaReportFigureBackground writes them, while ReportFigureStyle and
// abaReportPreviewKey read them at composition. Renaming one drops the choice a user has already
// stored.
const char* const kBackgroundKey = "aba/reportFigureBackground";
const char* const kBackgroundColourKey = "aba/reportFigureBackgroundColor";
// Inserted between single quotes in style='...' attributes, so it must not contain a single quote
// itself.
const char* const kCellStyle = "border:1px solid #9baeb3;padding:5px";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Five significant digits in the shorter of fixed and exponent form: 0.123456 gives 0.12346, while
// 123456 gives 1.2346e+05.
QString g5(double value)
{
    return QString::number(value, 'g', 5);
}

QString esc(const QString& text)
{
    return text.toHtmlEscaped();
}

// Switches the chart style to the report's figure surface for one
// composition and puts it back however the composition ends.
class ReportFigureStyle {
public:
    // The current values are saved in the initializer list, before the body overwrites them,
    // because the chart style is shared state that the wizard's own figures use too.
    ReportFigureStyle() : light_(abaChartStyle().lightFigures), background_(abaChartStyle().figureBackground)
    {
        const QSettings settings;
        const QString mode = settings.value(QLatin1String(kBackgroundKey), QStringLiteral("light")).toString();
        // Anything but "dark" counts as light, "custom" included: with "custom" and #f0f0e8 the
        // figures use light styling on that colour. In the other modes the background is set to an
        // invalid QColor, so no custom colour stays behind.
        abaChartStyle().lightFigures = mode != QStringLiteral("dark");
        abaChartStyle().figureBackground =
            mode == QStringLiteral("custom")
                ? QColor(settings.value(QLatin1String(kBackgroundColourKey), QStringLiteral("#ffffff")).toString())
                : QColor();
    }
    ~ReportFigureStyle()
    {
        abaChartStyle().lightFigures = light_;
        abaChartStyle().figureBackground = background_;
    }
    // A copy would restore the saved style a second time when it is destroyed, possibly in the
    // middle of another composition, so copying is ruled out.
    ReportFigureStyle(const ReportFigureStyle&) = delete;
    ReportFigureStyle& operator=(const ReportFigureStyle&) = delete;

private:
    bool light_;
    QColor background_;
};

// The labels a layout holds, at any depth, in creation order.
QList<QLabel*> labelsIn(const QLayout* layout)
{
    // A null layout gives an empty list, so callers can pass page members that were not built.
    // Spacer items match neither branch of the loop and are skipped.
    QList<QLabel*> labels;
    if (!layout)
        return labels;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            if (auto* label = qobject_cast<QLabel*>(widget))
                labels << label;
            // findChildren searches all descendants but leaves out the widget itself, which is why
            // the widget is tested separately just before.
            labels << widget->findChildren<QLabel*>();
        } else if (item->layout()) {
            labels << labelsIn(item->layout());
        }
    }
    return labels;
}

// Rebuilds the exploration legend from the labels on screen. The colour is carried along the row:
// a label styled "background:#1b9e77" without text sets it, and the next label with text gets a
// border in that colour. Text before the first swatch falls back to #607d8b.
QString legendHtml(const AbaModelingWindow& w)
{
    QString html = QStringLiteral("<div style='margin-top:6px'>");
    QString colour = QStringLiteral("#607d8b");
    static const QRegularExpression swatch(QStringLiteral("background:(#[0-9a-fA-F]{6})"));
    for (const QLabel* label : labelsIn(w.explorePage.legendRow)) {
        // The pattern accepts six-digit hex colours alone. A label whose style has no such
        // background keeps the colour found before it.
        if (const QRegularExpressionMatch m = swatch.match(label->styleSheet()); m.hasMatch())
            colour = m.captured(1);
        if (!label->text().isEmpty())
            html += QStringLiteral("<span style='display:inline-block;margin-right:12px;border-left:8px solid ") +
                    colour + QStringLiteral(";padding-left:5px'>") + esc(label->text()) + QStringLiteral("</span>");
    }
    return html + QStringLiteral("</div>");
}

// Uses the palette picked on the uncertainty page for the prediction map as well as the
// uncertainty map, so both figures in the report match. Without the combo box the first palette is
// taken.
QList<QColor> reportPalette(const AbaModelingWindow& w)
{
    const QComboBox* combo = w.uncertaintyPage.paletteCombo;
    return abaPaletteStops(combo ? combo->currentIndex() : 0);
}

QString projectName(const AbaModelingWindow& w)
{
    return w.mainWindow.projectName;
}

// Empty while there is no current fit; abaShowReportPreview puts its own wording in that place.
QString responseName(const AbaModelingWindow& w)
{
    return w.state->currentFit ? qs(w.state->currentFit->response) : QString();
}

// Writes the section of one fitted model. entry.fit is dereferenced without a test, so the caller
// must skip entries that have no fit. An entry numbered 3 without a label is titled "Model 3" and
// gets the anchor method-3.
void composeMethodSection(AbaReportComposer& c, const AbaFitHistoryEntry& entry)
{
    const tarvik_aba::FitReport& fit = *entry.fit;
    const QString title = entry.label.isEmpty() ? QStringLiteral("Model %1").arg(entry.number) : entry.label;
    const QString response = qs(fit.response);
    c.html += QStringLiteral("<section style='break-inside:auto'><h3 id='method-") + QString::number(entry.number) +
              QStringLiteral("'>") + esc(title) + QStringLiteral("</h3>");
    c.paragraph(QStringLiteral("Response: ") + response + QStringLiteral(" | Predictors: ") +
                QString::number(fit.predictors.size()) + QStringLiteral(" | Observations: ") +
                QString::number(fit.observed.size()) + QStringLiteral(" | Validation folds: ") +
                QString::number(fit.folds));
    // The line break in the text survives because paragraph() sets white-space:pre-wrap.
    c.paragraph(QString::fromUtf8("Apparent R\u00b2: %1 | RMSE: %2 | Bias: %3\nCross-validated R\u00b2: %4 | RMSE: %5 | "
                                  "Bias: %6")
                    .arg(g5(fit.fit_stats.r2), g5(fit.fit_stats.rmse), g5(fit.fit_stats.bias), g5(fit.cv_stats.r2),
                         g5(fit.cv_stats.rmse), g5(fit.cv_stats.bias)));
    // The title goes to the painter as plain text; the caption is escaped later in imageFigure, so
    // escaping it here would show entities to the reader.
    c.imageFigure(abaPaintObservedVsPredicted(fit.observed, fit.fitted, fit.fit_stats.r2, fit.fit_stats.rmse,
                                              fit.fit_stats.bias, title + QString::fromUtf8(" \u2014 apparent fit"),
                                              760, 570, response),
                  title + QStringLiteral(": observed versus fitted. The dashed line is the 1:1 reference; the solid "
                                         "line is the fitted trend."));
    c.imageFigure(abaPaintObservedVsPredicted(fit.observed, fit.cv_predicted, fit.cv_stats.r2, fit.cv_stats.rmse,
                                              fit.cv_stats.bias, title + QString::fromUtf8(" \u2014 cross-validation"),
                                              760, 570, response),
                  title + QStringLiteral(": observed versus cross-validated prediction with 1:1 and fitted reference "
                                         "lines."));
    c.imageFigure(abaPaintResiduals(fit.observed, fit.fitted, title + QString::fromUtf8(" \u2014 residuals versus fitted")),
                  title + QStringLiteral(": residual diagnostics. The dashed horizontal reference marks residual = 0."));
    // Stays empty for a model that offers neither importances nor coefficients, and the importance
    // figure is then left out.
    std::vector<double> values;
    QString note;
    if (!fit.importances.empty()) {
        // Importances are fractions and the note speaks of percent, so 0.25 is plotted as 25. They
        // take precedence over coefficients when a fit carries both.
        for (const double v : fit.importances)
            values.push_back(v * 100.0);
        note = QStringLiteral("Tree split frequency (% of all splits).");
    } else if (!fit.coefficients.empty()) {
        values = abaStandardizedCoefficients(fit);
        note = QStringLiteral("Absolute standardized coefficient.");
    }
    if (!values.empty())
        c.imageFigure(abaPaintImportance(fit.predictors, values, title + QString::fromUtf8(" \u2014 variable importance"), note),
                      title + QStringLiteral(": predictor contribution summary."));
    // The diagnostics are computed again from the training data kept in the fit. If that fails,
    // the section goes on without the OLS table and its residual figure; the error text is not
    // reported.
    if (fit.spec.kind == tarvik_aba::Ols) {
        tarvik_aba::OlsDiagnostics diagnostics;
        std::string error;
        if (tarvik_aba::ols_diagnostics(fit.training, fit.response, fit.predictors, diagnostics, error)) {
            QStringList predictors;
            for (const std::string& p : fit.predictors)
                predictors << qs(p);
            QString summary = abaOlsSummaryHtml(diagnostics, response, predictors, entry.logResponse);
            // The summary comes with dark colours written into its HTML. They are swapped by
            // literal text for light ones to suit the report page, so a change of these colours in
            // the summary has to be repeated here.
            summary.replace(QStringLiteral("#25333e"), QStringLiteral("#dce7ec"));
            summary.replace(QStringLiteral("#1e2a32"), QStringLiteral("#eef3f5"));
            summary.replace(QStringLiteral("#181d21"), QStringLiteral("#ffffff"));
            c.html += QStringLiteral("<div style='break-inside:avoid'>") + summary + QStringLiteral("</div>");
            c.imageFigure(abaPaintResidualsVsFitted(diagnostics),
                          title + QStringLiteral(": OLS residual diagnostics with residual = 0 reference."));
        }
    }
    c.html += QStringLiteral("</section>");
}

// Embeds the logo as a data URL, which lets a saved report show it without a second file. An
// unreadable or empty file gives an empty string, and abaReportDocument then leaves the image out.
QString logoDataUrl()
{
    QFile file(tarvikResourcePath(QStringLiteral("home_app_logo.png")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    return bytes.isEmpty() ? QString() : QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// The styling used when no usable template file is found. On screen the sheet is 794 by 1123
// pixels, which is A4 at 96 pixels per inch: 210 / 25.4 × 96 is about 794.
QString builtInStyleSheet()
{
    // For printing, the cover's margin of -15mm cancels the page margin so its colour reaches the
    // edge, and 267mm is the A4 height of 297 less two margins of 15. The section carries inline
    // padding, font and colour from composeReportHtml; the !important rules are needed to override
    // those.
    return QStringLiteral(
        "@page{size:A4 portrait;margin:15mm}"
        "*,html{box-sizing:border-box;scroll-behavior:smooth}"
        "body{margin:0;background:#edf0ec;color:#202d32;font:12px 'Segoe UI',Arial,sans-serif}"
        ".paper{width:794px;max-width:100%;margin:20px auto;background:white;box-shadow:0 8px 30px #0002}"
        ".cover{min-height:1123px;padding:84px 58px 62px 175px;position:relative;overflow:hidden;display:flex;"
        "flex-direction:column;justify-content:center}"
        ".cover:before{content:'';position:absolute;left:0;top:0;bottom:0;width:135px;background:#202b28}"
        ".cover:after{content:'';position:absolute;width:300px;height:300px;border:1px solid #dfe4df;"
        "border-radius:50%;right:-120px;bottom:20px;box-shadow:0 0 0 30px white,0 0 0 31px #dfe4df,"
        "0 0 0 62px white,0 0 0 63px #dfe4df}"
        ".cover-content{position:relative;z-index:1;max-width:540px}"
        ".logo{display:block;width:178px;height:120px;object-fit:contain;object-position:left center;"
        "margin-bottom:48px}"
        ".eyebrow{letter-spacing:.14em;text-transform:uppercase;color:#52645e;font-size:10px}"
        ".cover h1{font:700 42px/1.08 'Segoe UI',Arial,sans-serif;color:#202d32;margin:12px 0 18px}"
        ".cover h1:after{content:'';display:block;width:125px;height:4px;background:#35594c;margin-top:22px}"
        ".cover .subtitle{font-size:15px;line-height:1.6;color:#52645e}"
        ".identity{display:grid;grid-template-columns:1fr 1fr;gap:28px 36px;margin-top:48px;max-width:540px}"
        ".identity div{border-top:1px solid #dfe4df;padding-top:13px}"
        ".identity b{display:block;color:#52645e;text-transform:uppercase;font-size:9px;letter-spacing:.08em;"
        "margin-bottom:4px}"
        ".contents{min-height:1080px;padding:74px 64px;page-break-after:always}"
        ".contents h2{font:700 34px 'Segoe UI',Arial,sans-serif;border:none;margin:0 0 30px}"
        ".contents h2:after{content:'';display:block;width:118px;height:4px;background:#35594c;margin-top:16px}"
        ".toc a{display:flex;gap:24px;align-items:center;border-bottom:1px dotted #c9c5bb;padding:17px 0;"
        "color:#202d32;text-decoration:none;font-weight:700;font-size:14px}"
        ".toc a b{width:30px;color:#60736b}"
        ".report-body{padding:0 38px 48px}"
        ".report-band{height:38px;margin:0 -38px 36px;padding:0 38px;background:#202b28;color:white;"
        "font-weight:700;font-size:10px;line-height:38px;letter-spacing:.06em}"
        ".scope{padding:14px 18px;background:#f4f0e4;border-left:5px solid #c99b35;margin-bottom:24px}"
        ".report-body section{padding:0!important;font:inherit!important;color:inherit!important}"
        "h1{font:700 28px Georgia,serif;color:#20352f}"
        "h2{font:700 21px Georgia,serif;color:#29483d;border-bottom:2px solid #d8c282;padding-bottom:6px;"
        "margin-top:30px;scroll-margin-top:24px}"
        "h3{color:#35594c}"
        "table{border-collapse:collapse;width:100%;font-size:10px}"
        "th{background:#e9eee9;color:#29483d}"
        "th,td{border:1px solid #aebbb5;padding:5px;text-align:left}"
        "figure{break-inside:avoid;margin:18px 0}"
        "figcaption{margin-top:6px;color:#52645e}"
        "img{display:block;max-width:100%;height:auto;margin:0 auto}"
        ".notes{margin-top:32px;padding:18px;background:#f6f7f4;border-top:1px solid #ccd5d0}"
        "@media screen and (max-width:720px){.cover{padding:54px 30px 45px 92px;min-height:980px}"
        ".cover:before{width:65px}.identity{grid-template-columns:1fr}.report-body{padding:0 24px 48px}}"
        "@media print{body{background:white}.paper{box-shadow:none;margin:0;width:auto;max-width:none}"
        ".cover{min-height:267mm;margin:-15mm;padding:42mm 18mm 18mm 44mm;page-break-after:always}"
        ".cover:before{width:36mm}.contents{min-height:267mm;margin:-15mm;padding:28mm 20mm;"
        "page-break-after:always}.report-band{margin:-15mm -15mm 10mm;padding:0 15mm}.report-body{padding:0}"
        ".notes{break-inside:avoid}}");
}

} // namespace

// Takes plain text: markup in it would appear as visible tags. Line breaks are kept by the
// pre-wrap style, which the multi-line callers count on.
void AbaReportComposer::paragraph(const QString& text)
{
    html += QStringLiteral("<p style='white-space:pre-wrap'>") + esc(text) + QStringLiteral("</p>");
}

// Turns a table widget into HTML with the texts as currently displayed. A null widget gives a
// well-formed table without columns or rows.
QString abaReportTableHtml(const QTableWidget* t)
{
    QString html = QStringLiteral("<table style='border-collapse:collapse;width:100%;font-size:10px'><thead><tr>");
    if (!t)
        return html + QStringLiteral("</tr></thead><tbody></tbody></table>");
    for (int c = 0; c < t->columnCount(); ++c) {
        // The row loop below applies the same test; the two must agree or cells would slide under
        // the wrong heading.
        if (t->isColumnHidden(c))
            continue;
        const QTableWidgetItem* header = t->horizontalHeaderItem(c);
        // The style is filled in before the cell text is joined on, so a "%1" inside a heading or
        // cell is left as it is.
        html += QStringLiteral("<th style='%1'>").arg(QLatin1String(kCellStyle)) +
                (header ? esc(header->text()) : QString()) + QStringLiteral("</th>");
    }
    html += QStringLiteral("</tr></thead><tbody>");
    for (int r = 0; r < t->rowCount(); ++r) {
        html += QStringLiteral("<tr>");
        for (int c = 0; c < t->columnCount(); ++c) {
            if (t->isColumnHidden(c))
                continue;
            const QTableWidgetItem* item = t->item(r, c);
            html += QStringLiteral("<td style='%1'>").arg(QLatin1String(kCellStyle)) +
                    (item ? esc(item->text()) : QString()) + QStringLiteral("</td>");
        }
        html += QStringLiteral("</tr>");
    }
    return html + QStringLiteral("</tbody></table>");
}

void AbaReportComposer::table(const QTableWidget* t)
{
    html += abaReportTableHtml(t);
}

// Returns what goes into an image's src attribute, in one of three ways. With images set, the
// picture is stored under a name for the preview. With keptFigures set, it is packed away with its
// position and the src stays empty for now. Otherwise it is encoded as a PNG data URL, reusing an
// earlier encoding where the digest matches.
QString AbaReportComposer::figureSource(const QImage& image)
{
    const int k = ++figureCounter;
    if (images) {
        const QString name = QStringLiteral("aba-report-figure-%1").arg(k);
        images->insert(name, image);
        return name;
    }
    if (keptFigures) {
        // html.size() is the exact spot where the data URL belongs, so the caller must already
        // have appended everything up to the opening quote of src, and nothing may later be
        // inserted before it.
        keptFigures->push_back(abaKeepFigure(html.size(), image));
        return QString();
    }
    // Encoding a PNG costs far more than hashing its pixels, so this report's own figures are
    // looked up first, then those of the previous report.
    const QByteArray digest = abaFigureDigest(image);
    if (const auto done = encodedFigures.constFind(digest); done != encodedFigures.cend())
        return done.value();
    if (earlierFigures) {
        if (const auto earlier = earlierFigures->constFind(digest); earlier != earlierFigures->cend()) {
            // The reused URL is also entered in this report's table. composeReportHtml replaces
            // the page's table with this one, and an entry not carried over would have to be
            // encoded again next time.
            encodedFigures.insert(digest, earlier.value());
            return earlier.value();
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const QString url = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
    encodedFigures.insert(digest, url);
    return url;
}

// Identifies an image by its pixels and by the properties around them. Resolution, texts and
// colour profile can end up in the PNG too, so equal pixels alone do not justify sharing one
// encoding.
QByteArray abaFigureDigest(const QImage& image)
{
    // Two hash chains of different seeds over the same bytes: 128 bits, at
    // the speed of a memory pass (the figures are megabytes each).
    QByteArray header;
    const auto addNumber = [&header](qint64 value) {
        header.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    // The length goes in front of the bytes so that neighbouring texts cannot run together: "ab"
    // then "c" and "a" then "bc" would otherwise give the same header.
    const auto addText = [&header, &addNumber](const QByteArray& text) {
        addNumber(text.size());
        header.append(text);
    };
    addNumber(image.width());
    addNumber(image.height());
    addNumber(static_cast<qint64>(image.format()));
    addNumber(image.dotsPerMeterX());
    addNumber(image.dotsPerMeterY());
    addNumber(image.offset().x());
    addNumber(image.offset().y());
    addText(image.colorSpace().iccProfile());
    const QStringList keys = image.textKeys();
    addNumber(keys.size());
    for (const QString& key : keys) {
        addText(key.toUtf8());
        addText(image.text(key).toUtf8());
    }
    // At 8 bits or fewer the pixels can be indices into a colour table, so equal bytes may stand
    // for different colours unless the table is hashed as well.
    if (image.depth() <= 8) {
        const QList<QRgb> table = image.colorTable();
        addNumber(table.size());
        for (const QRgb colour : table)
            addNumber(colour);
    }
    // The header hash becomes the seed of the pixel hash, which ties both parts into each chain.
    std::size_t first = qHashBits(header.constData(), static_cast<std::size_t>(header.size()), 0x9e3779b9u);
    std::size_t second = qHashBits(header.constData(), static_cast<std::size_t>(header.size()), 0x85ebca6bu);
    // The used bytes of every row; the padding at a row's end is not read.
    const auto rowBytes = static_cast<std::size_t>((static_cast<qint64>(image.width()) * image.depth() + 7) / 8);
    // If the rows have no padding, the pixels are one block and are hashed in a single call. A 760
    // pixel wide 32-bit image uses 3040 bytes per row and takes this path; a 1-bit image 10 pixels
    // wide uses 2 bytes of a 4-byte row and goes row by row.
    if (image.height() > 0 && static_cast<std::size_t>(image.bytesPerLine()) == rowBytes) {
        const auto all = static_cast<std::size_t>(image.sizeInBytes());
        first = qHashBits(image.constBits(), all, first);
        second = qHashBits(image.constBits(), all, second);
    } else {
        for (int y = 0; y < image.height(); ++y) {
            first = qHashBits(image.constScanLine(y), rowBytes, first);
            second = qHashBits(image.constScanLine(y), rowBytes, second);
        }
    }
    // The digest holds the raw bytes of two size_t values, so it serves as a key within the
    // running program and not as a stored format.
    QByteArray digest;
    digest.append(reinterpret_cast<const char*>(&first), sizeof first);
    digest.append(reinterpret_cast<const char*>(&second), sizeof second);
    return digest;
}

// captionHtml is inserted as markup, so callers must escape any plain text in it first.
void AbaReportComposer::appendFigure(const QImage& image, const QString& captionHtml)
{
    // The dark image background shows through the transparent surface of
    // figures drawn for the dark report style.
    html += QStringLiteral("<figure style='break-inside:avoid;margin:16px 0'><img style='background:#181d21;display:block;"
                           "max-width:100%;max-height:430px;object-fit:contain' src='");
    // Appended after the text before it: a kept figure's place is the end.
    html += figureSource(image);
    html += QStringLiteral("'><figcaption>") + captionHtml + QStringLiteral("</figcaption></figure>");
}

// For figures painted directly for the report. A null image adds nothing, not even the caption,
// which lets a painter decline to draw.
void AbaReportComposer::imageFigure(const QImage& image, const QString& caption)
{
    if (image.isNull())
        return;
    appendFigure(image, esc(caption));
}

// Puts a figure from a wizard page into the report. The title is plain text and is escaped here,
// while extraHtml, such as the legend, is added as markup.
void AbaReportComposer::labelFigure(const AbaFigureLabel* label, const QString& title, const QString& extraHtml)
{
    if (!label)
        return;
    // The renderer draws the figure anew and so picks up the chart style that ReportFigureStyle
    // has set for the report. The picture on display is the fallback when there is no renderer or
    // it returns a null image.
    QImage picture = label->renderer ? label->renderer() : label->figure().toImage();
    if (picture.isNull())
        picture = label->figure().toImage();
    if (picture.isNull())
        return;
    appendFigure(picture, esc(title) + extraHtml);
}

namespace {

// Walks the wizard state in report order and returns the whole section. At most one of images and
// keptFigures is meant to be given, since figureSource looks at images first; with both null the
// figures are embedded. The heading ids written here are the targets of the contents list in
// abaReportDocument.
QString composeReportHtml(AbaModelingWindow& w, QHash<QString, QImage>* images,
                          std::vector<AbaKeptFigure>* keptFigures)
{
    const AbaWizardState& state = *w.state;
    // The empty string tells callers that there is nothing to report; they then show and write
    // nothing.
    if (!state.hasFit())
        return QString();
    // Must stay alive until the last figure is painted: its destructor puts the wizard's chart
    // style back, on the early exits of a thrown exception as well.
    const ReportFigureStyle figureStyle;
    AbaReportComposer c;
    c.images = images;
    c.keptFigures = keptFigures;
    // Points into the page's own table, which must not change while the composer is in use. It is
    // replaced at the very end, after the last figure.
    c.earlierFigures = &w.reportPage.encodedFigures;
    const QString response = responseName(w);
    c.html = QStringLiteral("<section id='tarvik-modeling' style='background:white;color:#202d32;padding:24px;"
                            "font:12px Arial,sans-serif'><h1>Area-based modeling and mapping</h1>");
    c.paragraph(QStringLiteral("Generated ") + QDateTime::currentDateTime().toString(Qt::ISODate) +
                QStringLiteral(" | Project: ") + projectName(w) + QStringLiteral(" | Tarvik v") +
                QString::fromLatin1(kTarvikVersionText));
    c.paragraph(QStringLiteral("Response variable: ") + response +
                QStringLiteral(". Titles, axes, maps, summaries and uncertainty results in this report follow the "
                               "response selected by the user; AGB is not assumed."));

    // Exploration.
    c.html += QString::fromUtf8("<h2 id='data-exploration'>Data exploration \u2014 last refreshed results</h2>");
    // Status texts are read from the widgets, so the report repeats what the user sees. A page
    // whose label does not exist contributes an empty paragraph.
    c.paragraph(w.plotPage.statusLabel ? w.plotPage.statusLabel->text() : QString());
    c.paragraph(QStringLiteral("Exploration response: ") + *state.correlationResponse);
    const AbaExplorePage& e = w.explorePage;
    c.labelFigure(e.correlationFigure, QStringLiteral("Pearson correlation matrix with row/column axes and correlation palette"), QString());
    c.labelFigure(e.rankedFigure, QStringLiteral("Ranked correlations"), QString());
    c.labelFigure(e.screeFigure, QStringLiteral("PCA explained variance with labeled component and variance axes"), QString());
    c.labelFigure(e.biplotFigure, QStringLiteral("PCA biplot: scores, variable loadings, group legend and PC axes"), QString());
    // Built once, since every distribution figure below gets the same legend.
    const QString legend = legendHtml(w);
    for (const QLabel* label : labelsIn(e.distributionGrid))
        if (const auto* figure = dynamic_cast<const AbaFigureLabel*>(label))
            c.labelFigure(figure, QStringLiteral("Metric distribution"), legend);

    // Validation and the comparison of every retained fit.
    c.html += QStringLiteral("<h2 id='model-validation'>Fitted models and validation</h2>");
    c.paragraph(QStringLiteral("Comparison criterion: ") +
                (w.validationPage.rankCombo ? w.validationPage.rankCombo->currentText() : QString()) +
                QStringLiteral(". Compare only models with the same response, training observations and validation "
                               "setup. Selection is exploratory; it is not independent validation."));
    c.table(w.validationPage.comparisonTable);
    const std::vector<AbaFitHistoryEntry>& history = *state.fitHistory;
    if (!history.empty()) {
        // Picks the lowest cross-validated RMSE among entries that have a fit. The comparison is
        // strict, so of 42.1, 39.8 and 39.8 the second entry wins and a tie keeps the earlier one.
        const AbaFitHistoryEntry* best = nullptr;
        for (const AbaFitHistoryEntry& entry : history)
            if (entry.fit && (!best || entry.fit->cv_stats.rmse < best->fit->cv_stats.rmse))
                best = &entry;
        // Every cell carries its own border and padding: the in-window
        // preview does not apply the page's table rules to cells.
        const QString cellStyle = QLatin1String(kCellStyle);
        // The cell text is inserted as it comes, so a label has to be escaped by the caller.
        // Joining it after arg() keeps percent signs in a label from being read as placeholders.
        const auto cell = [&cellStyle](const QString& tag, const QString& text) {
            return QStringLiteral("<%1 style='%2'>").arg(tag, cellStyle) + text + QStringLiteral("</%1>").arg(tag);
        };
        c.html += QStringLiteral("<h3>Cross-method comparison and selected model</h3><table "
                                 "style='border-collapse:collapse;width:100%;font-size:10px'><thead><tr>");
        for (const QString& heading :
             {QStringLiteral("Method"), QStringLiteral("n"), QString::fromUtf8("Apparent R\u00b2"),
              QStringLiteral("Apparent RMSE"), QString::fromUtf8("CV R\u00b2"), QStringLiteral("CV RMSE"),
              QStringLiteral("CV bias"), QStringLiteral("Selection")})
            c.html += cell(QStringLiteral("th"), heading);
        c.html += QStringLiteral("</tr></thead><tbody>");
        for (const AbaFitHistoryEntry& entry : history) {
            if (!entry.fit)
                continue;
            const tarvik_aba::FitReport& fit = *entry.fit;
            // Compares addresses and not labels, because two entries may carry the same label. It
            // relies on the history staying unchanged since best was chosen.
            const bool isBest = &entry == best;
            const QString td = QStringLiteral("td");
            c.html += QStringLiteral("<tr") +
                      (isBest ? QStringLiteral(" style='font-weight:700;color:#a61b1b;background:#fff1f1'") : QString()) +
                      QStringLiteral(">") + cell(td, esc(entry.label)) + cell(td, QString::number(fit.n)) +
                      cell(td, g5(fit.fit_stats.r2)) + cell(td, g5(fit.fit_stats.rmse)) +
                      cell(td, g5(fit.cv_stats.r2)) + cell(td, g5(fit.cv_stats.rmse)) + cell(td, g5(fit.cv_stats.bias)) +
                      cell(td, isBest ? QStringLiteral("Best (lowest CV RMSE)") : QStringLiteral("Candidate")) +
                      QStringLiteral("</tr>");
        }
        c.html += QStringLiteral("</tbody></table>");
        // best is null when the history has entries but none of them holds a fit.
        if (best)
            c.paragraph(QStringLiteral("Selected model: ") + best->label +
                        QStringLiteral(". It is highlighted in bold red because it has the lowest cross-validated RMSE "
                                       "among the models fitted with the same response, observations, predictors and "
                                       "validation design."));
    }

    c.html += QStringLiteral("<h2 id='method-results'>Model-specific results</h2>");
    c.paragraph(QStringLiteral("Every selected and successfully fitted method receives the same reporting structure. When "
                               "several methods are fitted, this section repeats for each method and the leaderboard "
                               "above provides the common comparison."));
    // This check provides the non-null fit that composeMethodSection needs.
    for (const AbaFitHistoryEntry& entry : history)
        if (entry.fit)
            composeMethodSection(c, entry);

    // Mapping.
    const QList<QColor> palette = reportPalette(w);
    c.html += QStringLiteral("<h2 id='mapping-model'>Selected mapping model</h2>");
    c.paragraph(w.mapPage.summaryLabel ? w.mapPage.summaryLabel->text() : QString());
    c.paragraph(QStringLiteral("Grid: ") + (w.gridPage.statusLabel ? w.gridPage.statusLabel->text() : QString()) +
                QStringLiteral(" | CRS: ") + (w.outputCrsEdit ? w.outputCrsEdit->text() : QString()));
    // The map is drawn here from the grid in memory; the output path is printed as information and
    // the raster is not read back from it.
    if (*state.predictionReady) {
        c.paragraph(QStringLiteral("Prediction raster: ") + w.mapPage.outputPath->text());
        c.imageFigure(abaPaintPredictionMap(*state.prediction, palette, QString::fromUtf8("Prediction map \u2014 ") + response,
                                            nullptr, response),
                      QStringLiteral("Prediction map for the selected mapping model"));
    } else {
        c.paragraph(QStringLiteral("No current prediction map has been calculated for this selection."));
    }

    // Uncertainty.
    c.html += QStringLiteral("<h2 id='uncertainty'>Uncertainty and inference</h2>");
    const AbaUncertaintyPage& u = w.uncertaintyPage;
    // Three cases follow: a finished result with its table and map, a list of what the step still
    // waits for, or a plain note that nothing was calculated.
    if (state.uncertaintyResult->has_value()) {
        const tarvik_aba::UncertaintyResult& result = **state.uncertaintyResult;
        c.paragraph(u.statusLabel->text());
        c.table(u.areaTable);
        const QString layer = u.layerCombo->currentText();
        const QString area = u.areaCombo->currentText();
        // An empty combo box reports index -1, which is raised to 0 so that the conversion to an
        // unsigned area index cannot wrap around to a huge number.
        const tarvik_aba::PredictedGrid raster = tarvik_aba::uncertainty_layer(
            result, std::max(0, u.layerCombo->currentIndex()), static_cast<std::size_t>(std::max(0, u.areaCombo->currentIndex())));
        // A layer without values gets no map, while the paragraphs around it are still written.
        if (raster.count > 0)
            c.imageFigure(abaPaintPredictionMap(raster, palette, layer + QString::fromUtf8(" \u00b7 ") + area, nullptr, layer),
                          layer + QString::fromUtf8(" \u2014 ") + area);
        c.paragraph(QStringLiteral("The report shows the uncertainty layer selected in step 07 (") + layer +
                    QStringLiteral(", ") + area +
                    QStringLiteral("). Every uncertainty surface and stand is available as GeoTIFF from step 07 with "
                                   "Export results... or Export every area...."));
        c.paragraph(u.methodText->toPlainText());
    } else if (!state.uncertaintyMissing.isEmpty()) {
        QString text = QStringLiteral("Uncertainty has not been calculated yet. The step is waiting for:\n");
        for (const QString& item : state.uncertaintyMissing)
            text += QStringLiteral("- ") + item + QLatin1Char('\n');
        c.paragraph(text);
    } else {
        c.paragraph(QStringLiteral("Uncertainty has not been calculated for the current model and spatial inputs."));
    }
    c.html += QStringLiteral("</section>");
    // The table is handed over after an embedding run alone. The other two modes encode nothing,
    // so theirs is empty and would wipe the URLs that the next export could reuse. Replacing
    // rather than merging lets go of figures no longer in the report.
    if (!images && !keptFigures)
        w.reportPage.encodedFigures = std::move(c.encodedFigures);
    return c.html;
}

} // namespace

// With images given, the HTML refers to figures by name and the map receives the pictures; with
// null, the HTML carries its figures as data URLs.
QString abaComposeReportHtml(AbaModelingWindow& w, QHash<QString, QImage>* images)
{
    return composeReportHtml(w, images, nullptr);
}

// Does the painting now, on live window state, and leaves the PNG encoding until someone reads the
// text. The result therefore shows the state at this call, not at the time of reading.
DeferredText abaComposeReportSectionOnRead(AbaModelingWindow& w)
{
    std::vector<AbaKeptFigure> figures;
    QString html = composeReportHtml(w, nullptr, &figures);
    // Without kept figures there are no gaps to fill, so the text is already final. This also
    // covers the empty string returned when there is no fit.
    if (figures.empty())
        return DeferredText(std::move(html));
    // The window may be gone when the text is read: everything the encoding
    // needs is held here, the earlier data URLs included.
    return DeferredText::madeOnRead([html = std::move(html), figures = std::move(figures),
                                     earlier = w.reportPage.encodedFigures] {
        return abaSectionWithFigures(html, figures, earlier);
    });
}

// Packs a figure into a self-contained record; at is the index in the HTML where its data URL will
// go. All properties that abaFigureDigest looks at are kept, so the restored image gives the same
// digest and can still match an earlier encoding.
AbaKeptFigure abaKeepFigure(qsizetype at, const QImage& image)
{
    AbaKeptFigure kept;
    kept.at = at;
    kept.width = image.width();
    kept.height = image.height();
    kept.format = image.format();
    kept.dotsPerMeterX = image.dotsPerMeterX();
    kept.dotsPerMeterY = image.dotsPerMeterY();
    kept.offset = image.offset();
    kept.devicePixelRatio = image.devicePixelRatio();
    kept.colorSpace = image.colorSpace();
    for (const QString& key : image.textKeys())
        kept.texts.append({key, image.text(key)});
    if (image.depth() <= 8)
        kept.colorTable = image.colorTable();
    // The used bytes of each row, the rows one after the other.
    const auto rowBytes = static_cast<qsizetype>((static_cast<qint64>(image.width()) * image.depth() + 7) / 8);
    QByteArray rows;
    rows.reserve(rowBytes * image.height());
    for (int y = 0; y < image.height(); ++y)
        rows.append(reinterpret_cast<const char*>(image.constScanLine(y)), rowBytes);
    // Level 1 is zlib's fastest setting: the aim is to hold less memory at little cost, since the
    // pixels are unpacked again for encoding.
    kept.rows = qCompress(rows, 1);
    return kept;
}

// The inverse of abaKeepFigure. It returns a null image if the image cannot be allocated or the
// unpacked data has the wrong size.
QImage abaKeptFigureImage(const AbaKeptFigure& kept)
{
    QImage image(kept.width, kept.height, kept.format);
    if (image.isNull())
        return image;
    image.setDotsPerMeterX(kept.dotsPerMeterX);
    image.setDotsPerMeterY(kept.dotsPerMeterY);
    image.setOffset(kept.offset);
    image.setDevicePixelRatio(kept.devicePixelRatio);
    image.setColorSpace(kept.colorSpace);
    for (const auto& [key, value] : kept.texts)
        image.setText(key, value);
    if (image.depth() <= 8)
        image.setColorTable(kept.colorTable);
    const QByteArray rows = qUncompress(kept.rows);
    const auto rowBytes = static_cast<qsizetype>((static_cast<qint64>(image.width()) * image.depth() + 7) / 8);
    // Checked before copying because the loop below reads rowBytes for every row; shorter data
    // would be read past its end.
    if (rows.size() != rowBytes * image.height())
        return QImage();
    // Copied row by row because the packed rows have no padding while the image's own rows may.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), rows.constData() + rowBytes * y, static_cast<std::size_t>(rowBytes));
    return image;
}

// Fills the gaps that composeReportHtml left in the HTML. With 100 characters and figures at 30
// and 70, the result is characters 0 to 30, the first URL, 30 to 70, the second URL, and 70 to
// 100. Figures must come in ascending position, which is the order they were kept in.
QString abaSectionWithFigures(const QString& html, const std::vector<AbaKeptFigure>& figures,
                              const QHash<QByteArray, QString>& earlierFigures)
{
    // The composer serves here just for its figureSource: given neither images nor keptFigures it
    // takes the encoding path, and a figure that occurs twice is encoded once.
    AbaReportComposer encoder;
    encoder.earlierFigures = &earlierFigures;
    QString text;
    qsizetype from = 0;
    for (const AbaKeptFigure& figure : figures) {
        // Keeps each slice within the text and its length from going negative, whatever position
        // the record holds.
        const qsizetype to = std::clamp(figure.at, from, html.size());
        text += QStringView(html).sliced(from, to - from);
        text += encoder.figureSource(abaKeptFigureImage(figure));
        from = to;
    }
    text += QStringView(html).sliced(from);
    return text;
}

// Wraps a finished section into a complete page, from a template file if a usable one exists and
// from the built-in layout otherwise. title and subtitle are plain text; section is markup and
// goes in unchanged.
QString abaReportDocument(AbaModelingWindow& w, const QString& title, const QString& subtitle, const QString& section,
                          const QString& programFolder)
{
    const QString generated = QDateTime::currentDateTime().toString(Qt::ISODate);
    // Gathers each label once, in fitting order, so a method fitted three times under one label is
    // named once on the cover.
    QStringList labels;
    for (const AbaFitHistoryEntry& entry : *w.state->fitHistory)
        if (entry.fit && !entry.label.isEmpty() && !labels.contains(entry.label))
            labels << entry.label;
    const QString methods = labels.isEmpty() ? QStringLiteral("Current fitted method") : labels.join(QStringLiteral(", "));
    const QString response = responseName(w);
    const QString project = projectName(w).isEmpty() ? QStringLiteral("Untitled project") : projectName(w);
    const QString crs = w.outputCrsEdit ? w.outputCrsEdit->text() : QString();
    const QString version = QString::fromLatin1(kTarvikVersionText);
    // The first five links lead to ids written by composeReportHtml; report-notes belongs to the
    // built-in page below, so a template has to supply that anchor itself. Changing an id means
    // changing it in both places.
    const QString contents = QString::fromUtf8(
        "<a href='#data-exploration'><b>01</b> Data exploration</a><a href='#model-validation'><b>02</b> Model "
        "comparison and validation</a><a href='#method-results'><b>03</b> Model-specific results</a><a "
        "href='#mapping-model'><b>04</b> Selected mapping model</a><a href='#uncertainty'><b>05</b> Uncertainty and "
        "inference</a><a href='#report-notes'><b>06</b> Scope and reporting notes</a>");
    const QString logo = w.reportPage.logo.isEmpty()
                             ? QString()
                             : QStringLiteral("<img class='logo' alt='Tarvik' src='") + w.reportPage.logo +
                                   QStringLiteral("'>");

    // A folder passed by the caller takes the place of the program's own directory in the template
    // search.
    const QString program = programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder;
    QString templateText;
    // The assets folder is tried first. The first file that opens ends the search, even if its
    // content turns out to be unusable.
    for (const QString& folder : {program + QStringLiteral("/assets"), program}) {
        QFile file(folder + QStringLiteral("/report_template_aba.html"));
        if (file.open(QIODevice::ReadOnly)) {
            templateText = QString::fromUtf8(file.readAll());
            break;
        }
    }
    // A template without the body placeholder would yield a report without results, so it is
    // ignored in favour of the built-in page.
    if (!templateText.isEmpty() && templateText.contains(QStringLiteral("{{BODY}}"))) {
        // BODY stands last on purpose of effect: text in the section that looks like a placeholder
        // is not replaced, and the earlier passes need not search its long data URLs. Logo,
        // contents and section are markup already; the other values are escaped.
        const std::pair<const char*, QString> replacements[] = {
            {"{{TITLE}}", esc(title)},         {"{{SUBTITLE}}", esc(subtitle)}, {"{{LOGO}}", logo},
            {"{{PROJECT}}", esc(project)},     {"{{GENERATED}}", esc(generated)}, {"{{CRS}}", esc(crs)},
            {"{{RESPONSE}}", esc(response)},   {"{{METHODS}}", esc(methods)},   {"{{VERSION}}", esc(version)},
            {"{{CONTENTS}}", contents},        {"{{BODY}}", section},
        };
        for (const auto& [placeholder, value] : replacements)
            templateText.replace(QLatin1String(placeholder), value, Qt::CaseSensitive);
        return templateText;
    }
    return QStringLiteral("<!doctype html><html lang='en'><head><meta charset='utf-8'><meta name='viewport' "
                          "content='width=device-width,initial-scale=1'><title>") +
           esc(title) + QStringLiteral("</title><style>") + builtInStyleSheet() +
           QStringLiteral("</style></head><body><article class='paper'><section class='cover'><div class='cover-content'>") +
           logo + QString::fromUtf8("<div class='eyebrow'>Tarvik \u00b7 Scientific modeling report</div><h1>") + esc(title) +
           QStringLiteral("</h1><div class='subtitle'>") + esc(subtitle) +
           QStringLiteral("</div><div class='identity'><div><b>Project</b>") + esc(project) +
           QStringLiteral("</div><div><b>Generated</b>") + esc(generated) +
           QStringLiteral("</div><div><b>Coordinate system</b>") + esc(crs) +
           QStringLiteral("</div><div><b>Response variable</b>") + esc(response) +
           QStringLiteral("</div><div><b>Fitted methods</b>") + esc(methods) + QStringLiteral("</div><div><b>Version</b>") +
           esc(version) +
           QStringLiteral("</div></div></div></section><section class='contents'><h2>Contents</h2><nav class='toc'>") +
           contents +
           QString::fromUtf8(
               "</nav></section><main class='report-body'><div class='report-band'>TARVIK &nbsp;&nbsp;\u00b7&nbsp;&nbsp; "
               "SCIENTIFIC MODELING REPORT</div><div class='scope'>This area-based report is independent from the "
               "LiDAR data-processing and pixel-based report families. It records the current response, exploration, "
               "fitted methods, validation, selected map and uncertainty outputs.</div>") +
           section +
           QStringLiteral("<div id='report-notes' class='notes'><h2>Scope and reporting notes</h2><p>Results are "
                          "conditional on the selected observations, predictors, algorithm, validation settings and "
                          "spatial inputs. Review extrapolation, residual structure and uncertainty before operational "
                          "use. Reproducibility requires retaining the source tables, coordinate reference system, model "
                          "settings and generated outputs.</p></div></main></article></body></html>");
}

// A blank name gives Tarvik_ABA_report.html. abaWriteReports cuts the five characters of ".html"
// from the end, so the suffix must keep that length.
QString abaReportDefaultFileName(const QString& name)
{
    const QString trimmed = name.trimmed();
    const QString base = trimmed.isEmpty() ? QStringLiteral("Tarvik") : tarvikSanitizeProjectName(trimmed);
    return base + QStringLiteral("_ABA_report.html");
}

// Condenses what the preview depends on into one string: fit count, displayed texts, selected
// layer, area and palette, figure background, and whether results exist. A preview whose stored
// key equals the current one is not composed again, so a new input that should refresh the report
// has to be added here.
QString abaReportPreviewKey(AbaModelingWindow& w)
{
    const QSettings settings;
    const AbaWizardState& state = *w.state;
    const AbaUncertaintyPage& u = w.uncertaintyPage;
    // Missing combo boxes count as -1, the same value that a box without a selection reports.
    const QStringList parts = {
        QString::number(state.fitHistory->size()),
        w.mapPage.summaryLabel ? w.mapPage.summaryLabel->text() : QString(),
        w.mapPage.outputPath ? w.mapPage.outputPath->text() : QString(),
        u.statusLabel ? u.statusLabel->text() : QString(),
        QString::number(u.layerCombo ? u.layerCombo->currentIndex() : -1),
        QString::number(u.areaCombo ? u.areaCombo->currentIndex() : -1),
        QString::number(u.paletteCombo ? u.paletteCombo->currentIndex() : -1),
        settings.value(QLatin1String(kBackgroundKey)).toString(),
        settings.value(QLatin1String(kBackgroundColourKey)).toString(),
        *state.predictionReady ? QStringLiteral("1") : QStringLiteral("0"),
        state.uncertaintyResult->has_value() ? QStringLiteral("1") : QStringLiteral("0"),
    };
    // Joined with the ASCII unit separator, which does not occur in ordinary label text, so the
    // parts "a" and "bc" cannot be mistaken for "ab" and "c".
    return parts.join(QChar(0x1f));
}

// Brings the colour button in line with the combo box and stores both choices. The figures are not
// touched here: the next composition reads the settings through ReportFigureStyle.
void abaReportFigureBackground(AbaModelingWindow& w)
{
    AbaReportPage& p = w.reportPage;
    const QString mode = p.backgroundCombo->currentData().toString();
    p.colourButton->setVisible(mode == QStringLiteral("custom"));
    QSettings settings;
    settings.setValue(QLatin1String(kBackgroundKey), mode);
    // The button's dynamic property holds the chosen colour between calls. It is stored in every
    // mode, so a custom colour is still there after a spell of light or dark.
    QString colour = p.colourButton->property("chosenColour").toString();
    if (colour.isEmpty())
        colour = QStringLiteral("#ffffff");
    settings.setValue(QLatin1String(kBackgroundColourKey), colour);
    p.colourButton->setStyleSheet(QStringLiteral("border-bottom:3px solid %1;").arg(colour));
}

// Makes the given colour the custom background. An invalid colour, which is what a cancelled
// colour dialog returns, changes nothing.
void abaSetReportFigureColour(AbaModelingWindow& w, const QColor& colour)
{
    AbaReportPage& p = w.reportPage;
    if (!colour.isValid())
        return;
    // Set before the index changes, because that change can emit a signal whose handler reads this
    // property.
    p.colourButton->setProperty("chosenColour", colour.name());
    const int custom = p.backgroundCombo->findData(QStringLiteral("custom"));
    p.backgroundCombo->setCurrentIndex(std::max(0, custom));
    // Called directly because the combo box emits no change signal when "custom" was already
    // selected, and the new colour would then not be stored.
    abaReportFigureBackground(w);
}

// Shows a section in the page's browser. It accepts both forms: names that refer to images, or
// embedded data URLs as in a section that was just saved.
void abaShowReportPreview(AbaModelingWindow& w, const QString& section, QHash<QString, QImage> images)
{
    AbaReportPage& p = w.reportPage;
    QString response = esc(responseName(w));
    if (response.isEmpty())
        response = QStringLiteral("the current response");
    QString document =
        QStringLiteral("<html><body style='font-family:Segoe UI,Arial;font-size:9pt;color:#202d32;background:#ffffff'><h1 "
                       "style='color:#20352f'>Area-based modeling report</h1><p style='color:#52645e'>Exploration, "
                       "method comparison, validation, mapping and uncertainty for ") +
        response + QStringLiteral(".</p><hr>") + section + QStringLiteral("</body></html>");
    int n = static_cast<int>(images.size());
    // Each data URL is decoded and replaced by a short name under which the browser finds the
    // picture. The name does not match the pattern, so searching again from the start finds the
    // next URL and the loop ends when none is left.
    static const QRegularExpression dataUrl(QStringLiteral("data:image/[A-Za-z]+;base64,([A-Za-z0-9+/=]+)"));
    for (QRegularExpressionMatch m = dataUrl.match(document); m.hasMatch(); m = dataUrl.match(document)) {
        ++n;
        const QString name = QStringLiteral("aba-report-saved-figure-%1").arg(n);
        QImage image;
        if (image.loadFromData(QByteArray::fromBase64(m.captured(1).toLatin1())))
            images.insert(name, image);
        document.replace(m.capturedStart(), m.capturedLength(), name);
    }
    p.preview->showReport(document, std::move(images));
    p.preview->moveCursor(QTextCursor::Start);
}

// Composes and shows the preview without encoding PNGs, since the images are passed on directly.
// Without a fit the preview and its key stay as they are.
void abaComposeReportPreview(AbaModelingWindow& w)
{
    QElapsedTimer clock;
    clock.start();
    QHash<QString, QImage> images;
    const QString section = abaComposeReportHtml(w, &images);
    if (section.isEmpty())
        return;
    // Counted before the move below, which leaves the map in an unspecified state.
    const int figures = static_cast<int>(images.size());
    abaShowReportPreview(w, section, std::move(images));
    // Stored after the preview is shown, so the key describes what is on display and the page can
    // tell later whether it is out of date.
    w.reportPage.lastPreviewKey = abaReportPreviewKey(w);
    w.mainWindow.appendLog(QStringLiteral("Area-based modeling report preview composed in %1 ms (%2 figure(s)).")
                               .arg(clock.elapsed())
                               .arg(figures));
}

// Returns a reference to one shared function that opens a folder on the desktop by default.
// Assigning through the reference replaces the action for later calls, for instance to keep a file
// manager from opening.
std::function<void(const QString&)>& abaOpenFolderHook()
{
    static std::function<void(const QString&)> hook = [](const QString& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    };
    return hook;
}

// Reports the saved HTML in either case; pdfError is used only if the PDF was not made. The call
// blocks until the box is closed.
void abaShowAreaBasedReportSaved(QWidget* parent, const QString& folder, const QString& htmlPath, bool pdfMade,
                                 const QString& pdfError)
{
    const QString text = QStringLiteral("Area-based modeling report saved:\n") + QDir::toNativeSeparators(htmlPath) +
                         (pdfMade ? QStringLiteral("\n\nA PDF copy was also created.")
                                  : QStringLiteral("\n\nThe PDF could not be created:\n") + pdfError);
    QMessageBox box(QMessageBox::Information, QStringLiteral("Area-based modeling reports"), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("AreaBasedReportSaved"));
    box.setDefaultButton(QMessageBox::Ok);
    QPushButton* open = box.addButton(QStringLiteral("Open report folder"), QMessageBox::ActionRole);
    open->setObjectName(QStringLiteral("AreaBasedReportOpenFolder"));
    open->setProperty("folder", QDir::toNativeSeparators(folder));
    box.exec();
    // The button has its own role, so pressing it also closes the box and the folder opens
    // afterwards. An emptied hook is tolerated.
    if (box.clickedButton() == open && abaOpenFolderHook())
        abaOpenFolderHook()(folder);
}

// Writes the HTML and then the PDF into folder, creating it if needed. Returns the HTML path, or
// an empty string if there is no fit or the HTML could not be written. A failed PDF does not count
// as failure: it is told in the message, or in the log when showMessage is false.
QString abaWriteReports(AbaModelingWindow& w, const QString& folder, const QString& baseName, bool showMessage)
{
    const QString section = abaComposeReportHtml(w, nullptr);
    if (section.isEmpty())
        return QString();
    QDir().mkpath(folder);
    QProgressDialog progress(QStringLiteral("Preparing the area-based modeling reports\u2026"), QString(), 0, 100, &w);
    progress.setCancelButton(nullptr);
    progress.setWindowTitle(QStringLiteral("Generating area-based modeling reports"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    // By default the dialog resets and hides itself on reaching its maximum. Both habits are
    // turned off so that it stays up at 100 while the preview is refreshed, until the explicit
    // close.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.show();
    // Events are processed so that the dialog repaints during the work, which runs on the GUI
    // thread. User input is excluded, so no click can start another action halfway through.
    const auto step = [&progress](const QString& label, int value) {
        progress.setLabelText(label);
        progress.setValue(value);
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    step(QStringLiteral("Composing the area-based modeling reports\u2026"), 15);
    const QString document =
        abaReportDocument(w, QStringLiteral("Area-based modeling report"),
                          QStringLiteral("Exploration, method comparison, validation, mapping and uncertainty for ") +
                              responseName(w),
                          section);
    QString base = baseName;
    // The default name ends in ".html"; its five characters are removed because base is shared by
    // both files: Tarvik_ABA_report.html becomes Tarvik_ABA_report.
    if (base.isEmpty()) {
        base = abaReportDefaultFileName(projectName(w));
        base.chop(5);
    }
    const QString htmlPath = QDir(folder).filePath(base + QStringLiteral(".html"));
    step(QStringLiteral("Writing area-based HTML\u2026"), 45);
    QSaveFile file(htmlPath);
    const QByteArray bytes = document.toUtf8();
    // QSaveFile writes to a temporary file and puts it in place on commit, so an existing report
    // survives a failed or short write.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        file.cancelWriting();
        progress.close();
        QMessageBox::warning(&w, QStringLiteral("Area-based modeling reports"), QStringLiteral("Could not write ") + htmlPath,
                             QMessageBox::Ok);
        return QString();
    }
    step(QStringLiteral("Rendering area-based PDF\u2026"), 72);
    const QString pdfPath = QDir(folder).filePath(base + QStringLiteral(".pdf"));
    std::string error;
    // Runs after the commit because it is given the path of the HTML file, which must be complete
    // on disk by then.
    const bool pdfMade = export_report_pdf(htmlPath.toStdString(), pdfPath.toStdString(), &error);
    step(QStringLiteral("Area-based modeling reports complete"), 100);
    w.mainWindow.latestModelingReportSection = section;
    // Shows exactly the section that was saved, without composing it again; the empty map is
    // filled from the data URLs in the text. Storing the key afterwards keeps the page from
    // composing it once more.
    abaShowReportPreview(w, section, {});
    w.reportPage.lastPreviewKey = abaReportPreviewKey(w);
    w.mainWindow.appendLog(QStringLiteral("Area-based modeling reports written: ") + htmlPath);
    progress.close();
    if (showMessage)
        abaShowAreaBasedReportSaved(&w, folder, htmlPath, pdfMade, QString::fromStdString(error));
    else if (!pdfMade)
        w.mainWindow.appendLog(QStringLiteral("Area-based modeling PDF could not be created: ") +
                               QString::fromStdString(error));
    return htmlPath;
}

// Splits a chosen file path into folder and base name. An empty path is what a cancelled file
// dialog returns and writes nothing.
void abaExportReportTo(AbaModelingWindow& w, const QString& chosenPath)
{
    if (chosenPath.isEmpty())
        return;
    const QFileInfo info(chosenPath);
    // completeBaseName removes the last suffix alone, so site.v2.html leads to site.v2.html and
    // site.v2.pdf.
    abaWriteReports(w, info.absolutePath(), info.completeBaseName(), true);
}

// Builds the report page and connects it. The stored choices are restored before the signals are
// connected, so restoring them triggers no handler; the handlers that save a choice are connected
// before those that refresh the preview.
void abaBuildReportPage(AbaModelingWindow& w)
{
    AbaReportPage& p = w.reportPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout();
    p.exportButton = new QPushButton(QStringLiteral("Export report (HTML/PDF)"), page);
    p.exportButton->setObjectName(QStringLiteral("GenerateAreaBasedReportButton"));
    p.exportButton->setToolTip(QStringLiteral(
        "Saves the report shown below as HTML and PDF. The report contains exploration, PCA, every fitted modeling "
        "method, validation, mapping and uncertainty. The processing report and the pixel-based report family remain "
        "separate."));
    p.exportButton->setProperty("primary", true);
    row->addWidget(p.exportButton);
    row->addWidget(new QLabel(QStringLiteral("Map figure background"), page));
    p.backgroundCombo = new QComboBox(page);
    p.backgroundCombo->setObjectName(QStringLiteral("AbaReportFigureBackground"));
    p.backgroundCombo->addItem(QStringLiteral("Light (matches the report page)"), QStringLiteral("light"));
    p.backgroundCombo->addItem(QStringLiteral("Dark (matches the application)"), QStringLiteral("dark"));
    p.backgroundCombo->addItem(QStringLiteral("Custom colour..."), QStringLiteral("custom"));
    p.backgroundCombo->setToolTip(QStringLiteral("Surface colour of the maps in the report. The map data and its palette "
                                                 "are unchanged."));
    row->addWidget(p.backgroundCombo);
    p.colourButton = new QPushButton(QStringLiteral("Change colour..."), page);
    p.colourButton->setObjectName(QStringLiteral("AbaReportFigureColour"));
    p.colourButton->setToolTip(QStringLiteral("Pick the exact surface colour used for the maps in the report."));
    row->addWidget(p.colourButton);
    row->addStretch(1);
    layout->addLayout(row);
    p.preview = new AbaReportBrowser(page);
    p.preview->setObjectName(QStringLiteral("AbaReportPreview"));
    p.preview->setOpenExternalLinks(true);
    p.preview->setMinimumHeight(240);
    p.preview->setPlaceholderText(QStringLiteral(
        "The report appears here once a model is fitted (step 03). Export report (HTML/PDF) saves it; the HTML opens in "
        "your browser and the PDF in your PDF reader."));
    p.preview->setToolTip(QStringLiteral("Scroll to read the full report without leaving this step."));
    layout->addWidget(p.preview, 1);
    w.addWizardPage(page, layout);
    // Read once here and reused by each report document.
    p.logo = logoDataUrl();

    const QSettings settings;
    const QString mode = settings.value(QLatin1String(kBackgroundKey), QStringLiteral("light")).toString();
    const QColor colour(settings.value(QLatin1String(kBackgroundColourKey), QStringLiteral("#ffffff")).toString());
    // A stored mode that matches no entry gives -1 and falls back to the first entry, the light
    // one.
    p.backgroundCombo->setCurrentIndex(std::max(0, p.backgroundCombo->findData(mode, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive)));
    p.colourButton->setProperty("chosenColour", colour.name());

    AbaModelingWindow* window = &w;
    QObject::connect(p.backgroundCombo, &QComboBox::currentIndexChanged, &w,
                     [window](int) { abaReportFigureBackground(*window); });
    // activated is also emitted when the user picks the entry that is already selected, so
    // choosing "custom" again reopens the colour dialog. The click waits for the event loop so
    // that the combo box can finish its own handling first.
    QObject::connect(p.backgroundCombo, &QComboBox::activated, &w, [window](int index) {
        AbaReportPage& page = window->reportPage;
        if (page.backgroundCombo->itemData(index).toString() == QStringLiteral("custom"))
            QTimer::singleShot(0, page.colourButton, [button = page.colourButton] { button->click(); });
    });
    QObject::connect(p.colourButton, &QPushButton::clicked, &w, [window] {
        AbaReportPage& page = window->reportPage;
        const QColor chosen = QColorDialog::getColor(QColor(page.colourButton->property("chosenColour").toString()),
                                                     page.colourButton->parentWidget(),
                                                     QStringLiteral("Report figure background"));
        abaSetReportFigureColour(*window, chosen);
    });
    // Run once by hand, since nothing has changed yet to trigger it: it sets the button's
    // visibility and underline and writes the settings, defaults included.
    abaReportFigureBackground(w);

    const auto onReportPage = [window] {
        return window->rail->currentRow() == window->rail->count() - 1;
    };
    const auto providerInstalled = [window] { return static_cast<bool>(window->mainWindow.modelingReportSectionProvider); };
    // Composes the preview on arriving at the page, provided there is a fit and a section provider
    // is installed.
    QObject::connect(w.rail, &QListWidget::currentRowChanged, &w, [window, onReportPage, providerInstalled](int row) {
        if ((row != 7 && row != window->rail->count() - 1) || !window->state->hasFit() || !providerInstalled())
            return;
        // An empty browser counts as out of date whatever the key says, which covers the first
        // visit.
        const auto current = [window] {
            return !window->reportPage.preview->document()->isEmpty() &&
                   abaReportPreviewKey(*window) == window->reportPage.lastPreviewKey;
        };
        if (current())
            return;
        // Deferred so that the page can appear before the slower composition starts. The
        // conditions are tested again because the user may have moved on, or the preview been
        // brought up to date, in the meantime.
        QTimer::singleShot(0, window, [window, onReportPage, providerInstalled, current] {
            if (onReportPage() && providerInstalled() && !current())
                abaComposeReportPreview(*window);
        });
    });
    // A new background alters the figures themselves, so the preview is composed again if it is on
    // display. On other pages the changed key takes care of that at the next visit.
    QObject::connect(p.backgroundCombo, &QComboBox::currentIndexChanged, &w, [window, onReportPage](int) {
        if (onReportPage() && window->state->hasFit())
            QTimer::singleShot(0, window, [window] { abaComposeReportPreview(*window); });
    });
    // Connected after the handler that opens the dialog, and Qt calls slots in connection order,
    // so the new colour is already stored when this one runs.
    QObject::connect(p.colourButton, &QPushButton::clicked, &w, [window, onReportPage] {
        if (onReportPage() && window->state->hasFit())
            QTimer::singleShot(0, window, [window] {
                // A cancelled dialog leaves the key unchanged, and the preview is then not
                // composed again.
                if (abaReportPreviewKey(*window) != window->reportPage.lastPreviewKey)
                    abaComposeReportPreview(*window);
            });
    });
    p.exportButton->setEnabled(w.state->hasFit());
    QObject::connect(w.fitPage.fitButton, &QPushButton::clicked, &w,
                     [window] { window->reportPage.exportButton->setEnabled(window->state->hasFit()); });
    QObject::connect(p.exportButton, &QPushButton::clicked, &w, [window] {
        // A suggested path in the project's modeling folder; the dialog may return another one, or
        // nothing if it is cancelled.
        const QString start = QDir(tarvikAreaBasedModelingFolder(window->mainWindow, QString()))
                                  .filePath(abaReportDefaultFileName(window->mainWindow.projectName));
        const QString chosen = QFileDialog::getSaveFileName(
            window, QStringLiteral("Save the area-based modeling report (HTML and PDF)"), start,
            QStringLiteral("HTML report (*.html)"));
        abaExportReportTo(*window, chosen);
    });
    // Lets the main window ask for the current section whenever it needs one; the state is read at
    // that call, not now. The function holds the window by pointer and is valid only while the
    // window exists.
    w.mainWindow.modelingReportSectionProvider = [window] { return abaComposeReportSectionOnRead(*window); };
}

} // namespace tarvik
