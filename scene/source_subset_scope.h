#pragma once
// The processing input made of the checked loaded sources. While a scope is
// active the scene holds only the points of the chosen sources (renumbered to
// their position in the choice) and the scope keeps the full cloud with the
// scene's per-point arrays, CHM and flags. At the end the processed subset is
// merged back into the full cloud (the run succeeded) or the full cloud is put
// back exactly as it was (the run failed or was abandoned).
//
// When every loaded source is chosen the scope stays inactive and changes
// nothing, so callers create one for every run. The full cloud is moved, never
// copied. Construction and both ends run on the GUI thread.

#include <cstdint>
#include <vector>

#include "scene/scene_model.h"

namespace tarvik {

class SourceSubsetScope {
public:
    // Throws std::runtime_error, leaving the scene unchanged, when the choice
    // is empty, names a source that is no longer loaded, names a source that is
    // not completely resident, or selects no resident point. A source chosen
    // twice counts once. keepProcessedChm: the CHM the run makes stays after a
    // merge (otherwise the CHM from before the run comes back).
    SourceSubsetScope(QtSceneModel& scene, std::vector<std::uint64_t> chosenSources, bool keepProcessedChm);
    ~SourceSubsetScope();
    SourceSubsetScope(const SourceSubsetScope&) = delete;
    SourceSubsetScope& operator=(const SourceSubsetScope&) = delete;

    bool isActive() const { return active_; }

    // Ends an active scope: keepResults merges the processed subset into the
    // full cloud, otherwise the full cloud comes back unchanged. Throws
    // std::runtime_error when the processed points name a source position
    // beyond the choice; the scope then stays active and its destructor puts
    // the full cloud back.
    void mergeBack(bool keepResults);

private:
    void merge();
    void discard();
    void restoreColorMode();

    QtSceneModel* scene_;
    PointCloud savedCloud_;
    std::vector<float> savedElevations_;
    std::vector<float> savedCompanionValues_;
    std::vector<std::uint8_t> savedGroundMask_;
    std::vector<std::uint32_t> savedTreeIds_;
    std::vector<std::uint64_t> chosen_;
    HeightGrid savedChm_;
    bool keepProcessedChm_ = false;
    bool savedHeightAboveGround_ = false;
    bool savedNormalizedDisplay_ = false;
    bool active_ = false;
    std::int32_t savedColorMode_ = 1;
    bool savedHasColour_ = false;
};

} // namespace tarvik
