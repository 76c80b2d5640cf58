#pragma once
// One square of a tiled 3DEP plan downloaded as its own LAZ file: the tile
// plus its buffer (kept inside the area), half-open edges so neighbours share
// no point, and under "Most recent only" the older dataset's points left out
// where newer data have points (or the whole tile skipped when newer data
// cover it).

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include "download/usgs3dep_records.h"

class QNetworkAccessManager;

namespace tarvik {

// Whether an outcome text means "nothing to download here" rather than a
// failure.
bool usgs3depIsNoPointsOutcome(const QString& text);

// Where the plan's newer datasets have points over `box` (a tile's output box
// in the plan CRS), as 4 m cells grown by one cell. True with `mask` null when
// no newer point lies there.
bool usgs3depNewerCover(QNetworkAccessManager& manager, const Usgs3depPlan& plan, const Usgs3depPlanTile& tile,
                        const Usgs3depPlanSource& source, const std::array<double, 4>& box,
                        std::shared_ptr<EptMask>& mask, QString* error, const std::function<bool()>& cancelled,
                        const std::function<void(double, const QString&)>& progress);

// Downloads plan tile `index` into its file. False with `error` set when no
// file was written; `usgs3depIsNoPointsOutcome` tells the outcomes without
// points from failures.
bool downloadUsgsEptTile(QNetworkAccessManager& manager, Usgs3depPlan& plan, std::size_t index,
                         const std::function<void(const QString&)>& appendLog, QString* error,
                         const std::function<bool()>& cancelled,
                         const std::function<void(double, const QString&)>& progress);

} // namespace tarvik
