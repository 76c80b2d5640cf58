#pragma once
// The product browser of the Product Manager dock: the Products tree lists
// every file under the Standalone, TarvikFlow and Catalog product and report
// folders, grouped by their top-level sub-folder, and the Processing History
// tree lists the tiles of the last Catalog run from its manifest.

#include <QString>
#include <QStringList>

#include <vector>

namespace tarvik {

class TarvikMainWindow;

// One file of a product folder as the tree shows it.
struct ProductTreeEntry {
    QString group;  // "<label> / <top-level sub-folder>", "Other" for files directly in the folder
    QString name;   // the file name
    QString status; // "<size> bytes" or "Reproducibility metadata"
    QString path;   // the full path
};

// The regular files under `folder`, in the order the walk meets them;
// nothing for an empty or missing folder. Entries that cannot be examined
// while walking are skipped.
std::vector<ProductTreeEntry> tarvikProductTreeEntries(const QString& folder, const QString& label);

// The Processing History rows of a manifest's text: "Tile <id> (<points>
// points)" and the state, one per data line after the header.
std::vector<QStringList> tarvikManifestHistoryRows(const QString& manifestText);

// Rebuilds both trees from the project folder and the last Catalog run.
void tarvikRefreshProductsTree(TarvikMainWindow& window);

// Registers "refreshProductsTree" and sets the window's refresh hook, which
// the workflow run and the project restore call.
void tarvikInstallProductsBrowser(TarvikMainWindow& window);

} // namespace tarvik
