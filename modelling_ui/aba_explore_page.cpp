/*
 * Builds the explore page of the modelling wizard and runs its analyses. Ticked rows of the
 * predictor table are the input shared by the three tabs: a compute run turns them into
 * correlation, VIF, PCA and density figures, and a selection run replaces the ticks with the names
 * it kept. Each compute run rebuilds the list of figure redrawers in the wizard state, and palette
 * changes write to the chart style and replay that list, so recolouring needs no new analysis. The
 * widgets must be built before the handlers are connected, because the handlers use the pointers
 * stored in the window's explore page.
 */
#include "modelling_ui/aba_explore_page.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

#include "modelling/exploration.h"
#include "modelling/fit_model.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_exploration_figures.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "window/adaptive_tabs.h"

namespace tarvik {

namespace {

// Keeps the order of the names, so index i in the result still refers to names[i]. The VIF loop in
// the refresh depends on this when it goes from a result back to its table row.
std::vector<std::string> toStd(const QStringList& names)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(names.size()));
    for (const QString& name : names)
        out.push_back(name.toStdString());
    return out;
}

// Repaints the figures registered by the last compute run with the current chart style. Callers
// change the style first, since the redrawers pass only data and the painters read the colours
// themselves.
void runRedrawers(const AbaWizardState& state)
{
    // The loop walks a copy, so a redrawer that adds to or clears the shared list cannot
    // invalidate the iteration. Empty functions are skipped, as calling one would throw.
    const auto redrawers = *state.figureRedrawers;
    for (const auto& redraw : redrawers)
        if (redraw)
            redraw();
}

// A null image, which the matrix painter returns for a matrix without names, becomes a null pixmap
// here.
void showImage(AbaFigureLabel* label, const QImage& image)
{
    label->setFigure(QPixmap::fromImage(image));
}

// A card with a vertical layout of margins 10.
QVBoxLayout* addCard(QWidget* parent, QBoxLayout* row, int stretch)
{
    QFrame* card = abaCardFrame(parent);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 10, 10, 10);
    row->addWidget(card, stretch);
    return layout;
}

// The index is set before a handler is connected to the combo, so building the page neither writes
// to the chart style nor triggers a redraw.
QComboBox* addPaletteRow(QWidget* parent, QVBoxLayout* layout, const QString& objectName, const QString& caption,
                         int index)
{
    auto* row = new QHBoxLayout();
    auto* combo = new QComboBox(parent);
    combo->setObjectName(objectName);
    abaFillPaletteCombo(combo);
    combo->setCurrentIndex(index);
    row->addWidget(new QLabel(caption, parent));
    row->addWidget(combo, 1);
    // Inserting at position 0 puts the palette row above whatever the layout already holds. That
    // is why callers can add the figure first and still get the combo on top of it.
    layout->insertLayout(0, row);
    return combo;
}

// A maxHeight of zero or less, including the default -1, leaves the height uncapped. The
// correlation figures pass 1800, the PCA figures pass nothing.
AbaFigureLabel* addFigure(QWidget* parent, QVBoxLayout* layout, int minWidth, int minHeight, int maxHeight = -1)
{
    auto* label = new AbaFigureLabel(parent);
    label->setMinimumSize(minWidth, minHeight);
    if (maxHeight > 0)
        label->setMaximumHeight(maxHeight);
    layout->addWidget(label);
    return label;
}

// Empties a layout so that it can be filled again. Only direct entries are handled: a card takes
// its child label with it, but widgets inside a nested layout would not be deleted. Pointers to
// the deleted widgets must be dropped beforehand, which is why a refresh clears the redrawers
// first.
void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Spacer items, such as the stretch at the end of the legend row, have no widget; deleting
        // the null pointer does nothing and the item itself is freed next.
        delete item->widget();
        delete item;
    }
}

// Fixes the column roles the other functions rely on by number: column 0 holds the check box and
// the metric name, column 1 the correlation with the response, column 2 the VIF. The name text
// doubles as the key for finding a row, so it must match the column name in the plots table.
void buildCandidatesTab(AbaModelingWindow& w, QWidget* tab)
{
    AbaExplorePage& p = w.explorePage;
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("Predictor columns"), tab);
    auto* groupLayout = new QVBoxLayout(group);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    p.selectAllButton = new QPushButton(QStringLiteral("Select all"), group);
    p.selectNoneButton = new QPushButton(QStringLiteral("Select none"), group);
    auto* tip = new QLabel(QStringLiteral("Tip: click a row to select it, Shift/Ctrl-click for more, then check/uncheck "
                                          "any one to apply to the whole selection."),
                           group);
    tip->setWordWrap(true);
    row->addWidget(p.selectAllButton);
    row->addWidget(p.selectNoneButton);
    row->addWidget(tip, 1);
    groupLayout->addLayout(row);
    p.searchEdit = new QLineEdit(group);
    p.searchEdit->setPlaceholderText(QStringLiteral("Find a metric by name..."));
    groupLayout->addWidget(p.searchEdit);
    p.predictorTable = new QTableWidget(0, 3, group);
    p.predictorTable->setHorizontalHeaderLabels(
        {QStringLiteral("Metric"), QStringLiteral("r with response"), QStringLiteral("VIF")});
    p.predictorTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Extended selection is what lets one tick apply to several rows; abaPredictorTickChanged
    // reads the selected rows when a box changes.
    p.predictorTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Turns off text editing, so the names used as keys cannot be typed over. Check boxes still
    // react, because they depend on the item flags and not on the edit triggers.
    p.predictorTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    p.predictorTable->setAlternatingRowColors(false);
    p.predictorTable->verticalHeader()->hide();
    p.predictorTable->horizontalHeader()->setStretchLastSection(false);
    p.predictorTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The figure columns are as wide as their headers, which are longer than the values.
    p.predictorTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    p.predictorTable->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    p.predictorTable->setMinimumHeight(280);
    groupLayout->addWidget(p.predictorTable);
    layout->addWidget(group, 1);
}

// Lays out the compute button, the grouping combo and the three figure tabs. The figure labels
// stay empty until abaRefreshExploration fills them; the distribution grid and the legend row are
// only empty containers here, since their contents depend on the chosen variables and groups.
void buildRelationshipsTab(AbaModelingWindow& w, QWidget* tab)
{
    AbaExplorePage& p = w.explorePage;
    const AbaChartStyle& style = abaChartStyle();
    auto* layout = new QVBoxLayout(tab);
    auto* hint = new QLabel(QStringLiteral("Inspect relationships and groups, then open Variable selection to refine "
                                           "candidates. Double-click any chart to zoom and pan."),
                            tab);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    p.computeButton = new QPushButton(QStringLiteral("Compute correlation, PCA and distributions"), tab);
    p.computeButton->setObjectName(QStringLiteral("ComputeExploration"));
    p.computeButton->setToolTip(
        QStringLiteral("Compute all three analyses using the checked candidate metrics and selected response."));
    p.computeButton->setProperty("primary", true);
    layout->addWidget(p.computeButton);
    auto* groupRow = new QHBoxLayout();
    groupRow->setContentsMargins(0, 0, 0, 0);
    auto* groupLabel = new QLabel(QStringLiteral("Group PCA & distributions by"), tab);
    groupLabel->setWordWrap(true);
    p.groupCombo = new QComboBox(tab);
    // Entry 0 must remain the "no grouping" choice: the refresh treats an index below 1 as no
    // grouping and takes the text of later entries as a column name.
    p.groupCombo->addItem(QStringLiteral("(no grouping)"), QString());
    groupRow->addWidget(groupLabel);
    groupRow->addWidget(p.groupCombo, 1);
    layout->addLayout(groupRow);

    p.figureTabs = new AbaAdaptiveTabs(tab);
    layout->addWidget(p.figureTabs, 1);

    auto* correlationTab = new QWidget();
    auto* correlationRow = new QHBoxLayout(correlationTab);
    correlationRow->setAlignment(Qt::AlignTop);
    QVBoxLayout* card = addCard(correlationTab, correlationRow, 3);
    p.correlationFigure = addFigure(correlationTab, card, 280, 260, 1800);
    p.correlationPalette = addPaletteRow(correlationTab, card, QStringLiteral("CorrelationPalette"),
                                         QStringLiteral("Correlation palette"), 9);
    card = addCard(correlationTab, correlationRow, 2);
    p.rankedFigure = addFigure(correlationTab, card, 220, 140, 1800);
    p.rankPalette = addPaletteRow(correlationTab, card, QStringLiteral("AbaRankPalette"),
                                  QStringLiteral("Ranked metrics palette"), 0);
    abaAddAdaptiveTab(p.figureTabs, correlationTab, QStringLiteral("Correlation"));

    // A negative groupPalette means that no palette was picked, and the default set is then
    // addressed by its offset in the combo. With defaultGroupSet 2 the index is 15 + 2 = 17. The
    // group and distribution combos both start from this value because they edit the same style
    // field.
    const int groupIndex = style.groupPalette >= 0 ? style.groupPalette : 15 + style.defaultGroupSet;
    auto* pcaTab = new QWidget();
    auto* pcaRow = new QHBoxLayout(pcaTab);
    card = addCard(pcaTab, pcaRow, 2);
    p.screeFigure = addFigure(pcaTab, card, 220, 220);
    p.screePalette = addPaletteRow(pcaTab, card, QStringLiteral("ScreePalette"), QStringLiteral("Scree palette"),
                                   style.screePalette);
    card = addCard(pcaTab, pcaRow, 3);
    p.biplotFigure = addFigure(pcaTab, card, 260, 260);
    p.groupPalette = addPaletteRow(pcaTab, card, QStringLiteral("PcaPalette"), QStringLiteral("Group palette"),
                                   groupIndex);
    abaAddAdaptiveTab(p.figureTabs, pcaTab, QStringLiteral("PCA"));

    auto* distributionTab = new QWidget();
    auto* distributionLayout = new QVBoxLayout(distributionTab);
    p.distributionPalette = addPaletteRow(distributionTab, distributionLayout, QStringLiteral("DistributionPalette"),
                                          QStringLiteral("Distribution palette"), groupIndex);
    auto* note = new QLabel(QStringLiteral("One panel per checked predictor (plus the response), split by the "
                                           "group/facet-by column above -- sanity-checks that plots span the range "
                                           "the model will be applied over."),
                            distributionTab);
    note->setWordWrap(true);
    distributionLayout->addWidget(note);
    p.distributionGrid = new QGridLayout();
    p.distributionGrid->setSpacing(8);
    distributionLayout->addLayout(p.distributionGrid);
    p.legendRow = new QHBoxLayout();
    p.legendRow->setContentsMargins(0, 6, 0, 0);
    distributionLayout->addLayout(p.legendRow);
    distributionLayout->addStretch(1);
    abaAddAdaptiveTab(p.figureTabs, distributionTab, QStringLiteral("Distributions"));
}

// Offers five ways to shrink the ticked set. The two thresholds and the top count are read only
// when their method runs, so changing a spin box has no effect by itself.
void buildSelectionTab(AbaModelingWindow& w, QWidget* tab)
{
    AbaExplorePage& p = w.explorePage;
    auto* layout = new QVBoxLayout(tab);
    auto* group = new QGroupBox(QStringLiteral("Refine checked candidates"), tab);
    auto* groupLayout = new QVBoxLayout(group);
    auto* explanation = new QLabel(
        QStringLiteral("Correlation and VIF reduce redundant metrics. Stepwise methods screen linear models; Random "
                       "Forest ranks nonlinear predictors. Treat selection as exploratory; independent validation is "
                       "needed after data-driven selection."),
        group);
    explanation->setWordWrap(true);
    groupLayout->addWidget(explanation);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    p.correlationButton = new QPushButton(QStringLiteral("Correlation threshold"), group);
    p.correlationThreshold = new QDoubleSpinBox(group);
    // The spin box limits are the only range check on this side: the value goes to
    // select_predictors as it stands, and the same holds for the VIF limit and the top count.
    p.correlationThreshold->setRange(0.50, 0.99);
    p.correlationThreshold->setSingleStep(0.05);
    p.correlationThreshold->setDecimals(2);
    p.correlationThreshold->setValue(0.90);
    p.vifButton = new QPushButton(QStringLiteral("VIF elimination"), group);
    p.vifThreshold = new QDoubleSpinBox(group);
    p.vifThreshold->setRange(2.0, 50.0);
    p.vifThreshold->setSingleStep(1.0);
    p.vifThreshold->setDecimals(2);
    p.vifThreshold->setValue(10.0);
    row->addWidget(p.correlationButton);
    row->addWidget(p.correlationThreshold);
    row->addWidget(p.vifButton);
    row->addWidget(p.vifThreshold);
    groupLayout->addLayout(row);
    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    p.forwardButton = new QPushButton(QStringLiteral("Forward stepwise (OLS)"), group);
    p.backwardButton = new QPushButton(QStringLiteral("Backward stepwise (OLS)"), group);
    p.importanceButton = new QPushButton(QStringLiteral("Random Forest importance"), group);
    p.keepTop = new QSpinBox(group);
    p.keepTop->setRange(1, 50);
    p.keepTop->setValue(5);
    grid->addWidget(p.forwardButton, 0, 0);
    grid->addWidget(p.backwardButton, 0, 1, 1, 2);
    grid->addWidget(p.importanceButton, 1, 0);
    grid->addWidget(new QLabel(QStringLiteral("Keep top metrics"), group), 1, 1);
    grid->addWidget(p.keepTop, 1, 2);
    groupLayout->addLayout(grid);
    layout->addWidget(group);
    p.selectionLog = new QPlainTextEdit(tab);
    p.selectionLog->setReadOnly(true);
    p.selectionLog->setMinimumHeight(150);
    p.selectionLog->setPlaceholderText(QStringLiteral("Variable-selection steps appear here."));
    layout->addWidget(p.selectionLog, 1);
}

// Covers rows hidden by the search as well, since hiding a row does not remove it. Each box that
// really changes emits itemChanged, so the tick handlers run during this loop.
void setAllTicks(QTableWidget* table, Qt::CheckState state)
{
    for (int r = 0; r < table->rowCount(); ++r)
        if (QTableWidgetItem* item = table->item(r, 0))
            item->setCheckState(state);
}

// Connects the palette combos after they have their starting index. Correlation, scree and group
// palettes are stored in the chart style and replay the redrawers; the ranked palette is passed to
// its painter as an argument and repaints one figure only.
void connectPaletteHandlers(AbaModelingWindow& w)
{
    AbaExplorePage& p = w.explorePage;
    // The handlers hold their own shared pointer to the wizard state, so it stays alive as long as
    // the connections do.
    const std::shared_ptr<AbaWizardState> state = w.state;
    QObject::connect(p.correlationPalette, &QComboBox::currentIndexChanged, &w, [state](int index) {
        // A combo reports -1 when it loses its current entry, for example on being cleared; that
        // must not reach the style as a palette index.
        if (index < 0)
            return;
        AbaChartStyle& style = abaChartStyle();
        style.correlationPalette = index;
        const QList<QColor> stops = abaPaletteStops(index);
        // The diverging scale is sampled at its two ends and its middle: position 0 colours
        // negative r, 0.5 colours r = 0 and 1 colours positive r.
        style.correlationNegativeColor = abaPaletteColorAt(stops, 0.0);
        style.correlationZeroColor = abaPaletteColorAt(stops, 0.5);
        style.correlationPositiveColor = abaPaletteColorAt(stops, 1.0);
        runRedrawers(*state);
    });
    AbaModelingWindow* window = &w;
    QObject::connect(p.rankPalette, &QComboBox::currentIndexChanged, &w, [window](int index) {
        const AbaWizardState& s = *window->state;
        // Without names there is no stored matrix to rank, so the combo change has nothing to
        // draw. The new index is not lost, because the next refresh reads it from the combo.
        if (s.correlation->names.empty())
            return;
        showImage(window->explorePage.rankedFigure, abaPaintRankedCorrelation(*s.correlation, *s.correlationResponse, index));
    });
    QObject::connect(p.screePalette, &QComboBox::currentIndexChanged, &w, [state](int index) {
        if (index < 0)
            return;
        abaChartStyle().screePalette = index;
        runRedrawers(*state);
    });
    // Both combos edit the one groupPalette field and get the same handler, so a choice made on
    // the PCA tab also shows on the distributions tab and the other way round.
    for (QComboBox* combo : {p.groupPalette, p.distributionPalette})
        QObject::connect(combo, &QComboBox::currentIndexChanged, &w, [window, state](int index) {
            if (index < 0)
                return;
            abaChartStyle().groupPalette = index;
            for (QComboBox* other : {window->explorePage.groupPalette, window->explorePage.distributionPalette}) {
                // Without the blocker, setting the other combo would fire this same handler again
                // and redraw the figures a second time. The combo that sent the signal already has
                // the index, so setting it there changes nothing.
                const QSignalBlocker blocker(other);
                other->setCurrentIndex(index);
            }
            runRedrawers(*state);
        });
}

} // namespace

// Returns the ticked names in table order. The response is left out even if its row is ticked,
// because a model must not predict a column from itself. A null table gives an empty list. Rows
// hidden by the search still count, since only the check state is looked at.
QStringList abaCheckedPredictors(const QComboBox* response, const QTableWidget* predictors)
{
    QStringList names;
    if (!predictors)
        return names;
    const QString responseText = response ? response->currentText() : QString();
    for (int r = 0; r < predictors->rowCount(); ++r) {
        const QTableWidgetItem* item = predictors->item(r, 0);
        if (item && item->checkState() == Qt::Checked && item->text() != responseText)
            names.append(item->text());
    }
    return names;
}

// Spreads a tick over the selected rows and then refreshes the wizard steps once. Setting the
// other boxes emits itemChanged and re-enters this function; the guard makes those inner calls
// return at once, so neither the spreading nor the refresh repeats per row.
void abaPredictorTickChanged(AbaModelingWindow& w, QTableWidgetItem* item)
{
    AbaWizardState& state = *w.state;
    // The column test matters during a compute run, when writing the r and VIF texts also emits
    // itemChanged for columns 1 and 2.
    if (*state.predictorTickGuard || !item || item->column() != 0)
        return;
    QTableWidget* table = w.explorePage.predictorTable;
    const QModelIndexList selected = table->selectionModel()->selectedRows(0);
    // With fewer than two selected rows there is nothing to spread, and only the clicked box
    // changes.
    if (selected.size() >= 2) {
        *state.predictorTickGuard = true;
        const Qt::CheckState tick = item->checkState();
        for (const QModelIndex& index : selected)
            if (QTableWidgetItem* other = table->item(index.row(), 0))
                other->setCheckState(tick);
        *state.predictorTickGuard = false;
    }
    abaRun(state.refreshSteps);
}

// Regresses each predictor on the remaining ones and turns the resulting R² into a variance
// inflation factor. Entry i belongs to predictors[i]. It stays empty when the fit fails or no
// other predictor exists, which lets the caller leave the cell at "--". The cost is one model fit
// per predictor.
std::vector<std::optional<double>> abaVarianceInflation(const tarvik_aba::Table& table,
                                                        const std::vector<std::string>& predictors)
{
    std::vector<std::optional<double>> vif(predictors.size());
    for (std::size_t i = 0; i < predictors.size(); ++i) {
        std::vector<std::string> others;
        for (std::size_t j = 0; j < predictors.size(); ++j)
            if (j != i)
                others.push_back(predictors[j]);
        if (others.empty())
            continue;
        tarvik_aba::FitReport report;
        std::string error;
        if (!tarvik_aba::fit_model(table, predictors[i], others, tarvik_aba::ModelSpec{}, 2, 42, report, error))
            continue;
        const double r2 = report.fit_stats.r2;
        // The factor is 1 / (1 - R²): an R² of 0.8 gives 5, one of 0.9 gives 10. Close to 1 the
        // divisor approaches zero, so from 0.999999 upwards a fixed 999 stands for a predictor
        // that the others explain almost completely.
        vif[i] = r2 < 0.999999 ? 1.0 / (1.0 - r2) : 999.0;
    }
    return vif;
}

// Lists the distinct values of a column in order of first appearance, which fixes the group order
// for panels and legend. An empty or unknown column name gives an empty list. Rows too short to
// reach the column are skipped, while an empty cell counts as a value of its own.
QStringList abaGroupValues(const tarvik_aba::Table& table, const QString& column)
{
    QStringList values;
    const int c = column.isEmpty() ? -1 : table.column_index(column.toStdString());
    if (c < 0)
        return values;
    for (const auto& row : table.rows) {
        if (static_cast<std::size_t>(c) >= row.size())
            continue;
        const QString value = QString::fromStdString(row[static_cast<std::size_t>(c)]);
        if (!values.contains(value))
            values.append(value);
    }
    return values;
}

// Runs the analyses on the ticked predictors and refills the figures, table columns, panels and
// legend. It stops with a warning, before touching anything, if there is no table, no response or
// fewer than two predictors. Later on, a failed correlation or PCA only warns, and the remaining
// parts still run.
void abaRefreshExploration(AbaModelingWindow& w)
{
    AbaWizardState& state = *w.state;
    AbaExplorePage& p = w.explorePage;
    if (state.workingPlots->columns.empty()) {
        abaWarn(w, QStringLiteral("Import the plots table first."));
        return;
    }
    const QString response = w.responseCombo ? w.responseCombo->currentText() : QString();
    const QStringList predictors = abaCheckedPredictors(w.responseCombo, p.predictorTable);
    if (response.isEmpty() || predictors.size() < 2) {
        abaWarn(w, QStringLiteral("Choose a response column (page 1) and check at least two predictor "
                                            "columns above."));
        return;
    }
    QTableWidget* table = p.predictorTable;
    // Old figures are reset first, so a metric that is not part of this run, or whose VIF cannot
    // be computed, shows "--" and not a value from an earlier run.
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 1; c <= 2; ++c)
            if (QTableWidgetItem* item = table->item(r, c))
                item->setText(QStringLiteral("--"));
    // The redrawers hold bare pointers to the panel labels and legend swatches that are deleted
    // further down. They must go before those widgets do, or the next palette change would paint
    // into freed objects.
    state.figureRedrawers->clear();
    // One read-only copy is shared by the density panels. Redraws and enlarged views therefore
    // keep showing the data of this run even if the working table changes afterwards.
    const auto plots = std::make_shared<const tarvik_aba::Table>(*state.workingPlots);
    const std::vector<std::string> names = toStd(predictors);
    const std::string responseName = response.toStdString();
    const auto rowOf = [table](const QString& name) {
        for (int r = 0; r < table->rowCount(); ++r)
            if (const QTableWidgetItem* item = table->item(r, 0); item && item->text() == name)
                return r;
        return -1;
    };

    tarvik_aba::CorrelationMatrix matrix;
    std::string error;
    if (!tarvik_aba::correlation_matrix(*plots, responseName, names, matrix, error)) {
        abaWarn(w, QString::fromStdString(error));
    } else {
        AbaFigureLabel* matrixLabel = p.correlationFigure;
        showImage(matrixLabel, abaPaintCorrelationMatrix(matrix));
        // The renderer is a second way to the same picture, kept on the label, while the redrawer
        // list serves palette changes. Both capture the matrix by value because the local one ends
        // with this function.
        matrixLabel->renderer = [matrix] { return abaPaintCorrelationMatrix(matrix); };
        state.figureRedrawers->push_back(
            [matrixLabel, matrix] { showImage(matrixLabel, abaPaintCorrelationMatrix(matrix)); });
        *state.correlation = matrix;
        *state.correlationResponse = response;
        // The ranked figure gets no redrawer, since its palette is not part of the chart style.
        // Its renderer asks the combo for the index on each call and so follows later choices; the
        // combo's own handler repaints the label from the matrix stored in the state.
        QComboBox* rankPalette = p.rankPalette;
        showImage(p.rankedFigure, abaPaintRankedCorrelation(matrix, response, rankPalette->currentIndex()));
        p.rankedFigure->renderer = [matrix, response, rankPalette] {
            return abaPaintRankedCorrelation(matrix, response, rankPalette->currentIndex());
        };
        // The matrix is stored row by row with the response as its last name, so r of metric k
        // with the response sits at k * m + (m - 1). With three predictors m is 4, and metric 1
        // reads entry 1 * 4 + 3 = 7. The loop stops before the last name, which is the response
        // itself.
        const std::size_t m = matrix.names.size();
        for (std::size_t k = 0; k + 1 < m; ++k) {
            const QString name = QString::fromStdString(matrix.names[k]);
            const QString text = QString::number(matrix.values[k * m + (m - 1)], 'f', 2);
            for (int r = 0; r < table->rowCount(); ++r)
                if (table->item(r, 0) && table->item(r, 0)->text() == name && table->item(r, 1))
                    table->item(r, 1)->setText(text);
        }
        const std::vector<std::optional<double>> vif = abaVarianceInflation(*plots, names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // vif follows the order of names, which was built from predictors, so the same index
            // fits both lists. The row has to be looked up by name because unticked rows lie in
            // between.
            const int r = rowOf(predictors[static_cast<int>(i)]);
            if (r >= 0 && vif[i] && table->item(r, 2))
                table->item(r, 2)->setText(QString::number(*vif[i], 'f', 1));
        }
    }
    p.statusLabel->setText(QStringLiteral("%1 selected metrics | Response: %2 | Charts reflect the last refresh.")
                               .arg(predictors.size())
                               .arg(response));

    const QString group = p.groupCombo->currentIndex() < 1 ? QString() : p.groupCombo->currentText();
    tarvik_aba::PcaResult pca;
    // The string may still hold the message of a failed correlation run.
    error.clear();
    if (!tarvik_aba::principal_components(*plots, names, group.toStdString(), pca, error)) {
        abaWarn(w, QString::fromStdString(error));
    } else {
        AbaFigureLabel* scree = p.screeFigure;
        AbaFigureLabel* biplot = p.biplotFigure;
        showImage(scree, abaPaintScree(pca));
        showImage(biplot, abaPaintPcaBiplot(pca));
        scree->renderer = [pca] { return abaPaintScree(pca); };
        biplot->renderer = [pca] { return abaPaintPcaBiplot(pca); };
        // Scree plot and biplot share one redrawer because they come from the same PCA result.
        state.figureRedrawers->push_back([scree, biplot, pca] {
            showImage(scree, abaPaintScree(pca));
            showImage(biplot, abaPaintPcaBiplot(pca));
        });
    }

    // Stays empty without a grouping or when the plots table lacks the column. The list is taken
    // once and handed to each panel and to the legend, so a group keeps the same place and colour
    // throughout.
    const QStringList groups =
        !group.isEmpty() && plots->column_index(group.toStdString()) >= 0 ? abaGroupValues(*plots, group) : QStringList();
    // Removes the panels of the previous run; their number and titles depend on the ticked
    // metrics, so they are built anew each time.
    clearLayout(p.distributionGrid);
    QStringList variables = predictors;
    if (!variables.contains(response))
        variables.append(response);
    QWidget* gridParent = p.distributionGrid->parentWidget();
    // At most 12 panels are drawn, filled row by row into two columns: panel 5 goes to row 5 / 2 =
    // 2, column 5 % 2 = 1.
    for (int j = 0; j < std::min<int>(static_cast<int>(variables.size()), 12); ++j) {
        const QString variable = variables[j];
        QFrame* card = abaCardFrame(gridParent);
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(8, 8, 8, 8);
        auto* label = new AbaFigureLabel(card);
        label->setMinimumSize(260, 180);
        cardLayout->addWidget(label);
        p.distributionGrid->addWidget(card, j / 2, j % 2);
        const QString title = variable == response ? variable + QStringLiteral(" (response)") : variable;
        // One closure serves the first drawing, the label's renderer and the redrawer, so the
        // three cannot drift apart. It captures by value because it outlives this loop; copying
        // plots copies only the shared pointer.
        const auto draw = [plots, variable, group, title, groups] {
            return abaPaintGroupDensities(*plots, variable, group, title, groups);
        };
        showImage(label, draw());
        label->renderer = draw;
        state.figureRedrawers->push_back([label, draw] { showImage(label, draw()); });
    }

    clearLayout(p.legendRow);
    QWidget* legendParent = p.legendRow->parentWidget();
    // A legend is shown only when there are at least two groups to tell apart.
    if (groups.size() >= 2)
        for (int i = 0; i < groups.size() && i < kAbaMaxGroups; ++i) {
            auto* swatch = new QLabel(legendParent);
            swatch->setFixedSize(10, 10);
            const QString value = groups[i];
            // Swatches register as redrawers too, so they change colour together with the curves
            // when the group palette changes.
            const auto paint = [swatch, groups, value] {
                swatch->setStyleSheet(QStringLiteral("background:%1;border-radius:5px;")
                                          .arg(abaGroupColor(groups, value, true).name()));
            };
            paint();
            state.figureRedrawers->push_back(paint);
            p.legendRow->addWidget(swatch);
            p.legendRow->addWidget(new QLabel(value.isEmpty() ? QStringLiteral("(blank)") : value, legendParent));
        }
    // Pushes the entries to the left. The row is emptied completely on each run, so the stretch
    // has to be added again.
    p.legendRow->addStretch(1);
}

// Makes the ticks equal to the result: kept names are ticked and every other row is unticked,
// including rows that were not candidates. The next selection run starts from these ticks, so
// running methods one after another narrows the set step by step.
void abaApplySelectionResult(AbaModelingWindow& w, const tarvik_aba::SelectionResult& result)
{
    AbaExplorePage& p = w.explorePage;
    QStringList selected;
    for (const std::string& name : result.selected)
        selected.append(QString::fromStdString(name));
    {
        // Keeps the itemChanged handlers quiet while the ticks are rewritten. Otherwise a
        // multi-row selection in the table would copy the tick of one row onto its neighbours and
        // spoil the result. The status text is written below instead.
        const QSignalBlocker blocker(p.predictorTable);
        for (int r = 0; r < p.predictorTable->rowCount(); ++r)
            if (QTableWidgetItem* item = p.predictorTable->item(r, 0))
                item->setCheckState(selected.contains(item->text()) ? Qt::Checked : Qt::Unchecked);
    }
    p.predictorTable->viewport()->update();
    QString log;
    for (const std::string& step : result.log)
        log += QString::fromStdString(step) + QLatin1Char('\n');
    p.selectionLog->setPlainText(result.log.empty() ? QStringLiteral("(no changes)") : log);
    p.statusLabel->setText(
        QStringLiteral("%1 metrics selected. Click Compute correlation, PCA and distributions to update charts.")
            .arg(selected.size()));
}

// Runs one selection method on the ticked candidates and applies the result. On failure it only
// warns and leaves the ticks and the log as they were.
void abaRunVariableSelection(AbaModelingWindow& w, int method)
{
    AbaExplorePage& p = w.explorePage;
    const QString response = w.responseCombo ? w.responseCombo->currentText() : QString();
    if (response.isEmpty()) {
        abaWarn(w, QStringLiteral("Choose a response column (Data page) first."));
        return;
    }
    // The single value means something different per method: the correlation limit for 0, the VIF
    // limit for 1, the number of metrics to keep for 4. The stepwise methods 2 and 3 have no
    // setting and pass 0.
    double value = 0.0;
    if (method == 0)
        value = p.correlationThreshold->value();
    else if (method == 1)
        value = p.vifThreshold->value();
    else if (method == 4)
        value = static_cast<double>(p.keepTop->value());
    const std::vector<std::string> candidates = toStd(abaCheckedPredictors(w.responseCombo, p.predictorTable));
    tarvik_aba::SelectionResult result;
    std::string error;
    if (!tarvik_aba::select_predictors(*w.state->workingPlots, response.toStdString(), candidates, method, value,
                                       result, error)) {
        abaWarn(w, QString::fromStdString(error));
        return;
    }
    abaApplySelectionResult(w, result);
}

// Creates the page and its three tabs, hands the page to the wizard and then connects the
// handlers. The table and grouping combo are also published on the window itself, so both pairs of
// pointers refer to the same widgets.
void abaBuildExplorePage(AbaModelingWindow& w)
{
    AbaExplorePage& p = w.explorePage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    p.statusLabel = new QLabel(
        QStringLiteral("Select candidate metrics, then refresh exploration. The response is excluded from predictors."),
        page);
    p.statusLabel->setWordWrap(true);
    layout->addWidget(p.statusLabel);
    p.tabs = new AbaAdaptiveTabs(page);
    layout->addWidget(p.tabs, 1);
    auto* candidates = new QWidget();
    buildCandidatesTab(w, candidates);
    abaAddAdaptiveTab(p.tabs, candidates, QStringLiteral("1  Candidate metrics"));
    auto* relationships = new QWidget();
    buildRelationshipsTab(w, relationships);
    abaAddAdaptiveTab(p.tabs, relationships, QStringLiteral("2  Relationships && groups"));
    auto* selection = new QWidget();
    buildSelectionTab(w, selection);
    abaAddAdaptiveTab(p.tabs, selection, QStringLiteral("3  Variable selection"));
    w.addWizardPage(page, layout);
    w.predictorTable = p.predictorTable;
    w.groupingCombo = p.groupCombo;

    AbaModelingWindow* window = &w;
    QTableWidget* table = p.predictorTable;
    QObject::connect(p.searchEdit, &QLineEdit::textChanged, &w, [table](const QString& text) {
        for (int r = 0; r < table->rowCount(); ++r) {
            const QTableWidgetItem* item = table->item(r, 0);
            // An empty search shows the whole table again. Otherwise a row stays visible if its
            // name contains the text in any letter case. Hidden rows keep their ticks and still
            // take part in the analyses.
            table->setRowHidden(r, !text.isEmpty() && !(item && item->text().contains(text, Qt::CaseInsensitive)));
        }
    });
    QObject::connect(p.selectAllButton, &QPushButton::clicked, &w, [table] { setAllTicks(table, Qt::Checked); });
    QObject::connect(p.selectNoneButton, &QPushButton::clicked, &w, [table] { setAllTicks(table, Qt::Unchecked); });
    // Two handlers listen to the same signal and run in the order of connection. This one spreads
    // the tick over the selection first, so the counter connected next reads the final state.
    QObject::connect(table, &QTableWidget::itemChanged, &w,
                     [window](QTableWidgetItem* item) { abaPredictorTickChanged(*window, item); });
    QObject::connect(table, &QTableWidget::itemChanged, &w, [window](QTableWidgetItem* item) {
        if (item->column() != 0)
            return;
        const int count = static_cast<int>(
            abaCheckedPredictors(window->responseCombo, window->explorePage.predictorTable).size());
        window->explorePage.statusLabel->setText(
            QStringLiteral("%1 metrics selected. Click Compute correlation, PCA and distributions after changing "
                           "candidates.")
                .arg(count));
    });
    QObject::connect(p.computeButton, &QPushButton::clicked, &w, [window] { abaRefreshExploration(*window); });
    QObject::connect(p.groupCombo, &QComboBox::currentIndexChanged, &w, [window](int) {
        // The combo also emits this signal when its entries change in code. Checking for a table
        // and two predictors first keeps such changes from raising the refresh warnings for
        // missing input.
        if (!window->state->workingPlots->columns.empty() &&
            abaCheckedPredictors(window->responseCombo, window->explorePage.predictorTable).size() >= 2)
            window->explorePage.computeButton->click();
    });
    connectPaletteHandlers(w);
    // The numbers are the method codes passed to select_predictors. abaRunVariableSelection also
    // picks the matching setting by them, so a change here has to be made there as well.
    const std::pair<QPushButton*, int> methods[] = {{p.correlationButton, 0},
                                                    {p.vifButton, 1},
                                                    {p.forwardButton, 2},
                                                    {p.backwardButton, 3},
                                                    {p.importanceButton, 4}};
    for (const auto& [button, method] : methods)
        QObject::connect(button, &QPushButton::clicked, &w, [window, method] { abaRunVariableSelection(*window, method); });
}

} // namespace tarvik
