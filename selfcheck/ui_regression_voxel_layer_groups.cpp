// The voxel layer groups of the UI regression run: the voxel table written
// from an engine result, the compact box layer (one box per occupied voxel, no
// triangle mesh, no sampling), its cache file round trip with transparency,
// and the table of a result with class votes and custom equations.

#include "selfcheck/ui_regression_voxel_layer_groups.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <vector>

#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_csv.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "project/project_paths.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "scene/voxel_layer_file.h"
#include "selfcheck/ui_regression_run.h"
#include "selfcheck/ui_regression_voxel_groups.h"

namespace tarvik {
namespace {

// Uses the default transform, matching the one addVoxelLayer passes when it turns the cells into
// boxes; with two different transforms the boxes would not lie where the points are.
VoxelAccumulatorMap compute(const std::vector<Point>& points, const VoxelMetricSettings& settings)
{
    return compute_voxel_metrics(points, PointCloudLoadTransform{}, settings, {}, nullptr);
}

// The voxel layers of a scene: the vector layers that carry attribute arrays.
std::vector<const VectorLayerRecord*> voxelLayers(const QtSceneModel& scene)
{
    // The pointers refer to records inside scene.vectors, so they hold only until layers are added
    // to or removed from the scene.
    std::vector<const VectorLayerRecord*> layers;
    for (const VectorLayerRecord& layer : scene.vectors)
        if (!layer.attributeArrays.empty())
            layers.push_back(&layer);
    return layers;
}

// Builds the layer as a Voxel Metrics run does and appends it to the scene.
void addVoxelLayer(QtSceneModel& scene, const VoxelAccumulatorMap& voxels, const VoxelMetricSettings& settings,
                   const QString& name)
{
    // The three calls depend on their order: the record is created from the settings, filled from
    // the voxels, then moved into the scene together with the cube count that the fill returned.
    // `layer` must not be read after the move.
    VectorLayerRecord layer = makeVoxelLayer(settings, name);
    const std::uint64_t cubes = fillVoxelLayerBoxes(layer, voxels, settings, PointCloudLoadTransform{});
    addOrReplaceVoxelLayer(scene, std::move(layer), name, cubes);
}

// Turns an exception into false, so a failed export does not end the run; the groups judge the
// export by the file on disk.
bool writeCsv(const QString& path, const VoxelAccumulatorMap& voxels, const VoxelMetricSettings& settings)
{
    try {
        write_voxel_metrics_csv(tarvikFsPath(path), voxels, settings, true, {});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void tarvikUiRegressionVoxelCsvLayerGroup(UiRegressionRecord& record, const QString& folder)
{
    // The default settings give three occupied cells for the four points, as two of them share
    // one.
    const VoxelMetricSettings settings;
    const VoxelAccumulatorMap basic = compute(tarvikUiRegressionFourPointFixture(), settings);

    const QString csv = QDir(folder).filePath(QStringLiteral("voxels.csv"));
    writeCsv(csv, basic, settings);
    record.check(QFile::exists(csv), QStringLiteral("voxel metrics export CSV"));

    QtSceneModel scene;
    addVoxelLayer(scene, basic, settings, QStringLiteral("Voxel fixture"));
    const std::vector<const VectorLayerRecord*> layers = voxelLayers(scene);
    // Three voxels at nine values each make 27. A triangle mesh or a repeated box would change
    // that number, and the empty colour array shows that no colours are stored beside the boxes.
    record.check(layers.size() == 1 && layers.front()->voxelBoxes.size() == 3 * 9 &&
                     layers.front()->voxelColors.empty(),
                 QStringLiteral("3D voxels store compact instances, not repeated triangle meshes"));
}

void tarvikUiRegressionVoxelCoverageGroup(UiRegressionRecord& record, const QString& folder)
{
    // Just above 50000, so a cap at that number would show up as missing boxes.
    constexpr std::size_t kPoints = 50003;
    std::vector<Point> points;
    points.reserve(kPoints);
    // With cells of size 1, the point at i + 0.25 falls into column i, so each point occupies a
    // voxel of its own. The quarter is exact in float even at 50002.25, so no two points round
    // into the same cell.
    for (std::size_t i = 0; i < kPoints; ++i)
        points.push_back(tarvikUiRegressionFixturePoint(float(i) + 0.25f, 0.25f, 0.25f));
    VoxelMetricSettings settings;
    settings.xy = 1.0;
    settings.z = 1.0;

    QtSceneModel scene;
    addVoxelLayer(scene, compute(points, settings), settings, QStringLiteral("Coverage"));
    const std::vector<const VectorLayerRecord*> layers = voxelLayers(scene);
    // A copy, so the opacity set below does not reach the scene. Without a layer the empty record
    // takes its place and the size check fails instead of a null access.
    VectorLayerRecord layer = layers.empty() ? VectorLayerRecord{} : *layers.back();
    const auto counts = layer.attributeArrays.find(QStringLiteral("count"));
    // 50003 * 9 = 450027 box values and one `count` entry per voxel are expected. The iterator is
    // compared with end() before it is read.
    record.check(layer.voxelBoxes.size() == kPoints * 9 && layer.voxelColors.empty() &&
                     counts != layer.attributeArrays.end() && counts->second.size() == kPoints,
                 QStringLiteral("all occupied voxels above former 50000 limit use compact geometry without sampling"));

    // The value is compared with == after the reload, so the file has to keep it in full
    // precision: 0.35 narrowed to float and widened again is a different number.
    layer.opacity = 0.35;
    const QString path = QDir(folder).filePath(QStringLiteral("all_voxels.bin"));
    const bool saved = saveVoxelLayer(path, layer);
    VectorLayerRecord reloaded;
    // Loading is tried only after a successful save. If either step fails before boxes are read,
    // `reloaded` has none and the comparison below is false.
    const bool loaded = saved && loadVoxelLayer(path, reloaded);
    const bool sameBoxes = tarvikUiRegressionSameValues(reloaded.voxelBoxes, layer.voxelBoxes);
    record.check(saved && loaded && sameBoxes && reloaded.opacity == 0.35,
                 QStringLiteral("full voxel coverage and transparency survive cache reload"));
}

void tarvikUiRegressionCustomVoxelCsvGroup(UiRegressionRecord& record, const QString& folder)
{
    // The vote settings are used because they bring both a class vote and custom equations, which
    // the default settings of the first table do not show.
    const VoxelMetricSettings settings = tarvikUiRegressionVoteSettings();
    const VoxelAccumulatorMap votes = compute(tarvikUiRegressionVoteFixture(), settings);
    const QString path = QDir(folder).filePath(QStringLiteral("custom_voxels.csv"));
    writeCsv(path, votes, settings);
    QFile file(path);
    QByteArray bytes;
    // If the file cannot be opened, `bytes` stays empty and the check fails on `read`.
    const bool read = file.open(QIODevice::ReadOnly);
    if (read)
        bytes = file.readAll();
    // Searches for the names anywhere in the file, so it does not depend on column order or
    // separator, nor does it test the values.
    record.check(read && bytes.contains("majority_class") && bytes.contains("class_vote_fraction") &&
                     bytes.contains("custom_zmean"),
                 QStringLiteral("voxel CSV contains voting and custom attributes"));
}

} // namespace tarvik
