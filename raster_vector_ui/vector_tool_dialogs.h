#pragma once
// The vector tools of Tools > Vector: Merge Vectors, Buffer, Clip Vector,
// Dissolve, Assign CRS and Reproject Vector. Each dialog gathers its inputs
// (vector layers of the project or files), parameters and one output path;
// the run below does the work with those values (tests start it without the
// dialog or a file dialog) on the vector engine the console program uses, logs
// the result, loads the output as a layer when asked and marks the project
// modified. The engine writes under a temporary name and refuses an output
// that names an input, so an input is never changed.

#include <QString>
#include <QStringList>

#include <vector>

class QComboBox;
class QListWidget;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

enum class VectorToolKind { Merge, Buffer, Clip, Dissolve, AssignCrs, Reproject };

struct VectorToolRequest {
    VectorToolKind kind = VectorToolKind::Merge;
    QStringList inputs; // one for every tool but Merge
    QString mask;       // Clip
    QString output;     // passed on unchanged; the extension picks the format
    QString crs;        // Merge: output CRS; Assign: the CRS; Reproject: source CRS
    QString targetCrs;  // Reproject
    double distance = 10.0;  // Buffer, in the input's units
    int segments = 16;       // Buffer, per quadrant
    bool dissolve = false;   // Buffer
    QString field;           // Dissolve; empty dissolves everything
    bool load = true;
};

// A vector layer the dialogs offer: its file exists. `crs` is the CRS the
// user assigned to the file, else the layer's detected one.
struct UsableVectorLayer {
    QString name;
    QString path;
    QString crs;
};
std::vector<UsableVectorLayer> tarvikUsableVectorLayers(const QtSceneModel& scene);

// The dialog's title, also the title of its warnings.
QString tarvikVectorToolTitle(VectorToolKind kind);

// Runs the tool: on success logs "<prefix><output>", loads the output when
// asked and marks the project modified; on failure a warning titled with the
// tool's title shows the engine's message. True on success.
bool tarvikRunVectorTool(TarvikMainWindow& window, const VectorToolRequest& request);

// Merge's list: appends an existing file once (same absolute path), ticked,
// showing its name with the absolute path as data and tool tip.
void tarvikMergeVectorsAddFile(QListWidget* list, const QString& path);

// A file picked through a browse entry: inserted at `index` (the browse entry
// moves down), file name as text, path as data, and made current.
void tarvikInsertVectorIntoCombo(QComboBox* combo, int index, const QString& path);

// "(Dissolve all)" with empty data, then the fields of the file's first layer
// in definition order; only the first entry when the file does not open.
void tarvikFillDissolveFields(QComboBox* fields, const QString& path);

// "<project>/Standalone/Products/Vector/<input's complete base name><suffix>".
QString tarvikVectorToolOutput(const QString& projectFolder, const QString& input, const QString& suffix);

// Puts "<layer> — <crs>" entries (data = the CRS) at the top of a CRS box,
// later layers above earlier ones; the current entry stays. An entry is not
// added when one already has that CRS as its data (`byData`) or as its text.
void tarvikAddVectorLayerCrsChoices(QComboBox* box, const std::vector<UsableVectorLayer>& layers, bool byData);

void tarvikShowMergeVectorsTool(TarvikMainWindow& window);
void tarvikShowBufferVectorTool(TarvikMainWindow& window);
void tarvikShowClipVectorTool(TarvikMainWindow& window);
void tarvikShowDissolveVectorTool(TarvikMainWindow& window);
void tarvikShowAssignVectorCrsTool(TarvikMainWindow& window);
void tarvikShowReprojectVectorTool(TarvikMainWindow& window);

// Registers the six dialogs as the window commands of the Vector menu.
void tarvikInstallVectorTools(TarvikMainWindow& window);

} // namespace tarvik
