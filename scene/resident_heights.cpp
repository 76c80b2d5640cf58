/*
 * Turns the z values of a loaded cloud into heights in place: each loaded z is saved, the scaled
 * load shift is subtracted, and the scene is switched to the height domain.
 */
#include "scene/resident_heights.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "scene/scene_model.h"

namespace tarvik {

void tarvikDeclareResidentHeights(QtSceneModel& scene)
{
    if (scene.heightAboveGroundCloud && scene.vertical_domain_hag)
        return;
    const double scale = tarvikSceneLoadScale(scene);
    // With shift -300 and scale 0.5 the offset is -150, so a loaded z of -145 becomes 5; a
    // non-finite shift takes nothing out.
    const double offset = std::isfinite(scene.shiftZ) ? scene.shiftZ * scale : 0.0;
    const std::size_t count = scene.points.size();
    std::vector<std::uint8_t> valid(count);
    scene.pointElevations.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        float& z = scene.points[i].z;
        scene.pointElevations[i] = z;
        valid[i] = std::isfinite(z) ? 1 : 0;
        if (valid[i])
            z = static_cast<float>(static_cast<double>(z) - offset);
    }
    scene.set_vertical_domain_hag(true);
    scene.set_visibility_mask(valid);
    scene.heightAboveGroundCloud = true;
    scene.update_extent();
}

} // namespace tarvik
