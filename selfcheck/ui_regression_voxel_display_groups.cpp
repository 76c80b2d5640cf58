// The voxel layer groups of the UI regression run: category and palette
// colouring of the cubes, the layer file round trip and the properties dialog,
// the voxel layer through a project save and reopen, and the cubes drawn by
// the 3D view's instanced box program.

#include "selfcheck/ui_regression_voxel_display_groups.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "metrics/voxel_accumulation.h"
#include "pointcloud/load_transform.h"
#include "project/project_paths.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "properties/voxel_properties_dialog.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "scene/voxel_layer_file.h"
#include "selfcheck/support/check_box_closer.h"
#include "selfcheck/ui_regression_run.h"
#include "selfcheck/ui_regression_voxel_groups.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The number of floats one cube takes in voxelBoxes. The checks below read its red at index 6 and
// its green at index 7.
constexpr std::size_t kBoxValues = 9;

// The styled and reloaded layer of the cube colour group, which the project
// group saves and reopens.
VectorLayerRecord& previewLayer()
{
    // Lives on between the groups, so the cube colour group has to run first; otherwise the
    // project group would save a blank layer and its check would fail.
    static VectorLayerRecord layer;
    return layer;
}

// A voxel result on the scene as a layer named `name`, the way a Voxel
// Metrics run shows it.
void addVoxelMetricsLayer(QtSceneModel& scene, const VoxelAccumulatorMap& voxels,
                          const VoxelMetricSettings& settings, const QString& name)
{
    VectorLayerRecord layer = makeVoxelLayer(settings, name);
    // Uses the scene's transform, which must agree with the one the voxels were computed with. The
    // cube count is kept apart because the layer itself is moved away on the next line.
    const std::uint64_t cubes = fillVoxelLayerBoxes(layer, voxels, settings, scene.transform);
    addOrReplaceVoxelLayer(scene, std::move(layer), name, cubes);
}

VectorLayerRecord* lastVoxelLayer(QtSceneModel& scene)
{
    // A layer counts as a voxel layer when it has attribute arrays. The search runs backwards to
    // find the newest one, and the pointer is valid only until scene.vectors changes.
    for (auto it = scene.vectors.rbegin(); it != scene.vectors.rend(); ++it)
        if (!it->attributeArrays.empty())
            return &*it;
    return nullptr;
}

std::size_t voxelLayerCount(const QtSceneModel& scene)
{
    return std::size_t(std::count_if(scene.vectors.begin(), scene.vectors.end(),
                                     [](const VectorLayerRecord& layer) { return !layer.attributeArrays.empty(); }));
}

void removeVoxelLayers(QtSceneModel& scene)
{
    std::erase_if(scene.vectors, [](const VectorLayerRecord& layer) { return !layer.attributeArrays.empty(); });
}

bool sameAttributes(const VectorLayerRecord& a, const VectorLayerRecord& b)
{
    if (a.attributeArrays.size() != b.attributeArrays.size())
        return false;
    auto left = a.attributeArrays.begin();
    auto right = b.attributeArrays.begin();
    // Both containers are walked in step, so names and values must agree pair by pair. The size
    // test above keeps the right iterator from running past its end.
    for (; left != a.attributeArrays.end(); ++left, ++right)
        if (left->first != right->first || !tarvikUiRegressionSameValues(left->second, right->second))
            return false;
    return true;
}

bool sameCategoryColors(const VectorLayerRecord& a, const VectorLayerRecord& b)
{
    return a.categoryColors == b.categoryColors;
}

VoxelAccumulatorMap compute(const std::vector<Point>& points, const VoxelMetricSettings& settings)
{
    // A default transform leaves the fixture in its own coordinates, matching the fresh scenes the
    // layers are added to.
    return compute_voxel_metrics(points, PointCloudLoadTransform{}, settings, {}, nullptr);
}

void processEventsOnce()
{
    // Delivers what is already queued, such as pending repaints and resizes, before a picture is
    // taken.
    QCoreApplication::processEvents();
}

} // namespace

// The four steps build on each other: the layer recoloured in steps 1 and 2 is saved in step 3,
// and the copy read back there is what the dialog edits in step 4.
void tarvikUiRegressionCubeColourGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const VoxelMetricSettings settings = tarvikUiRegressionVoteSettings();
    const VoxelAccumulatorMap votes = compute(tarvikUiRegressionVoteFixture(), settings);
    QtSceneModel scene;
    addVoxelMetricsLayer(scene, votes, settings, QStringLiteral("Custom voxels"));
    VectorLayerRecord* custom = lastVoxelLayer(scene);
    // Stands in when no voxel layer was made, so the steps below fail their checks and do not
    // follow a null pointer.
    VectorLayerRecord empty;
    VectorLayerRecord& layer = custom ? *custom : empty;

    // 1. A user's category colour wins over the built-in class colour.
    layer.categoryColors[5.0] = QColor(QStringLiteral("#123456"));
    recolorVoxelLayer(layer);
    std::vector<float> firstBox;
    // Copied only when a whole cube is there, as the range would otherwise reach past the end of
    // the vector.
    if (layer.voxelBoxes.size() >= kBoxValues)
        firstBox.assign(layer.voxelBoxes.begin(), layer.voxelBoxes.begin() + kBoxValues);
    // The fixture must give a single cube. In #123456 red is 0x12 = 18 and green is 0x34 = 52, so
    // about 0.0706 and 0.2039 are expected; the tolerance absorbs the rounding to float.
    record.check(custom && layer.voxelBoxes.size() == kBoxValues && layer.voxelColors.empty() &&
                     firstBox.size() == kBoxValues && std::abs(firstBox[6] - 18.0 / 255.0) < 1e-6 &&
                     std::abs(firstBox[7] - 52.0 / 255.0) < 1e-6,
                 QStringLiteral("cube class colours use user category overrides"));

    // 2. One finite value sits at the middle of the shared palette ramp.
    layer.colorAttribute = QStringLiteral("custom_zmean");
    layer.categorical = false;
    layer.palette = 1;
    layer.reversePalette = true;
    recolorVoxelLayer(layer);
    // The palette number and the reversal must repeat the layer's settings above, or the two
    // colours would come from different ramps.
    const QColor middle = tarvikRampColor(0.5, 1, true);
    record.check(layer.voxelBoxes.size() >= kBoxValues && std::abs(layer.voxelBoxes[6] - middle.redF()) < 1e-6,
                 QStringLiteral("continuous voxel attributes use shared point/raster palettes"));

    // 3. The layer file keeps the metrics, the mesh and the styling.
    const QString previewPath = QDir(folder).filePath(QStringLiteral("voxel_preview.bin"));
    VectorLayerRecord& preview = previewLayer();
    // Emptied first, so that the comparison can only succeed with values that came out of the
    // file.
    preview = VectorLayerRecord();
    const bool saved = saveVoxelLayer(previewPath, layer);
    const bool loaded = saved && loadVoxelLayer(previewPath, preview);
    record.check(saved && loaded && sameAttributes(preview, layer) &&
                     tarvikUiRegressionSameValues(preview.voxelColors, layer.voxelColors) &&
                     sameCategoryColors(preview, layer) && preview.reversePalette,
                 QStringLiteral("voxel cube attributes and categorical/continuous styling round-trip"));

    // 4. The properties dialog offers the custom attribute and switches to
    // categories for the majority class.
    bool offered = false;
    const QString imagePath = QDir(folder).filePath(QStringLiteral("voxel_class_style.png"));
    // Queued before the dialog opens, because the call that shows it blocks. The callback then
    // runs inside the dialog's event loop, works its controls and closes it. Capturing the flag by
    // reference works since this function is still waiting at that time.
    QTimer::singleShot(0, &window, [&offered, imagePath] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        auto* attribute = dialog->findChild<QComboBox*>(QStringLiteral("VoxelAttribute"));
        auto* valueType = dialog->findChild<QComboBox*>(QStringLiteral("VoxelValueType"));
        if (attribute && valueType) {
            offered = attribute->findText(QStringLiteral("custom_zmean"), Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0;
            attribute->setCurrentText(QStringLiteral("majority_class"));
            // Choosing the majority class has to move the value type to index 1 by itself; the
            // callback never sets that box.
            offered = offered && valueType->currentIndex() == 1;
        }
        dialog->grab().save(imagePath);
        dialog->accept();
    });
    showVoxelPropertiesDialog(&window, preview);
    // Step 2 turned categories off before the layer was saved, so a true value here shows that the
    // dialog wrote its choice back to the layer.
    record.check(offered && preview.categorical,
                 QStringLiteral("voxel properties switch custom continuous attributes and categorical class colours"));
}

void tarvikUiRegressionProjectReopenGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    // A full copy of the scene, as the window's own scene is overwritten below and must come back
    // unchanged for the groups that follow.
    QtSceneModel kept = *window.sceneModel;
    const QString keptFolder = window.projectFolderPath;
    const QString keptFile = window.projectFilePath;
    const bool keptModified = window.projectModified;

    window.projectFolderPath = QDir(folder).filePath(QStringLiteral("voxel_project_roundtrip"));
    QDir().mkpath(window.projectFolderPath);
    window.projectFilePath = QDir(window.projectFolderPath).filePath(QStringLiteral("Voxels.tarvk"));

    QtSceneModel& scene = *window.sceneModel;
    scene = QtSceneModel();
    // The layer is pushed as a copy, so the static one stays untouched and serves as the reference
    // for the comparison.
    scene.vectors.push_back(previewLayer());

    {
        // A project that cannot be written says so in a message box.
        CheckBoxCloser closer;
        window.saveProject();
        // With the voxel layers gone, one that is found after the restore can only have come from
        // the saved project.
        removeVoxelLayers(scene);
        tarvikRestoreProjectData(window, tarvikReadProjectState(QDir(window.projectFolderPath)
                                                                    .filePath(QLatin1String(kProjectStateFileName))));
    }

    const VectorLayerRecord* restored = lastVoxelLayer(scene);
    const VectorLayerRecord& preview = previewLayer();
    // A count of one catches a layer that was lost as well as one that was restored twice.
    record.check(voxelLayerCount(scene) == 1 && restored && sameAttributes(*restored, preview) &&
                     sameCategoryColors(*restored, preview) && restored->colorAttribute == preview.colorAttribute,
                 QStringLiteral("project save/reopen restores voxel attributes and chosen class colours"));

    // Stopped before the paths are put back, so that an autosave started by the steps above cannot
    // fire on the user's project.
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    // Ends the use of `restored`, which points into the scene replaced here. The layer tree is
    // refreshed last, when scene and paths are back.
    scene = std::move(kept);
    window.projectFolderPath = keptFolder;
    window.projectFilePath = keptFile;
    window.projectModified = keptModified;
    window.refreshLayerTree();
}

void tarvikUiRegressionCubeRenderingGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    QtSceneModel kept = *window.sceneModel;
    QtSceneModel& scene = *window.sceneModel;
    scene = QtSceneModel();

    // Three levels of three voxels, classes 2, 5 and 6 side by side.
    std::vector<Point> points;
    const std::uint8_t classes[] = {2, 5, 6};
    // Every point sits in the middle of a 1 x 1 x 1 cell, for example (1.5, 0.5, 2.5), so none
    // shares a voxel and 3 x 3 = 9 cubes result.
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) {
            Point point;
            point.x = float(i) + 0.5f;
            point.y = 0.5f;
            point.z = float(k) + 0.5f;
            point.classification = classes[i];
            points.push_back(point);
        }
    scene.assign_points(std::vector<Point>(points), {}, PointCloudLoadTransform{});

    VoxelMetricSettings metricSettings;
    metricSettings.xy = 1.0;
    metricSettings.z = 1.0;
    // Copied from the metric settings, so that the cubes are drawn with the cell size they were
    // computed with.
    VoxelMetricSettings layerSettings = metricSettings;
    layerSettings.attribute = "majority_class";
    layerSettings.categorical = true;
    addVoxelMetricsLayer(scene, compute(points, metricSettings), layerSettings, QStringLiteral("Voxel colour demo"));

    // Hides the points, leaving the cubes as the content of the pictures.
    scene.pointCloudVisible = false;
    window.refreshViews(4);
    processEventsOnce();
    TarvikPointCloudView* view = window.cloudView;
    if (view) {
        view->grab();
        view->resetCamera();
    }
    processEventsOnce();

    // Read anew at each call, so it has to follow a grab(), which paints the view. Without a view
    // it gives -1 and the checks for 9 fail.
    const auto drawn = [view] { return view ? view->boxRenderer.drawnCount : -1; };
    record.check(view && view->grab().save(QDir(folder).filePath(QStringLiteral("voxel_cubes.png"))),
                 QStringLiteral("categorical 3D cube rendering captured"));
    record.check(drawn() == 9, QStringLiteral("GPU instancing renders every voxel without sampling"));

    // Changes the layer in the live scene; the next grab() paints it with the new opacity, and the
    // count must still be 9.
    if (VectorLayerRecord* layer = lastVoxelLayer(scene))
        layer->opacity = 0.4;
    if (view)
        view->grab().save(QDir(folder).filePath(QStringLiteral("voxel_transparent.png")));
    record.check(drawn() == 9, QStringLiteral("transparent voxels also use full-coverage GPU instancing"));

    scene = std::move(kept);
    // The views still show the demo cubes until they are refreshed from the restored scene.
    window.refreshViews(4);
}

} // namespace tarvik
