#pragma once
// The "Voxel 3D Properties" dialog: which attribute colours the boxes of a
// voxel layer, read as a palette ramp or as categories, the palette and its
// direction, the transparency and the colour of single category values. The
// dialog edits a working copy and writes it into the layer only on OK.

#include <map>

#include <QColor>
#include <QString>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QSlider;
class QTableWidget;
class QWidget;

namespace tarvik {

struct VectorLayerRecord;
class TarvikMainWindow;

// Legend text of a category value: class names for the class attributes, the
// type names for "voxel_type", the number itself otherwise.
QString voxelCategoryLabel(const QString& attribute, double value);

// The voxel palette names: the named palettes, then "Custom palette".
QStringList voxelPaletteNames();

// Slider position for a layer opacity: (1 - opacity) * 100, halves away from zero.
int voxelTransparencyFromOpacity(double opacity);

void updateVoxelPalettePreview(QComboBox* palette, QCheckBox* reverse, QLabel* preview);
void updateVoxelTransparencyLabel(QLabel* label, QSlider* slider);
// Shows the rows of the chosen value type and refills the category table
// (at most 512 rows) from the attribute's distinct finite values.
void fillVoxelCategoryColorTable(QComboBox* valueType, QComboBox* palette, QFormLayout* form, QCheckBox* reverse,
                                 QLabel* preview, QTableWidget* table, const VectorLayerRecord& layer,
                                 QComboBox* attribute, const std::map<double, QColor>& workingColors);

// Opens the modal dialog; true when the user pressed OK and the layer was
// restyled and recoloured.
bool showVoxelPropertiesDialog(QWidget* parent, VectorLayerRecord& layer);

// Registers the window command "showVoxelPropertiesDialog": it opens the
// dialog for the voxel layer selected in the layer tree and, on a change,
// refreshes the views and records "Voxel display styling".
void tarvikInstallVoxelPropertiesDialog(TarvikMainWindow& window);

} // namespace tarvik
