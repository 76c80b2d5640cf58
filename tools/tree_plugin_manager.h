#pragma once
// The registry of tree-segmentation plug-ins the tree detection tool can run.
// Loading plug-in libraries from disk belongs to the plug-in managers; this
// registry only holds what was loaded and runs it by its identifier. A
// plug-in without an identifier or name is never taken in.

#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "canopy/segmentation_types.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

// The run entry of a plug-in: (points, DTM, heights normalised, parameter
// record, result out, error buffer, buffer size) -> success. The buffer is
// zeroed before the call and read as UTF-8 text on failure. The parameter
// record of the AMS3D_v2 plug-in is a FerrazParams.
using TreePluginRunEntry = std::function<bool(const std::vector<Point>& points, const DTMGrid& dtm,
                                              bool heightsNormalized, const void* parameters,
                                              TreeDetectionOutput& result, char* error, int errorSize)>;

struct TreePluginEntry {
    QString identifier; // reverse-domain text reported by the plug-in
    QString name;
    TreePluginRunEntry run;
};

class TreePluginManager {
public:
    static TreePluginManager& instance();

    // False (and nothing kept) for an empty identifier or name or no run
    // entry; a plug-in reporting an identifier already held replaces it.
    bool add(TreePluginEntry entry);
    void remove(const QString& identifier);
    void clear();

    bool isInstalled(const QString& identifier) const;
    bool run(const QString& identifier, const std::vector<Point>& points, const DTMGrid& dtm,
             bool heightsNormalized, const void* parameters, TreeDetectionOutput& result, QString& error) const;

private:
    std::vector<TreePluginEntry> plugins_;
};

} // namespace tarvik
