#pragma once
// The registry of tree-segmentation plug-ins the tree detection tool can run:
// libraries in the "plugins" folder of the per-user application data, each
// exporting the version-1 tree interface (plugins/plugin_abi.h). It loads,
// installs and removes them and runs one by its identifier. A plug-in without
// an identifier or name is never taken in. GUI thread only.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canopy/segmentation_types.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

class PluginLibrary;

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

    // <per-user application data>/plugins; not created.
    static QString pluginDirectory();

    // False (and nothing kept) for an empty identifier or name or no run
    // entry; a plug-in reporting an identifier already held replaces it.
    bool add(TreePluginEntry entry);
    void remove(const QString& identifier);
    void clear();

    // Loads one library and adds it; a second library with an identifier
    // already loaded is refused.
    bool loadPlugin(const QString& path, QString& error);
    // Rebuilds the list from the folder: leftovers of removals are deleted,
    // then every library is loaded in name order (refusals are skipped).
    void scan();
    // Copies the library into the folder (replacing one of the same file name
    // only once the copy is complete) and loads it.
    bool install(const QString& source, QString& error);
    // Unloads the plug-in and deletes its library, or moves it aside for the
    // next scan when it cannot be deleted.
    bool uninstall(const QString& identifier, QString& error);
    // "<name>  v<version>\n<identifier>\n<path>" per plug-in, in load order.
    QStringList describePlugins() const;
    std::size_t count() const { return plugins_.size(); }

    bool isInstalled(const QString& identifier) const;
    bool run(const QString& identifier, const std::vector<Point>& points, const DTMGrid& dtm,
             bool heightsNormalized, const void* parameters, TreeDetectionOutput& result, QString& error) const;

    // Deletes a file; replaceable so that the move-aside of a library that
    // cannot be deleted (a permission problem) can be exercised.
    std::function<bool(const QString&)> removeFile;

private:
    // An entry and, for a loaded library, what the Plugin Manager shows of it.
    struct Record {
        TreePluginEntry entry;
        QString version;
        QString path; // as passed to the load; empty for an entry added in code
        std::shared_ptr<PluginLibrary> library;
    };
    TreePluginManager();
    std::vector<Record> plugins_;
};

} // namespace tarvik
