#pragma once
// Whether point clouds can share the project's coordinate frame. Resident
// points are 32-bit floats in local = (source + shift) x scale, so far from
// the frame's origin a float keeps a coordinate only to a coarse step (a
// quarter of a metre at three million metres). A cloud joins the frame only
// when the frame keeps every coordinate finer than the file's own resolution,
// so products written from the project reproduce the source; and it joins
// silently only when its coordinate system is that of the project.

#include <QString>
#include <QStringList>

#include <vector>

namespace tarvik {

class QtSceneModel;
struct PointCloudCollectionSummary;

struct ProjectFrame {
    double shiftX = 0.0;
    double shiftY = 0.0;
    double shiftZ = 0.0;
    double scale = 1.0;
};

// The header facts of one file that decide whether it fits a frame.
struct FrameFile {
    QString name;
    QString crs; // assignment or header CRS; empty = unknown
    double minX = 0.0, minY = 0.0, minZ = 0.0;
    double maxX = 0.0, maxY = 0.0, maxZ = 0.0;
    double resolutionX = 0.0, resolutionY = 0.0, resolutionZ = 0.0; // the file's coordinate scales
};

// The coarsest step, in source units, that a float of the local frame keeps
// of a coordinate between `low` and `high` on an axis with this shift.
double tarvikFrameStep(double low, double high, double shift, double scale);

// How well a frame keeps one file: the coarsest step over the three axes, the
// file's resolution on that axis, and whether every axis keeps a step finer
// than the file's resolution (axes without a usable resolution count as kept).
struct FrameFit {
    bool kept = true;
    double step = 0.0;
    double resolution = 0.0;
};
FrameFit tarvikFrameFit(const ProjectFrame& frame, const FrameFile& file);

// A collection as one file: its combined header extent with the first file's
// resolution.
FrameFile tarvikFrameFileOfSummary(const PointCloudCollectionSummary& summary);

// The files' header facts through the header cache; unreadable files are
// left out (the open and add flows report them). The CRS is the scene's
// assignment or the header's, never a fallback.
std::vector<FrameFile> tarvikFrameFiles(const QtSceneModel& scene, const QStringList& paths);

// Whether two CRS texts name the same system when both are known: equal
// after the header rule (ignoring case), or the same reference system.
bool tarvikSameKnownCrs(const QString& a, const QString& b);

// What the project knows when files arrive.
struct ProjectFrameState {
    bool joining = false;    // the files join loaded clouds (an add), not replace them
    bool frameValid = false; // a global transform is recorded
    ProjectFrame frame;
    QString crs;             // the project CRS; empty = unknown
};

// The scene's recorded frame and project CRS; joining when clouds are loaded.
ProjectFrameState tarvikProjectFrameState(const QtSceneModel& scene, const QString& storedProjectCrs);

enum class FrameJoin {
    Open,     // nothing to join: the files are opened and get a frame of their own
    Join,     // the files join the recorded frame
    TooFar,   // the recorded frame cannot keep a file's coordinates: refused
    OtherCrs, // the frame keeps them, but a file is in another CRS: ask first
};

struct FrameDecision {
    FrameJoin join = FrameJoin::Open;
    // Open: the recorded frame keeps every file, so the open may keep it
    // (for the layers that live in it) instead of centring on the files.
    bool reuseFrame = false;
    QString file;            // the file that decided TooFar or OtherCrs
    QString fileCrs;         // its CRS
    bool crsDiffers = false; // a file's known CRS differs from the known project CRS
    FrameFit fit;            // TooFar: what the frame would keep of that file
};

// The frame decision of opening and adding point clouds.
FrameDecision tarvikDecideProjectFrame(const ProjectFrameState& project, const std::vector<FrameFile>& files);

// The frame a project reopens its clouds in: the saved one when it keeps
// every file, else one centred on the files' combined extent with the saved
// scale (a project saved while a far cloud could still join).
ProjectFrame tarvikReopeningFrame(const ProjectFrame& saved, const std::vector<FrameFile>& files);

// Layers that live in the local frame besides the clouds: rasters, vectors,
// a DTM or a CHM with values.
bool tarvikSceneHoldsFramedLayers(const QtSceneModel& scene);

// After clouds were removed: with no source, no framed layer, no tree and no
// study area left, the recorded frame belongs to nothing, so it is dropped
// (shift 0, scale 1, not valid) and the next cloud sets its own. True when it
// was dropped.
bool tarvikReleaseUnusedFrame(QtSceneModel& scene);

} // namespace tarvik
