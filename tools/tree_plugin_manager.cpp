#include "tools/tree_plugin_manager.h"

#include <algorithm>
#include <array>

namespace tarvik {

TreePluginManager& TreePluginManager::instance()
{
    static TreePluginManager manager;
    return manager;
}

bool TreePluginManager::add(TreePluginEntry entry)
{
    if (entry.identifier.isEmpty() || entry.name.isEmpty() || !entry.run)
        return false;
    remove(entry.identifier);
    plugins_.push_back(std::move(entry));
    return true;
}

void TreePluginManager::remove(const QString& identifier)
{
    plugins_.erase(std::remove_if(plugins_.begin(), plugins_.end(),
                                  [&](const TreePluginEntry& p) { return p.identifier == identifier; }),
                   plugins_.end());
}

void TreePluginManager::clear() { plugins_.clear(); }

bool TreePluginManager::isInstalled(const QString& identifier) const
{
    return std::any_of(plugins_.begin(), plugins_.end(),
                       [&](const TreePluginEntry& p) { return p.identifier == identifier; });
}

bool TreePluginManager::run(const QString& identifier, const std::vector<Point>& points, const DTMGrid& dtm,
                            bool heightsNormalized, const void* parameters, TreeDetectionOutput& result,
                            QString& error) const
{
    const auto it = std::find_if(plugins_.begin(), plugins_.end(),
                                 [&](const TreePluginEntry& p) { return p.identifier == identifier; });
    if (it == plugins_.end()) {
        error =
            QStringLiteral("Required plugin is not installed: %1. Open Plugins > Manage Plugins and install its DLL.")
                .arg(identifier);
        return false;
    }
    std::array<char, 2048> buffer{};
    if (it->run(points, dtm, heightsNormalized, parameters, result, buffer.data(), static_cast<int>(buffer.size())))
        return true;
    buffer.back() = '\0';
    error = QString::fromUtf8(buffer.data());
    // A failure must never reach the user as an empty message.
    if (error.trimmed().isEmpty())
        error = QStringLiteral("The plugin %1 (%2) failed without giving a reason.").arg(it->name, identifier);
    return false;
}

} // namespace tarvik
