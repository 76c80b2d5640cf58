/*
 * Lets a processing run work on part of a loaded cloud by swapping a smaller cloud into the scene.
 * The constructor checks the choice, copies the selected points with their per-point values into
 * new arrays, moves the full cloud into the saved members and installs the subset. After the run
 * mergeBack either joins the untouched saved points with the processed ones or moves the saved
 * state back, and the destructor takes the second way if the scope is still active. The list in
 * chosen_ links both ends: a subset point carries its position in that list as source number, and
 * merging looks the old number up there.
 */
#include "scene/source_subset_scope.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "pointcloud/las_loading.h"

namespace tarvik {

namespace {

// Fills an extra dimension wherever a point has no value for it, so a gap stays distinct from a
// real zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A per-point array of the scene counts only while it has one entry per point.
template <typename T>
bool validFor(const std::vector<T>& values, std::size_t pointCount)
{
    return values.size() == pointCount;
}

// The CHM cells covering the extent, reaching up to one cell past it on the
// east and north sides so that the subset's edge pixels keep their neighbours.
HeightGrid cropChmToExtent(const HeightGrid& chm, double minX, double minY, double maxX, double maxY)
{
    // With origin 0, cell size 1 and an extent from 10.3 to 20.4, the column range is 10 up to but
    // excluding 22. Cell 20 holds the edge and cell 21 is its neighbour.
    const double cell = chm.cell_size;
    // Clamping happens in double, before the cast: a far-off extent could give a value outside the
    // int32 range, which must not be converted.
    const auto clampTo = [](double v, std::int32_t hi) {
        return static_cast<std::int32_t>(std::clamp(v, 0.0, static_cast<double>(hi)));
    };
    const std::int32_t c0 = clampTo(std::floor((minX - chm.origin_x) / cell), chm.cols);
    const std::int32_t r0 = clampTo(std::floor((minY - chm.origin_y) / cell), chm.rows);
    const std::int32_t c1 = clampTo(std::ceil((maxX - chm.origin_x) / cell) + 1.0, chm.cols);
    const std::int32_t r1 = clampTo(std::ceil((maxY - chm.origin_y) / cell) + 1.0, chm.rows);

    HeightGrid crop;
    // An extent that misses the grid can clamp both limits to the same end, which gives zero
    // columns or rows.
    crop.cols = std::max(c1 - c0, 0);
    crop.rows = std::max(r1 - r0, 0);
    // The origin moves by whole cells, so the cropped cells line up with those of the source grid:
    // origin 100, cell 0.5 and c0 = 10 give 105.
    crop.origin_x = chm.origin_x + static_cast<float>(c0) * chm.cell_size;
    crop.origin_y = chm.origin_y + static_cast<float>(r0) * chm.cell_size;
    crop.cell_size = chm.cell_size;
    // The value range is that of the whole grid and is not measured again on the cropped cells.
    crop.min_value = chm.min_value;
    crop.max_value = chm.max_value;
    crop.method = chm.method;
    crop.backend = chm.backend;
    if (crop.cols == 0 || crop.rows == 0) {
        crop.cols = crop.rows = 0;
        return crop;
    }
    const bool hasMask = !chm.valid.empty();
    const std::size_t cells = static_cast<std::size_t>(crop.cols) * static_cast<std::size_t>(crop.rows);
    crop.values.reserve(cells);
    crop.valid.reserve(cells);
    for (std::int32_t r = r0; r < r1; ++r) {
        for (std::int32_t c = c0; c < c1; ++c) {
            // Row-major index into the source grid, not the crop. Both factors are widened first
            // so that a large grid cannot overflow 32 bits.
            const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(chm.cols) +
                                  static_cast<std::size_t>(c);
            crop.values.push_back(i < chm.values.size() ? chm.values[i] : std::numeric_limits<float>::quiet_NaN());
            // A grid without a mask gets one with every cell set. Where a mask exists but is too
            // short, the cells beyond its end become invalid.
            crop.valid.push_back(hasMask ? (i < chm.valid.size() ? chm.valid[i] : 0) : 1);
        }
    }
    return crop;
}

} // namespace

// The work goes in three steps: check the choice, build the subset in local arrays, then swap. The
// scene is only read during the first two, which is why a refused choice leaves it untouched. A
// new check belongs before the swap.
SourceSubsetScope::SourceSubsetScope(QtSceneModel& scene, std::vector<std::uint64_t> chosenSources,
                                     bool keepProcessedChm)
    : scene_(&scene), keepProcessedChm_(keepProcessedChm)
{
    // A source chosen twice counts once: comparing counts alone would take a
    // doubled choice for "every source" and process the unchecked ones.
    for (const std::uint64_t source : chosenSources)
        if (std::find(chosen_.begin(), chosen_.end(), source) == chosen_.end())
            chosen_.push_back(source);

    if (chosen_.empty())
        throw std::runtime_error("Check at least one loaded input file.");
    // Source numbers index source_paths. The range check has to come before the code below, which
    // uses the chosen numbers as indices without testing them again.
    const std::size_t sourceCount = scene.source_paths.size();
    for (const std::uint64_t source : chosen_)
        if (source >= sourceCount)
            throw std::runtime_error("Input source is no longer loaded.");
    // With doubles removed and the range checked, equal counts mean that every source is chosen.
    // active_ stays false, so mergeBack and the destructor then do nothing.
    if (chosen_.size() == sourceCount)
        return;

    const std::size_t n = scene.points.size();

    // A cloud described from headers, or one that holds fewer points than its
    // sources, may lack points of a chosen source; a run on them would write
    // products that silently miss data.
    if (scene.has_header_extent || scene.point_total != n) {
        // Counts the points each source really has in memory, for comparison with the count its
        // file declares.
        std::vector<std::uint64_t> resident(sourceCount, 0);
        for (const Point& p : scene.points)
            if (p.source_index < sourceCount)
                ++resident[p.source_index];
        for (const std::uint64_t source : chosen_) {
            const std::filesystem::path& path = scene.source_paths[source];
            bool complete = false;
            // A clip layer passes as soon as it lists at least one point. For another source the
            // file's point count must equal the resident count: 250,000 resident points of a file
            // with 1,000,000 are refused, and so is a file that cannot be inspected.
            if (const ClipLayer* clip = scene.find_clip_layer(path)) {
                complete = !clip->indices.empty();
            } else {
                LasFileInfo info;
                std::string error;
                complete = inspect_las_file(path, info, error) && info.point_count == resident[source];
            }
            if (!complete)
                throw std::runtime_error(
                    "Use TarvikFlow/Catalog for a streamed source selection; complete source points are required.");
        }
    }

    // Maps a source number to its position in the choice, with -1 for sources left out. Choosing
    // sources 3 and 1 out of four gives {-1, 1, -1, 0}.
    std::vector<std::int32_t> position(sourceCount, -1);
    std::vector<std::filesystem::path> subsetPaths;
    subsetPaths.reserve(chosen_.size());
    for (std::size_t i = 0; i < chosen_.size(); ++i) {
        position[chosen_[i]] = static_cast<std::int32_t>(i);
        subsetPaths.push_back(scene.source_paths[chosen_[i]]);
    }

    // Points a chosen clip layer lists belong to the subset even when their
    // own source is not chosen; a later clip layer wins.
    std::vector<std::int32_t> clipMember;
    for (std::size_t i = 0; i < chosen_.size(); ++i) {
        const ClipLayer* clip = scene.find_clip_layer(scene.source_paths[chosen_[i]]);
        if (clip == nullptr)
            continue;
        // Allocated only when a chosen source is a clip layer; an empty array tells memberOf that
        // there is no clip to ask.
        if (clipMember.empty())
            clipMember.assign(n, -1);
        for (const std::uint32_t index : clip->indices)
            if (index < n)
                clipMember[index] = static_cast<std::int32_t>(i);
    }
    // Gives the subset position of a point, or -1 if it stays out. The point's own source has
    // priority, and the clip lists are asked only when that source is not chosen. The counting
    // pass and the copying pass both use it, so they agree on which points are taken.
    const auto memberOf = [&](std::size_t i) {
        const std::uint32_t source = scene.points[i].source_index;
        std::int32_t pos = source < sourceCount ? position[source] : -1;
        if (pos < 0 && !clipMember.empty())
            pos = clipMember[i];
        return pos;
    };

    // Counting first allows an empty selection to be refused before anything is built, and lets
    // the arrays below reserve their exact size.
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (memberOf(i) >= 0)
            ++taken;
    if (taken == 0)
        throw std::runtime_error("The checked files contain no resident points.");

    // An array whose size does not match the cloud is left out of the subset, since its entries
    // could not be matched to points. It is still saved and comes back when the scope is
    // discarded.
    const bool haveElevations = validFor(scene.pointElevations, n);
    const bool haveCompanions = validFor(scene.pointCompanionValues, n);
    const bool haveGround = validFor(scene.groundMask, n);
    const bool haveTreeIds = validFor(scene.pointTreeIds, n);

    std::vector<Point> subset;
    subset.reserve(taken);
    ExtraDimensions columns;
    for (const auto& [name, column] : scene.extra_dimensions)
        columns[name].reserve(taken);
    std::vector<float> elevations, companions;
    std::vector<std::uint8_t> ground, hagValid;
    std::vector<std::uint32_t> treeIds;
    if (haveElevations) elevations.reserve(taken);
    if (haveCompanions) companions.reserve(taken);
    if (haveGround) ground.reserve(taken);
    if (haveTreeIds) treeIds.reserve(taken);
    hagValid.reserve(taken);

    // One pass fills all the arrays, so the same index means the same point in each of them. A new
    // per-point array must be filled here too.
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t pos = memberOf(i);
        if (pos < 0)
            continue;
        Point p = scene.points[i];
        // The new number indexes subsetPaths, which lists the chosen files in the same order.
        p.source_index = static_cast<std::uint32_t>(pos);
        subset.push_back(p);
        for (const auto& [name, column] : scene.extra_dimensions)
            columns[name].push_back(i < column.size() ? column[i] : kNaN);
        if (haveElevations) elevations.push_back(scene.pointElevations[i]);
        if (haveCompanions) companions.push_back(scene.pointCompanionValues[i]);
        if (haveGround) ground.push_back(scene.groundMask[i]);
        if (haveTreeIds) treeIds.push_back(scene.pointTreeIds[i]);
        // Visibility is asked of the scene with the old index, so it has to be collected while the
        // full cloud is still in place.
        hagValid.push_back(point_visible(scene, i) ? 1 : 0);
    }

    // Swap: from here on nothing throws for reasons of the input.
    const PointCloudLoadTransform transform = scene.transform;
    // Like the transform, this flag is part of the cloud and must be read before the cloud is
    // moved away.
    const bool hagDomain = scene.vertical_domain_hag;
    // The reference to the base part makes the move take the PointCloud members only. What the
    // scene adds to them is saved member by member below.
    PointCloud& cloud = scene;
    savedCloud_ = std::move(cloud);
    // A moved-from object has unspecified contents, so a fresh cloud takes its place before the
    // subset goes in.
    cloud = PointCloud{};
    savedElevations_ = std::move(scene.pointElevations);
    savedCompanionValues_ = std::move(scene.pointCompanionValues);
    savedGroundMask_ = std::move(scene.groundMask);
    savedTreeIds_ = std::move(scene.pointTreeIds);
    savedHeightAboveGround_ = scene.heightAboveGroundCloud;
    savedNormalizedDisplay_ = scene.normalizedDisplay;
    savedColorMode_ = scene.colorMode;
    savedHasColour_ = savedCloud_.has_rgb;
    // From here the saved members own the full cloud, and mergeBack or the destructor has to end
    // the scope.
    active_ = true;

    scene.assign_points(std::move(subset), subsetPaths, transform);
    scene.set_extra_dimensions(std::move(columns));
    // The fresh cloud does not carry over this flag, so it is set again from the value read before
    // the swap.
    scene.vertical_domain_hag = hagDomain;
    if (!hagDomain)
        scene.visibility_mask.clear();
    scene.set_visibility_mask(hagValid);
    scene.pointElevations = std::move(elevations);
    scene.pointCompanionValues = std::move(companions);
    scene.groundMask = std::move(ground);
    scene.pointTreeIds = std::move(treeIds);

    const HeightGrid& chm = scene.chm;
    if (chm.cols > 0 && chm.rows > 0 && !chm.values.empty()) {
        // This follows assign_points because the crop uses the extent of the subset now in the
        // scene. The whole grid moves into the scope and only the cropped part is copied.
        savedChm_ = std::move(scene.chm);
        const Extent6& e = scene.extent;
        scene.chm = cropChmToExtent(savedChm_, e[0], e[1], e[3], e[4]);
    } else {
        savedChm_ = scene.chm;
    }
}

SourceSubsetScope::~SourceSubsetScope()
{
    if (active_)
        discard();
}

// Both ways of ending clear active_, so a second call returns at once and does no harm to the
// merged or restored cloud.
void SourceSubsetScope::mergeBack(bool keepResults)
{
    if (!active_)
        return;
    if (keepResults)
        merge();
    else
        discard();
}

// Builds the result from the saved points that were not in the subset, in their old order,
// followed by all the processed points. The run may therefore add or remove points, but point
// indices from before the run need not hold afterwards.
void SourceSubsetScope::merge()
{
    QtSceneModel& scene = *scene_;
    // Checked before anything moves, so a bad result leaves the scope as it was.
    for (const Point& p : scene.points)
        if (p.source_index >= chosen_.size())
            throw std::runtime_error("Processing returned an invalid source membership.");

    PointCloud& cloud = scene;
    PointCloud processed = std::move(cloud);
    cloud = PointCloud{};
    const std::vector<float> processedElevations = std::move(scene.pointElevations);
    const std::vector<float> processedCompanions = std::move(scene.pointCompanionValues);
    const std::vector<std::uint8_t> processedGround = std::move(scene.groundMask);
    const std::vector<std::uint32_t> processedTreeIds = std::move(scene.pointTreeIds);

    // The result holds heights above ground as soon as either side does; append then deals with
    // points of the side that still has elevations.
    const bool mergedHag = savedCloud_.vertical_domain_hag || processed.vertical_domain_hag;
    const std::size_t savedCount = savedCloud_.points.size();
    // An upper bound for reserving, since the replaced points are counted too. With 1000 saved
    // points, 300 of them chosen, and 280 returned, it is 1280 while the result has 980.
    const std::size_t total = savedCount + processed.points.size();

    // The result has every column known to either side, so a column added by the run also appears
    // for the untouched points, filled with NaN.
    ExtraDimensions columns;
    for (const auto& [name, column] : savedCloud_.extra_dimensions)
        columns[name].reserve(total);
    for (const auto& [name, column] : processed.extra_dimensions)
        columns[name].reserve(total);

    std::vector<char> chosenSource(savedCloud_.source_paths.size(), 0);
    for (const std::uint64_t source : chosen_)
        chosenSource[source] = 1;
    // Saved points that a chosen clip layer lists went into the subset.
    std::vector<char> takenByClip;
    // Mirrors the constructor's clip rule. If the two differed, points would be doubled or lost in
    // the merge.
    for (const std::uint64_t source : chosen_) {
        const ClipLayer* clip = savedCloud_.find_clip_layer(savedCloud_.source_paths[source]);
        if (clip == nullptr)
            continue;
        if (takenByClip.empty())
            takenByClip.assign(savedCount, 0);
        for (const std::uint32_t index : clip->indices)
            if (index < savedCount)
                takenByClip[index] = 1;
    }

    std::vector<Point> points;
    std::vector<float> elevations, companions;
    std::vector<std::uint8_t> ground, hagValid;
    std::vector<std::uint32_t> treeIds;
    points.reserve(total);
    elevations.reserve(total);
    companions.reserve(total);
    ground.reserve(total);
    hagValid.reserve(total);
    treeIds.reserve(total);

    // Adds one entry to each array per call, which keeps them aligned. Where the side a point
    // comes from has no usable array, the value is derived from the point itself.
    const auto append = [&](const PointCloud& from, std::size_t i, Point p, const std::vector<float>& fromElevations,
                            const std::vector<float>& fromCompanions, const std::vector<std::uint8_t>& fromGround,
                            const std::vector<std::uint32_t>& fromTreeIds) {
        const std::size_t n = from.points.size();
        for (auto& [name, column] : columns) {
            const auto own = from.extra_dimensions.find(name);
            column.push_back(own != from.extra_dimensions.end() && i < own->second.size() ? own->second[i] : kNaN);
        }
        // Reads p.z before it may be set to NaN below. A point at 412.6 from a cloud of elevations
        // thus keeps 412.6 here even when its z is blanked.
        elevations.push_back(validFor(fromElevations, n) ? fromElevations[i] : p.z);
        companions.push_back(validFor(fromCompanions, n) ? fromCompanions[i]
                                                         : std::numeric_limits<float>::quiet_NaN());
        // Without a mask, class 2, the ground class of the LAS format, decides.
        ground.push_back(validFor(fromGround, n) ? fromGround[i] : (p.classification == 2 ? 1 : 0));
        treeIds.push_back(validFor(fromTreeIds, n) ? fromTreeIds[i] : p.tree_id);
        hagValid.push_back(from.vertical_domain_hag && point_visible(from, i) ? 1 : 0);
        // An elevation among heights above ground would read as a tall object.
        if (mergedHag && !from.vertical_domain_hag)
            p.z = std::numeric_limits<float>::quiet_NaN();
        points.push_back(p);
    };

    // Skips what the subset replaced; a point whose source number lies beyond the path list
    // belongs to no chosen source and is kept unless a clip took it.
    for (std::size_t i = 0; i < savedCount; ++i) {
        const Point& p = savedCloud_.points[i];
        if (p.source_index < chosenSource.size() && chosenSource[p.source_index] != 0)
            continue;
        if (!takenByClip.empty() && takenByClip[i] != 0)
            continue;
        append(savedCloud_, i, p, savedElevations_, savedCompanionValues_, savedGroundMask_, savedTreeIds_);
    }
    for (std::size_t i = 0; i < processed.points.size(); ++i) {
        Point p = processed.points[i];
        // Turns the position back into the source number: with sources 3 and 1 chosen, 0 becomes
        // 3. The check at the top keeps this lookup in range. A point taken through a clip layer
        // returns under the clip layer's number.
        p.source_index = static_cast<std::uint32_t>(chosen_[p.source_index]);
        append(processed, i, p, processedElevations, processedCompanions, processedGround, processedTreeIds);
    }

    scene.assign_points(std::move(points), savedCloud_.source_paths, savedCloud_.transform);
    scene.set_extra_dimensions(std::move(columns));
    // Enabled flags and clip layers come from the saved cloud, because assign_points was given
    // only points, paths and transform.
    scene.source_enabled = savedCloud_.source_enabled;
    scene.clip_layers = savedCloud_.clip_layers;
    scene.rebuild_clip_polygons();

    if (mergedHag) {
        scene.vertical_domain_hag = true;
        scene.set_visibility_mask(hagValid);
        scene.pointElevations = std::move(elevations);
        scene.pointCompanionValues = std::move(companions);
    } else {
        scene.pointElevations.clear();
        scene.pointCompanionValues.clear();
    }
    scene.groundMask = std::move(ground);
    scene.pointTreeIds = std::move(treeIds);
    scene.heightAboveGroundCloud = mergedHag;

    // The grid now in the scene belongs to the subset, so unless the caller keeps it the full one
    // returns.
    if (!keepProcessedChm_)
        scene.chm = std::move(savedChm_);
    restoreColorMode();
    active_ = false;

    // The merge copied the saved points, so without this reset a scope that lives on would hold a
    // second full cloud in memory.
    savedCloud_ = PointCloud{};
    savedElevations_ = {};
    savedCompanionValues_ = {};
    savedGroundMask_ = {};
    savedTreeIds_ = {};
    savedChm_ = HeightGrid{};
}

// Moves the saved state back over whatever the run left in the scene, so no point is copied and
// the run's points, arrays and CHM are dropped.
void SourceSubsetScope::discard()
{
    QtSceneModel& scene = *scene_;
    PointCloud& cloud = scene;
    cloud = std::move(savedCloud_);
    savedCloud_ = PointCloud{};
    scene.pointElevations = std::move(savedElevations_);
    scene.pointCompanionValues = std::move(savedCompanionValues_);
    scene.groundMask = std::move(savedGroundMask_);
    scene.pointTreeIds = std::move(savedTreeIds_);
    scene.chm = std::move(savedChm_);
    savedChm_ = HeightGrid{};
    scene.heightAboveGroundCloud = savedHeightAboveGround_;
    scene.normalizedDisplay = savedNormalizedDisplay_;
    restoreColorMode();
    active_ = false;
}

// The counters advance only if the mode really changes. A saved mode 0 on a cloud without colour
// becomes 1, and if the scene already shows 1 nothing is touched.
void SourceSubsetScope::restoreColorMode()
{
    QtSceneModel& scene = *scene_;
    // RGB colouring of a cloud without colour would paint every point white.
    std::int32_t mode = savedColorMode_;
    if (mode == 0 && !savedHasColour_)
        mode = 1;
    if (mode != scene.colorMode) {
        scene.colorMode = mode;
        ++scene.colorStyleGeneration;
        ++scene.colorRevision;
    }
}

} // namespace tarvik
