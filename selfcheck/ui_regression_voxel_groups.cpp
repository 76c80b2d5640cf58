// The voxel metric engine groups of the UI regression run: PCA shape features,
// class composition, class votes with raw custom formulas, the Catalog merge
// of votes and custom inputs, and the Tree ID and Extra Bytes aggregation, each
// on a tiny synthetic point set.

#include "selfcheck/ui_regression_voxel_groups.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/voxel_cache.h"
#include "project/project_paths.h"
#include "selfcheck/ui_regression_run.h"

#include <QDir>
#include "metrics/geometric_classification.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_metric_values.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"
#include "runtime/log.h"

namespace tarvik {
namespace {

using Metrics = std::map<std::string, double>;


// Nine points on a unit grid at Z = 1, with X advancing in the outer loop. The order matters to
// the merge check, which cuts the list after the fourth point. X and Y vary equally and
// independently while Z is constant, so the two leading eigenvalues are equal and the third is
// zero.
std::vector<Point> planeFixture()
{
    std::vector<Point> points;
    for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 3; ++b)
            points.push_back(tarvikUiRegressionFixturePoint(float(a), float(b), 1.0f));
    return points;
}

// Runs the engine with a default transform, so the fixture coordinates count as source coordinates
// and the expected cell indices can be worked out by hand.
VoxelAccumulatorMap compute(const std::vector<Point>& points, const VoxelMetricSettings& settings)
{
    return compute_voxel_metrics(points, PointCloudLoadTransform{}, settings, {}, nullptr);
}

// The metrics of a result's only voxel; empty (and every check on it fails)
// when the result holds no voxel, several, or the evaluation throws.
Metrics onlyVoxelMetrics(const VoxelAccumulatorMap& result, const VoxelMetricSettings& settings)
{
    if (result.size() != 1)
        return {};
    // An exception becomes a log line and an empty map, so a failing evaluation fails its own
    // checks while the rest of the run goes on.
    try {
        return evaluate_voxel_expressions(result.begin()->second, settings);
    } catch (const std::exception& error) {
        write_log_line("ERROR", std::string("UI regression voxel evaluation: ") + error.what());
        return {};
    }
}

// A name that is not in the map reads as 0.
double value(const Metrics& metrics, const char* name)
{
    // A check that expects 0 would also pass for an absent name, so callers first test that the
    // map is not empty or that the name is present. A check for NaN fails on an absent name by
    // itself.
    const auto found = metrics.find(name);
    return found == metrics.end() ? 0.0 : found->second;
}

void mergeInto(VoxelAccumulatorMap& into, const VoxelAccumulatorMap& from)
{
    // operator[] creates a default accumulator for a cell that `into` lacks, so merging into a
    // fresh accumulator has to give the state of the source. Merging the same map twice would
    // count its points twice.
    for (const auto& [key, accumulator] : from)
        merge_voxel_accumulators(into[key], accumulator);
}

// Cells of size 10 put the plane, the diagonal line and the composition points, whose coordinates
// lie between 1 and 3, into the single cell (0, 0, 0). onlyVoxelMetrics depends on this, as it
// returns nothing for a result with several cells.
VoxelMetricSettings pcaSettings()
{
    VoxelMetricSettings settings;
    settings.xy = 10.0;
    settings.z = 10.0;
    settings.pca = true;
    return settings;
}

} // namespace

VoxelMetricSettings tarvikUiRegressionVoteSettings()
{
    VoxelMetricSettings settings;
    // Cells of size 1 hold the whole vote fixture, whose coordinates run from 0.1 to 0.6, so its
    // results have one voxel.
    settings.xy = 1.0;
    settings.z = 1.0;
    settings.attribute = "majority_class";
    settings.categorical = true;
    // The first three equations read point values, so their inputs have to survive a merge; the
    // last refers to the built-in count. On the six-point fixture they give 0.35, 1/6, 60 and 6 /
    // 2 = 3. The comparison inside mean() counts as 1 or 0 for a point, which makes the mean a
    // share.
    settings.custom = {{"custom_zmean", "mean(Z)"},
                       {"building_share", "mean(Classification == 6)"},
                       {"i_max", "max(Intensity)"},
                       {"rel_density", "count / 2"}};
    return settings;
}

std::vector<Point> tarvikUiRegressionVoteFixture()
{
    // Class 5 wins with 3 of 6 votes. Cut after three points, the first part (2, 2, 5) votes for 2
    // and the second (5, 5, 6) for 5, so a merge has to add up votes and cannot combine two
    // winners. Points 0 and 2 form the one-to-one tie, so the order must stay.
    const std::uint8_t classes[] = {2, 2, 5, 5, 5, 6};
    std::vector<Point> points;
    for (int i = 0; i < 6; ++i)
        points.push_back(
            tarvikUiRegressionFixturePoint(0.1f, 0.2f, float(i + 1) / 10.0f, classes[i], std::uint16_t(10 * (i + 1))));
    return points;
}

std::vector<Point> tarvikUiRegressionFourPointFixture()
{
    // Point 0 lies just below zero on each axis, points 1 and 2 share a cell, and point 3 sits on
    // cell borders. Callers pick the points by index: a cut between 1 and 2 divides the shared
    // cell over two results.
    return {tarvikUiRegressionFixturePoint(-0.1f, -0.1f, -0.1f),
            tarvikUiRegressionFixturePoint(0.0f, 0.0f, 0.2f, 2, 10),
            tarvikUiRegressionFixturePoint(0.0f, 0.0f, 0.8f, 5, 30),
            tarvikUiRegressionFixturePoint(2.0f, 0.0f, 1.0f)};
}

namespace {

// Returns null for a cell without points, so callers test the pointer before reading it. It points
// into `result`, which has to outlive it.
const VoxelAccumulator* at(const VoxelAccumulatorMap& result, std::int64_t ix, std::int64_t iy, std::int64_t iz)
{
    // The fourth key field is fixed at 0, so a cell stored with another value there is not found.
    const auto found = result.find(VoxelKey{ix, iy, iz, 0});
    return found == result.end() ? nullptr : &found->second;
}

} // namespace

void tarvikUiRegressionVoxelGridGroup(UiRegressionRecord& record, const QString& folder)
{
    const VoxelMetricSettings settings;
    const std::vector<Point> points = tarvikUiRegressionFourPointFixture();
    const VoxelAccumulatorMap basic = compute(points, settings);
    // -0.1 has to round down to index -1; truncation would put it in cell 0. The expected keys
    // also pin the default cell size: X = 2.0 in column 1 needs a width above 1 and at most 2, and
    // Z = 1.0 in layer 1 with 0.8 still in layer 0 needs a height above 0.8 and at most 1.
    record.check(basic.size() == 3 && at(basic, -1, -1, -1) && at(basic, 1, 0, 1),
                 QStringLiteral("voxel grid handles negative coordinates and exact boundaries"));

    const VoxelAccumulator* cell = at(basic, 0, 0, 0);
    // Worked for Z 0.2 and 0.8: the mean is 0.5, z_m2 is 0.09 + 0.09 = 0.18, and sqrt(0.18 / 2) =
    // 0.3, dividing by the count and not by the count less one. Intensity is (10 + 30) / 2 = 20.
    // Classes 2 and 5 give one ground and one vegetation point.
    record.check(cell && cell->count == 2 && std::abs(cell->z_mean - 0.5) < 1e-6 &&
                     std::abs(std::sqrt(cell->z_m2 / double(cell->count)) - 0.3) < 1e-6 &&
                     cell->intensity_sum / double(cell->count) == 20.0 && cell->vegetation_count == 1 &&
                     cell->ground_count == 1,
                 QStringLiteral("voxel count/elevation population deviation/intensity/class fractions are correct"));

    // Either part holds one point of cell (0, 0, 0), so both have a z_m2 of 0. The merged 0.18 has
    // to come from the distance between the two means: 0.6 * 0.6 * 1 * 1 / 2. Adding the two sums
    // alone would leave 0.
    VoxelAccumulatorMap split = compute({points[0], points[1]}, settings);
    mergeInto(split, compute({points[2], points[3]}, settings));
    const VoxelAccumulator* mergedCell = at(split, 0, 0, 0);
    record.check(split.size() == basic.size() && cell && mergedCell && mergedCell->count == 2 &&
                     std::abs(mergedCell->z_m2 - cell->z_m2) < 1e-10,
                 QStringLiteral("Catalog merges split voxels without double-counting or averaging averages"));

    // A median cannot be derived from the medians of two parts, so this equation makes the cache
    // carry the Z values themselves, and PCA adds its own state to the file.
    VoxelMetricSettings partitioned = settings;
    partitioned.pca = true;
    partitioned.custom = {{"z_median", "quantile(Z,0.5)"}};
    const VoxelAccumulatorMap a = compute({points[0], points[1]}, partitioned);
    const VoxelAccumulatorMap b = compute({points[2], points[3]}, partitioned);
    const auto fileA = tarvikFsPath(QDir(folder).filePath(QStringLiteral("voxel_accumulators_a.bin")));
    const auto fileB = tarvikFsPath(QDir(folder).filePath(QStringLiteral("voxel_accumulators_b.bin")));
    std::string error;
    // The chain stops at the first failure, so a file is checked only after both have been
    // written.
    bool ok = write_voxel_accumulator_cache(fileA, a, error) && write_voxel_accumulator_cache(fileB, b, error) &&
              check_voxel_accumulator_cache(fileA) && check_voxel_accumulator_cache(fileB);
    VoxelAccumulatorMap fromDisk;
    // Both files feed the same map, so a cell present in both has to be merged by the read and not
    // replaced. `ok` in the loop condition ends the reading at the first failed partition.
    for (std::uint32_t partition = 0; ok && partition < 64; ++partition)
        ok = read_voxel_accumulator_partition(fileA, partition, fromDisk, error) &&
             read_voxel_accumulator_partition(fileB, partition, fromDisk, error);
    // The same merge without the files, on a copy because `a` is const; it gives the reference for
    // the result read from disk.
    VoxelAccumulatorMap inMemory = a;
    mergeInto(inMemory, b);
    const VoxelAccumulator* diskCell = at(fromDisk, 0, 0, 0);
    const VoxelAccumulator* memoryCell = at(inMemory, 0, 0, 0);
    ok = ok && fromDisk.size() == inMemory.size() && diskCell && memoryCell && diskCell->count == memoryCell->count &&
         std::abs(diskCell->z_m2 - memoryCell->z_m2) < 1e-10;
    // `ok` also stands for both cell pointers being non-null, so they may be dereferenced only
    // inside this branch.
    if (ok) {
        // The shared cell is wrapped in a map of its own, because the full results hold three
        // cells and onlyVoxelMetrics would return nothing for them.
        const Metrics diskMetrics = onlyVoxelMetrics({{diskCell->key, *diskCell}}, partitioned);
        const Metrics memoryMetrics = onlyVoxelMetrics({{memoryCell->key, *memoryCell}}, partitioned);
        // The names are counted first because at() throws for a missing one, and nothing here
        // would catch it.
        ok = diskMetrics.count("z_median") && memoryMetrics.count("z_median") &&
             std::abs(diskMetrics.at("z_median") - memoryMetrics.at("z_median")) < 1e-10;
    }
    record.check(ok, QStringLiteral("partitioned disk accumulator merge preserves counts, moments, PCA state and raw "
                                    "custom-metric columns"));

    // Stored values are (source + shift) * scale, so the engine has to divide by the scale and
    // then subtract the shift. Z = 0.2 is stored as (0.2 + 30) * 2 = 60.4 and comes back as 60.4 /
    // 2 - 30 = 0.2.
    PointCloudLoadTransform shifted;
    shifted.shift_x = 100.0;
    shifted.shift_y = -200.0;
    shifted.shift_z = 30.0;
    shifted.scale = 2.0;
    std::vector<Point> stored = points;
    for (Point& point : stored) {
        // The sum and product are formed in double and narrowed once at the end, which keeps
        // rounding low for the point near a cell border.
        point.x = float((double(point.x) + shifted.shift_x) * shifted.scale);
        point.y = float((double(point.y) + shifted.shift_y) * shifted.scale);
        point.z = float((double(point.z) + shifted.shift_z) * shifted.scale);
    }
    const VoxelAccumulatorMap source = compute_voxel_metrics(stored, shifted, settings, {}, nullptr);
    const VoxelAccumulator* sourceCell = at(source, 0, 0, 0);
    // If the engine binned the stored values, the shared point at X = 0 would be seen at 200 and
    // cell (0, 0, 0) would not hold its two points.
    record.check(source.size() == basic.size() && sourceCell && sourceCell->count == 2,
                 QStringLiteral("voxel metrics use source coordinates after global shift/scale"));
}

void tarvikUiRegressionVoxelPcaGroup(UiRegressionRecord& record)
{
    const VoxelMetricSettings settings = pcaSettings();
    const std::vector<Point> plane = planeFixture();
    const Metrics planeMetrics = onlyVoxelMetrics(compute(plane, settings), settings);
    // With equal leading eigenvalues and a third of zero, (e2 - e3) / e1 is 1 and (e1 - e2) / e1
    // is 0. The normal points straight up, hence verticality 0. The count test keeps an absent
    // result from passing the zero checks.
    record.check(planeMetrics.count("pca_valid") && value(planeMetrics, "pca_valid") == 1.0 &&
                     std::abs(value(planeMetrics, "planarity") - 1.0) < 1e-12 &&
                     std::abs(value(planeMetrics, "linearity")) < 1e-12 &&
                     std::abs(value(planeMetrics, "verticality")) < 1e-12,
                 QStringLiteral("PCA horizontal plane has planarity one and verticality zero"));

    // Copying X into Y and Z collapses the nine points to three positions on the diagonal, each
    // held three times. One eigenvalue remains, and since any direction across the line could be
    // the normal, verticality has to be NaN and not a number.
    std::vector<Point> line = plane;
    for (Point& point : line)
        point.y = point.z = point.x;
    const Metrics lineMetrics = onlyVoxelMetrics(compute(line, settings), settings);
    record.check(!lineMetrics.empty() && std::abs(value(lineMetrics, "linearity") - 1.0) < 1e-12 &&
                     std::abs(value(lineMetrics, "planarity")) < 1e-12 &&
                     std::isnan(value(lineMetrics, "verticality")),
                 QStringLiteral("PCA diagonal line is linear with undefined plane normal"));

    // One point has no spread to analyse. The voxel must still be in the result with pca_valid 0,
    // so consumers can tell it from an empty cell.
    const Metrics sparse = onlyVoxelMetrics(compute({plane.front()}, settings), settings);
    record.check(sparse.count("pca_valid") && value(sparse, "pca_valid") == 0.0 &&
                     std::isnan(value(sparse, "linearity")),
                 QStringLiteral("sparse voxel PCA is NoData without dropping the occupied cell"));

    // The cut leaves four points in one part and five in the other, with different means. The
    // merged covariance is right only if the offset between the means is taken into account.
    VoxelAccumulatorMap first = compute({plane.begin(), plane.begin() + 4}, settings);
    const VoxelAccumulatorMap second = compute({plane.begin() + 4, plane.end()}, settings);
    Metrics merged;
    // begin() may be dereferenced only on a non-empty map, so both sizes are tested before the
    // merge; otherwise `merged` stays empty and the check fails.
    if (first.size() == 1 && second.size() == 1) {
        merge_voxel_accumulators(first.begin()->second, second.begin()->second);
        merged = onlyVoxelMetrics(first, settings);
    }
    record.check(!merged.empty() && !planeMetrics.empty() &&
                     std::abs(value(merged, "planarity") - value(planeMetrics, "planarity")) < 1e-12 &&
                     std::abs(value(merged, "eigenvalue_1") - value(planeMetrics, "eigenvalue_1")) < 1e-12,
                 QStringLiteral("PCA covariance merges across Catalog partitions exactly"));
}

void tarvikUiRegressionVoxelCompositionGroup(UiRegressionRecord& record)
{
    const VoxelMetricSettings settings = pcaSettings();
    std::vector<Point> points;
    for (std::uint8_t classification : {3, 3, 4, 4, 6, 6})
        points.push_back(tarvikUiRegressionFixturePoint(1.0f, 1.0f, 1.0f, classification));
    const Metrics metrics = onlyVoxelMetrics(compute(points, settings), settings);
    // Classes 3, 4 and 6 have two votes each, so the lowest code, 3, wins and class_tie is set.
    // Grouped by type, 3 and 4 together make four vegetation points against two building points,
    // so voxel_type is 5 without a tie.
    record.check(!metrics.empty() && value(metrics, "voxel_class") == 3 && value(metrics, "class_tie") == 1 &&
                     value(metrics, "voxel_type") == 5 && value(metrics, "type_tie") == 0 &&
                     value(metrics, "mixed_class") == 1 && value(metrics, "class_count") == 3 &&
                     value(metrics, "vegetation_count") == 4 && value(metrics, "building_count") == 2,
                 QStringLiteral("assigned LAS class, grouped vegetation type and minority composition are stored "
                                "independently of colour"));
}

void tarvikUiRegressionVoxelVotesGroup(UiRegressionRecord& record)
{
    const VoxelMetricSettings settings = tarvikUiRegressionVoteSettings();
    const Metrics votes = onlyVoxelMetrics(compute(tarvikUiRegressionVoteFixture(), settings), settings);
    // 3 of 6 votes is exactly 0.5 in binary, so the fraction can be compared without a tolerance.
    record.check(!votes.empty() && value(votes, "majority_class") == 5 && value(votes, "class_vote_fraction") == 0.5 &&
                     value(votes, "class_tie") == 0,
                 QStringLiteral("voxel class is most frequent LAS code with vote fraction"));
    // Z is stored as float, so 0.1 to 0.6 are not exact and their mean gets a wider tolerance than
    // the share 1/6. The maximum intensity and 6 / 2 are whole numbers and compared directly.
    record.check(!votes.empty() && std::abs(value(votes, "custom_zmean") - 0.35) < 1e-6 &&
                     std::abs(value(votes, "building_share") - 0.16666666666666666) < 1e-9 &&
                     value(votes, "i_max") == 60 && value(votes, "rel_density") == 3,
                 QStringLiteral("custom voxel raw formulas and built-in scalar references"));
}

void tarvikUiRegressionVoxelVoteMergeGroup(UiRegressionRecord& record)
{
    const VoxelMetricSettings settings = tarvikUiRegressionVoteSettings();
    const std::vector<Point> points = tarvikUiRegressionVoteFixture();
    const Metrics votes = onlyVoxelMetrics(compute(points, settings), settings);
    VoxelAccumulatorMap first = compute({points.begin(), points.begin() + 3}, settings);
    mergeInto(first, compute({points.begin() + 3, points.end()}, settings));
    const Metrics merged = onlyVoxelMetrics(first, settings);
    // Equal sizes together with each expected name being found mean that both maps hold the same
    // names. The emptiness test is needed because the loop would pass on two empty maps. A NaN on
    // either side counts as a difference.
    bool same = !votes.empty() && merged.size() == votes.size();
    for (const auto& [name, expected] : votes) {
        const auto found = merged.find(name);
        same = same && found != merged.end() && !std::isnan(expected) && !std::isnan(found->second) &&
               std::abs(found->second - expected) < 1e-12;
    }
    record.check(same, QStringLiteral("Catalog voxel merge preserves custom inputs and class votes across tile edges"));

    // Points 0 and 2 have classes 2 and 5, one vote each, so the lower code wins with 1 / 2.
    const Metrics tied = onlyVoxelMetrics(compute({points[0], points[2]}, settings), settings);
    record.check(!tied.empty() && value(tied, "majority_class") == 2 && value(tied, "class_tie") == 1 &&
                     value(tied, "class_vote_fraction") == 0.5,
                 QStringLiteral("tied voxel votes flag ambiguity and choose lowest class code deterministically"));
}

void tarvikUiRegressionVoxelTreeGroup(UiRegressionRecord& record)
{
    // The column runs parallel to the points: entry i belongs to point i, so the two lengths have
    // to match. The mean is (10 + 20 + 30 + 40) / 4 = 25.
    const std::vector<double> temperature = {10.0, 20.0, 30.0, 40.0};
    VoxelMetricSettings settings;
    settings.attribute_metrics = {{"TreeID", "dominant_tree_id", 0}, {"temperature", "temperature_mean", 1}};
    // The settings hold a pointer to the vector and not a copy, so it has to live until the
    // metrics are computed.
    settings.extra_attributes["temperature"] = &temperature;
    std::vector<Point> points;
    // Tree 7 has three votes against one for tree 9. Averaging the IDs would give 7.5, so the
    // check for 7 tells a vote from a mean.
    for (std::uint32_t tree : {7u, 7u, 9u, 7u}) {
        points.push_back(tarvikUiRegressionFixturePoint(0.25f, 0.25f, 0.25f));
        points.back().tree_id = tree;
    }
    const Metrics metrics = onlyVoxelMetrics(compute(points, settings), settings);
    record.check(!metrics.empty() && value(metrics, "dominant_tree_id") == 7 &&
                     std::abs(value(metrics, "temperature_mean") - 25.0) < 1e-12,
                 QStringLiteral("voxel metrics aggregate Tree ID and imported Extra Bytes columns"));
}

Point tarvikUiRegressionFixturePoint(float x, float y, float z, std::uint8_t classification, std::uint16_t intensity)
{
    Point point;
    point.x = x;
    point.y = y;
    point.z = z;
    point.classification = classification;
    point.intensity = intensity;
    return point;
}

} // namespace tarvik

namespace tarvik {
namespace {

// The order is fixed, because the checks address the points by index: 24 * 24 = 576 roof points at
// 0 to 575, 8 * 12 * 12 = 1152 vegetation points at 576 to 1727, then three single points at 1728
// to 1730.
std::vector<Point> geometryFixture()
{
    std::vector<Point> points;
    for (int j = 0; j < 24; ++j)
        for (int i = 0; i < 24; ++i) {
            // The roof rises 0.25 per unit of X, from about 5.03 to 6.46, so a flat-surface test
            // alone would not accept it.
            const float x = 0.1f + 0.25f * float(i);
            points.push_back(tarvikUiRegressionFixturePoint(x, 0.1f + 0.25f * float(j), 5.0f + 0.25f * x, 1));
        }
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 12; ++j)
            for (int i = 0; i < 12; ++i) {
                // Eight layers 0.6 apart fill a block from Z 3.0 to 7.2. It starts at X = 10, more
                // than 4 beyond the roof's edge, so the two shapes stay separate.
                const float z = 3.0f + 0.6f * float(k);
                points.push_back(tarvikUiRegressionFixturePoint(10.0f + 0.3f * float(i), 0.3f * float(j), z, 1));
            }
    // Ground at Z 0, a class 9 point at height 8 that must keep its class, and an unclassified
    // point at 0.5 that is too low to be assigned.
    points.push_back(tarvikUiRegressionFixturePoint(1.0f, 1.0f, 0.0f, 2));
    points.push_back(tarvikUiRegressionFixturePoint(2.0f, 2.0f, 8.0f, 9));
    points.push_back(tarvikUiRegressionFixturePoint(2.0f, 2.0f, 0.5f, 1));
    return points;
}

// Ground at 0 everywhere makes height above ground equal to Z. The grid spans -10 to 70 on both
// axes, which covers the shapes and the wire at Y = 30. Both arrays need cols * rows = 80 * 80 =
// 6400 entries.
DTMGrid flatDtm()
{
    DTMGrid dtm;
    dtm.cols = 80;
    dtm.rows = 80;
    dtm.origin_x = -10.0f;
    dtm.origin_y = -10.0f;
    dtm.cell_size = 1.0f;
    dtm.values.assign(6400, 0.0f);
    dtm.valid.assign(6400, 1);
    return dtm;
}

bool allOf(const std::vector<std::uint8_t>& classes, std::size_t from, std::size_t to, std::uint8_t value)
{
    // `to` is exclusive. A list that is too short fails here, before the loop could read past its
    // end.
    if (classes.size() < to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (classes[i] != value)
            return false;
    return true;
}

// Accepts an exception of any type, so a check built on it shows that the call was refused but not
// for which reason.
template <typename Call>
bool throws(Call&& call)
{
    try {
        call();
    } catch (...) {
        return true;
    }
    return false;
}

} // namespace

void tarvikUiRegressionGeometryClassifierGroup(UiRegressionRecord& record)
{
    const std::vector<Point> points = geometryFixture();
    const DTMGrid dtm = flatDtm();
    const GeometryClassificationParams defaults;
    const PointCloudLoadTransform transform;
    const std::vector<std::uint8_t> classes = classify_geometry(points, dtm, transform, defaults, {});
    record.check(allOf(classes, 0, 576, 6), QStringLiteral("geometry classifier recognizes a connected sloped roof"));
    record.check(allOf(classes, 576, 1728, 5),
                 QStringLiteral("geometry classifier recognizes rough volumetric vegetation"));
    // The size comparison comes first, as the fixed indices are valid only when there is one class
    // per point.
    record.check(classes.size() == points.size() && classes[1728] == 2 && classes[1729] == 9 && classes.back() == 1,
                 QStringLiteral("geometry preserves ground/protected classes and leaves low ambiguous points "
                                "unclassified"));

    // Equal limits leave no gap between planar and rugged, and the classifier has to refuse them.
    GeometryClassificationParams overlapping = defaults;
    overlapping.rugged = overlapping.planar;
    record.check(throws([&] { classify_geometry(points, dtm, transform, overlapping, {}); }),
                 QStringLiteral("geometry rejects overlapping thresholds"));
    record.check(throws([&] { classify_geometry(points, DTMGrid{.cell_size = 0.0f}, transform, defaults, {}); }),
                 QStringLiteral("geometry rejects missing DTM instead of classifying with raw Z"));
    // A progress callback cancels by throwing. The classifier has to call it and let the exception
    // through; if it did neither, `cancelled` would be false.
    const VoxelProgressCallback cancel = [](int, const std::string&) { throw std::runtime_error("cancel"); };
    const bool cancelled = throws([&] { classify_geometry(points, dtm, transform, defaults, cancel); });
    record.check(cancelled && points.front().classification == 1,
                 QStringLiteral("geometry cancellation leaves input unchanged"));

    // A row of 100 points 0.1 apart, 10 above the ground, so low height cannot be what keeps them
    // unclassified; the shape has to.
    std::vector<Point> wire;
    for (int i = 0; i < 100; ++i)
        wire.push_back(tarvikUiRegressionFixturePoint(0.1f * float(i), 30.0f, 10.0f, 1));
    record.check(allOf(classify_geometry(wire, dtm, transform, defaults, {}), 0, 100, 1),
                 QStringLiteral("line-like wire support is not classified as buildings"));
}

} // namespace tarvik
