// The classification backup and source removal group of the UI regression
// run: replacing a LAS source by its classified version keeps the original as
// a backup and a second replacement is refused while the backup exists; the
// layer tree's source menu offers check/uncheck and ends with the remove
// action; removing a source of a resident or a streamed collection renumbers
// the rest, keeps every per-point attribute and changes no file on disk.

#include "selfcheck/ui_regression_source_removal_group.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "metrics/classified_las_output.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_run.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

bool loadAll(PointCloud& cloud, const fs::path& path)
{
    std::string error;
    return cloud.load(path, std::numeric_limits<std::uint64_t>::max(), PointCloudLoadTransform{}, error, {});
}

bool backupKeptAndSecondReplaceRefused(const fs::path& source, const fs::path& folder)
{
    PointCloud cloud;
    if (!loadAll(cloud, source))
        return false;
    const PointClassMap classes =
        make_point_class_map(cloud.points, std::vector<std::uint8_t>(cloud.points.size(), std::uint8_t(6)));
    bool firstStage = false;
    try {
        write_classified_las({source}, fs::path(), PointCloudLoadTransform{}, classes, {}, true);
        const fs::path copy = folder / "backup_read.las";
        fs::copy_file(classification_backup_path(source), copy);
        PointCloud backup;
        PointCloud replaced;
        firstStage = loadAll(backup, copy) && loadAll(replaced, source) && !backup.points.empty() &&
                     !replaced.points.empty() && backup.points[0].classification == 1 &&
                     replaced.points[0].classification == 6;
    } catch (const std::exception&) {
        return false;
    }
    try {
        write_classified_las({source}, fs::path(), PointCloudLoadTransform{}, classes, {}, true);
    } catch (const std::exception&) {
        return firstStage;
    }
    return false;
}

Point sourcePoint(float z, std::uint8_t classification, std::uint32_t source)
{
    Point point;
    point.z = z;
    point.classification = classification;
    point.source_index = source;
    return point;
}

std::vector<Point> removalPoints()
{
    return {sourcePoint(12.0f, 1, 0), sourcePoint(7.0f, 2, 1)};
}

// The first item of the layer tree that stands for one source of a collection.
QTreeWidgetItem* firstSourceItem(QTreeWidget* tree)
{
    if (!tree)
        return nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toString() == QStringLiteral("cloudsource"))
            return *it;
    return nullptr;
}

// Inspects the open popup menu: a check/uncheck entry, and the remove entry
// last. Saves the menu's picture and closes it.
void inspectSourceMenu(bool& flag, const QString& folder)
{
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu)
        return;
    const QString removal = QStringLiteral("Delete / Remove Source from Project");
    bool check = false;
    bool remove = false;
    const QList<QAction*> actions = menu->actions();
    for (QAction* action : actions) {
        check = check || action->text().startsWith(QStringLiteral("Check this file")) ||
                action->text().startsWith(QStringLiteral("Uncheck this file"));
        remove = remove || action->text() == removal;
    }
    flag = check && remove && !actions.isEmpty() && actions.last()->text() == removal;
    menu->grab().save(QDir(folder).filePath(QStringLiteral("source_context_menu.png")));
    menu->close();
}

} // namespace

void tarvikUiRegressionSourceRemovalGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const fs::path out = tarvikFsPath(folder);
    const fs::path g = out / "geometry_attributes.las";
    const fs::path r = out / "remaining_source.las";

    record.check(backupKeptAndSecondReplaceRefused(g, out),
                 QStringLiteral("explicit classification overwrite retains original backup and refuses backup "
                                "replacement"));

    QtSceneModel& scene = *window.sceneModel;
    QtSceneModel kept = scene;
    // A copy that fails (an output folder used before holds R already, or the
    // folder cannot be written) fails the on-disk assertion; the removal
    // steps still run on the scene, which needs no file.
    std::error_code copyError;
    const bool copied = fs::copy_file(g, r, copyError);
    std::error_code sizeError;
    const std::uintmax_t sizeG = fs::file_size(g, sizeError);
    const std::uintmax_t sizeR = fs::file_size(r, sizeError);

    QtSceneModel s3;
    s3.assign_points(removalPoints(), {g, r}, PointCloudLoadTransform{});
    s3.set_source_enabled(1, false);
    s3.pointElevations = {12.0f, 17.0f};
    s3.pointCompanionValues = {0.0f, 10.0f};
    s3.groundMask = {0, 1};
    s3.pointTreeIds = {5, 7};
    s3.set_vertical_domain_hag(true);
    s3.set_visibility_mask({0, 1});
    s3.heightAboveGroundCloud = true;
    scene = s3;
    window.refreshLayerTree();

    bool menuOk = false;
    if (QTreeWidgetItem* item = firstSourceItem(window.layerTree)) {
        QTreeWidget* tree = window.layerTree;
        tree->scrollToItem(item);
        QApplication::processEvents();
        QTimer::singleShot(0, &window, [&menuOk, folder] { inspectSourceMenu(menuOk, folder); });
        emit tree->customContextMenuRequested(tree->visualItemRect(item).center());
    }
    record.check(menuOk, QStringLiteral("source right-click menu exposes a check/uncheck action and Delete/Remove "
                                        "last"));

    std::string error;
    bool removed = scene.remove_source(0, error);
    record.check(removed && scene.source_paths.size() == 1 && scene.source_paths[0] == r && scene.points.size() == 1 &&
                     scene.points[0].source_index == 0,
                 QStringLiteral("removing one source detaches it and remaps remaining point membership"));
    record.check(scene.pointElevations == std::vector<float>{17.0f} &&
                     scene.groundMask == std::vector<std::uint8_t>{1} &&
                     scene.pointTreeIds == std::vector<std::uint32_t>{7} && scene.points.size() == 1 &&
                     point_visible(scene, 0) && !scene.is_source_enabled(0),
                 QStringLiteral("source removal preserves remaining attributes, HAG validity and visibility"));
    record.check(copied && fs::file_size(g, sizeError) == sizeG && fs::file_size(r, sizeError) == sizeR,
                 QStringLiteral("source removal leaves LAS files on disk unchanged"));

    removed = scene.remove_source(0, error);
    record.check(removed && scene.source_paths.empty() && scene.points.empty() && !scene.heightAboveGroundCloud,
                 QStringLiteral("removing last source leaves an empty point-cloud input"));

    scene = QtSceneModel();
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    catalog->open({g, r}, PointCloudLoadTransform{}, error);
    scene.catalog = catalog;
    scene.streaming = true;
    scene.describe_sources({g, r}, 8, Extent6{}, PointCloudLoadTransform{});
    scene.adopt_points(removalPoints());
    removed = scene.remove_source(0, error);
    record.check(removed && scene.catalog && scene.catalog->sources.size() == 1 && scene.point_total == 4 &&
                     scene.points.size() == 1 && scene.points[0].source_index == 0,
                 QStringLiteral("streamed source removal rebuilds metadata and excludes removed file from subsequent "
                                "reads"));

    scene = std::move(kept);
    window.refreshLayerTree();
}

} // namespace tarvik
