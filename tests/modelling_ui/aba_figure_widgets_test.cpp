// The figure label, the zoomable viewer, the report browser's image table
// and the adaptive tab widget, offscreen.

#include <gtest/gtest.h>

#include <QDialog>
#include <QGraphicsView>
#include <QLabel>
#include <QTabBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>

#include "modelling_ui/aba_figure_widgets.h"
#include "support/gui/modal_answerer.h"
#include "window/adaptive_tabs.h"

namespace tarvik {
namespace {

QPixmap figureOf(int w, int h, double ratio)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(QColor(40, 120, 200));
    image.setDevicePixelRatio(ratio);
    return QPixmap::fromImage(image);
}

TEST(AbaFigureLabel, SizeFollowsTheFigure)
{
    AbaFigureLabel label(nullptr);
    EXPECT_EQ(label.sizeHint(), QSize(520, 380));
    EXPECT_EQ(label.heightForWidth(400), 220);
    EXPECT_EQ(label.minimumSizeHint(), QSize(220, 180));
    EXPECT_TRUE(label.hasHeightForWidth());
    EXPECT_TRUE(label.sizePolicy().hasHeightForWidth());

    label.setFigure(figureOf(2640, 2080, 4.0));
    EXPECT_EQ(label.sizeHint(), QSize(520, 409));
    EXPECT_EQ(label.heightForWidth(400), 315);
    EXPECT_EQ(label.figure().size(), QSize(2640, 2080));

    struct Case {
        int w, h, width, expected;
    };
    const Case cases[] = {
        {100, 4000, 400, 1800}, // very tall: capped
        {4000, 100, 400, 100},  // very wide: at least 100
        {400, 300, 400, 300},
    };
    for (const Case& c : cases) {
        label.setFigure(figureOf(c.w, c.h, 1.0));
        EXPECT_EQ(label.heightForWidth(c.width), c.expected) << c.w << "x" << c.h;
    }

    label.setMessage(QStringLiteral("Fit a model to view this diagnostic."));
    EXPECT_TRUE(label.figure().isNull());
    EXPECT_EQ(label.text(), QStringLiteral("Fit a model to view this diagnostic."));
    EXPECT_EQ(label.heightForWidth(400), 220);
}

TEST(AbaFigureLabel, PaintsTheFigureTopAlignedAndCentred)
{
    AbaFigureLabel label(nullptr);
    label.resize(400, 300);
    label.setFigure(figureOf(800, 400, 2.0));
    const QImage shot = label.grab().toImage();
    // The figure scales to 400 × 200 at the top; below it the label's own background.
    EXPECT_EQ(QColor(shot.pixel(200, 100)), QColor(40, 120, 200));
    EXPECT_NE(QColor(shot.pixel(200, 250)), QColor(40, 120, 200));
}

TEST(AbaFigureLabel, PngNamesAndSaving)
{
    EXPECT_EQ(abaPngFileName(QStringLiteral("/t/figure")), QStringLiteral("/t/figure.png"));
    EXPECT_EQ(abaPngFileName(QStringLiteral("/t/figure.PNG")), QStringLiteral("/t/figure.PNG"));
    EXPECT_EQ(abaPngFileName(QStringLiteral("/t/figure.jpg")), QStringLiteral("/t/figure.jpg.png"));

    QTemporaryDir dir;
    const QPixmap figure = figureOf(2640, 2080, 4.0);
    ASSERT_TRUE(abaSaveFigurePng(figure, dir.filePath(QStringLiteral("out"))));
    const QImage written(dir.filePath(QStringLiteral("out.png")));
    // Saved at the full export resolution, not the logical size.
    EXPECT_EQ(written.size(), QSize(2640, 2080));
    EXPECT_FALSE(abaSaveFigurePng(figure, dir.filePath(QStringLiteral("missing/out"))));
    EXPECT_FALSE(abaSaveFigurePng(QPixmap(), dir.filePath(QStringLiteral("empty"))));
}

TEST(AbaFigureViewer, ZoomStaysWithinItsLimits)
{
    AbaFigureLabel label(nullptr);
    // Without a figure nothing opens (the answerer would see a modal widget).
    abaShowFigureViewer(&label);

    label.setFigure(figureOf(2640, 2080, 4.0));
    double fitted = 0.0;
    double largest = 0.0;
    double smallest = 0.0;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        auto* view = dialog.findChild<AbaZoomView*>();
        ASSERT_NE(view, nullptr);
        fitted = view->transform().m11();
        const auto press = [&dialog](const QString& text) {
            for (QPushButton* b : dialog.findChildren<QPushButton*>())
                if (b->text() == text)
                    b->click();
        };
        press(QStringLiteral("100%"));
        for (int i = 0; i < 20; ++i)
            press(QStringLiteral("Zoom +"));
        largest = view->transform().m11();
        view->zoomBy(1.2);
        for (int i = 0; i < 40; ++i)
            press(QString::fromUtf8("Zoom \u2212"));
        smallest = view->transform().m11();
        static_cast<QDialog&>(dialog).reject();
    });
    abaShowFigureViewer(&label);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("AbaFigureViewer"));
    EXPECT_EQ(answer.seen()[0].title, QString::fromUtf8("Figure viewer \u2014 wheel to zoom, drag to pan"));
    // The viewer opens fitted: the 2640 px figure shrinks into the window.
    EXPECT_GT(fitted, 0.0);
    EXPECT_LT(fitted, 1.0);
    EXPECT_DOUBLE_EQ(largest, 16.0);
    EXPECT_DOUBLE_EQ(smallest, 0.02);
}

TEST(AbaReportBrowser, AnswersFigureNamesFromItsTable)
{
    AbaReportBrowser browser(nullptr);
    QImage figure(30, 20, QImage::Format_ARGB32);
    figure.fill(Qt::red);
    const QUrl name(QStringLiteral("aba-report-figure-1"));
    // An empty table: the standard lookup, which knows no such image.
    EXPECT_FALSE(browser.loadResource(QTextDocument::ImageResource, name).canConvert<QImage>() &&
                 !browser.loadResource(QTextDocument::ImageResource, name).value<QImage>().isNull());
    browser.images.insert(QStringLiteral("aba-report-figure-1"), figure);
    const QVariant found = browser.loadResource(QTextDocument::ImageResource, name);
    ASSERT_TRUE(found.canConvert<QImage>());
    EXPECT_EQ(found.value<QImage>(), figure);
    // Other names and other resource types fall through.
    EXPECT_FALSE(browser.loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("aba-report-figure-2")))
                     .canConvert<QImage>());
    EXPECT_FALSE(browser.loadResource(QTextDocument::StyleSheetResource, name).canConvert<QImage>());

    // The report HTML's figures reach the document from the table.
    browser.setHtml(QStringLiteral("<img src=\"aba-report-figure-1\">"));
    EXPECT_EQ(browser.document()->resource(QTextDocument::ImageResource, name).value<QImage>(), figure);
}

// A shown report holds each figure as the pixmap it is drawn from: a layout
// or paint of the text takes it as it is, instead of converting the figure
// again, and the pixels are the figure's.
TEST(AbaReportBrowser, AShownReportHoldsEachFigureAsItsPixmap)
{
    AbaReportBrowser browser(nullptr);
    QImage figure(30, 20, QImage::Format_ARGB32);
    figure.fill(QColor(20, 120, 200, 128));
    figure.setPixel(3, 4, qRgba(255, 0, 0, 255));
    browser.showReport(QStringLiteral("<p>Report</p><img src=\"aba-report-figure-1\">"),
                       {{QStringLiteral("aba-report-figure-1"), figure}});
    const QVariant held =
        browser.document()->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("aba-report-figure-1")));
    ASSERT_EQ(held.userType(), QMetaType::QPixmap);
    EXPECT_EQ(held.value<QPixmap>().toImage(), QPixmap::fromImage(figure).toImage());
    EXPECT_EQ(browser.toPlainText().left(6), QStringLiteral("Report"));
    // The table still answers the figure itself.
    EXPECT_EQ(browser.loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("aba-report-figure-1")))
                  .value<QImage>(),
              figure);
    // A second report replaces the figures of the first.
    browser.showReport(QStringLiteral("<p>Other</p>"), {});
    EXPECT_FALSE(browser.document()->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("aba-report-figure-1")))
                     .isValid());
}

TEST(AbaAdaptiveTabs, HeightFollowsTheCurrentPage)
{
    AbaAdaptiveTabs tabs(nullptr);
    auto* shortPage = new QLabel(QStringLiteral("one line"));
    auto* tallPage = new QLabel(QStringLiteral("line\n").repeated(30));
    ASSERT_GT(tallPage->sizeHint().height(), 3 * shortPage->sizeHint().height());
    EXPECT_EQ(abaAddAdaptiveTab(&tabs, shortPage, QStringLiteral("Short")), 0);
    EXPECT_EQ(abaAddAdaptiveTab(&tabs, tallPage, QStringLiteral("Tall")), 1);
    const int bar = tabs.tabBar()->sizeHint().height();
    EXPECT_EQ(tabs.sizeHint().height(), shortPage->sizeHint().height() + bar + 8);
    EXPECT_EQ(tallPage->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
    tabs.setCurrentIndex(1);
    EXPECT_EQ(tabs.sizeHint().height(), tallPage->sizeHint().height() + bar + 8);
    EXPECT_EQ(shortPage->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(tallPage->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
}

} // namespace
} // namespace tarvik
