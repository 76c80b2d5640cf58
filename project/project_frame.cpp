/*
 * Judges whether the coordinates of point files survive as 32-bit floats in the project's shifted
 * and scaled frame, and decides from that how files are opened or added. A file's box and scales
 * become a FrameFile, tarvikFrameFit compares them with the float step per axis, and
 * tarvikDecideProjectFrame and tarvikReopeningFrame act on its verdict. The scene is only read,
 * except by tarvikReleaseUnusedFrame, which resets the recorded frame.
 */
#include "project/project_frame.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "pointcloud/las_header_cache.h"
#include "pointcloud/point_cloud_collection.h"
#include "project/project_paths.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"

namespace tarvik {

// Measures the step in local units, then divides by the scale to return to source units. A local
// magnitude of 50,000 at scale 0.1 has floats 0.00390625 apart, a step of 0.0390625 in the source.
// The floor on the scale keeps that division away from zero.
double tarvikFrameStep(double low, double high, double shift, double scale) {
    const double k = std::fabs(scale) > 1e-15 ? std::fabs(scale) : 1e-15;
    const double magnitude = std::max(std::fabs((low + shift) * k), std::fabs((high + shift) * k));
    if (!std::isfinite(magnitude))
        return std::numeric_limits<double>::infinity();
    // The spacing of floats at the largest magnitude of the range; rounding
    // to float can carry a value up to the next power of two, whose spacing
    // is then the one that counts.
    const float f = static_cast<float>(magnitude);
    if (!std::isfinite(f))
        return std::numeric_limits<double>::infinity();
    const float ulp = std::nextafter(f, std::numeric_limits<float>::infinity()) - f;
    return static_cast<double>(ulp) / k;
}

FrameFit tarvikFrameFit(const ProjectFrame& frame, const FrameFile& file) {
    FrameFit fit;
    const double axes[3][4] = {{file.minX, file.maxX, frame.shiftX, file.resolutionX},
                               {file.minY, file.maxY, frame.shiftY, file.resolutionY},
                               {file.minZ, file.maxZ, frame.shiftZ, file.resolutionZ}};
    double worst = -1.0; // step / resolution of the axis that fits least
    for (const auto& axis : axes) {
        const double resolution = axis[3];
        // Written as a negation so that NaN is skipped as well. A file with no usable axis ends
        // with kept still true and a step of 0.
        if (!(resolution > 0.0) || !std::isfinite(resolution))
            continue;
        const double step = tarvikFrameStep(axis[0], axis[1], axis[2], frame.scale);
        // A float error of half a step stays below half the file's resolution,
        // so writing the point back rounds to the integer it was read from.
        const double ratio = step / resolution;
        if (ratio > worst) {
            worst = ratio;
            fit.step = step;
            fit.resolution = resolution;
        }
        // Equality fails too. With a resolution of 0.01 and scale 1, a local magnitude of 100,000
        // has a step of 0.0078125 and is kept, while 200,000 has 0.015625 and is not.
        if (!(step < resolution))
            fit.kept = false;
    }
    return fit;
}

namespace {

// A header and a collection summary name their box and scales alike.
template <class Box>
FrameFile frameFileOfBox(const Box& box) {
    FrameFile f;
    f.minX = box.min_x;
    f.minY = box.min_y;
    f.minZ = box.min_z;
    f.maxX = box.max_x;
    f.maxY = box.max_y;
    f.maxZ = box.max_z;
    f.resolutionX = box.scale_x;
    f.resolutionY = box.scale_y;
    f.resolutionZ = box.scale_z;
    return f;
}

} // namespace

FrameFile tarvikFrameFileOfSummary(const PointCloudCollectionSummary& summary) { return frameFileOfBox(summary); }

std::vector<FrameFile> tarvikFrameFiles(const QtSceneModel& scene, const QStringList& paths) {
    std::vector<FrameFile> files;
    for (const QString& path : paths) {
        LasHeaderInfo header;
        std::string error;
        // The result can be shorter than the path list, so indexes into the two need not
        // correspond.
        if (!read_las_header_cached(tarvikFsPath(path), header, error))
            continue;
        FrameFile f = frameFileOfBox(header);
        f.name = QFileInfo(path).fileName();
        f.crs = tarvikCrsOfFile(scene, path, QString());
        files.push_back(f);
    }
    return files;
}

bool tarvikSameKnownCrs(const QString& a, const QString& b) {
    const QString first = tarvikCrsFromHeaderText(a);
    const QString second = tarvikCrsFromHeaderText(b);
    // An unknown system matches any other, so it cannot hold up a join. The relation is therefore
    // not transitive.
    if (first.isEmpty() || second.isEmpty())
        return true;
    return first.compare(second, Qt::CaseInsensitive) == 0 || tarvikSameCrs(first, second);
}

ProjectFrameState tarvikProjectFrameState(const QtSceneModel& scene, const QString& storedProjectCrs) {
    ProjectFrameState state;
    state.joining = !scene.source_paths.empty();
    state.frameValid = scene.worldOffsetValid;
    state.frame = ProjectFrame{scene.shiftX, scene.shiftY, scene.shiftZ, scene.scale};
    state.crs = tarvikProjectCrsText(scene, storedProjectCrs);
    return state;
}

// A frame that cannot keep a file outranks a CRS difference, since a refused file needs no
// question about its CRS. crsDiffers is set before the branches, so it holds for each outcome.
FrameDecision tarvikDecideProjectFrame(const ProjectFrameState& project, const std::vector<FrameFile>& files) {
    FrameDecision d;
    const auto firstUnkept = [&]() -> const FrameFile* {
        for (const FrameFile& f : files) {
            const FrameFit fit = tarvikFrameFit(project.frame, f);
            if (!fit.kept) {
                d.fit = fit;
                return &f;
            }
        }
        return nullptr;
    };
    const FrameFile* otherCrs = nullptr;
    for (const FrameFile& f : files)
        if (!otherCrs && !tarvikSameKnownCrs(project.crs, f.crs))
            otherCrs = &f;
    d.crsDiffers = otherCrs != nullptr;

    if (!project.joining || !project.frameValid) {
        d.join = FrameJoin::Open;
        d.reuseFrame = project.frameValid && !firstUnkept();
        // The lambda stores a failing fit in d.fit as a side effect; only TooFar reports it, so it
        // is cleared here.
        d.fit = FrameFit{};
        return d;
    }
    if (const FrameFile* far = firstUnkept()) {
        d.join = FrameJoin::TooFar;
        d.file = far->name;
        d.fileCrs = far->crs;
        return d;
    }
    if (otherCrs) {
        d.join = FrameJoin::OtherCrs;
        d.file = otherCrs->name;
        d.fileCrs = otherCrs->crs;
        return d;
    }
    d.join = FrameJoin::Join;
    return d;
}

ProjectFrame tarvikReopeningFrame(const ProjectFrame& saved, const std::vector<FrameFile>& files) {
    bool kept = true;
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-lo[0], -lo[0], -lo[0]};
    for (const FrameFile& f : files) {
        // Fits are no longer tested after the first failure, but the extent must still grow over
        // the remaining files.
        kept = kept && tarvikFrameFit(saved, f).kept;
        lo[0] = std::min(lo[0], f.minX), hi[0] = std::max(hi[0], f.maxX);
        lo[1] = std::min(lo[1], f.minY), hi[1] = std::max(hi[1], f.maxY);
        lo[2] = std::min(lo[2], f.minZ), hi[2] = std::max(hi[2], f.maxZ);
    }
    // An empty file list also returns here, so the infinite starting bounds never reach the
    // arithmetic below.
    if (kept)
        return saved;
    // An extent of 400,000 to 402,000 gives a shift of -401,000 and local values from -1,000 to
    // 1,000 before scaling.
    return ProjectFrame{-(lo[0] + hi[0]) / 2.0, -(lo[1] + hi[1]) / 2.0, -(lo[2] + hi[2]) / 2.0, saved.scale};
}

bool tarvikSceneHoldsFramedLayers(const QtSceneModel& scene) {
    return !scene.rasters.empty() || !scene.vectors.empty() || scene.dtm.usable() ||
           (!scene.chm.empty() && !scene.chm.values.empty());
}

bool tarvikReleaseUnusedFrame(QtSceneModel& scene) {
    // Trees and the study area are local coordinates too.
    if (!scene.source_paths.empty() || !scene.worldOffsetValid || tarvikSceneHoldsFramedLayers(scene) ||
        !scene.trees.empty() || !scene.roiPolygon.empty())
        return false;
    // tarvikProjectFrameState copies shift and scale even when the frame is not valid, so they are
    // reset together with the flag.
    scene.worldOffsetValid = false;
    scene.worldOffsetX = scene.worldOffsetY = scene.worldOffsetZ = 0.0;
    scene.shiftX = scene.shiftY = scene.shiftZ = 0.0;
    scene.scale = 1.0;
    return true;
}

} // namespace tarvik
