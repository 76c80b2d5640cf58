/*
 * Shows how well fitted models predict held-out plots and ranks those that can be compared.
 * abaBuildValidationPage creates the widgets and installs abaRecordFitOnValidationPage as the
 * window's recordFit callback, which turns a new fit into tiles, figures, a table row and a
 * mapping-list entry. Recording, removing and changing a ranking combo lead to abaCompareModels,
 * which ranks the shared fit history through abaRankFits and keeps the winner in bestNumber. The
 * fit number is the key that joins history, table and mapping list, so it has to agree in all
 * three. Separately, abaValidationFigures redraws the figures from the state's current fit.
 */
#include "modelling_ui/aba_validation_page.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_fit_figures.h"
#include "modelling_ui/aba_fit_page.h"
#include "modelling_ui/aba_map_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Zero-based row of the window's step rail that useForMapping jumps to; it has to follow the rail
// if steps are added or reordered.
constexpr int kMapExportRow = 5;
const QColor kBestBackground(39, 79, 73);

// Returns the label to draw on and hands the surrounding frame back through card, because the
// caller stores the first and places the second in its own layout. A negative margins value keeps
// the layout's default margins.
AbaFigureLabel* figureCard(QWidget* parent, int margins, int minWidth, int minHeight, QFrame*& card)
{
    card = abaCardFrame(parent);
    auto* layout = new QVBoxLayout(card);
    if (margins >= 0)
        layout->setContentsMargins(margins, margins, margins, margins);
    auto* label = new AbaFigureLabel(card);
    label->setMinimumSize(minWidth, minHeight);
    layout->addWidget(label);
    return label;
}

// Writes the item's length, a colon and then the item, so neighbouring items cannot run together.
// "ab","c" becomes 2:ab1:c while "a","bc" becomes 1:a2:bc; plain joining would give abc for both
// and equal hashes for different data.
void addSignatureItem(QByteArray& bytes, const QByteArray& item)
{
    bytes += QByteArray::number(item.size());
    bytes += ':';
    bytes += item;
}

double rankValue(const AbaFitHistoryEntry& entry, int rank)
{
    const tarvik_aba::FitReport& fit = *entry.fit;
    switch (rank) {
    case 1:
        return abaCrossValidatedMae(fit);
    case 2:
        return -fit.cv_stats.r2;
    case 3:
        return std::fabs(fit.cv_stats.bias);
    default:
        return fit.cv_stats.rmse;
    }
}

void updateRowButtons(AbaValidationPage& p)
{
    // Qt keeps the current row apart from the selection, so a row can still be current after the
    // selection is cleared. Both are checked so that the buttons follow what the user sees
    // highlighted.
    const bool current = p.comparisonTable->currentRow() >= 0 && !p.comparisonTable->selectedItems().isEmpty();
    p.useSelectedButton->setEnabled(current);
    p.removeButton->setEnabled(current);
}

// Selects the mapping-list entry of a fit and moves to the mapping step.
void useForMapping(AbaModelingWindow& w, int number)
{
    QComboBox* list = w.mappingModelCombo;
    if (!list)
        return;
    // The list is searched by fit number, not by table row, since the two widgets can be ordered
    // independently. A number that is not listed, such as the -1 that bestNumber holds when
    // nothing ranks, leaves both the list and the step as they are.
    const int index = list->findData(number);
    if (index < 0)
        return;
    list->setCurrentIndex(index);
    w.rail->setCurrentRow(kMapExportRow);
}

} // namespace

double abaCrossValidatedMae(const tarvik_aba::FitReport& fit)
{
    // One unusable pair makes the whole result NaN instead of being skipped: a mean over fewer
    // plots would not be comparable with other fits. abaRankFits then drops the fit when ranking
    // by MAE. For observed 10, 20 and predicted 12, 17 the result is (2 + 3) / 2 = 2.5.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (fit.observed.empty() || fit.observed.size() != fit.cv_predicted.size())
        return nan;
    double sum = 0.0;
    for (std::size_t i = 0; i < fit.observed.size(); ++i) {
        if (!std::isfinite(fit.observed[i]) || !std::isfinite(fit.cv_predicted[i]))
            return nan;
        sum += std::fabs(fit.cv_predicted[i] - fit.observed[i]);
    }
    return sum / static_cast<double>(fit.observed.size());
}

// The chosen predictors and the algorithm are not hashed on their own, so models that differ just
// in those still match if their training tables are the same. Column order and row order do count:
// the same plots in another order give another signature.
QByteArray abaFitSignature(const tarvik_aba::FitReport& fit)
{
    QByteArray bytes;
    addSignatureItem(bytes, QByteArray::fromStdString(fit.response));
    addSignatureItem(bytes, QByteArray::number(fit.folds));
    for (const std::string& column : fit.training.columns)
        addSignatureItem(bytes, QByteArray::fromStdString(column));
    // Response cells are hashed from the parsed observations, so a difference in spelling such as
    // 12.50 against 12.5 does not separate two fits. This relies on observed[r] belonging to
    // training row r. Other cells are hashed as their text, where such a difference does count.
    const int responseColumn = fit.training.column_index(fit.response);
    for (std::size_t r = 0; r < fit.training.rows.size(); ++r) {
        const auto& row = fit.training.rows[r];
        // The cell count marks where a row starts, so the same cells split differently over rows
        // hash differently.
        addSignatureItem(bytes, QByteArray::number(static_cast<qulonglong>(row.size())));
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (static_cast<int>(c) == responseColumn && r < fit.observed.size())
                addSignatureItem(bytes, QString::number(fit.observed[r], 'g', 10).toUtf8());
            else
                addSignatureItem(bytes, QByteArray::fromStdString(row[c]));
        }
    }
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QString abaCrossValidationText(const tarvik_aba::FitReport& fit)
{
    return fit.folds < fit.n ? QStringLiteral("%1-fold").arg(fit.folds) : QStringLiteral("leave-one-out");
}

std::vector<int> abaRankFits(const std::vector<AbaFitHistoryEntry>& history, int rank, int kind)
{
    std::vector<int> numbers;
    if (history.empty())
        return numbers;
    // The newest fit sets the reference even when the kind filter then excludes it, so the result
    // can be empty although the history is not. Signatures are recomputed on every call, which
    // hashes the training table of each fit present.
    const QByteArray reference = abaFitSignature(*history.back().fit);
    struct Candidate {
        double value;
        std::size_t predictors;
        int number;
    };
    std::vector<Candidate> candidates;
    for (const AbaFitHistoryEntry& entry : history) {
        if (!entry.fit || abaFitSignature(*entry.fit) != reference)
            continue;
        // The kind is compared with the algorithm combo's index passed in by abaCompareModels, so
        // the combo's item order has to match the kind values.
        if (kind >= 0 && entry.fit->spec.kind != kind)
            continue;
        const double value = rankValue(entry, rank);
        // Non-finite values must stay out: NaN compares false with everything, which would break
        // the strict ordering that std::sort requires.
        if (std::isfinite(value))
            candidates.push_back({value, entry.fit->predictors.size(), entry.number});
    }
    // Ties go to the simpler model. With equal RMSE 12.5, fit 5 with 3 predictors comes before fit
    // 3 with 4; if the predictor counts are equal too, the earlier fit wins, so the order does not
    // depend on how the sort treats equals.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.value != b.value)
            return a.value < b.value;
        if (a.predictors != b.predictors)
            return a.predictors < b.predictors;
        return a.number < b.number;
    });
    for (const Candidate& c : candidates)
        numbers.push_back(c.number);
    return numbers;
}

void abaCompareModels(AbaModelingWindow& w)
{
    AbaValidationPage& p = w.validationPage;
    const std::vector<AbaFitHistoryEntry>& history = *w.state->fitHistory;
    // The previous winner is cleared before any early return, so the "Use best for mapping" button
    // cannot act on a fit that has been removed or no longer ranks.
    p.bestNumber = -1;
    p.useBestButton->setEnabled(false);
    if (history.empty()) {
        p.comparisonStatus->setText(QStringLiteral("Fit models to compare their held-out errors."));
        return;
    }
    // Filter item 0 limits the ranking to the algorithm now chosen on the Model page; -1 turns the
    // kind check in abaRankFits off.
    const int kind = p.filterCombo->currentIndex() == 0 ? w.fitPage.algorithmCombo->currentIndex() : -1;
    const std::vector<int> ranked = abaRankFits(history, p.rankCombo->currentIndex(), kind);
    QTableWidget* table = p.comparisonTable;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* first = table->item(r, 0);
        // The row finds its fit through the number stored in column 0, so table order does not
        // need to match history order. A row without that item gets -1 and shows as not compared.
        const int number = first ? first->data(Qt::UserRole).toInt() : -1;
        const auto at = std::find(ranked.begin(), ranked.end(), number);
        QTableWidgetItem* rankCell = table->item(r, 9);
        if (!rankCell) {
            rankCell = new QTableWidgetItem();
            table->setItem(r, 9, rankCell);
        }
        const bool ranks = at != ranked.end();
        // Places count from 1, and 0 stands for a fit outside the ranking. Just place 1 gets the
        // marker and the coloured background.
        const int place = ranks ? static_cast<int>(at - ranked.begin()) + 1 : 0;
        rankCell->setText(!ranks ? QStringLiteral("Not compared")
                                 : QString::number(place) + (place == 1 ? QString::fromUtf8(" \u00b7 Best") : QString()));
        rankCell->setToolTip(ranks ? QStringLiteral("Same retained plot rows, response, CV fold count and fixed seed 42 "
                                                    "as the most recent fit.")
                                   : QStringLiteral("Different response, retained plot data, CV folds, or algorithm "
                                                    "filter."));
        // Every row is repainted, not just the winner, because an empty brush is what removes the
        // highlight from the previous best row. Missing cells are skipped.
        for (int c = 0; c < table->columnCount(); ++c)
            if (QTableWidgetItem* item = table->item(r, c))
                item->setBackground(place == 1 ? QBrush(kBestBackground) : QBrush());
    }
    if (ranked.empty()) {
        p.comparisonStatus->setText(QStringLiteral("No fits match the selected algorithm and the latest fit's data/CV "
                                                   "setup. Change the filter or fit this algorithm."));
        return;
    }
    p.bestNumber = ranked.front();
    p.useBestButton->setEnabled(true);
    // The search cannot fail, since the ranked numbers were taken from this same history; that is
    // why the iterator is used without an end check.
    const auto best = std::find_if(history.begin(), history.end(),
                                   [&](const AbaFitHistoryEntry& e) { return e.number == p.bestNumber; });
    p.comparisonStatus->setText(
        QString::fromUtf8("Best by %1: %2 (%3 predictors) \u00b7 %4 comparable fits \u00b7 same plots, response and CV "
                          "folds as Model %5. Ranking is exploratory; confirm the selected model on independent data.")
            .arg(p.rankCombo->currentText(), best->label)
            .arg(best->fit->predictors.size())
            .arg(ranked.size())
            .arg(history.back().number));
}

// The entry must already be the last one in the fit history when this runs, because
// abaCompareModels near the end reads the history, not the argument, to rank the new row and to
// pick the reference fit.
void abaRecordFitOnValidationPage(AbaModelingWindow& w, const AbaFitHistoryEntry& entry, const QString& reportText)
{
    AbaValidationPage& p = w.validationPage;
    const tarvik_aba::FitReport& fit = *entry.fit;
    const QString response = QString::fromStdString(fit.response);
    const QString cvText = abaCrossValidationText(fit);
    const QString apparent = QString::fromUtf8("Cross-validation: %1  |  Apparent (in-sample) R\u00b2=%2  RMSE=%3  bias=%4")
                                 .arg(cvText, QString::number(fit.fit_stats.r2, 'f', 3),
                                      QString::number(fit.fit_stats.rmse, 'f', 2),
                                      QString::number(fit.fit_stats.bias, 'f', 3));
    p.cvR2Tile->setText(QString::number(fit.cv_stats.r2, 'f', 3));
    p.cvRmseTile->setText(abaNumberText(fit.cv_stats.rmse) + QLatin1Char('\n') +
                          abaRelativeToMeanText(fit.cv_stats.rmse, fit.observed));
    p.cvBiasTile->setText(abaNumberText(fit.cv_stats.bias) + QLatin1Char('\n') +
                          abaRelativeToMeanText(fit.cv_stats.bias, fit.observed));
    p.apparentR2Tile->setText(QString::number(fit.fit_stats.r2, 'f', 3));

    // The renderers outlive this call, so they hold their own shared reference to the report.
    // Capturing entry would leave them with a reference that breaks once the history vector grows
    // or loses an element.
    const std::shared_ptr<const tarvik_aba::FitReport> shared = entry.fit;
    const AbaChartStyle& style = abaChartStyle();
    // Colours are copied here and stay fixed in the histogram renderers. abaValidationFigures
    // installs renderers that look the style up at each draw.
    const QColor observedColor = style.observedColor;
    const QColor predictedColor = style.predictedColor;
    const std::pair<AbaFigureLabel*, std::function<QImage()>> figures[] = {
        {p.crossValidationFigure,
         [shared, response, cvText] {
             return abaPaintObservedVsPredicted(shared->observed, shared->cv_predicted, shared->cv_stats.r2,
                                                shared->cv_stats.rmse, shared->cv_stats.bias,
                                                QStringLiteral("Cross-validated (%1)").arg(cvText), 400, 340, response);
         }},
        {p.observedHistogram,
         [shared, response, observedColor] {
             return abaPaintHistogram(shared->observed, response, QStringLiteral("Observed"), observedColor);
         }},
        {p.predictedHistogram,
         [shared, response, predictedColor] {
             return abaPaintHistogram(shared->cv_predicted, response, QStringLiteral("Predicted (cross-validated)"),
                                      predictedColor);
         }},
        {p.densityFigure,
         [shared, response] { return abaPaintPredictionDensities(shared->observed, shared->cv_predicted, response); }},
    };
    // Each figure is drawn once now, and the same function is kept on the label so it can be drawn
    // again later without this page's help.
    for (const auto& [label, draw] : figures) {
        label->setFigure(QPixmap::fromImage(draw()));
        label->renderer = draw;
    }
    p.descriptionLabel->setText(entry.label + QStringLiteral(" | ") + response + QLatin1Char('\n') + apparent);

    QTableWidget* table = p.comparisonTable;
    // The new row goes last and its index is reused for the cells and the selection below. That
    // holds because sorting is not enabled on the table; with sorting on, setting an item could
    // move the row midway.
    const int row = table->rowCount();
    table->insertRow(row);
    auto* first = new QTableWidgetItem(entry.label);
    // This number is the row's identity for ranking, mapping and removal. The visible label is
    // display text and is not used for lookup.
    first->setData(Qt::UserRole, entry.number);
    first->setToolTip(reportText);
    table->setItem(row, 0, first);
    const double mae = abaCrossValidatedMae(fit);
    // The order must match header columns 1 to 9, as cell c goes to column c + 1. The dash is a
    // placeholder for the rank, which abaCompareModels overwrites a few lines down.
    const QString cells[] = {response,
                             abaNumberText(fit.cv_stats.r2),
                             abaNumberText(fit.cv_stats.rmse),
                             abaNumberText(fit.cv_stats.bias),
                             abaRelativeToMeanText(fit.cv_stats.rmse, fit.observed),
                             abaRelativeToMeanText(fit.cv_stats.bias, fit.observed),
                             abaNumberText(mae),
                             QString::number(fit.predictors.size()),
                             QString::fromUtf8("\u2014")};
    for (int c = 0; c < 9; ++c)
        table->setItem(row, c + 1, new QTableWidgetItem(cells[c]));
    if (QComboBox* list = w.mappingModelCombo)
        list->addItem(entry.label + QStringLiteral(" | ") + response +
                          QString::fromUtf8(" | %1 metrics | CV R\u00b2 %2 | RMSE %3 | MAE %4")
                              .arg(fit.predictors.size())
                              .arg(abaNumberText(fit.cv_stats.r2), abaNumberText(fit.cv_stats.rmse), abaNumberText(mae)),
                      entry.number);
    abaCompareModels(w);
    // The newest fit becomes the mapping choice, whatever its rank; taking the best one instead
    // needs the button.
    if (QComboBox* list = w.mappingModelCombo)
        list->setCurrentIndex(list->count() - 1);
    table->selectRow(row);
    p.useSelectedButton->setEnabled(true);
}

void abaRemoveModel(AbaModelingWindow& w)
{
    AbaValidationPage& p = w.validationPage;
    QTableWidget* table = p.comparisonTable;
    const int row = table->currentRow();
    const QTableWidgetItem* first = row >= 0 ? table->item(row, 0) : nullptr;
    if (!first)
        return;
    // Number and label are copied out now because removeRow below deletes the item that first
    // points to.
    const int number = first->data(Qt::UserRole).toInt();
    const QString label = first->text();
    // No is the default button, so pressing Enter by reflex keeps the model.
    const auto answer = QMessageBox::question(
        &w, QStringLiteral("Remove fitted model"),
        QStringLiteral("Remove %1 from the model table?%2%2The model is dropped from this session: it can no longer be "
                       "chosen for mapping or for the uncertainty step. Files it already wrote are left on disk.")
            .arg(label, QStringLiteral("\n")),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Erasing gives up the history's reference to the report. Figure renderers that captured the
    // same report keep it alive and can still draw it.
    std::vector<AbaFitHistoryEntry>& history = *w.state->fitHistory;
    const auto entry =
        std::find_if(history.begin(), history.end(), [number](const AbaFitHistoryEntry& e) { return e.number == number; });
    if (entry != history.end())
        history.erase(entry);
    table->removeRow(row);
    if (QComboBox* list = w.mappingModelCombo) {
        const int index = list->findData(number);
        if (index >= 0) {
            // This has to be read before removeItem, which changes the current index itself. If
            // the removed model was the mapping choice, the last remaining one takes over;
            // otherwise the user's choice stays.
            const bool wasCurrent = list->currentIndex() == index;
            list->removeItem(index);
            if (wasCurrent && list->count() > 0)
                list->setCurrentIndex(list->count() - 1);
        }
    }
    // Ranks are recomputed after the history changed. If the removed fit was the newest, the one
    // before it becomes the reference, so rows marked "Not compared" may now rank and ranked ones
    // may drop out.
    abaCompareModels(w);
    // The selection moves to the row that took the removed one's place, or to the new last row.
    // Removing row 3 of rows 0 to 3 leaves three rows, and min(3, 2) selects row 2.
    if (table->rowCount() > 0)
        table->selectRow(std::min(row, table->rowCount() - 1));
    else
        table->clearSelection();
    // Called directly so the button states are right even when the steps above did not emit a
    // selection change.
    updateRowButtons(p);
    w.mainWindow.appendLog(QStringLiteral("ABA: removed fitted model %1 from the model table").arg(label));
    w.mainWindow.setStatus(QStringLiteral("Removed %1 from the model table").arg(label), 0);
}

void abaBuildValidationPage(AbaModelingWindow& w)
{
    AbaValidationPage& p = w.validationPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    p.tileStrip = new QWidget(page);
    auto* tiles = new QHBoxLayout(p.tileStrip);
    tiles->setContentsMargins(0, 0, 0, 0);
    // Holds the addresses of the page's label pointers, so the loop can fill each one while it
    // builds the tiles. The captions must stay in the same order.
    QLabel** values[] = {&p.cvR2Tile, &p.cvRmseTile, &p.cvBiasTile, &p.apparentR2Tile};
    const QString captions[] = {QString::fromUtf8("CV R\u00b2"), QStringLiteral("CV RMSE"), QStringLiteral("CV Bias"),
                                QString::fromUtf8("Apparent R\u00b2")};
    for (int i = 0; i < 4; ++i) {
        const auto [tile, value] = abaStatTile(p.tileStrip, captions[i]);
        *values[i] = value;
        tiles->addWidget(tile);
    }
    layout->addWidget(p.tileStrip);
    p.descriptionLabel = new QLabel(QStringLiteral("Fit a model on the Model page first."), page);
    p.descriptionLabel->setWordWrap(true);
    layout->addWidget(p.descriptionLabel);
    auto* units = new QLabel(QString::fromUtf8("RMSE and signed bias are shown in response units and %. Percent = 100 "
                                               "\u00d7 error / |mean observed| (n/a for a zero mean). Bias = predicted "
                                               "\u2212 observed; positive means overprediction."),
                             page);
    units->setWordWrap(true);
    layout->addWidget(units);
    p.tabs = new AbaAdaptiveTabs(page);
    layout->addWidget(p.tabs, 1);

    // Reused for each figure: figureCard overwrites it, so the card has to be added to its layout
    // before the next call.
    QFrame* card = nullptr;
    auto* crossValidation = new QWidget();
    auto* cvLayout = new QVBoxLayout(crossValidation);
    p.crossValidationFigure = figureCard(crossValidation, 10, 400, 340, card);
    cvLayout->addWidget(card);
    abaAddAdaptiveTab(p.tabs, crossValidation, QStringLiteral("Cross-validation"));

    auto* distributions = new QWidget();
    auto* grid = new QGridLayout(distributions);
    grid->setContentsMargins(0, 0, 0, 0);
    p.observedHistogram = figureCard(distributions, 8, 280, 210, card);
    grid->addWidget(card, 0, 0);
    p.predictedHistogram = figureCard(distributions, 8, 280, 210, card);
    grid->addWidget(card, 0, 1);
    p.densityFigure = figureCard(distributions, -1, 320, 250, card);
    // The density plot spans both columns under the two histograms.
    grid->addWidget(card, 1, 0, 1, 2);
    abaAddAdaptiveTab(p.tabs, distributions, QStringLiteral("Distributions"));

    auto* comparison = new QWidget();
    auto* comparisonLayout = new QVBoxLayout(comparison);
    auto* note = new QLabel(QStringLiteral("Every successful fit is retained for this session. Select a row to use that "
                                           "model for mapping. Accuracy values are comparable only for the same "
                                           "response and training data."),
                            comparison);
    note->setWordWrap(true);
    comparisonLayout->addWidget(note);
    auto* rankRow = new QHBoxLayout();
    p.rankCombo = new QComboBox(comparison);
    p.rankCombo->addItems({QStringLiteral("Lowest CV RMSE"), QStringLiteral("Lowest CV MAE"),
                           QString::fromUtf8("Highest CV R\u00b2"), QStringLiteral("Lowest absolute CV bias")});
    p.filterCombo = new QComboBox(comparison);
    p.filterCombo->addItems({QStringLiteral("Selected algorithm"), QStringLiteral("All algorithms")});
    // Set before the signals are connected further down, so it does not start a comparison while
    // the page is still half built.
    p.filterCombo->setCurrentIndex(1);
    p.useBestButton = new QPushButton(QStringLiteral("Use best for mapping"), comparison);
    p.useBestButton->setEnabled(false);
    rankRow->addWidget(new QLabel(QStringLiteral("Rank by"), comparison));
    rankRow->addWidget(p.rankCombo);
    rankRow->addWidget(p.filterCombo);
    rankRow->addWidget(p.useBestButton);
    comparisonLayout->addLayout(rankRow);
    p.comparisonStatus = new QLabel(comparison);
    p.comparisonStatus->setWordWrap(true);
    comparisonLayout->addWidget(p.comparisonStatus);
    // The column positions are fixed numbers elsewhere: abaCompareModels writes the rank to column
    // 9, and column 0 carries the fit number. Adding or moving a column means changing those
    // places and the cell list in abaRecordFitOnValidationPage.
    p.comparisonTable = new QTableWidget(0, 10, comparison);
    p.comparisonTable->setHorizontalHeaderLabels(
        {QStringLiteral("Fitted model"), QStringLiteral("Response"), QString::fromUtf8("CV R\u00b2"),
         QStringLiteral("CV RMSE"), QStringLiteral("CV Bias"), QStringLiteral("RMSE (%)"), QStringLiteral("Bias (%)"),
         QStringLiteral("CV MAE"), QStringLiteral("Predictors"), QStringLiteral("Rank")});
    p.comparisonTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One row at a time, because the mapping and removal handlers act on the single current row.
    p.comparisonTable->setSelectionMode(QAbstractItemView::SingleSelection);
    p.comparisonTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    p.comparisonTable->setAlternatingRowColors(false);
    p.comparisonTable->verticalHeader()->hide();
    p.comparisonTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    p.comparisonTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    p.comparisonTable->setMinimumHeight(220);
    comparisonLayout->addWidget(p.comparisonTable, 1);
    auto* buttons = new QHBoxLayout();
    p.useSelectedButton = new QPushButton(QStringLiteral("Use selected model for mapping"), comparison);
    p.removeButton = new QPushButton(QStringLiteral("Remove selected model"), comparison);
    p.removeButton->setToolTip(QStringLiteral("Drop the selected fitted model from this session (the model table, the "
                                              "mapping list and the uncertainty step). Files the model already wrote "
                                              "are kept."));
    p.useSelectedButton->setEnabled(false);
    p.removeButton->setEnabled(false);
    buttons->addWidget(p.useSelectedButton);
    buttons->addWidget(p.removeButton);
    buttons->addStretch(1);
    comparisonLayout->addLayout(buttons);
    abaAddAdaptiveTab(p.tabs, comparison, QStringLiteral("Model comparison"));
    w.addWizardPage(page, layout);

    AbaModelingWindow* window = &w;
    w.recordFit = [window](const AbaFitHistoryEntry& entry, const QString& text) {
        abaRecordFitOnValidationPage(*window, entry, text);
    };
    QObject::connect(p.tabs, &QTabWidget::currentChanged, &w, [window](int index) {
        // Index 2 is the Model comparison tab, by the order in which the tabs were added. Tiles
        // and description concern one fit, so they are hidden there to leave room for the table.
        const bool figures = index != 2;
        window->validationPage.tileStrip->setVisible(figures);
        window->validationPage.descriptionLabel->setVisible(figures);
    });
    // The algorithm combo belongs to the Model page, which therefore has to be built before this
    // one. It is connected because the "Selected algorithm" filter depends on it. With the window
    // as context object, Qt drops these connections when the window is destroyed, so the captured
    // pointer is not used afterwards.
    for (QComboBox* combo : {p.rankCombo, p.filterCombo, w.fitPage.algorithmCombo})
        QObject::connect(combo, &QComboBox::currentIndexChanged, &w, [window](int) { abaCompareModels(*window); });
    QObject::connect(p.comparisonTable, &QTableWidget::itemSelectionChanged, &w,
                     [window] { updateRowButtons(window->validationPage); });
    // bestNumber is read at the click, not at connection time, so the button follows the latest
    // ranking.
    QObject::connect(p.useBestButton, &QPushButton::clicked, &w,
                     [window] { useForMapping(*window, window->validationPage.bestNumber); });
    QObject::connect(p.useSelectedButton, &QPushButton::clicked, &w, [window] {
        QTableWidget* table = window->validationPage.comparisonTable;
        const int row = table->currentRow();
        if (const QTableWidgetItem* first = row >= 0 ? table->item(row, 0) : nullptr)
            useForMapping(*window, first->data(Qt::UserRole).toInt());
    });
    QObject::connect(p.removeButton, &QPushButton::clicked, &w, [window] { abaRemoveModel(*window); });
    // Puts the starting text into the status label; with an empty history nothing else is
    // compared.
    abaCompareModels(w);
}

void abaValidationFigures(AbaModelingWindow& w)
{
    // A local shared reference keeps the report alive while the redraw callbacks below run, even
    // if one of them replaces the current fit.
    const std::shared_ptr<const tarvik_aba::FitReport> fit = w.state->currentFit;
    const bool fitted = fit && fit->model;
    // Each renderer reads the chart style when it runs, so a figure drawn
    // again later (the report, the viewer) keeps following the colours.
    const auto show = [](AbaFigureLabel* label, std::function<QImage()> draw) {
        if (!label)
            return;
        label->setFigure(QPixmap::fromImage(draw()));
        label->renderer = std::move(draw);
    };
    if (fitted) {
        const QString response = QString::fromStdString(fit->response);
        AbaValidationPage& v = w.validationPage;
        AbaFitPage& f = w.fitPage;
        // The Model page plot uses the in-sample fitted values and their statistics, while the
        // next one uses the cross-validated predictions, so the two can look quite different for
        // an overfitted model.
        show(f.observedFigure, [fit, response] {
            return abaPaintObservedVsPredicted(fit->observed, fit->fitted, fit->fit_stats.r2, fit->fit_stats.rmse,
                                               fit->fit_stats.bias, QStringLiteral("Observed vs. fitted"), 300, 280,
                                               response);
        });
        show(v.crossValidationFigure, [fit, response] {
            return abaPaintObservedVsPredicted(fit->observed, fit->cv_predicted, fit->cv_stats.r2, fit->cv_stats.rmse,
                                               fit->cv_stats.bias,
                                               QStringLiteral("Cross-validated (%1 folds)").arg(fit->folds), 400, 340,
                                               response);
        });
        show(v.observedHistogram, [fit, response] {
            return abaPaintHistogram(fit->observed, response, QStringLiteral("Observed"), abaChartStyle().observedColor);
        });
        show(v.predictedHistogram, [fit, response] {
            return abaPaintHistogram(fit->cv_predicted, response, QStringLiteral("Predicted (cross-validated)"),
                                     abaChartStyle().predictedColor);
        });
        show(v.densityFigure,
             [fit, response] { return abaPaintPredictionDensities(fit->observed, fit->cv_predicted, response); });
        show(f.importanceFigure, [fit] {
            AbaImportanceSeries series = abaFitImportance(*fit);
            // An empty series still gets painted, with the note explaining why there are no bars.
            if (series.values.empty())
                series.note = QStringLiteral("Importance is not available for this algorithm.");
            return abaPaintImportance(fit->predictors, series.values, QStringLiteral("Variable importance"),
                                      series.note);
        });
    }
    // Iterates over a copy, so a callback that adds or removes entries in the shared list cannot
    // invalidate the loop. Empty functions are skipped, as calling one would throw.
    const auto redrawers = *w.state->figureRedrawers;
    for (const auto& redraw : redrawers)
        if (redraw)
            redraw();
    if (fitted) {
        show(w.fitPage.residualFigure, [fit] {
            return abaPaintResiduals(fit->observed, fit->fitted, QStringLiteral("Residuals vs. fitted"));
        });
        tarvik_aba::OlsDiagnostics diagnostics;
        std::string error;
        // Diagnostics are computed from the training table for ordinary least squares fits alone.
        // For other kinds, or when the computation reports failure, the figure is left as it was
        // and the error text is not shown.
        if (fit->spec.kind == tarvik_aba::Ols &&
            tarvik_aba::ols_diagnostics(fit->training, fit->response, fit->predictors, diagnostics, error))
            show(w.fitPage.olsFigure, [diagnostics] { return abaPaintResidualsVsFitted(diagnostics); });
    }
    // Both previews are refreshed even without a current fit, so they sit outside the fitted
    // checks.
    abaRedrawPredictionPreview(w);
    abaPaintUncertaintyPreview(w);
}

} // namespace tarvik
