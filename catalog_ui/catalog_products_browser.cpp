/*
 * Fills the Product Manager's two trees from what is on disk, keeping no state between refreshes.
 * A refresh walks each product and report folder into flat entries, hangs them under one item per
 * group name, then parses the last run's manifest into history rows. The walk and the parser take
 * plain paths and text and know nothing of the window; only the refresh touches widgets. The
 * refresh is reached through a hook and a named command, which must be installed before other code
 * can ask for it.
 */
#include "catalog_ui/catalog_products_browser.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <filesystem>
#include <system_error>

#include "window/main_window.h"

namespace tarvik {

namespace fs = std::filesystem;

// The order of the result is that of the directory walk, which the file system decides, so callers
// must not rely on sorted entries.
std::vector<ProductTreeEntry> tarvikProductTreeEntries(const QString& folder, const QString& label)
{
    std::vector<ProductTreeEntry> entries;
    if (folder.isEmpty())
        return entries;
    const fs::path root = folder.toStdString();
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return entries;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
    // A range-based for would throw when a step fails; increment(ec) ends the loop instead and the
    // entries found so far are kept. Trouble with a single entry goes to `entryError`, so that it
    // skips one file and not the rest of the walk.
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        std::error_code entryError;
        if (!walk->is_regular_file(entryError) || entryError)
            continue;
        // The number of path parts picks the group: "DTM/tiles/a.tif" has three, so its group is
        // "DTM", while "a.csv" has one and goes to "Other". With the label "Catalog Products" the
        // first becomes "Catalog Products / DTM".
        const fs::path relative = walk->path().lexically_relative(root);
        const QString sub = std::distance(relative.begin(), relative.end()) > 1
                                ? QString::fromStdString(relative.begin()->string())
                                : QStringLiteral("Other");
        ProductTreeEntry entry;
        entry.group = label.isEmpty() ? sub : label + QStringLiteral(" / ") + sub;
        entry.name = QString::fromStdString(walk->path().filename().string());
        entry.path = QString::fromStdString(walk->path().string());
        if (entry.name.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive) &&
            entry.name.contains(QStringLiteral(".meta.json"))) {
            entry.status = QStringLiteral("Reproducibility metadata");
        } else {
            // A file whose size cannot be read, for instance one deleted during the walk, is left
            // out rather than listed without a status.
            const std::uintmax_t size = walk->file_size(entryError);
            if (entryError)
                continue;
            entry.status = QStringLiteral("%1 bytes").arg(static_cast<qulonglong>(size));
        }
        entries.push_back(entry);
    }
    return entries;
}

// Relies on the manifest's first three columns being id, state and points, in that order:
// "7,done,1200" gives "Tile 7 (1200 points)" and "done". Later columns are ignored. Fields are cut
// at every comma, with no handling of quotes.
std::vector<QStringList> tarvikManifestHistoryRows(const QString& manifestText)
{
    std::vector<QStringList> rows;
    const QStringList lines = manifestText.split(QLatin1Char('\n'));
    // Starts at 1 to pass over the header, so empty text or a header alone gives no rows.
    for (int i = 1; i < lines.size(); ++i) {
        QString line = lines[i];
        // Splitting at the line feed leaves the carriage return of a CRLF file, which would
        // otherwise end up in the last field and make a blank line look filled.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(QLatin1Char(','));
        // value() gives an empty string for a column that is not there, so a short line yields a
        // row with gaps instead of an out-of-range access.
        const QString id = fields.value(0), state = fields.value(1), points = fields.value(2);
        rows.push_back({QStringLiteral("Tile %1 (%2 points)").arg(id, points), state});
    }
    return rows;
}

void tarvikRefreshProductsTree(TarvikMainWindow& window)
{
    if (QTreeWidget* tree = window.productsTree) {
        tree->clear();
        // Shared by all the add() calls below, so equal group names meet in one item. It must not
        // outlive this refresh, because clear() deletes the items it points to.
        QHash<QString, QTreeWidgetItem*> groups;
        const auto add = [&](const QString& folder, const QString& label) {
            for (const ProductTreeEntry& entry : tarvikProductTreeEntries(folder, label)) {
                // operator[] inserts a null pointer for a new group, and the reference lets the
                // assignment below store the new item straight in the hash.
                QTreeWidgetItem*& group = groups[entry.group];
                if (!group)
                    group = new QTreeWidgetItem(tree, {entry.group, QStringLiteral("Product group")});
                auto* item = new QTreeWidgetItem(group, {entry.name, entry.status});
                // The visible columns hold only name and status; the full path travels with the
                // item as user data.
                item->setData(0, Qt::UserRole, entry.path);
            }
        };
        if (!window.projectFolderPath.isEmpty()) {
            const QDir project(window.projectFolder());
            add(project.filePath(QStringLiteral("Standalone/Products")), QStringLiteral("Standalone Products"));
            add(project.filePath(QStringLiteral("Standalone/Reports")), QStringLiteral("Standalone Reports"));
            add(project.filePath(QStringLiteral("TarvikFlow/Products")), QStringLiteral("TarvikFlow Products"));
            add(project.filePath(QStringLiteral("TarvikFlow/Reports")), QStringLiteral("TarvikFlow Reports"));
        }
        add(window.catalogOutputFolder, QStringLiteral("Catalog Products"));
        // The check matters: a QDir made from an empty string means the current directory, so
        // "Reports" would be looked up there. The call above needs none, since an empty folder
        // gives no entries.
        if (!window.catalogRunFolder.isEmpty())
            add(QDir(window.catalogRunFolder).filePath(QStringLiteral("Reports")), QStringLiteral("Catalog Reports"));
        tree->expandAll();
    }
    if (QTreeWidget* history = window.historyTree) {
        history->clear();
        if (!window.catalogRunFolder.isEmpty()) {
            QFile manifest(QDir(window.catalogRunFolder).filePath(QStringLiteral("Reports/catalog_manifest.csv")));
            if (manifest.open(QIODevice::ReadOnly))
                for (const QStringList& row : tarvikManifestHistoryRows(QString::fromUtf8(manifest.readAll())))
                    new QTreeWidgetItem(history, row);
        }
    }
}

// The lambdas hold a plain pointer to the window. They are stored in that same window, so they do
// not outlive it.
void tarvikInstallProductsBrowser(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.refreshProductsTreeHook = [w] { tarvikRefreshProductsTree(*w); };
    window.windowCommands.insert(QStringLiteral("refreshProductsTree"), [w] { tarvikRefreshProductsTree(*w); });
}

} // namespace tarvik
