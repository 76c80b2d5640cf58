/*
 * Replaces the scene's cloud with the points of a given list of LAS/LAZ files. The paths are
 * filtered and sorted, then each file is inspected for its point count and extent, which decide
 * the size question and the shift to a local frame. The points are read into a separate
 * PointCloud, so the steps that can fail or be declined come before the scene is changed. After
 * that, existing layers are moved to the new frame, data tied to the old points is dropped and the
 * window is refreshed.
 */
#include "tools/standalone_input.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "tools/run_frame.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kStandaloneTitle = QStringLiteral("Standalone Input");

} // namespace

QStringList tarvikStandaloneInputCandidates(const QStringList& paths)
{
    QStringList out;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString suffix = info.suffix().toLower();
        if (!info.exists() || !info.isFile() || (suffix != QStringLiteral("las") && suffix != QStringLiteral("laz")))
            continue;
        // Cleaning comes before the duplicate test, so "/d/a.las" and "/d/x/../a.las" count as one
        // file.
        const QString absolute = QDir::cleanPath(info.absoluteFilePath());
        if (!out.contains(absolute))
            out.append(absolute);
    }
    // Paths that differ only in case compare as equal here, and the stable sort keeps them in the
    // order given.
    std::stable_sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return out;
}

bool tarvikLoadStandaloneInputFiles(TarvikMainWindow& window, const QStringList& paths)
{
    // A tool working on a checked-source subset merges its points back into
    // the full cloud when it ends; a new cloud put in between would receive
    // points of the old one.
    if (window.subsetActive) {
        QMessageBox::warning(&window, kStandaloneTitle,
                             QStringLiteral("A tool is processing a subset of the loaded input. Load the files "
                                            "when it has finished."));
        return false;
    }
    const QStringList files = tarvikStandaloneInputCandidates(paths);
    if (files.isEmpty()) {
        QMessageBox::warning(&window, kStandaloneTitle, QStringLiteral("No valid LAS/LAZ input files were selected."));
        return false;
    }

    std::uint64_t total = 0;
    // Holds three minima followed by three maxima, so a and a + 3 are the two ends of one axis.
    Extent6 extent{};
    for (int i = 0; i < files.size(); ++i) {
        LasFileInfo info;
        std::string error;
        if (!inspect_las_file(tarvikFsPath(files[i]), info, error)) {
            QMessageBox::critical(&window, kStandaloneTitle,
                                  QStringLiteral("Could not inspect %1\n%2").arg(files[i], QString::fromStdString(error)));
            return false;
        }
        total += info.point_count;
        const Extent6 e{info.min_x, info.min_y, info.min_z, info.max_x, info.max_y, info.max_z};
        // The first file replaces the zeroed extent, which would otherwise pull the origin into
        // the union. Files with x from 100 to 200 and from 150 to 400 give 100 to 400.
        if (i == 0) {
            extent = e;
        } else {
            for (int a = 0; a < 3; ++a) {
                extent[a] = std::min(extent[a], e[a]);
                extent[a + 3] = std::max(extent[a + 3], e[a + 3]);
            }
        }
    }

    // A total exactly at the limit passes without a question. No is the default button, so
    // pressing Return does not start a large load.
    if (total > kFullDataPointLimit) {
        const auto answer = QMessageBox::warning(
            &window, QStringLiteral("Large Standalone Input"),
            QStringLiteral("The selected input contains %1 points. Standalone processing will read ALL points and "
                           "will not subsample them.\n\nFor large datasets, Catalog is normally more memory "
                           "efficient. Continue with standalone processing?")
                .arg(total),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }

    PointCloudLoadTransform transform;
    transform.import_rgb = true;
    transform.import_classification = true;
    transform.import_intensity = true;
    transform.force8bit = false;
    transform.rgb_channels = 7;
    transform.fields = 8191;
    // For x from 100 to 400 the centre is 250 and the shift is -250, which puts the local x values
    // between -150 and 150.
    transform.shift_x = -((extent[0] + extent[3]) / 2.0);
    transform.shift_y = -((extent[1] + extent[4]) / 2.0);
    transform.shift_z = 0.0;
    transform.scale = 1.0;

    std::vector<std::filesystem::path> sources;
    for (const QString& f : files)
        sources.push_back(tarvikFsPath(f));
    PointCloud loaded;
    std::string error;
    const bool ok = sources.size() == 1 ? loaded.load(sources.front(), total, transform, error)
                                        : loaded.load_many(sources, total, transform, error);
    if (!ok) {
        QMessageBox::critical(&window, kStandaloneTitle, QString::fromStdString(error));
        return false;
    }

    QtSceneModel& scene = *window.sceneModel;
    // Layers already in the scene follow the cloud into its new local frame.
    const bool hadFrame = scene.worldOffsetValid;
    // Has to run before the scene's shift and scale are overwritten below, because it takes the
    // old frame from them. A scene without a valid offset counts as shift 0 and scale 1.
    scene.rebaseLayers(hadFrame ? scene.shiftX : 0.0, hadFrame ? scene.shiftY : 0.0, hadFrame ? scene.shiftZ : 0.0,
                       hadFrame ? scene.scale : 1.0, transform.shift_x, transform.shift_y, transform.shift_z,
                       transform.scale);
    // Moves in just the PointCloud part; fields that belong to the scene itself keep their old
    // values until they are reset below.
    static_cast<PointCloud&>(scene) = std::move(loaded);
    scene.streaming = false;
    scene.catalog.reset();
    scene.set_vertical_domain_hag(false);
    scene.visibility_mask.clear();
    // Per-point values are matched to points by index, so leftovers would describe the wrong
    // points. The zero ground count also makes tarvikHasGroundFilterResult answer false for the
    // new cloud.
    scene.pointElevations.clear();
    scene.pointCompanionValues.clear();
    scene.groundMask.clear();
    scene.groundPointCount = 0;
    scene.groundMethod.clear();
    scene.pointTreeIds.clear();
    scene.trees.clear();
    scene.treeIdArea = TreeIdArea{};
    scene.dtm = DTMGrid{};
    scene.chm = HeightGrid{};
    scene.heightAboveGroundCloud = false;
    scene.normalizedDisplay = false;
    // A mask of the old points whose length happened to match would clip the new ones.
    scene.quickClipMask.clear();
    ++scene.quickClipPreviewRevision;
    // The products are loaded to be looked at.
    scene.pointCloudVisible = true;
    scene.shiftX = transform.shift_x;
    scene.shiftY = transform.shift_y;
    scene.shiftZ = transform.shift_z;
    scene.scale = transform.scale;
    // The offset is the way back from local to world coordinates: a shift of -250 gives an offset
    // of 250.
    scene.worldOffsetX = -transform.shift_x;
    scene.worldOffsetY = -transform.shift_y;
    scene.worldOffsetZ = 0.0;
    // The next load relies on this to take the stored shift and scale as the old frame.
    scene.worldOffsetValid = true;

    // The views are refreshed after the points, the frame and the cleared arrays agree with each
    // other.
    window.refreshLayerTree();
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    if (window.cloudView)
        window.cloudView->resetCamera();
    window.refreshViews(4);
    window.refreshPointCloudInfo();
    window.appendLog(QStringLiteral("Standalone explicit input loaded: %1 file(s), %2 points. Catalog and TarvikFlow "
                                    "configuration were not changed.")
                         .arg(files.size())
                         .arg(total));
    return true;
}

} // namespace tarvik
