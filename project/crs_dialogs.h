#pragma once
// The coordinate-system dialogs of a project: "Project CRS" (the CRS every
// layer without one of its own is taken to be in) and the "Projection / CRS"
// panel of one layer, which records a CRS for the layer in the project or
// writes a reprojected copy beside its file. Neither changes a source file.
//
// What the dialogs offer and decide is computed by the free functions below,
// so tests check it without a window; the dialog functions only gather,
// call and show.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

#include "scene/project_crs.h"

class QComboBox;
class QDialog;
class QLabel;
class QWidget;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// --- Choices ---------------------------------------------------------------------------------

// Appends (code, label) unless the trimmed code is empty or already in
// `offered` (exact, case-sensitive); the code is then added to `offered`.
void tarvikAddCrsChoice(QList<CrsChoice>& choices, QSet<QString>& offered, const QString& code,
                        const QString& label);

// The code a point-cloud CRS text is offered under: "EPSG:" and the first
// number after "EPSG:" in it, else the text itself.
QString tarvikPointCloudChoiceCode(const QString& crsText);

// The choices of the "Project CRS" dialog, in order: the project CRS; the
// first source whose header carries a CRS ("Point cloud: <text>"); every
// raster and vector layer ("Raster: <name> — <crs>"); the EPSG list.
QList<CrsChoice> tarvikProjectCrsDialogChoices(const QtSceneModel& scene, const QString& projectCrs);

// The choices of a layer's panel: its assigned and detected texts, the
// project CRS ("Project CRS — <crs>"), every raster, vector and point-cloud
// source ("Point cloud: <file> — <crs>"), then the EPSG list.
QList<CrsChoice> tarvikLayerCrsPanelChoices(const QtSceneModel& scene, const QString& projectCrs,
                                            const QString& assigned, const QString& detected);

// Fills an editable CRS combo with the choices (label shown, code as the
// item's user data), makes the first current, and gives it the search
// behaviour of every CRS box: 18 visible items, case-insensitive matching
// anywhere in a label.
void tarvikFillCrsCombo(QComboBox* combo, const QList<CrsChoice>& choices);

// The CRS text an editable CRS combo holds: the current item's code, unless
// the edit text differs from the item's text (the user typed), then the edit
// text; trimmed.
QString tarvikCrsFromCombo(const QComboBox* combo);

// A CRS text is recognised when GDAL's user-input parser reads it without
// opening files or the network.
bool tarvikCrsRecognized(const QString& crsText);

// --- Project CRS dialog ----------------------------------------------------------------------

// Shows "ProjectCrsDialog" modally; Set and Clear change window.projectCrs,
// log, mark the project modified and refresh the layer tree.
void tarvikShowProjectCrsDialog(TarvikMainWindow& window);

// The "Set project CRS" handler: warns and keeps the dialog open for an
// unrecognised text, else stores the text as chosen and accepts the dialog.
void tarvikApplyProjectCrsFromCombo(TarvikMainWindow& window, QComboBox* combo, QDialog* dialog);

// --- Layer CRS panel -------------------------------------------------------------------------

// What the panel of one layer is about; fixed when it opens.
struct LayerCrsPanelValues {
    QString kind; // "raster", "vector", "cloudsource", "cloud" or "cloudcollection"
    int index = -1;
    QString path;
    QString detected;
    QString assigned;
    QString name;
    std::vector<std::uint64_t> fileSet; // source indices an assignment applies to
};

// Gathers the values. `selectedSources` are the source indices of the
// "cloudsource" items selected in the layer tree. `headerCrs` reads a
// LAS/LAZ file's CRS text (empty when none or unreadable).
LayerCrsPanelValues tarvikLayerCrsPanelValues(const QtSceneModel& scene, const QString& kind, int index,
                                              const std::vector<std::uint64_t>& selectedSources,
                                              const std::function<QString(const QString&)>& headerCrs);

// The proposed output of "Reproject to new file...": beside the source,
// "<base>_reprojected" with the kind's extension; `filter` receives the file
// dialog's filter.
QString tarvikReprojectLayerProposal(const QString& kind, const QString& path, QString* filter);

// Shows the "Projection / CRS" panel of a layer modally.
void tarvikShowLayerCrsPanel(TarvikMainWindow& window, const QString& kind, int index);

// "Assign CRS": records the combo's CRS for the layer (or every file of the
// set), updates the label and `assigned`, marks the project modified. False
// (with a warning on the dialog) for an unrecognised text.
bool tarvikAssignLayerCrs(TarvikMainWindow& window, QComboBox* combo, QWidget* dialog,
                          const LayerCrsPanelValues& values, QLabel* assignedLabel, QString& assigned);

// The write step of "Reproject to new file..." once the output is known:
// refuses an output that is the source itself, runs the kind's writer, adds
// the copy as a layer and logs; a warning on the dialog names a failure.
bool tarvikReprojectLayerTo(TarvikMainWindow& window, QWidget* dialog, const QString& kind, const QString& path,
                            const QString& sourceCrs, const QString& targetCrs, const QString& output);

// Registers the window commands "showProjectCrsDialog" and
// "showLayerCrsPanel" (the layer tree's current item).
void tarvikInstallCrsDialogs(TarvikMainWindow& window);

} // namespace tarvik
