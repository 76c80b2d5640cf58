#pragma once
// The class and contour products of a Catalog run's final phase: the class
// censuses, the classified sources of the Classification node (in memory
// only, as new copies, or replacing the sources after a confirmation), the
// classification report sample, and one seamless contour file per Contours
// node. The window's side of catalog/catalog_class_products.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <vector>

#include "catalog/catalog_class_products.h"
#include "pointcloud/point.h"

class QProgressDialog;

namespace tarvik {

class TarvikMainWindow;
struct CatalogPipelineRun;
struct WorkflowGraph;

// Sums the histograms and writes "<folder>/class_counts.csv" with the log
// line "Catalog <name> census: ..."; nothing (and no line) when every count
// is 0. A file that cannot be written is logged, not counted as a failure.
// True when the file was written.
bool tarvikWriteClassCensus(TarvikMainWindow& window, const std::filesystem::path& folder,
                            const std::map<std::uint32_t, CatalogClassHistogram>& histograms, const QString& name);

// The points of a report sample (a strip across the tile through the middle
// of its y range, at most about 60,000 points).
std::vector<Point> tarvikReportSamplePoints(const std::vector<Point>& points);

// The progress dialog "Catalog Classification" of the tile loop: shown while
// a tile classifies its points (once that took half a second), with the
// tile and the node as its label; Cancel asks the run to stop, as the
// Catalog's Stop does. Closed when no tile classifies any more, and at the
// latest when it goes.
class CatalogClassificationProgress {
public:
    explicit CatalogClassificationProgress(TarvikMainWindow& window);
    ~CatalogClassificationProgress();
    CatalogClassificationProgress(const CatalogClassificationProgress&) = delete;
    CatalogClassificationProgress& operator=(const CatalogClassificationProgress&) = delete;
    // Called on every tick of the tile loop; an empty label: no tile classifies.
    void update(const QString& label);

private:
    TarvikMainWindow& window_;
    QProgressDialog* dialog_ = nullptr;
};

// What the final phase hands over.
struct CatalogClassProductsContext {
    TarvikMainWindow* window = nullptr;
    WorkflowGraph* graph = nullptr;
    CatalogPipelineRun* run = nullptr;
    std::filesystem::path products;    // the run's Products folder
    QString runFolderName;             // the folder name of the run
    bool reportSamples = false;        // "Generate processing report after run"
    // The selected source files. A run on cut grid tiles reads other files
    // than these; the classified copies and the overwrite are of the sources.
    std::vector<std::filesystem::path> sources;
};

// The censuses, the Classification node's products and the contours of
// every Contours node, from the tiles that are done. Appends the files
// written to `productList` and one to `failures` per product that could not
// be made.
void tarvikCatalogClassAndContourProducts(const CatalogClassProductsContext& context, QStringList& productList,
                                          int& failures);

} // namespace tarvik
