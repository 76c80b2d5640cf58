// Page 02 of the modelling window: the candidate table and its ticking rule,
// the exploration run's r and VIF columns, status and figures, and the
// variable-selection buttons, offscreen.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTableWidget>
#include <QTemporaryDir>

#include <memory>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_explore_page.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "open_window.h"
#include "support/gui/artefacts.h"
#include "window/adaptive_tabs.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// agb = 3·x1 + 1 exactly; x3 = x1 + x2 exactly; c is constant; zq95 follows
// zmean closely; site groups the plots.
QString writePlots(const QTemporaryDir& dir)
{
    // The path lies inside dir, so the caller must keep dir alive as long as the file is needed.
    const QString path = dir.filePath(QStringLiteral("plots.csv"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plot,site,agb,x1,x2,x3,c,zmean,zq95\n");
    const int x2s[] = {3, 7, 1, 8, 2, 9, 4, 6, 5, 0, 7, 2};
    const double wobble[] = {0.9, -0.4, 0.2, -1.1, 0.6, 0.1, -0.7, 1.2, -0.2, 0.4, -0.9, 0.3};
    for (int i = 0; i < 12; ++i) {
        // For i = 1: x1 = 2, x2 = 7, agb = 7, x3 = 9, zmean = 3 and zq95 = 3.9 + 4 - 1 = 6.9, so
        // the row reads P2,south,7,2,7,9,5,3,6.9. The literal 5 in the format string is column c.
        const int x1 = i + 1;
        const int x2 = x2s[i];
        const double zmean = 2.0 * i + (i % 3);
        file.write(QStringLiteral("P%1,%2,%3,%4,%5,%6,5,%7,%8\n")
                       .arg(i + 1)
                       .arg(i % 3 == 0 ? QStringLiteral("north") : QStringLiteral("south"))
                       .arg(3 * x1 + 1)
                       .arg(x1)
                       .arg(x2)
                       .arg(x1 + x2)
                       .arg(zmean)
                       .arg(zmean * 1.3 + 4.0 + 2.5 * wobble[i])
                       .toUtf8());
    }
    // The local QFile closes on return, which writes out its buffer before the window reads the
    // path.
    return path;
}

void withLoadedWindow(const std::function<void(AbaModelingWindow&)>& body)
{
    // Locals are destroyed in reverse order, so the directory outlives main and the file is there
    // for the whole body.
    QTemporaryDir dir;
    const QString path = writePlots(dir);
    TarvikMainWindow main;
    test::openModelingWindowWithPlots(main, path, QStringLiteral("agb"), body);
}

int rowOf(QTableWidget* table, const QString& name)
{
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 0)->text() == name)
            return r;
    // -1 marks an unknown name. cell() and the tests pass the result straight to item(), which
    // returns null for row -1, so ask only for columns that are in the table.
    return -1;
}

// Sets each row of the table: names in the list are ticked and the rest cleared, so a call
// replaces the earlier choice. The changes go through the items, so the table's change signals
// fire.
void tick(QTableWidget* table, const QStringList& names)
{
    for (int r = 0; r < table->rowCount(); ++r)
        table->item(r, 0)->setCheckState(names.contains(table->item(r, 0)->text()) ? Qt::Checked : Qt::Unchecked);
}

// Column 1 holds r with the response and column 2 the VIF; both read -- until a run fills them.
QString cell(QTableWidget* table, const QString& name, int column)
{
    return table->item(rowOf(table, name), column)->text();
}

TEST(AbaExplorePage, PredictorTableFollowsImportAndResponse)
{
    withLoadedWindow([](AbaModelingWindow& w) {
        QTableWidget* table = w.explorePage.predictorTable;
        ASSERT_EQ(w.predictorTable, table);
        // The CSV has nine columns, and each gets a row, the text columns and the response
        // included.
        ASSERT_EQ(table->rowCount(), 9);
        EXPECT_EQ(table->horizontalHeaderItem(1)->text(), QStringLiteral("r with response"));
        // Both figure headers are read whole, not cut to "r with respons":
        // each section is as wide as its text with the style's margins.
        for (int column : {1, 2})
            EXPECT_GE(table->horizontalHeader()->sectionSize(column), table->horizontalHeader()->sectionSizeHint(column))
                << column;
        EXPECT_EQ(cell(table, QStringLiteral("x1"), 1), QStringLiteral("--"));
        EXPECT_EQ(w.explorePage.groupCombo->count(), 10);
        EXPECT_EQ(w.explorePage.groupCombo->itemText(0), QStringLiteral("(no grouping)"));
        // This pointer is used again after the response changes, which works because the change
        // alters the row's flags and keeps its item.
        QTableWidgetItem* response = table->item(rowOf(table, QStringLiteral("agb")), 0);
        EXPECT_FALSE(response->flags() & Qt::ItemIsEnabled);
        // Another response gives the row back, enabled and unticked.
        w.responseCombo->setCurrentText(QStringLiteral("x1"));
        EXPECT_TRUE(response->flags() & Qt::ItemIsEnabled);
        EXPECT_TRUE(response->flags() & Qt::ItemIsUserCheckable);
        EXPECT_EQ(response->checkState(), Qt::Unchecked);
        EXPECT_FALSE(table->item(rowOf(table, QStringLiteral("x1")), 0)->flags() & Qt::ItemIsEnabled);
        w.responseCombo->setCurrentText(QStringLiteral("agb"));

        // "Select all" ticks the response row and rows hidden by the search,
        // yet the response never counts as a predictor.
        w.explorePage.searchEdit->setText(QStringLiteral("X"));
        EXPECT_TRUE(table->isRowHidden(rowOf(table, QStringLiteral("plot"))));
        EXPECT_FALSE(table->isRowHidden(rowOf(table, QStringLiteral("x2"))));
        w.explorePage.selectAllButton->click();
        EXPECT_EQ(table->item(rowOf(table, QStringLiteral("plot")), 0)->checkState(), Qt::Checked);
        const QStringList checked = abaCheckedPredictors(w.responseCombo, table);
        // Nine rows less the response. Hidden rows such as plot count, since the filter affects
        // the display and not the ticks.
        EXPECT_EQ(checked.size(), 8);
        EXPECT_FALSE(checked.contains(QStringLiteral("agb")));
        EXPECT_EQ(w.explorePage.statusLabel->text(),
                  QStringLiteral("8 metrics selected. Click Compute correlation, PCA and distributions after changing "
                                 "candidates."));
        w.explorePage.selectNoneButton->click();
        EXPECT_TRUE(abaCheckedPredictors(w.responseCombo, table).isEmpty());
        w.explorePage.searchEdit->clear();
        EXPECT_FALSE(table->isRowHidden(rowOf(table, QStringLiteral("plot"))));
    });
}

TEST(AbaExplorePage, TickingOneSelectedRowTicksTheSelectionAndRefreshesOnce)
{
    withLoadedWindow([](AbaModelingWindow& w) {
        QTableWidget* table = w.explorePage.predictorTable;
        int refreshes = 0;
        *w.state->refreshSteps = [&refreshes] { ++refreshes; };
        table->clearSelection();
        for (const QString& name : {QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x3"),
                                    QStringLiteral("c"), QStringLiteral("zmean")})
            table->selectionModel()->select(table->model()->index(rowOf(table, name), 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // x2 belongs to the selection, so its tick spreads to the other four rows. Those rows
        // change as well, and the count of 1 shows that they do not each cause a refresh of their
        // own.
        table->item(rowOf(table, QStringLiteral("x2")), 0)->setCheckState(Qt::Checked);
        EXPECT_EQ(refreshes, 1);
        EXPECT_EQ(abaCheckedPredictors(w.responseCombo, table),
                  QStringList({QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x3"), QStringLiteral("c"),
                               QStringLiteral("zmean")}));
        EXPECT_TRUE(w.explorePage.statusLabel->text().startsWith(QStringLiteral("5 metrics selected.")));
    });
}

TEST(AbaExplorePage, ExplorationRefusesFewerThanTwoPredictors)
{
    withLoadedWindow([](AbaModelingWindow& w) {
        QTableWidget* table = w.explorePage.predictorTable;
        tick(table, {QStringLiteral("x1")});
        // A marker text: a refused run must return before it resets or fills the figure columns,
        // so it has to survive the click.
        table->item(rowOf(table, QStringLiteral("x1")), 1)->setText(QStringLiteral("keep"));
        // The box is modal and blocks click() until it is closed, so the answerer has to be set up
        // first.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        w.explorePage.computeButton->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("ALS Area-Based Modeling & Mapping"));
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Choose a response column (page 1) and check at least two "
                                                        "predictor columns above."));
        EXPECT_EQ(cell(table, QStringLiteral("x1"), 1), QStringLiteral("keep"));
        EXPECT_EQ(cell(table, QStringLiteral("x1"), 2), QStringLiteral("--"));
    });
}

TEST(AbaExplorePage, ExplorationFillsCorrelationVifStatusAndFigures)
{
    withLoadedWindow([](AbaModelingWindow& w) {
        AbaExplorePage& p = w.explorePage;
        QTableWidget* table = p.predictorTable;
        // x3 = x1 + x2 makes R² = 1 for each of the three, where 1 / (1 - R²) has no finite value;
        // the VIF column then shows 999.0.
        tick(table, {QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x3")});
        p.computeButton->click();
        EXPECT_EQ(p.statusLabel->text(),
                  QStringLiteral("3 selected metrics | Response: agb | Charts reflect the last refresh."));
        // agb is an exact linear function of x1.
        EXPECT_EQ(cell(table, QStringLiteral("x1"), 1), QStringLiteral("1.00"));
        // The matrix lists the ticked metrics in table order and then the response, hence four
        // names.
        const auto& m = *w.state->correlation;
        ASSERT_EQ(m.names.size(), 4u);
        // Values are stored row by row: 1 * 4 + 3 = 7 is row x2, column agb.
        EXPECT_EQ(cell(table, QStringLiteral("x2"), 1), QString::number(m.values[1 * 4 + 3], 'f', 2));
        // Each of x1, x2, x3 is an exact combination of the other two.
        for (const QString& name : {QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("x3")})
            EXPECT_EQ(cell(table, name, 2), QStringLiteral("999.0")) << name.toStdString();
        EXPECT_EQ(*w.state->correlationResponse, QStringLiteral("agb"));
        EXPECT_FALSE(p.correlationFigure->figure().isNull());
        EXPECT_FALSE(p.rankedFigure->figure().isNull());
        EXPECT_FALSE(p.screeFigure->figure().isNull());
        EXPECT_FALSE(p.biplotFigure->figure().isNull());
        // Three predictors plus the response get a panel each, two per row.
        EXPECT_EQ(p.distributionGrid->count(), 4);
        // Panel 3 sits at row 3 / 2 = 1, column 3 % 2 = 1, the last of the four.
        EXPECT_NE(p.distributionGrid->itemAtPosition(1, 1), nullptr);
        // No grouping: no legend swatches, only the stretch.
        EXPECT_EQ(p.legendRow->count(), 1);
        // Matrix, PCA and four panels each register a redraw.
        EXPECT_EQ(w.state->figureRedrawers->size(), 6u);
        // The explore page and its second tab are brought to the front so that the saved picture
        // shows them; the first tab is then restored.
        w.rail->setCurrentRow(1);
        p.tabs->setCurrentIndex(1);
        test::saveArtefact(w.grab().toImage(), QStringLiteral("modelling_window_explore"));
        p.tabs->setCurrentIndex(0);

        // A constant beside two independent predictors inflates nothing.
        tick(table, {QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("c")});
        // No box is expected; the answerer records one if it appears, and its empty list is the
        // check.
        test::ModalAnswerer answer(1000);
        p.computeButton->click();
        EXPECT_TRUE(answer.seen().empty());
        EXPECT_EQ(cell(table, QStringLiteral("c"), 2), QStringLiteral("1.0"));
        // A new run clears the figures of rows that are no longer ticked: x3 had 999.0 from the
        // run before.
        EXPECT_EQ(cell(table, QStringLiteral("x3"), 2), QStringLiteral("--"));

        // Grouping by site reruns the whole exploration and fills the legend.
        tick(table, {QStringLiteral("x1"), QStringLiteral("x2")});
        // Changing the combo starts the run by itself; no button is clicked.
        p.groupCombo->setCurrentText(QStringLiteral("site"));
        EXPECT_EQ(p.statusLabel->text(),
                  QStringLiteral("2 selected metrics | Response: agb | Charts reflect the last refresh."));
        EXPECT_EQ(p.legendRow->count(), 5); // two swatches, two names, the stretch
        EXPECT_EQ(p.distributionGrid->count(), 3);
    });
}

TEST(AbaExplorePage, PaletteSelectorsStoreTheStyleAndRedraw)
{
    // The selectors write to the process-wide style, so it is copied before the window opens and
    // put back after the helper returns.
    const AbaChartStyle saved = abaChartStyle();
    withLoadedWindow([](AbaModelingWindow& w) {
        AbaExplorePage& p = w.explorePage;
        // The selectors start on the entries in use: 9 is Red / white / blue, and the group sets 0
        // to 2 show as 15 to 17.
        EXPECT_EQ(p.correlationPalette->currentIndex(), 9);
        EXPECT_EQ(p.groupPalette->currentIndex(), 15 + abaChartStyle().defaultGroupSet);
        tick(p.predictorTable, {QStringLiteral("x1"), QStringLiteral("x2")});
        p.computeButton->click();
        // cacheKey changes when a figure gets a new image, so comparing keys shows a redraw
        // without comparing pixels.
        const qint64 scree = p.screeFigure->figure().cacheKey();
        const qint64 matrix = p.correlationFigure->figure().cacheKey();
        // Setting the index is enough: the style is stored and the figure redrawn without another
        // click on compute.
        p.screePalette->setCurrentIndex(3);
        EXPECT_EQ(abaChartStyle().screePalette, 3);
        EXPECT_NE(p.screeFigure->figure().cacheKey(), scree);
        p.correlationPalette->setCurrentIndex(0);
        EXPECT_EQ(abaChartStyle().correlationPalette, 0);
        // The negative end of the correlation scale is the palette's colour at t = 0, set when the
        // palette is chosen.
        EXPECT_EQ(abaChartStyle().correlationNegativeColor, abaPaletteColorAt(abaPaletteTable()[0].stops, 0.0));
        EXPECT_NE(p.correlationFigure->figure().cacheKey(), matrix);
        // The group and distribution selectors move together.
        p.distributionPalette->setCurrentIndex(16);
        EXPECT_EQ(abaChartStyle().groupPalette, 16);
        EXPECT_EQ(p.groupPalette->currentIndex(), 16);
    });
    abaChartStyle() = saved;
}

TEST(AbaExplorePage, TwelvePredictorsLeaveTheResponseWithoutAPanel)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wide.csv"));
    QStringList header{QStringLiteral("y")};
    for (int k = 0; k < 12; ++k)
        header << QStringLiteral("m%1").arg(k);
    std::vector<QStringList> rows;
    for (int i = 0; i < 20; ++i) {
        rows.push_back({QString::number(i * 1.5 + (i % 4))});
        // 17 is prime and k + 3 runs from 3 to 14, so no column is constant, and each steps
        // through the remainders in a different order. Row i = 1 holds 3 for m0 and 14 + 2.75 =
        // 16.75 for m11.
        for (int k = 0; k < 12; ++k)
            rows.back() << QString::number((i * (k + 3)) % 17 + k * 0.25);
    }
    test::writeCsv(path, header, rows);
    TarvikMainWindow main;
    test::openModelingWindowWithPlots(main, path, QStringLiteral("y"), [&](AbaModelingWindow& w) {
        w.explorePage.selectAllButton->click();
        test::ModalAnswerer answer(1000);
        w.explorePage.computeButton->click();
        EXPECT_TRUE(answer.seen().empty());
        // Twelve predictors and the response would need thirteen panels; the grid holds twelve, so
        // the response goes without.
        EXPECT_EQ(w.explorePage.distributionGrid->count(), 12);
        for (int j = 0; j < 12; ++j) {
            auto* card = w.explorePage.distributionGrid->itemAtPosition(j / 2, j % 2)->widget();
            // The figure label has no meta-object of its own: findChild would
            // take any QLabel of the card, so the type is checked here.
            QList<AbaFigureLabel*> figures;
            for (QLabel* candidate : card->findChildren<QLabel*>())
                if (auto* figure = dynamic_cast<AbaFigureLabel*>(candidate))
                    figures << figure;
            ASSERT_EQ(figures.size(), 1) << "panel " << j;
            ASSERT_TRUE(figures.front()->renderer);
        }
        // Eleven predictors: the response takes the twelfth panel.
        w.explorePage.predictorTable->item(1, 0)->setCheckState(Qt::Unchecked);
        w.explorePage.computeButton->click();
        // Unticking row 1, which is m0 because y is row 0, leaves eleven predictors, and 11 + 1
        // fills the grid again.
        EXPECT_EQ(w.explorePage.distributionGrid->count(), 12);
    });
}

TEST(AbaExplorePage, VariableSelectionRetickesAndLogsSteps)
{
    withLoadedWindow([](AbaModelingWindow& w) {
        AbaExplorePage& p = w.explorePage;
        QTableWidget* table = p.predictorTable;
        // Held by pointer so that it can be ended before the second answerer is set up for the box
        // that is expected at the end.
        auto unexpected = std::make_unique<test::ModalAnswerer>(1000);

        // Nothing above 0.99 among zmean and x2: every candidate stays.
        tick(table, {QStringLiteral("x2"), QStringLiteral("zmean")});
        p.correlationThreshold->setValue(0.99);
        p.correlationButton->click();
        EXPECT_EQ(p.selectionLog->toPlainText(), QStringLiteral("(no changes)"));

        // zq95 follows zmean: the screen at 0.90 drops the one less tied to agb.
        tick(table, {QStringLiteral("zmean"), QStringLiteral("zq95"), QStringLiteral("x2")});
        p.correlationThreshold->setValue(0.90);
        p.correlationButton->click();
        const QStringList lines = p.selectionLog->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // One line per dropped metric: three candidates less one leave two ticked.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(QStringLiteral(" dropped (|r| with ")));
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" > 0.90)")));
        EXPECT_EQ(abaCheckedPredictors(w.responseCombo, table).size(), 2);
        // The buttons change the ticks, not the charts, so the text asks for a new compute run.
        EXPECT_EQ(p.statusLabel->text(),
                  QStringLiteral("2 metrics selected. Click Compute correlation, PCA and distributions to update "
                                 "charts."));

        // Keep top 5 of three candidates: all three, one importance line each.
        tick(table, {QStringLiteral("x1"), QStringLiteral("x2"), QStringLiteral("zmean")});
        // The counter is set up after tick(), whose own changes would otherwise be counted.
        int refreshes = 0;
        *w.state->refreshSteps = [&refreshes] { ++refreshes; };
        // Asking for more than there are candidates is allowed and keeps the three.
        p.keepTop->setValue(5);
        p.importanceButton->click();
        const QStringList kept = p.selectionLog->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(kept.size(), 3);
        for (const QString& line : kept)
            EXPECT_TRUE(line.contains(QStringLiteral(" kept (importance = "))) << line.toStdString();
        EXPECT_EQ(p.statusLabel->text(),
                  QStringLiteral("3 metrics selected. Click Compute correlation, PCA and distributions to update "
                                 "charts."));
        // The re-ticking runs with the table's signals blocked.
        EXPECT_EQ(refreshes, 0);
        EXPECT_EQ(table->item(rowOf(table, QStringLiteral("zq95")), 0)->checkState(), Qt::Unchecked);

        EXPECT_TRUE(unexpected->seen().empty());
        unexpected.reset();
        // Without a response the buttons refuse.
        w.responseCombo->setCurrentIndex(-1);
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // With index -1 the combo has no current item, which the button treats as no response and
        // answers with one box.
        p.forwardButton->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Choose a response column (Data page) first."));
    });
}

} // namespace
} // namespace tarvik
