// Point visibility, the colour stretch and the display switches of the scene
// model that the 2D map, the 3D view and the profile share.

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"

namespace tarvik {

// The source test applies only to an index inside points and a source that source_enabled covers;
// past it, filterMode alone decides, and an unknown mode shows the point.
bool QtSceneModel::isPointVisible(const Point& point, std::size_t pointIndex) const
{
    const std::size_t source = point.source_index;
    if (pointIndex < points.size() && source < source_enabled.size() && !source_enabled[source] &&
        !point_clipped(pointIndex))
        return false;

    switch (filterMode) {
    case 1:
        return classVisible[point.classification];
    case 2: {
        const std::uint32_t id = point.tree_id;
        return static_cast<std::uint32_t>(treeIdMin) <= id && id <= static_cast<std::uint32_t>(treeIdMax);
    }
    case 3: {
        const double z = point.z; // NaN fails both comparisons
        return rangeMin <= z && z <= rangeMax;
    }
    case 4: {
        const double v = point.intensity;
        return rangeMin <= v && v <= rangeMax;
    }
    default:
        return true;
    }
}

namespace {

QString comparablePath(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool pathListed(const QList<QString>& list, const QString& absolute)
{
    for (const QString& entry : list)
        if (QString::compare(comparablePath(entry), absolute, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// Stores the absolute path, so the entry keeps its meaning if the working directory changes.
// Returns true only when the list grew; an empty path or one already listed, compared without
// case, gives false.
bool QtSceneModel::excludeFromElevationRange(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString absolute = comparablePath(path);
    if (pathListed(rangeExcludedSources, absolute))
        return false;
    rangeExcludedSources.append(absolute);
    return true;
}

bool QtSceneModel::colorValueRange(double& low, double& high) const { return colorValueRange(colorMode, low, high); }

// Finds the value range the colours are spread over, for elevation (1) or intensity (2). A partly
// loaded cloud takes its elevation range from headers where it can; otherwise a sample of the
// visible points is stretched by colorStretchMode. The early false returns leave low and high
// untouched, the last one has already written them.
bool QtSceneModel::colorValueRange(std::int32_t mode, double& low, double& high) const
{
    if (points.empty() || (mode != 1 && mode != 2))
        return false;
    const bool elevation = mode == 1;
    const double zShift = transform.shift_z;
    const double zScale = transform.scale;

    // Sources whose points do not count in the elevation stretch.
    std::vector<std::uint8_t> excluded;
    // Left empty when heights are shown or no loaded source is listed; the code below reads an
    // empty list as nothing excluded.
    if (elevation && !normalizedDisplay && !vertical_domain_hag && !rangeExcludedSources.empty()) {
        excluded.assign(source_paths.size(), 0);
        bool any = false;
        for (std::size_t s = 0; s < source_paths.size(); ++s) {
            const QString absolute = comparablePath(QString::fromStdString(source_paths[s].string()));
            if (pathListed(rangeExcludedSources, absolute)) {
                excluded[s] = 1;
                any = true;
            }
        }
        if (!any)
            excluded.clear();
    }

    // A subsampled or streamed display: the headers know the whole range.
    if (elevation && !normalizedDisplay && points.size() < point_total) {
        if (!excluded.empty() && catalog) {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -std::numeric_limits<double>::infinity();
            for (const CatalogSource& cs : catalog->sources) {
                for (std::size_t s = 0; s < source_paths.size(); ++s) {
                    if (!same_source_path(cs.path, source_paths[s]))
                        continue;
                    if (!excluded[s]) {
                        // Header elevations are world values, brought into the resident frame
                        // here: 300 with shift -350 and scale 0.1 becomes -5.
                        lo = std::min(lo, (cs.header.min_z + zShift) * zScale);
                        hi = std::max(hi, (cs.header.max_z + zShift) * zScale);
                    }
                    break;
                }
            }
            if (std::isfinite(lo) && lo < hi) {
                low = lo;
                high = hi;
                return true;
            }
        }
        const Extent6& e = has_header_extent ? header_extent : extent;
        if (std::isfinite(e[2]) && e[2] < e[5]) {
            low = e[2];
            high = e[5];
            return true;
        }
    }

    const std::size_t n = points.size();
    // 200,000 points give a step of 4 and 50,000 samples. Below 50,000 points the division gives
    // 0, and the floor of 1 keeps the loop moving.
    const std::size_t step = std::max<std::size_t>(1, n / 50000);
    const bool heightMaskApplies = normalizedDisplay && heightAboveGroundCloud && !visibility_mask.empty();
    // A cloud of heights shown as elevations is measured by the values kept in pointElevations,
    // because its z no longer holds them.
    const bool useElevations = heightAboveGroundCloud && !normalizedDisplay;
    std::vector<double> samples;
    samples.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) {
        if (heightMaskApplies && !point_visible(*this, i))
            continue;
        const Point& p = points[i];
        if (!isPointVisible(p, i))
            continue;
        if (p.source_index < excluded.size() && excluded[p.source_index])
            continue;
        double v;
        if (!elevation)
            v = p.intensity;
        else if (useElevations && i < pointElevations.size())
            v = pointElevations[i];
        else
            v = p.z;
        if (std::isfinite(v))
            samples.push_back(v);
    }
    if (samples.empty())
        return false;

    const auto [minIt, maxIt] = std::minmax_element(samples.begin(), samples.end());
    // Copied out now: the sort in case 1 would move other values under these iterators, and the
    // plain range is still needed as a fallback.
    const double sampleLow = *minIt;
    const double sampleHigh = *maxIt;
    low = sampleLow;
    high = sampleHigh;
    switch (colorStretchMode) {
    case 1:
        std::sort(samples.begin(), samples.end());
        low = tarvikPercentileSorted(samples, stretchLowPercent);
        high = tarvikPercentileSorted(samples, stretchHighPercent);
        break;
    case 2: {
        const auto [mean, sd] = tarvikMeanAndStdDev(samples);
        // May reach past the data: mean 20, deviation 4 and factor 2 give 12 to 28.
        low = mean - stretchStdDevFactor * sd;
        high = mean + stretchStdDevFactor * sd;
        break;
    }
    case 3:
        if (!elevation) {
            low = stretchUserMin;
            high = stretchUserMax;
        } else {
            // Keeps a zero or negative scale from collapsing or reversing the user's range.
            const double c = std::max(zScale, 1e-15);
            if (normalizedDisplay && heightAboveGroundCloud) {
                // Heights carry no shift: 0 to 30 at scale 0.1 becomes 0 to 3.
                low = c * stretchUserMin;
                high = c * stretchUserMax;
            } else {
                // The user's range is in world elevations; take it into the resident frame.
                low = (zShift + stretchUserMin) * c;
                high = (zShift + stretchUserMax) * c;
            }
        }
        break;
    default:
        break;
    }
    // An empty or reversed stretch, such as a user range of 50 to 10, falls back to the sampled
    // range; false then means all samples are equal.
    if (high > low)
        return true;
    low = sampleLow;
    high = sampleHigh;
    return high > low;
}

void QtSceneModel::setFilterMode(std::int32_t mode)
{
    filterMode = mode;
    // Opened fully until new limits are set, since limits on z mean nothing for intensity; calling
    // this again with the same mode also clears them.
    if (mode == 3 || mode == 4) {
        rangeMin = -std::numeric_limits<double>::infinity();
        rangeMax = std::numeric_limits<double>::infinity();
    }
    ++filterRevision;
}

void QtSceneModel::setSolidVolumeBelowDtm(bool on)
{
    solidVolumeBelowDtm = on;
    double proposal = 0.0;
    // A base already below the terrain is kept; the negated test also replaces a NaN. With a
    // minimum of 100, a base of 90 stays and one of 100 gives way to the proposal.
    if (on && tarvikProposeSolidBase(dtm, proposal) && !(solidBaseElevation < dtm.min_value))
        solidBaseElevation = proposal;
}

bool tarvikProposeSolidBase(const DTMGrid& dtm, double& base)
{
    if (!dtm.usable())
        return false;
    const double lo = dtm.min_value;
    const double hi = dtm.max_value;
    // The depth is 15 % of the relief and at least 1: 100 to 120 gives 97, 100 to 104 gives 99.
    base = lo - std::max(1.0, 0.15 * (hi - lo));
    return true;
}

} // namespace tarvik
