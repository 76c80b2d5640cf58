// The "Export figures" menu: nothing to export on a page without figures,
// the current page's open tab against every figure made so far, the
// numbered file names, and the page image with its ".png" rule.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QTemporaryDir>

#include "modelling_ui/aba_figure_export.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "open_window.h"
#include "support/gui/modal_answerer.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Runs one modelling window through the figure export and the page image export, checking return
// values, message texts, log lines and the files written. Solid colours stand in for real figures,
// so one pixel tells which figure a PNG holds. The steps share the window and its state, so their
// order counts: the export that finds nothing has to come before the three setFigure calls, and
// the later counts of 1 and 3 rest on those calls. Each export writes under its own name in the
// output folder, so file lists do not mix.
QPixmap swatch(Qt::GlobalColor color)
{
    QPixmap pixmap(40, 30);
    pixmap.fill(color);
    return pixmap;
}

TEST(AbaFigureExport, CurrentPageAllFiguresAndPageImage)
{
    // The number is padded to two digits but never cut: 3 gives "03" and 100 stays "100".
    EXPECT_EQ(abaFigureExportName(3), QStringLiteral("modeling_figure_03.png"));
    EXPECT_EQ(abaFigureExportName(100), QStringLiteral("modeling_figure_100.png"));

    QTemporaryDir project;
    QTemporaryDir out;
    TarvikMainWindow main;
    main.projectFolderPath = project.path();
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        // Step 01 holds no figure.
        {
            // The message box is modal and would hold up the export call, so the answerer has to
            // be in place before it. The inner scope ends this answerer before the next one
            // starts.
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            EXPECT_EQ(abaExportModelingFiguresTo(w, true, out.filePath(QStringLiteral("none"))), 0);
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].text, QStringLiteral("No generated figures are available on the selected page yet."));
        }
        // The target folder is created even when the export finds nothing to write.
        EXPECT_TRUE(QDir(out.filePath(QStringLiteral("none"))).exists());

        // Three figures on the validation step, one of them on the open tab.
        w.validationPage.crossValidationFigure->setFigure(swatch(Qt::red));
        // Both histograms lie outside the open tab, so they must not count in the current-page
        // export below.
        w.validationPage.observedHistogram->setFigure(swatch(Qt::green));
        w.validationPage.predictedHistogram->setFigure(swatch(Qt::blue));
        w.rail->setCurrentRow(3);
        w.validationPage.tabs->setCurrentIndex(0);
        const QString current = out.filePath(QStringLiteral("current"));
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            EXPECT_EQ(abaExportModelingFiguresTo(w, true, current), 1);
        }
        EXPECT_EQ(QDir(current).entryList(QDir::Files), QStringList{QStringLiteral("modeling_figure_01.png")});
        // Red is the cross-validation figure, so this pixel shows that the open tab was exported
        // and not merely some single figure.
        EXPECT_EQ(QImage(QDir(current).filePath(QStringLiteral("modeling_figure_01.png"))).pixelColor(5, 5), QColor(Qt::red));

        // Back on the page without figures, a count of 3 shows that the full export does not
        // depend on the selected page.
        w.rail->setCurrentRow(0);
        const QString all = out.filePath(QStringLiteral("all"));
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            EXPECT_EQ(abaExportModelingFiguresTo(w, false, all), 3);
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Export figures"));
            EXPECT_EQ(answer.seen()[0].text,
                      QStringLiteral("Exported 3 PNG figure(s).\n\n") + QDir::toNativeSeparators(all));
        }
        EXPECT_EQ(main.lastLogMessage,
                  QStringLiteral("Modeling figures exported | count=3 | folder=") + QDir::toNativeSeparators(all));
        // Sorting by name makes the list comparable, as the folder's own order is not fixed.
        EXPECT_EQ(QDir(all).entryList(QDir::Files, QDir::Name),
                  (QStringList{QStringLiteral("modeling_figure_01.png"), QStringLiteral("modeling_figure_02.png"),
                               QStringLiteral("modeling_figure_03.png")}));

        // The page image.
        EXPECT_TRUE(abaExportModelingPageTo(w, out.filePath(QStringLiteral("page"))));
        const QImage page(out.filePath(QStringLiteral("page.png")));
        // The image is measured in device pixels: a body of 800 × 600 at a ratio of 2 gives 1600 ×
        // 1200.
        EXPECT_EQ(page.size(), w.body->size() * w.body->devicePixelRatioF());
        EXPECT_EQ(main.lastLogMessage, QStringLiteral("Modeling page image exported: ") +
                                           QDir::toNativeSeparators(out.filePath(QStringLiteral("page.png"))));
        // The suffix test ignores case, so "upper.PNG" keeps its name while "page" above gains
        // ".png".
        EXPECT_TRUE(abaExportModelingPageTo(w, out.filePath(QStringLiteral("upper.PNG"))));
        EXPECT_TRUE(QFile::exists(out.filePath(QStringLiteral("upper.PNG"))));
        EXPECT_FALSE(QFile::exists(out.filePath(QStringLiteral("upper.PNG.png"))));
    });
}

} // namespace
} // namespace tarvik
