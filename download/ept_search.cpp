/*
 * Lists the cloud datasets that meet an area, newest first, each with a figure for the points it
 * would give there. The dataset list is filtered to candidates and sorted, and one loop then takes
 * each candidate through a sampling test and either an estimate or a count. The sampling test
 * compares a candidate with the outlines of newer datasets already listed, so the loop depends on
 * the sort order. A dataset whose points cannot be counted is still listed, with a figure of zero.
 */
#include "download/ept_search.h"

#include <QNetworkAccessManager>

#include <algorithm>
#include <cmath>

#include "download/usgs3dep_datasets.h"

namespace tarvik {

bool searchUsgsEptDatasets(const std::array<double, 4>& area, double spacing, bool mostRecentOnly,
                           const LonLatRings& areaPolygons, const std::function<void(const QString&)>& statusHook,
                           std::vector<Usgs3depTile>& entries, QString* error)
{
    entries.clear();
    const std::shared_ptr<std::vector<UsgsEptDataset>> list = usgs3depDatasets(error);
    if (!list)
        return false;
    // These point into the vector owned by `list`, which has to stay alive and unchanged until the
    // loop ends.
    std::vector<const UsgsEptDataset*> candidates;
    for (const UsgsEptDataset& dataset : *list)
        if (dataset.meetsArea(area))
            candidates.push_back(&dataset);
    // Newest first, so that every newer dataset has been handled before an older one is tested
    // against it. The name breaks ties and keeps the order repeatable.
    std::sort(candidates.begin(), candidates.end(), [](const UsgsEptDataset* a, const UsgsEptDataset* b) {
        if (a->year != b->year)
            return a->year > b->year;
        return a->name < b->name;
    });
    // One choice for the whole search: a box of 0.4 by 0.3 degrees (0.12) is estimated, as are 13
    // candidates in a tiny box, while exactly 12 are still counted.
    const bool estimateMode = (area[3] - area[1]) * (area[2] - area[0]) > kEptCountModeMaxArea ||
                              static_cast<int>(candidates.size()) > kEptCountModeMaxCandidates;
    const RingSet areaRings(areaPolygons);
    QNetworkAccessManager manager;
    std::vector<std::pair<int, RingSet>> kept; // year and outline of each listed dataset
    const QString total = QString::number(candidates.size());

    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const UsgsEptDataset& dataset = *candidates[k];
        const RingSet outline(dataset.outline);
        // Rebuilt for each candidate because these pointers refer to elements of `kept`, which may
        // move when it grows at the end of the loop. Datasets of the same year do not hide each
        // other.
        std::vector<const RingSet*> newer;
        if (mostRecentOnly)
            for (const auto& [year, rings] : kept)
                if (year > dataset.year)
                    newer.push_back(&rings);
        const std::array<double, 4> sample{std::max(area[0], dataset.west), std::max(area[1], dataset.south),
                                           std::min(area[2], dataset.east), std::min(area[3], dataset.north)};
        // `inside` counts samples within both the outline and the area; `own` counts those that no
        // newer listed dataset covers. Without mostRecentOnly the two are equal.
        int inside = 0;
        int own = 0;
        for (int i = 0; i < 40; ++i) {
            for (int j = 0; j < 40; ++j) {
                // The half step puts each sample at the centre of its cell in a 40 x 40 grid over
                // the overlap of the two boxes.
                const double lon = sample[0] + (i + 0.5) * (sample[2] - sample[0]) / 40.0;
                const double lat = sample[1] + (j + 0.5) * (sample[3] - sample[1]) / 40.0;
                if (!outline.contains(lon, lat) || (!areaRings.empty() && !areaRings.contains(lon, lat)))
                    continue;
                ++inside;
                if (std::none_of(newer.begin(), newer.end(),
                                 [&](const RingSet* rings) { return rings->contains(lon, lat); }))
                    ++own;
            }
        }
        // Dropped only when samples fell inside and newer data covers them all. With no sample
        // inside, as with a sliver between grid points, nothing is proved and the dataset stays.
        if (mostRecentOnly && inside >= 1 && own == 0)
            continue;

        Usgs3depTile entry;
        entry.title = dataset.name;
        entry.project = dataset.name;
        entry.publicationDate = dataset.year >= 1 ? QString::number(dataset.year) : QString();
        entry.url = dataset.url;
        entry.west = dataset.west;
        entry.south = dataset.south;
        entry.east = dataset.east;
        entry.north = dataset.north;
        entry.cloud = true;
        double figure = 0.0;
        if (estimateMode) {
            const double outlineArea = lonLatRingsArea(dataset.outline);
            if (outlineArea > 0.0 && dataset.points > 0) {
                double density = static_cast<double>(dataset.points) / outlineArea;
                // Thinning to a spacing caps the density at one point per spacing square: 0.5 m
                // allows at most 4 points per square metre.
                if (spacing > 0.0)
                    density = std::min(density, 1.0 / (spacing * spacing));
                // The share of the 1600 samples that are its own scales the overlap box, so 400
                // samples count a quarter of its area.
                figure = lonLatBoxArea(sample) * density * own / 1600.0;
            }
            entry.roughEstimate = true;
        } else {
            const QString position = QString::number(k + 1);
            if (statusHook)
                statusHook(QStringLiteral("Counting the points of %1 in the area (%2 of %3 datasets)...")
                               .arg(dataset.name, position, total));
            // Keeps the address up to and including its last slash, since readEptMetadata appends
            // the file name itself.
            const QString base = dataset.url.left(dataset.url.lastIndexOf(QLatin1Char('/')) + 1);
            EptMeta meta;
            std::array<double, 4> box{};
            const double latitude = (area[1] + area[3]) / 2.0;
            if (readEptMetadata(manager, base, meta, nullptr) && lonLatBoxToCrs(area, meta.srs, box)) {
                EptCellList cells;
                double estimate = 0.0;
                const int depth = meta.depthForSpacing(spacing, latitude);
                const bool ok = eptCells(manager, base, meta, box, depth, cells, estimate, nullptr, {},
                                         [&](int pages, quint64) {
                                             if (pages % 4 == 0 && statusHook)
                                                 statusHook(QStringLiteral("Counting the points of %1 in the area "
                                                                           "(%2 of %3 datasets) - %4 index page(s)...")
                                                                .arg(dataset.name, position, total,
                                                                     QString::number(pages)));
                                         });
                if (ok) {
                    // The walk only lists cells down to `depth`; this call trims them and sets
                    // `estimate` anew, so the figure is read after it.
                    eptChooseDepth(meta, box, spacing, latitude, cells, estimate);
                    figure = estimate;
                }
            }
            entry.roughEstimate = false;
        }
        // The cap stays below the largest qint64, about 9.22e18, because converting a larger
        // double would be undefined. A figure that is not finite becomes zero.
        entry.pointsInArea =
            std::isfinite(figure) ? static_cast<qint64>(std::clamp(std::trunc(figure), 0.0, 9.0e18)) : 0;
        entry.sizeBytes = static_cast<qint64>(std::trunc(static_cast<double>(entry.pointsInArea) * 7.5));
        entries.push_back(std::move(entry));
        kept.emplace_back(dataset.year, outline);
    }
    return true;
}

} // namespace tarvik
