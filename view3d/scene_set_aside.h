#pragma once
// The built-in checks of the 3D view run on a synthetic scene inside the real
// view: the user's scene is moved aside (not copied: it may hold millions of
// points) and comes back on every path, exceptions included.

#include <utility>

#include "scene/scene_model.h"

namespace tarvik {

class ScopedSceneSetAside {
public:
    explicit ScopedSceneSetAside(QtSceneModel& scene) : scene_(scene), saved_(std::move(scene))
    {
        scene_ = QtSceneModel();
    }
    ~ScopedSceneSetAside() { scene_ = std::move(saved_); }
    ScopedSceneSetAside(const ScopedSceneSetAside&) = delete;
    ScopedSceneSetAside& operator=(const ScopedSceneSetAside&) = delete;

private:
    QtSceneModel& scene_;
    QtSceneModel saved_;
};

} // namespace tarvik
