#pragma once
// COPC (cloud-optimised point cloud) files: recognition by their info record,
// summary and point reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

struct CopcReadRequest {
    bool use_bounds = false;
    // Colour taken as 8-bit values capped at 255 instead of 16-bit values / 257.
    bool eight_bit_colour = false;
    double min_x = 0.0, min_y = 0.0, min_z = 0.0;
    double max_x = 0.0, max_y = 0.0, max_z = 0.0;
    double resolution = 0.0; // octree resolution when above 0
    double shift_x = 0.0, shift_y = 0.0, shift_z = 0.0;
    double scale = 1.0;
    std::uint64_t max_points = 0; // 0 = all
};

struct CopcSummary {
    bool is_copc = false;
    std::uint64_t point_count = 0;
    double min_x = 0.0, min_y = 0.0, min_z = 0.0;
    double max_x = 0.0, max_y = 0.0, max_z = 0.0;
};

// Reads from the octree, so a box, a resolution or a point limit decodes only
// the nodes it needs. Resolution: every level down to the first whose point
// spacing is at or below it. Point limit: the first points in the order of the
// nodes by depth, then x, y, z, each node's points as stored. Box faces count
// as inside. Summary: the header's count and bounds, no point read.

// True when the file's VLRs hold the COPC info record ("copc", 1). Never fails.
bool is_copc_file(const std::filesystem::path& path);
bool read_copc_header(const std::filesystem::path& path, CopcSummary& out, std::string& error);
bool read_copc_points(const std::filesystem::path& path, const CopcReadRequest& request, std::vector<Point>& out,
                      bool& has_colour, std::string& error);

class CopcFile;
struct CopcNode;
// Whether read_copc_points with `request` decodes `node` of `file`: a node
// whose cube, allowed the rounding of the stored coordinates, meets the box
// (every node when the request has no box).
bool copc_node_meets_request(const CopcFile& file, const CopcNode& node, const CopcReadRequest& request);

// Called with every request read_copc_points receives (null: none). Lets tests
// see what the loaders ask for; set it only while no read runs.
using CopcRequestObserver = std::function<void(const CopcReadRequest&)>;
void set_copc_request_observer(CopcRequestObserver observer);

} // namespace tarvik
