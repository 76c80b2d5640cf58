#pragma once
// How many and which resident points a frame of the 3D view draws: the
// frame-time feedback, the budget of camera-animation frames, the draw count
// of a shader or eye-dome frame, the stable thinning of a visible subset and
// of the fixed path, and the forest's detail radius. Plain values and free
// functions, so the rules are tested without a window or a graphics context.

#include <cstdint>
#include <span>
#include <vector>

namespace tarvik {

class QtSceneModel;

// The floor of detail once the camera is still: no fewer points than this
// are drawn (unless the cloud is smaller).
inline constexpr std::uint64_t kDetailFloorPoints = 3'000'000;
// Entries per block of the progressive buffer; a drawn prefix is a whole
// number of blocks.
inline constexpr std::uint64_t kProgressiveDrawBlock = std::uint64_t(1) << 18;
// The largest cloud that gets a progressive copy of its vertices.
inline constexpr std::uint64_t kProgressiveBufferLimit = 20'000'000;

// Feedback carried from frame to frame; an upload resets the first four.
struct PointDetailState {
    double budgetFrameMs = 0.0;   // frame time of the last frame that drew every point
    bool lastFrameFull = false;
    bool lastFrameLimited = false;
    double detailFraction = 0.3;  // share kept by animationPointBudget
    double motionFraction = 0.35; // share drawn while the camera moves
    std::int64_t smoothedDrawCount = 0;

    void resetAfterUpload()
    {
        budgetFrameMs = 0.0;
        lastFrameFull = false;
        lastFrameLimited = false;
        detailFraction = 0.3;
    }
};

// First thing of a shader or eye-dome frame: learn from the last frame.
void updateDetailFeedback(PointDetailState& state, double lastFrameMs);

// Points a camera-animation frame can afford out of `total`.
std::uint64_t animationPointBudget(const PointDetailState& state, std::uint64_t total);

// The full-detail limit: 15,000,000 with the automatic threshold, else the
// user's threshold but at least 1,000,000.
std::uint64_t fullDetailLimit(bool thresholdAuto, std::uint64_t thresholdPoints);

// What a frame knows when it decides its draw count.
struct PointDrawInputs {
    std::uint64_t total = 0;            // N, resident points
    std::uint64_t fullDetailLimit = 15'000'000;
    std::uint64_t minPointBudget = 750'000;
    std::uint64_t scheduleBudget = 0;   // the progressive order's adapted budget
    bool scheduleSettled = false;
    bool adaptive = true;
    bool shaderPath = true;             // false for the eye-dome path
    bool playing = false;               // a camera animation plays
    bool moving = false;                // camera moved within 220 ms
    bool walkerMoving = false;
    bool heavyForest = false;           // moving over realistic trees with placed objects
    bool quickClipDrawing = false;
    double lastFrameMs = 16.67;
};

// The draw count d of a shader or eye-dome frame; updates the state's
// motion share, smoothed count and frame flags.
std::uint64_t decidePointDrawCount(PointDetailState& state, const PointDrawInputs& in);

// Vertices of the progressive buffer to draw for a count d out of n: whole
// blocks of 2^18, at least one block, at most n.
std::uint64_t progressivePrefixCount(std::uint64_t n, std::uint64_t d);

// The standard SplitMix64 finaliser of value + the golden-ratio increment.
std::uint64_t splitMix64(std::uint64_t value);

// Whether the stateless thinning with keep share g keeps entry `index`.
bool thinningKeeps(std::uint64_t index, double g);

// Keep share of the fixed path: 1 up to the full-detail limit, else
// maxPointBudget / n, or the motion share (within 0.05..0.8) while moving.
double fixedPathKeepShare(std::uint64_t n, std::uint64_t fullLimit, std::uint64_t maxPointBudget, bool moving,
                          double motionFraction);

// Thinning of a visible subset to about d of n points, cached per upload so
// that consecutive frames draw the same points.
struct VisibleSampleCache {
    std::vector<std::uint32_t> indices;
    std::int64_t upload = -1;
    std::int64_t total = 0;
    std::int64_t target = 0;
};

std::vector<std::uint32_t> sampleVisibleIndices(VisibleSampleCache& cache, std::span<const std::uint32_t> visible,
                                                std::int64_t uploadCount, std::uint64_t minPointBudget,
                                                std::uint64_t drawCount, std::uint64_t total);

// The radius around the camera within which the forest draws full detail:
// 0 (no limit) when the model's radius is not positive, or is smaller than a
// quarter of the data scale (and 1 unit).
double tarvikForestLodRadius(double modelRadius, double dataScale);
double tarvikForestLodRadius(const QtSceneModel& model, double dataScale);
// True when r <= 0 or the two positions are within r of each other.
bool tarvikWithinRadius(double x1, double y1, double x2, double y2, double radius);

} // namespace tarvik
