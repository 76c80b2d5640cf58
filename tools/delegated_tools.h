#pragma once
// Two display names the runner serves with almost no code of its own: "Clip
// Point Cloud" (the shared Clip dialog) and "Merge Point Clouds" (writes the
// already combined resident cloud as one LAS/LAZ file when asked). The
// geometry and voxel tools are handed over in geometry_voxel_run.h.

#include <QString>

namespace tarvik {

struct ToolRunContext;

// The bodies of "Clip Point Cloud" and "Merge Point Clouds".
bool tarvikRunClipPointCloudBody(ToolRunContext& run);
bool tarvikRunMergePointCloudsBody(ToolRunContext& run);

// Registers the bodies above with the run frame.
void tarvikRegisterDelegatedToolBodies();

} // namespace tarvik
