#pragma once
// The process-wide registry of processing plug-ins: JSON-in, files-out tools
// installed as a single library or as a package (a folder with "plugin.json",
// its entry library and every library that one depends on). It owns the
// folder "processing_plugins" of the per-user application data, installs,
// removes and loads plug-ins and runs one with a request. GUI thread only.
//
// The libraries are never mapped into this process: their metadata and their
// runs are called through the helper program "tarvik-plugin-host" beside the
// program, one process per call. A plug-in that crashes then ends only that
// process and is reported by name; the scene and the program go on.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "plugins/plugin_abi.h"

namespace tarvik {

struct ProcessingPluginInfo {
    QString id;
    QString name;
    QString version;
    QString category;
    QString placement;
    QString extends;
    QString description;
    QString dllPath;
    QString packageFolder;
    QString manifestPath;
    QString entryPath;
    QString architecture;
    QString minimumAppVersion;
    QStringList inputs;
    QStringList outputs;
    QStringList dependencies;
    QJsonArray parameters;
    bool standalone = false;
    bool tarvikflow = false;
    bool catalog = false;
    bool packaged = false;
    double requiredBufferM = 0.0;
};

// A description filled from a library's metadata object; a key that is
// missing or of another type takes its default.
ProcessingPluginInfo tarvikProcessingPluginInfoFromMetadata(const QJsonObject& metadata, const QString& dllPath);

// The plug-ins that the workflow editor's palette offers: those that declare
// workflow support, in registry order.
std::vector<ProcessingPluginInfo> tarvikWorkflowPalettePlugins();

class ProcessingPluginManager {
public:
    static ProcessingPluginManager& instance();

    // <per-user application data>/processing_plugins; not created.
    static QString pluginDirectory();
    // The version a package's "minimum_app_version" is compared with.
    static QString applicationVersion();
    // The helper program beside the running program.
    static QString defaultHostProgram();

    bool loadLibrary(const QString& path, QString& error);
    bool loadPackage(const QString& manifestPath, QString& error);
    void scan();
    bool install(const QString& source, QString& error);
    bool uninstall(const QString& id, QString& error);
    const ProcessingPluginInfo* find(const QString& id) const;
    bool run(const QString& id, const QString& request, QString& response, QString& error);

    // The descriptions in load order.
    const std::vector<ProcessingPluginInfo>& plugins() const { return infos_; }

    // Deletes a file; replaceable so that the move-aside of a file that
    // cannot be deleted (a permission problem) can be exercised.
    std::function<bool(const QString&)> removeFile;
    // The helper program that calls the plug-ins (absolute path).
    QString hostProgram;

private:
    ProcessingPluginManager();
    void dropEntry(const QString& id);

    std::vector<ProcessingPluginInfo> infos_;
};

} // namespace tarvik
