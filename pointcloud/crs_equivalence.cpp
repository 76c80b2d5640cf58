/*
 * Asks GDAL which known systems match a reference and names the best one, provided it stands
 * alone.
 */
#include "pointcloud/crs_equivalence.h"

#include <cpl_conv.h>
#include <ogr_spatialref.h>

namespace tarvik {

std::string crs_equivalent_code(const OGRSpatialReference& srs) {
    int count = 0;
    int* confidence = nullptr;
    OGRSpatialReferenceH* matches = srs.FindMatches(nullptr, &count, &confidence);
    std::string text;
    // The second confidence is read only if a second match exists. Confidences 90 and 70 name the
    // first; 90 and 90 name none.
    if (matches != nullptr && confidence != nullptr && count > 0 && confidence[0] >= 70 &&
        (count == 1 || confidence[1] < confidence[0])) {
        const char* authority = OSRGetAuthorityName(matches[0], nullptr);
        const char* code = OSRGetAuthorityCode(matches[0], nullptr);
        if (authority != nullptr && authority[0] != '\0' && code != nullptr && code[0] != '\0')
            text = std::string(authority) + ":" + code;
    }
    OSRFreeSRSArray(matches);
    CPLFree(confidence);
    return text;
}

} // namespace tarvik
