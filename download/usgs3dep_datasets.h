#pragma once
// The list of EPT datasets of the cloud-optimised 3DEP source (the "coverage
// list"): loaded once per process from a cache of at most 7 days, else from
// the first of three mirrors that answers, else from a stale cache.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "download/usgs3dep_records.h"

struct QJsonParseError;

namespace tarvik {

// "<AppLocalData>/3DEP/usgs_lidar_public_resources.geojson".
QString usgs3depDatasetCachePath();
// The three mirror addresses, in the order they are tried (settings
// "usgs3dep/coverageMirror1" to "3", with public defaults).
QStringList usgs3depDatasetMirrors();

bool readCachedDatasetList(const QString& cachePath, QByteArray& data, QJsonParseError& parseError);
bool loadUsgsEptDatasetList(std::vector<UsgsEptDataset>& out, QString* error);
// The shared list; null when it cannot be loaded (tried again on the next call).
std::shared_ptr<std::vector<UsgsEptDataset>> usgs3depDatasets(QString* error);
// Forgets the shared list, so that tests can load another one.
void usgs3depResetDatasets();

// The year a dataset name holds: the last "19xx" or "20xx" in it, 0 when none.
int usgs3depYearFromName(const QString& name);
// Parses a coverage list (already checked to be an object with features).
void usgs3depParseDatasetList(const QByteArray& data, std::vector<UsgsEptDataset>& out);

} // namespace tarvik
