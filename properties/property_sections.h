#pragma once
// The kind sections of the Properties panel. Each adds its rows to the
// panel's form; editors write straight into the scene model or a layer record
// and capture layer indexes by value, since every rebuild discards them.

#include <QString>

#include <functional>

class QFormLayout;
class QTreeWidgetItem;
class QWidget;

namespace tarvik {

class QtSceneModel;
struct RasterLayerRecord;
class TarvikMainWindow;

struct PropertiesSectionContext {
    TarvikMainWindow& window;
    QTreeWidgetItem* item;
    QWidget* content;
    QFormLayout* form;
    int index; // the item's layer index (role Qt::UserRole + 1)
    // Builds the panel again for the same item; safe to call from an editor's
    // handler, also after the layer tree replaced its items.
    std::function<void()> rebuild;
};

void tarvikAddPointCloudSection(const PropertiesSectionContext& context);
void tarvikAddCatalogOverlaySection(const PropertiesSectionContext& context);
void tarvikAddRasterSection(const PropertiesSectionContext& context);
// The role of a raster (0 "Generic" to 7 "Imagery") with its placement and
// colour defaults; false for an index outside the raster list.
bool tarvikApplyRasterStyle(TarvikMainWindow& window, int index, int role);
// The display settings a raster starts with, and its images made again.
void tarvikResetRasterDisplay(RasterLayerRecord& record);
void tarvikAddVectorSection(const PropertiesSectionContext& context);
// Ends with its own "OK" row.
void tarvikAddVirtualForestSection(const PropertiesSectionContext& context);
// "<b>n tree(s)</b>, ... Ground: ..." of the virtual forest section.
QString tarvikVirtualForestSummary(QtSceneModel& scene);
// Places the trees again (only with models and trees) and repaints.
void tarvikRebuildVirtualForestPlacement(TarvikMainWindow& window);

} // namespace tarvik
