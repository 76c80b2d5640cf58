#pragma once
// Points read from a source enter the catalog's float frame as
// (file coordinate + shift) x scale. The readers apply shift and a positive
// scale in double precision before narrowing, which keeps the detail that
// large projected coordinates lose as floats; a negative scale, which the
// readers do not take, is applied afterwards.

#include <cstdint>
#include <vector>

#include "pointcloud/copc_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "pointcloud/spatial_las_reader.h"

namespace tarvik::detail {

inline double reader_scale(const PointCloudLoadTransform& t) { return t.scale > 0.0 ? t.scale : 1.0; }

inline void set_frame(LaxRectangleReadOptions& request, const PointCloudLoadTransform& t) {
    request.transform = true;
    request.shift_x = t.shift_x;
    request.shift_y = t.shift_y;
    request.shift_z = t.shift_z;
    request.scale = reader_scale(t);
    request.eight_bit_colour = t.force8bit;
}

inline void set_frame(CopcReadRequest& request, const PointCloudLoadTransform& t) {
    request.shift_x = t.shift_x;
    request.shift_y = t.shift_y;
    request.shift_z = t.shift_z;
    request.scale = reader_scale(t);
    request.eight_bit_colour = t.force8bit;
}

// Completes points[from..] read with set_frame: the rest of the scale, the
// transform's attribute selection and the source index.
inline void finish_frame(std::vector<Point>& points, std::size_t from, const PointCloudLoadTransform& t,
                         std::uint32_t source_index) {
    const double rest = t.scale > 0.0 ? 1.0 : t.scale;
    for (std::size_t i = from; i < points.size(); ++i) {
        Point& p = points[i];
        if (rest != 1.0) {
            p.x = static_cast<float>(p.x * rest);
            p.y = static_cast<float>(p.y * rest);
            p.z = static_cast<float>(p.z * rest);
        }
        apply_load_field_mask(p, t);
        p.source_index = source_index;
    }
}

} // namespace tarvik::detail
