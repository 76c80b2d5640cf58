// The Catalog panel's "Catalog Processing" tree.
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/detail/catalog_run_steps.h"

namespace tarvik {

namespace {

// The row is owned by `root`, so the returned pointer stays valid only until the tree is cleared.
// A count above zero is set in bold: "Failed: 3" stands out while "Failed: 0" keeps the normal
// weight.
QTreeWidgetItem* addTileStateRow(QTreeWidgetItem* root, const QString& name, std::uint64_t count, const QColor& colour)
{
    auto* row = new QTreeWidgetItem(root, {QStringLiteral("%1: %2").arg(name).arg(count)});
    row->setForeground(0, QBrush(colour));
    QFont font = row->font(0);
    font.setBold(count > 0);
    row->setFont(0, font);
    return row;
}

} // namespace

// Rebuilds the whole tree from the window's current state instead of patching rows, so it can be
// called at any moment of a run; the run's tick and its exit guard both do. The plan's tile states
// must be updated before the call, as nothing here computes them. Without a panel or tree it does
// nothing.
void tarvikRefreshCatalogProcessingTree(TarvikMainWindow& window)
{
    QTreeWidget* tree = window.catalogPanel ? window.catalogPanel->processingTree : nullptr;
    if (!tree)
        return;
    // clear() deletes every item, so no item pointer may be kept from one refresh to the next, and
    // rows the user had folded come back expanded.
    tree->clear();
    auto* root = new QTreeWidgetItem(tree, {QStringLiteral("Catalog Processing")});
    root->setIcon(0, tarvikIcon(QStringLiteral("catalog")));
    // The files a run reads: a product the run added to the project (a clip)
    // or a source left unticked is shown in the layer tree, not here.
    const std::vector<fs::path> sources = tarvikSelectedSourcePaths(window);
    // No source keeps this text, one source shows its file name, and three sources show "Input
    // collection (3 files)" with a child row for each file.
    QString inputText = QStringLiteral("No source loaded");
    if (sources.size() == 1)
        inputText = QString::fromStdString(sources.front().filename().string());
    else if (sources.size() > 1)
        inputText = QStringLiteral("Input collection (%1 files)").arg(sources.size());
    auto* input = new QTreeWidgetItem(root, {inputText});
    input->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
    if (sources.size() > 1) {
        for (const fs::path& source : sources) {
            auto* item = new QTreeWidgetItem(input, {QString::fromStdString(source.filename().string())});
            item->setToolTip(0, tarvikQtPath(source));
            item->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
        }
        input->setExpanded(true);
    }
    auto* chunks = new QTreeWidgetItem(
        root, {QStringLiteral("%1 active chunks").arg(window.catalogPlan.active_tile_count())});
    chunks->setIcon(0, tarvikIcon(QStringLiteral("tile")));
    // The four counts come from one pass over the plan, so the rows agree with each other.
    const CatalogTileStateCounts counts = tarvikCountCatalogTileStates(window.catalogPlan);
    addTileStateRow(root, QStringLiteral("Pending"), counts.pending, QColor(140, 148, 156));
    addTileStateRow(root, QStringLiteral("Running"), counts.running, QColor(245, 154, 35));
    addTileStateRow(root, QStringLiteral("Done"), counts.done, QColor(45, 180, 90));
    addTileStateRow(root, QStringLiteral("Failed"), counts.failed, QColor(215, 55, 55));
    // The folder alone decides whether the row appears, so "Products (0 files)" is possible before
    // anything has been written. The child row is the folder's path; the files themselves are not
    // listed here.
    if (!window.catalogOutputFolder.isEmpty()) {
        auto* productsItem =
            new QTreeWidgetItem(root, {QStringLiteral("Products (%1 files)").arg(window.catalogProductFiles.size())});
        productsItem->setIcon(0, tarvikIcon(QStringLiteral("raster")));
        new QTreeWidgetItem(productsItem, {window.catalogOutputFolder});
        productsItem->setExpanded(true);
    }
    root->setExpanded(true);
}

} // namespace tarvik
