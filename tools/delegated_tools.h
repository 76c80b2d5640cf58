#pragma once
// The display names the runner serves with almost no code of its own: the
// geometric classification and voxel tools (handed to the workflow engine's
// geometry/voxel runner), "Clip Point Cloud" (the shared Clip dialog) and
// "Merge Point Clouds" (writes the already combined resident cloud as one
// LAS/LAZ file when asked), plus the installation of the tool runner on a
// window.

#include <QString>
#include <QStringList>

#include <functional>

namespace tarvik {

class TarvikMainWindow;
struct ToolRunContext;
struct WorkflowNode;

// The workflow engine's geometry/voxel runner: (window, node, interactive,
// checked-input resolver or empty) -> result; its parameter dialog may edit
// the node. The workflow run installs it.
using GeometryVoxelRunner = std::function<bool(TarvikMainWindow& window, WorkflowNode& node, bool interactive,
                                               const std::function<bool(const QStringList&)>& resolver)>;
void tarvikSetGeometryVoxelRunner(GeometryVoxelRunner runner);

// The bodies of "Classification", "Geometry Classification", "Voxel Metrics",
// "Clip Point Cloud" and "Merge Point Clouds".
bool tarvikRunGeometryVoxelBody(ToolRunContext& run);
bool tarvikRunClipPointCloudBody(ToolRunContext& run);
bool tarvikRunMergePointCloudsBody(ToolRunContext& run);

// Registers the bodies above with the run frame.
void tarvikRegisterDelegatedToolBodies();

// Menus, toolbar and console of the window run tools through the frame; the
// delegated bodies are registered.
void tarvikInstallToolRunner(TarvikMainWindow& window);

} // namespace tarvik
