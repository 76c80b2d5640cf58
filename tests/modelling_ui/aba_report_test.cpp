// The modelling report: its default file name, the widget tables as HTML,
// the composed section (best fit, method sections, waiting uncertainty), the
// preview composed once per change with the chart style left as found, the
// background choice, the export to HTML and PDF with its refusals, and the
// document from a template beside the program or the built-in one.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "app/project_file.h"
#include "modelling/fit_model.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_report.h"
#include "open_window.h"
#include "report/report_pdf.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

TEST(AbaReport, DefaultFileNameAndTables)
{
    EXPECT_EQ(abaReportDefaultFileName(QStringLiteral("North: Block 7.")), QStringLiteral("North_ Block 7_ABA_report.html"));
    EXPECT_EQ(abaReportDefaultFileName(QStringLiteral("  ")), QStringLiteral("Tarvik_ABA_report.html"));

    QTableWidget table(2, 3);
    table.setHorizontalHeaderLabels({QStringLiteral("a"), QStringLiteral("hidden"), QStringLiteral("b<")});
    table.setColumnHidden(1, true);
    table.setItem(0, 0, new QTableWidgetItem(QStringLiteral("x&y")));
    table.setItem(1, 2, new QTableWidgetItem(QStringLiteral("2")));
    const QString cell = QStringLiteral("border:1px solid #9baeb3;padding:5px");
    EXPECT_EQ(abaReportTableHtml(&table),
              QStringLiteral("<table style='border-collapse:collapse;width:100%;font-size:10px'><thead><tr><th style='%1'>a"
                             "</th><th style='%1'>b&lt;</th></tr></thead><tbody><tr><td style='%1'>x&amp;y</td><td "
                             "style='%1'></td></tr><tr><td style='%1'></td><td style='%1'>2</td></tr></tbody></table>")
                  .arg(cell));
}

AbaFitHistoryEntry retain(AbaModelingWindow& w, int kind, const QString& label)
{
    tarvik_aba::Table plots;
    plots.columns = {"h", "v"};
    for (int i = 1; i <= 6; ++i)
        plots.rows.push_back({std::to_string(i), std::to_string(2 * i + (i % 2))});
    AbaFitHistoryEntry e;
    e.number = static_cast<int>(w.state->fitHistory->size()) + 1;
    e.label = label;
    e.fit = std::make_shared<tarvik_aba::FitReport>();
    tarvik_aba::ModelSpec spec;
    spec.kind = kind;
    std::string error;
    EXPECT_TRUE(tarvik_aba::fit_model(plots, "v", {"h"}, spec, 0, 42, *e.fit, error)) << error;
    w.state->currentFit = e.fit;
    w.state->fitHistory->push_back(e);
    return e;
}

QSet<QString> dataUrls(const QString& section)
{
    static const QRegularExpression url(QStringLiteral("data:image/png;base64,[A-Za-z0-9+/=]+"));
    QSet<QString> found;
    for (auto it = url.globalMatch(section); it.hasNext();)
        found.insert(it.next().captured(0));
    return found;
}

bool sameStyle(const AbaChartStyle& a, const AbaChartStyle& b)
{
    return a.lightFigures == b.lightFigures && a.figureBackground == b.figureBackground &&
           a.observedColor == b.observedColor;
}

TEST(AbaReport, PreviewAndExport)
{
    QSettings().remove(QStringLiteral("aba"));
    QTemporaryDir project;
    TarvikMainWindow main;
    main.projectFolderPath = project.path();
    main.projectName = QStringLiteral("North: Block 7.");
    tarvikInstallModelingWindow(main);
    QString composed;
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        AbaReportPage& p = w.reportPage;
        ASSERT_NE(p.preview, nullptr);
        EXPECT_EQ(p.exportButton->objectName(), QStringLiteral("GenerateAreaBasedReportButton"));
        EXPECT_TRUE(p.colourButton->isHidden()); // "light"
        EXPECT_EQ(QSettings().value(QStringLiteral("aba/reportFigureBackground")).toString(), QStringLiteral("light"));

        // Before any fit: the placeholder, no composition.
        main.lastLogMessage.clear();
        w.rail->setCurrentRow(7);
        test::processEventsUntil([] { return false; }, 200);
        EXPECT_FALSE(p.exportButton->isEnabled());
        EXPECT_TRUE(p.preview->document()->isEmpty());
        EXPECT_TRUE(main.lastLogMessage.isEmpty());
        EXPECT_TRUE(abaComposeReportHtml(w, nullptr).isEmpty());

        // Two fits with equal CV RMSE: the earlier is the best.
        retain(w, tarvik_aba::Ols, QStringLiteral("Model 1 - OLS"));
        retain(w, tarvik_aba::Ols, QStringLiteral("Model 2 - OLS"));
        w.rail->setCurrentRow(6);
        w.rail->setCurrentRow(7);
        ASSERT_TRUE(test::processEventsUntil([&] {
            return main.lastLogMessage.startsWith(QStringLiteral("Area-based modeling report preview composed in "));
        }, 20000));
        EXPECT_TRUE(main.lastLogMessage.endsWith(QStringLiteral(" figure(s)).")));
        EXPECT_FALSE(p.preview->images.isEmpty());
        EXPECT_TRUE(p.preview->images.contains(QStringLiteral("aba-report-figure-1")));
        EXPECT_FALSE(p.preview->toHtml().contains(QStringLiteral("data:image")));
        main.lastLogMessage.clear();
        w.rail->setCurrentRow(6);
        w.rail->setCurrentRow(7);
        test::processEventsUntil([] { return false; }, 200);
        EXPECT_TRUE(main.lastLogMessage.isEmpty()); // nothing changed, nothing composed

        // Dark figures: stored, colour button hidden, composed again; the
        // chart style is left as it was found.
        const AbaChartStyle before = abaChartStyle();
        p.backgroundCombo->setCurrentIndex(1);
        EXPECT_EQ(QSettings().value(QStringLiteral("aba/reportFigureBackground")).toString(), QStringLiteral("dark"));
        EXPECT_TRUE(p.colourButton->isHidden());
        ASSERT_TRUE(test::processEventsUntil([&] { return !main.lastLogMessage.isEmpty(); }, 20000));
        EXPECT_TRUE(sameStyle(abaChartStyle(), before));
        abaSetReportFigureColour(w, QColor(QStringLiteral("#336699")));
        EXPECT_EQ(p.backgroundCombo->currentData().toString(), QStringLiteral("custom"));
        EXPECT_FALSE(p.colourButton->isHidden());
        EXPECT_EQ(QSettings().value(QStringLiteral("aba/reportFigureBackgroundColor")).toString(), QStringLiteral("#336699"));
        EXPECT_EQ(p.colourButton->styleSheet(), QStringLiteral("border-bottom:3px solid #336699;"));

        // The section.
        const QString section = abaComposeReportHtml(w, nullptr);
        EXPECT_TRUE(sameStyle(abaChartStyle(), before));
        EXPECT_TRUE(section.startsWith(QStringLiteral("<section id='tarvik-modeling'")));
        EXPECT_EQ(section.count(QStringLiteral("Best (lowest CV RMSE)")), 1);
        EXPECT_TRUE(section.contains(QStringLiteral(" style='font-weight:700;color:#a61b1b;background:#fff1f1'><td "
                                                    "style='border:1px solid #9baeb3;padding:5px'>Model 1 - OLS</td>")));
        // Every cell of the comparison table carries its border and padding:
        // the in-window preview applies no page rule to cells.
        const qsizetype table = section.indexOf(QStringLiteral("Cross-method comparison and selected model"));
        ASSERT_GE(table, 0);
        const QString comparison = section.mid(table, section.indexOf(QStringLiteral("</table>"), table) - table);
        EXPECT_EQ(comparison.count(QStringLiteral("<td>")) + comparison.count(QStringLiteral("<th>")), 0);
        EXPECT_EQ(comparison.count(QStringLiteral("<th style='border:1px solid #9baeb3;padding:5px'>")), 8);
        EXPECT_TRUE(section.contains(QStringLiteral("Selected model: Model 1 - OLS.")));
        EXPECT_TRUE(section.contains(QStringLiteral("<h3 id='method-2'>Model 2 - OLS</h3>")));
        EXPECT_TRUE(section.contains(QStringLiteral("Absolute standardized coefficient.")) ||
                    section.contains(QStringLiteral("predictor contribution summary.")));
        EXPECT_TRUE(section.contains(QStringLiteral("#dce7ec")));
        EXPECT_TRUE(section.contains(QStringLiteral("No current prediction map has been calculated for this selection.")));
        EXPECT_TRUE(section.contains(QStringLiteral("Uncertainty has not been calculated yet. The step is waiting for:\n- ")));
        EXPECT_TRUE(section.contains(QStringLiteral("data:image/png;base64,")));
        // The section's figures are kept for the next composition.
        EXPECT_EQ(w.reportPage.encodedFigures.size(), dataUrls(section).size());

        // Export: HTML with embedded figures and the contents, a PDF beside it.
        QTemporaryDir out;
        const QString html = abaWriteReports(w, out.path(), QStringLiteral("run.report"), false);
        ASSERT_EQ(html, QDir(out.path()).filePath(QStringLiteral("run.report.html")));
        QFile file(html);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(text.startsWith(QStringLiteral("<!doctype html><html lang='en'>")));
        EXPECT_TRUE(text.contains(QStringLiteral("<section id='tarvik-modeling'")));
        for (const char* anchor : {"#data-exploration", "#model-validation", "#method-results", "#mapping-model",
                                   "#uncertainty", "#report-notes"})
            EXPECT_TRUE(text.contains(QLatin1String(anchor))) << anchor;
        EXPECT_TRUE(text.contains(QStringLiteral("North: Block 7.")));
        EXPECT_EQ(main.latestModelingReportSection.text().left(40), section.left(40));
        EXPECT_TRUE(p.preview->images.contains(QStringLiteral("aba-report-saved-figure-1")));
        const QString pdf = QDir(out.path()).filePath(QStringLiteral("run.report.pdf"));
        if (find_report_browser().empty()) {
            EXPECT_TRUE(main.lastLogMessage.startsWith(QStringLiteral("Area-based modeling PDF could not be created: ")));
        } else {
            QFile printed(pdf);
            ASSERT_TRUE(printed.open(QIODevice::ReadOnly)) << main.lastLogMessage.toStdString();
            EXPECT_TRUE(printed.read(5).startsWith("%PDF-"));
        }

        // The saved message and its folder button.
        QString opened;
        const auto keep = abaOpenFolderHook();
        abaOpenFolderHook() = [&opened](const QString& folder) { opened = folder; };
        {
            test::ModalAnswerer answer;
            answer.pressNamed(QStringLiteral("AreaBasedReportOpenFolder"));
            abaShowAreaBasedReportSaved(&w, out.path(), html, false, QStringLiteral("no browser"));
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("AreaBasedReportSaved"));
            EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Area-based modeling report saved:\n") +
                                                 QDir::toNativeSeparators(html) +
                                                 QStringLiteral("\n\nThe PDF could not be created:\nno browser"));
        }
        abaOpenFolderHook() = keep;
        EXPECT_EQ(opened, out.path());

        // A folder that cannot be made: the warning, nothing written, no PDF.
        QFile blocker(out.filePath(QStringLiteral("file")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString refused = out.filePath(QStringLiteral("file/sub/r.html"));
        {
            // The export's own progress dialog may be seen first; only the
            // message box is answered.
            const auto boxesOnly = [](QWidget& widget) {
                if (qobject_cast<QMessageBox*>(&widget))
                    test::ModalAnswerer::press(widget, QDialogButtonBox::Ok);
            };
            test::ModalAnswerer answer;
            answer.then(boxesOnly).then(boxesOnly);
            abaExportReportTo(w, refused);
            ASSERT_FALSE(answer.seen().empty());
            EXPECT_EQ(answer.seen().back().className, QStringLiteral("QMessageBox"));
            EXPECT_EQ(answer.seen().back().text, QStringLiteral("Could not write ") + refused);
        }
        EXPECT_FALSE(QFile::exists(out.filePath(QStringLiteral("file/sub/r.pdf"))));

        // Nothing has changed since `section`. The section the window leaves
        // when it closes takes the data URLs of the compositions above only
        // for figures of the same digests, so its kept images must be the
        // figures encoded here (a fresh encoding of kept figures is the next
        // case's).
        composed = section;
        ASSERT_FALSE(p.encodedFigures.isEmpty());
    });
    // The section left on close is composed then and its figures encoded only
    // when it is read, into the text an immediate composition gives, byte for
    // byte: figures in their order and places, one of them twice. The
    // composition's time is the one part two compositions may not share.
    ASSERT_FALSE(composed.isEmpty());
    EXPECT_GT(composed.count(QStringLiteral("src='data:image/png;base64,")), dataUrls(composed).size());
    EXPECT_FALSE(composed.contains(QStringLiteral("src=''")));
    static const QRegularExpression stamp(QStringLiteral("Generated \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"));
    const auto unstamped = [](QString text) {
        EXPECT_EQ(text.count(stamp), 1);
        return text.replace(stamp, QStringLiteral("Generated"));
    };
    const DeferredText left = main.latestModelingReportSection;
    EXPECT_EQ(unstamped(left.text()), unstamped(composed));
    EXPECT_EQ(main.latestModelingReportSection.text(), left.text());
    QSettings().remove(QStringLiteral("aba"));
}

// An export, the report job and the window's close compose the figures
// again: a figure keeps its earlier PNG bytes only while everything the PNG
// writer reads of it is unchanged.
TEST(AbaReport, EncodedFiguresAreReusedOnlyWhileTheFigureStaysTheSame)
{
    QImage base(40, 30, QImage::Format_ARGB32);
    base.fill(QColor(10, 20, 30));
    const QByteArray digest = abaFigureDigest(base);
    EXPECT_EQ(abaFigureDigest(base.copy()), digest);
    const std::pair<const char*, std::function<void(QImage&)>> changes[] = {
        {"one pixel", [](QImage& i) { i.setPixelColor(39, 29, QColor(10, 20, 31)); }},
        {"resolution", [](QImage& i) { i.setDotsPerMeterY(i.dotsPerMeterY() + 1); }},
        {"offset", [](QImage& i) { i.setOffset(QPoint(1, 0)); }},
        {"text", [](QImage& i) { i.setText(QStringLiteral("Title"), QStringLiteral("x")); }},
        {"format", [](QImage& i) { i = i.convertToFormat(QImage::Format_RGB32); }},
        {"size", [](QImage& i) { i = i.copy(0, 0, 30, 40); }},
    };
    for (const auto& [what, change] : changes) {
        QImage changed = base.copy();
        change(changed);
        EXPECT_NE(abaFigureDigest(changed), digest) << what;
    }

    // A composition takes a kept figure's data URL for a figure with the same
    // digest and encodes any other; it keeps what it used, nothing else.
    QHash<QByteArray, QString> kept;
    {
        AbaReportComposer first;
        const QString url = first.figureSource(base);
        ASSERT_TRUE(url.startsWith(QStringLiteral("data:image/png;base64,")));
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(QByteArray::fromBase64(url.mid(22).toLatin1()), "PNG"));
        EXPECT_EQ(decoded.convertToFormat(base.format()), base);
        EXPECT_EQ(first.encodedFigures.value(digest), url);
        kept = first.encodedFigures;
        kept[digest] = QStringLiteral("data:image/png;base64,KEPT");
    }
    AbaReportComposer next;
    next.earlierFigures = &kept;
    EXPECT_EQ(next.figureSource(base.copy()), QStringLiteral("data:image/png;base64,KEPT"));
    QImage other = base.copy();
    other.setPixelColor(0, 0, Qt::white);
    const QString otherUrl = next.figureSource(other);
    EXPECT_NE(otherUrl, QStringLiteral("data:image/png;base64,KEPT"));
    EXPECT_EQ(next.encodedFigures.size(), 2);
    // A figure seen twice in one composition is encoded once.
    AbaReportComposer twice;
    const QString once = twice.figureSource(other);
    EXPECT_EQ(once, otherUrl);
    EXPECT_EQ(twice.figureSource(other.copy()), once);
    EXPECT_EQ(twice.encodedFigures.size(), 1);
}

// Figures put in at their places, the first and the last place included, a
// figure seen twice encoded once, an earlier data URL taken as it is.
TEST(AbaReport, SectionWithFiguresPutsEachDataUrlAtItsPlace)
{
    QImage red(3, 2, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QImage blue(2, 2, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    AbaReportComposer encoder;
    const QString redUrl = encoder.figureSource(red);
    const QString blueUrl = encoder.figureSource(blue);
    ASSERT_NE(redUrl, blueUrl);
    const QHash<QByteArray, QString> none;
    EXPECT_EQ(abaSectionWithFigures(QStringLiteral("ab"),
                                    {abaKeepFigure(0, red), abaKeepFigure(1, blue), abaKeepFigure(1, red.copy()),
                                     abaKeepFigure(2, blue)},
                                    none),
              redUrl + QStringLiteral("a") + blueUrl + redUrl + QStringLiteral("b") + blueUrl);
    EXPECT_EQ(abaSectionWithFigures(QStringLiteral("ab"), {}, none), QStringLiteral("ab"));
    const QHash<QByteArray, QString> earlier{{abaFigureDigest(red), QStringLiteral("data:image/png;base64,KEPT")}};
    EXPECT_EQ(abaSectionWithFigures(QStringLiteral("<>"), {abaKeepFigure(1, red)}, earlier),
              QStringLiteral("<data:image/png;base64,KEPT>"));

    // The composer keeps figures at the end of its text as it stands.
    std::vector<AbaKeptFigure> kept;
    AbaReportComposer keeping;
    keeping.keptFigures = &kept;
    keeping.paragraph(QStringLiteral("x"));
    keeping.imageFigure(red, QStringLiteral("Red"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(keeping.html.left(kept[0].at).endsWith(QStringLiteral("src='")));
    EXPECT_TRUE(keeping.html.mid(kept[0].at).startsWith(QStringLiteral("'><figcaption>Red</figcaption>")));
    EXPECT_TRUE(keeping.encodedFigures.isEmpty());
}

// A kept figure comes back as the image it was kept from in everything the
// PNG writer reads, so it encodes into the same bytes: rows whose length is
// not a whole number of words, a colour table, resolution, offset, texts and
// a colour space.
TEST(AbaReport, AKeptFigureEncodesAsTheImageItWasKeptFrom)
{
    QImage painted(37, 23, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < painted.height(); ++y)
        for (int x = 0; x < painted.width(); ++x)
            painted.setPixel(x, y, qPremultiply(qRgba(x * 7, y * 11, (x * y) % 256, (x + y) * 5 % 256)));
    painted.setDotsPerMeterX(3780);
    painted.setDotsPerMeterY(2835);
    painted.setOffset(QPoint(4, -2));
    painted.setText(QStringLiteral("Title"), QStringLiteral("Prediction map"));
    painted.setText(QStringLiteral("Author"), QStringLiteral("Tarvik"));
    painted.setColorSpace(QColorSpace(QColorSpace::SRgb));
    painted.setDevicePixelRatio(4.0);
    QImage indexed(13, 5, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0), qRgb(200, 10, 30), qRgb(5, 250, 60)});
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x)
            indexed.setPixel(x, y, static_cast<uint>((x + y) % 3));
    QImage mono(11, 3, QImage::Format_Mono);
    mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    for (int y = 0; y < mono.height(); ++y)
        for (int x = 0; x < mono.width(); ++x)
            mono.setPixel(x, y, static_cast<uint>((x * y) % 2));
    const auto png = [](const QImage& image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, "PNG"));
        return bytes;
    };
    for (const QImage* image : {&painted, &indexed, &mono}) {
        const AbaKeptFigure kept = abaKeepFigure(5, *image);
        EXPECT_EQ(kept.at, 5);
        const QImage back = abaKeptFigureImage(kept);
        EXPECT_EQ(back, *image);
        EXPECT_EQ(abaFigureDigest(back), abaFigureDigest(*image));
        EXPECT_EQ(back.colorSpace(), image->colorSpace());
        EXPECT_EQ(back.devicePixelRatio(), image->devicePixelRatio());
        EXPECT_EQ(png(back), png(*image));
    }
    // Packed, a figure of even background takes a small part of its pixels.
    QImage even(800, 600, QImage::Format_ARGB32_Premultiplied);
    even.fill(Qt::white);
    EXPECT_LT(abaKeepFigure(0, even).rows.size(), even.sizeInBytes() / 50);
}

// The document around a section: the first readable template of the
// program's "assets" folder and the program's folder decides; it is used when
// it holds "{{BODY}}", else the built-in document is.
TEST(AbaReport, DocumentFromATemplateBesideTheProgramOrBuiltIn)
{
    TarvikMainWindow main;
    main.projectName = QStringLiteral("North <7> & Co");
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        retain(w, tarvik_aba::Ols, QStringLiteral("Model 1 - OLS"));
        retain(w, tarvik_aba::Ols, QString()); // no label: not among the methods
        ASSERT_NE(w.outputCrsEdit, nullptr);
        w.outputCrsEdit->setText(QStringLiteral("EPSG:32617"));
        const QString keptLogo = w.reportPage.logo;
        w.reportPage.logo = QStringLiteral("data:image/png;base64,AAAA");
        const QString title = QStringLiteral("Report & <notes>");
        const QString subtitle = QStringLiteral("Exploration for v");
        // The section is placed as it is: a placeholder inside it stays.
        const QString section = QStringLiteral("<section id='tarvik-modeling'><p>{{TITLE}} in a cell</p></section>");

        const QString full = QStringLiteral(
            "<html><title>{{TITLE}}</title>{{LOGO}}<h2>{{SUBTITLE}}</h2><p>{{PROJECT}}|{{GENERATED}}|{{CRS}}|"
            "{{RESPONSE}}|{{METHODS}}|{{VERSION}}</p><nav>{{CONTENTS}}</nav><main>{{BODY}}</main>"
            "<aside>{{BODY}}</aside>{{body}}</html>");
        QString filled = full;
        filled.replace(QStringLiteral("{{TITLE}}"), QStringLiteral("Report &amp; &lt;notes&gt;"))
            .replace(QStringLiteral("{{LOGO}}"), QStringLiteral("<img class='logo' alt='Tarvik' src='data:image/png;base64,AAAA'>"))
            .replace(QStringLiteral("{{SUBTITLE}}"), subtitle)
            .replace(QStringLiteral("{{PROJECT}}"), QStringLiteral("North &lt;7&gt; &amp; Co"))
            .replace(QStringLiteral("{{CRS}}"), QStringLiteral("EPSG:32617"))
            .replace(QStringLiteral("{{RESPONSE}}"), QStringLiteral("v"))
            .replace(QStringLiteral("{{METHODS}}"), QStringLiteral("Model 1 - OLS"))
            .replace(QStringLiteral("{{VERSION}}"), QString::fromLatin1(kTarvikVersionText))
            .replace(QStringLiteral("{{CONTENTS}}"),
                     QStringLiteral("<a href='#data-exploration'><b>01</b> Data exploration</a><a "
                                    "href='#model-validation'><b>02</b> Model comparison and validation</a><a "
                                    "href='#method-results'><b>03</b> Model-specific results</a><a "
                                    "href='#mapping-model'><b>04</b> Selected mapping model</a><a "
                                    "href='#uncertainty'><b>05</b> Uncertainty and inference</a><a "
                                    "href='#report-notes'><b>06</b> Scope and reporting notes</a>"))
            .replace(QStringLiteral("{{BODY}}"), section);
        const QStringList around = filled.split(QStringLiteral("{{GENERATED}}"));
        ASSERT_EQ(around.size(), 2);
        const QString assetsOnly = QStringLiteral("<p>from assets</p>{{BODY}}");

        using Setup = std::function<void(const QDir&)>;
        const auto file = [](const QString& relative, const QString& text) {
            return [relative, text](const QDir& folder) {
                ASSERT_TRUE(folder.mkpath(QStringLiteral("assets")));
                QFile out(folder.filePath(relative));
                ASSERT_TRUE(out.open(QIODevice::WriteOnly));
                out.write(text.toUtf8());
            };
        };
        const QString inAssets = QStringLiteral("assets/report_template_aba.html");
        const QString beside = QStringLiteral("report_template_aba.html");
        struct Case {
            const char* what;
            std::vector<Setup> files;
            QString expected; // empty: the built-in document
        };
        const Case cases[] = {
            {"no template", {}, {}},
            {"template in assets", {file(inAssets, full)}, filled},
            {"template beside the program", {file(beside, full)}, filled},
            {"assets first", {file(inAssets, assetsOnly), file(beside, full)},
             QStringLiteral("<p>from assets</p>") + section},
            {"first readable without body", {file(inAssets, QStringLiteral("<p>{{TITLE}}</p>")), file(beside, full)}, {}},
            {"unreadable first is passed over",
             {[&](const QDir& folder) { ASSERT_TRUE(folder.mkpath(inAssets)); }, file(beside, full)},
             filled},
            {"empty template", {file(beside, QString())}, {}},
            {"body in other letter case", {file(beside, QStringLiteral("<p>{{Body}}</p>"))}, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            QTemporaryDir program;
            for (const Setup& setup : c.files)
                setup(QDir(program.path()));
            const QString document = abaReportDocument(w, title, subtitle, section, program.path());
            if (c.expected == filled) {
                ASSERT_TRUE(document.startsWith(around[0])) << document.toStdString();
                ASSERT_TRUE(document.endsWith(around[1])) << document.toStdString();
                const QString generated =
                    document.mid(around[0].size(), document.size() - around[0].size() - around[1].size());
                EXPECT_TRUE(QDateTime::fromString(generated, Qt::ISODate).isValid()) << generated.toStdString();
                EXPECT_EQ(document.count(section), 2);
            } else if (!c.expected.isEmpty()) {
                EXPECT_EQ(document, c.expected);
            } else {
                EXPECT_TRUE(document.startsWith(QStringLiteral("<!doctype html><html lang='en'><head>")));
                EXPECT_EQ(document.count(section), 1);
                EXPECT_TRUE(document.contains(QStringLiteral("<title>Report &amp; &lt;notes&gt;</title>")));
                EXPECT_TRUE(document.contains(QStringLiteral("<b>Project</b>North &lt;7&gt; &amp; Co</div>")));
                EXPECT_TRUE(document.contains(QStringLiteral("<b>Fitted methods</b>Model 1 - OLS</div>")));
                EXPECT_TRUE(document.contains(QStringLiteral("<div id='report-notes' class='notes'>")));
                EXPECT_TRUE(document.endsWith(QStringLiteral("</main></article></body></html>")));
            }
        }
        w.reportPage.logo = keptLogo;
    });
}

} // namespace
} // namespace tarvik
