#pragma once
// Taking the result of a streamed-view task (a region of a streamed
// collection read in the background) into the scene model and the views:
// stale results are dropped and asked for again, results that arrive while a
// tool owns the resident points wait for the tool's end, and a result for a
// region inside the last one extends the resident points up to a cap.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pointcloud/point.h"
#include "window/streamed_view_state.h"

namespace tarvik {

class StreamingProjectCatalog;
class TarvikMainWindow;
struct PrebuiltPointLod;

struct StreamingViewResult {
    std::vector<Point> points;
    std::string error;
    bool ok = false;
    std::uint64_t selectionRevision = 0;
    std::shared_ptr<StreamingProjectCatalog> catalog;
    double readSeconds = 0.0;
    std::array<double, 4> extent{}; // min x, min y, max x, max y (local frame)
    bool viewBased = false;
    std::uint64_t budget = 0;
    std::shared_ptr<PrebuiltPointLod> lod;
};

// min(max(2 x budget, 2,000,000), 8,000,000).
std::uint64_t tarvikStreamedMergeCap(std::uint64_t budget);
// floor(3 x log2(max(area, 1e-9))).
int tarvikStreamedZoomBucket(const std::array<double, 4>& extent);
// True when the result's points are added after the resident ones.
bool tarvikMergesStreamedResult(const StreamedViewState& state, const StreamingViewResult& result,
                                std::uint64_t residentPoints);

// What the streamed reads draw from changed (the collection's overview
// arrived): the next refresh reads whatever its region, also when it is the
// one a running read defers until its result is in.
void tarvikForgetStreamedRegion(TarvikMainWindow& window);

// Applies one finished result; `streamingRefreshRunning` is cleared first.
void tarvikApplyStreamingViewResult(TarvikMainWindow& window, StreamedViewState& state, StreamingViewResult result);

} // namespace tarvik
