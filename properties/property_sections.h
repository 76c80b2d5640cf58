#pragma once
// The kind sections of the Properties panel. Each adds its rows to the
// panel's form; editors write straight into the scene model or a layer record
// and capture layer indexes by value, since every rebuild discards them.

#include <QString>

#include <array>
#include <functional>
#include <vector>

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

// The layer at an index captured when the panel was built, looked up again
// when an editor runs (the list may have changed); null when it is gone.
template <class Layer>
Layer* tarvikLayerAt(std::vector<Layer>& layers, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= layers.size())
        return nullptr;
    return &layers[static_cast<std::size_t>(index)];
}

// The "Projection / CRS..." row every layer kind's section starts with.
void tarvikAddLayerCrsButton(const PropertiesSectionContext& context);
void tarvikAddPointCloudSection(const PropertiesSectionContext& context);
void tarvikAddCatalogOverlaySection(const PropertiesSectionContext& context);
void tarvikAddRasterSection(const PropertiesSectionContext& context);
// The role of a raster (0 "Generic" to 7 "Imagery") with its placement and
// colour defaults; false for an index outside the raster list.
bool tarvikApplyRasterStyle(TarvikMainWindow& window, int index, int role);
// The near-infrared band of an image composite: the declared one when it is a
// band of the file, else band 4 of a file with four or more bands, else 0.
int tarvikCompositeNirBand(int declaredNir, int bands);
// Bands 1, 2 and 3 as red, green and blue (fewer bands repeat the last).
std::array<int, 3> tarvikNaturalColourBands(int bands);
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
