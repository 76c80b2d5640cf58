#pragma once
// The model library of the Virtual Forest dialog: the list of imported
// models, the side-view preview of the selected one, turning a model for good
// and importing model files. The dialog owns the widgets and hands them in;
// everything works on the forest scene of the shared scene model, on the GUI
// thread.

#include <QLineF>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

class QDoubleSpinBox;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QListWidget;
class QWidget;

namespace tarvik {

class TarvikMainWindow;
struct ForestModelAsset;

// --- Pieces without widgets ---------------------------------------------------------------------------

// The list entry of a model: its name and "  [%1 vertices, %2/%3 textured,
// imported %4-up, H=%5 m, W=%6 m]", with "  ⚠" appended when it carries a notice.
QString tarvikForestModelListText(const ForestModelAsset& model);
// "Source file: " and the native path, then the notice after a blank line.
QString tarvikForestModelToolTip(const ForestModelAsset& model);

// Index step of the preview: three times index count / 18000, at least 3, so
// that about 6,000 triangles are drawn at most.
std::size_t tarvikForestPreviewStride(std::size_t indexCount);

// The preview's edges in drawing units (screen y downwards, centred, fitted
// into 260 x 180) for the model turned by the three angles in degrees.
std::vector<QLineF> tarvikForestPreviewLines(const ForestModelAsset& model, double degX, double degY, double degZ);

// --- Handlers of the dialog's model library group ---------------------------------------------------

// Refills the list from the scene's models, keeping the current row where it
// still exists.
void tarvikForestRefreshModelList(QListWidget* list, TarvikMainWindow& window);

// Draws the selected model as it will stand after "Apply rotation to model",
// or the hint text when nothing is selected.
void tarvikForestPreviewModel(QGraphicsScene* scene, QGraphicsView* view, QListWidget* list, TarvikMainWindow& window,
                              QLabel* note, QDoubleSpinBox* rotateX, QDoubleSpinBox* rotateY,
                              QDoubleSpinBox* rotateZ);

// Turns the selected model by the three angles; on success the angle fields
// go back to 0 and list and preview are refreshed, otherwise a warning
// "Model rotation" tells why.
void tarvikForestApplyModelRotation(QListWidget* list, TarvikMainWindow& window, QDoubleSpinBox* rotateX,
                                    QDoubleSpinBox* rotateY, QDoubleSpinBox* rotateZ, QWidget* dialog,
                                    const std::function<void()>& refreshList,
                                    const std::function<void()>& refreshPreview);

// Asks for model files and imports each into the scene; a failing file is
// reported and the others still load. The newest model ends up selected.
void tarvikForestImportModels(QWidget* dialog, TarvikMainWindow& window, QListWidget* list,
                              const std::function<void()>& refreshList, const std::function<void()>& refreshPreview);

} // namespace tarvik
