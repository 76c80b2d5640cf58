#pragma once
// Ground filtering and DTM interpolation work on elevations, while the
// resident cloud may hold heights above ground after Height Normalization.
// The guard swaps the original elevations into the points for the engine call
// and swaps the heights back afterwards, whatever the engine did.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "terrain/dtm_grid.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "tools/off_window_calls.h"

namespace tarvik {

class QtSceneModel;

inline constexpr const char* kOriginalZUnavailable = "Original elevation Z is unavailable for an elevation-domain tool.";

// Holds the resident points in the elevation domain for its lifetime. The
// constructor swaps z with the original elevations when the cloud holds
// heights (logging the guard line through `log`), or throws
// std::runtime_error(kOriginalZUnavailable) before touching anything when the
// elevations are missing. The destructor swaps back and restores the
// height-above-ground flag and its per-point validity mask as they were.
class ElevationDomainScope {
public:
    ElevationDomainScope(QtSceneModel& scene, const QString& tool, const std::function<void(const QString&)>& log);
    ~ElevationDomainScope();
    ElevationDomainScope(const ElevationDomainScope&) = delete;
    ElevationDomainScope& operator=(const ElevationDomainScope&) = delete;
    bool swapped() const { return swapped_; }

private:
    QtSceneModel& scene_;
    bool swapped_ = false;
    std::vector<std::uint64_t> savedValidity_;
};

// Terrain support of a DTM run: the given ground mask, or the points whose
// LAS class is one of `classes` (used when `useGroundMask` is false).
struct DtmWork {
    DTMParams params;
    bool useGroundMask = true;
    std::vector<std::uint8_t> groundMask;
    std::vector<int> classes = {2};
};

// GroundProcessor::classify on the resident points in the elevation domain,
// off the window, reporting as `run.tool`. When the classifier gave up,
// `failure` (if given) receives its reason, else it is left empty. The
// classifier polls the window's stop; a stopped run throws ProcessingCancelled
// once the classifier returned.
GroundResult runOnElevationZ(ToolRunContext& run, const GroundParams& params, std::string* failure = nullptr);
// build_dtm on the resident points in the elevation domain, off the window;
// the build polls the window's stop and a stopped run throws
// ProcessingCancelled once it returned.
DTMGrid runOnElevationZWithClasses(ToolRunContext& run, const DtmWork& work);

} // namespace tarvik
