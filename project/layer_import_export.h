#pragma once
// The commands that bring outside files into the open project and write its
// layers back out: Import Data, Export Data (point cloud, raster layer, vector
// layer, tree metrics table), Export Selected Layer and "Save layer as
// LAS/LAZ". Each command that asks for a file has a variant that takes the
// file name, which the dialogs call after asking. No export ever writes over
// a file it reads: targets are written under a temporary name and renamed.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// --- Import ---------------------------------------------------------------------------------

// The label of the point-cloud load: the one file's name, else "%1 point-cloud files".
QString tarvikImportPointCloudLabel(const QStringList& pointCloudPaths);

// Rasters and vectors are added at once; LAS/LAZ files (any case) are handed
// to the point-cloud load together; other files are ignored.
void tarvikImportDataFiles(TarvikMainWindow& window, const QStringList& paths);
void tarvikShowImportDataDialog(TarvikMainWindow& window);

// --- Point-cloud layers ---------------------------------------------------------------------

// ".laz" appended to a name without a suffix.
QString tarvikLasTargetWithSuffix(const QString& target);

bool tarvikSaveLayerAsLas(TarvikMainWindow& window, int sourceIndex);
// The save after the file dialog. The copy is byte for byte when the chosen
// suffix matches the source's compression; a LAS source saved as ".laz" (or
// the reverse) is converted, records unchanged.
bool tarvikSaveLayerAsLasTo(TarvikMainWindow& window, int sourceIndex, const QString& target);

void tarvikExportSelectedLayer(TarvikMainWindow& window);

// --- Export Data ------------------------------------------------------------------------------

void tarvikShowExportDataDialog(TarvikMainWindow& window);
bool tarvikExportPointCloudTo(TarvikMainWindow& window, const QString& target);
// The first layer of that name in list order.
bool tarvikExportRasterLayerTo(TarvikMainWindow& window, const QString& layerName, const QString& target);
bool tarvikExportVectorLayerTo(TarvikMainWindow& window, const QString& layerName, const QString& target);
bool tarvikExportTreeMetricsTo(TarvikMainWindow& window, const QString& target);

// Registers "showImportDataDialog", "showExportDataDialog" and
// "exportSelectedLayer" in the window's commands.
void tarvikInstallLayerImportExport(TarvikMainWindow& window);

} // namespace tarvik
