#pragma once
// The octree of a COPC file: its info record ("copc"/1), the hierarchy
// ("copc"/1000) with every page followed, and the decoding of one node's LAZ
// chunk. Each node's points are one independent chunk, so nodes decode on
// separate threads with separate decoders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/las/las_header.h"
#include "pointcloud/laz/laszip_vlr.h"

namespace tarvik {

struct CopcInfo {
    double center_x = 0.0, center_y = 0.0, center_z = 0.0;
    double halfsize = 0.0; // half the edge of the root cube
    double spacing = 0.0;  // point spacing at depth 0; halves with every level
    std::uint64_t root_hierarchy_offset = 0;
    std::uint64_t root_hierarchy_size = 0;
    double gps_time_min = 0.0, gps_time_max = 0.0;
};

inline constexpr std::size_t kCopcInfoSize = 160;
inline constexpr std::size_t kCopcHierarchyEntrySize = 32;

// Decodes the 160-byte payload of the info record. False with a message when
// it is short or its cube is unusable (not finite, halfsize or spacing <= 0).
bool parse_copc_info(const std::uint8_t* data, std::size_t size, CopcInfo& out, std::string* error);


struct CopcNodeKey {
    std::int32_t depth = 0;
    std::int32_t x = 0, y = 0, z = 0;
};

// A node that holds points: where its LAZ chunk is and how many points it has.
struct CopcNode {
    CopcNodeKey key;
    std::uint64_t offset = 0;     // file offset of the chunk
    std::uint64_t byte_count = 0; // bytes of the chunk
    std::uint64_t point_count = 0;
};

// World-coordinate cube of a node.
struct CopcNodeBounds {
    double min_x, min_y, min_z, max_x, max_y, max_z;
};

class CopcFile {
public:
    CopcFile() = default;
    ~CopcFile();
    CopcFile(const CopcFile&) = delete;
    CopcFile& operator=(const CopcFile&) = delete;

    // Reads the header, the info record, the LAZ item list and every page of
    // the hierarchy, checking each offset and size against the file. The file
    // stays open for decode_node.
    // Node bounds come from the info record's cube alone, so a cube that is
    // not the one the points were filed by finds them in the wrong nodes and
    // a box read silently returns too few: open() also refuses a cube whose
    // arithmetic overflows, that does not hold the header's bounding box, or
    // under which a node holding points lies outside that box.
    bool open(const std::filesystem::path& path, std::string* error);
    // After a failed open(): true when the failure was such a cube, the file
    // being otherwise readable as LAZ.
    bool cube_does_not_fit() const { return cube_does_not_fit_; }

    const las::LasHeader& header() const { return header_; }
    const CopcInfo& info() const { return info_; }
    // Nodes with at least one point, in the order the hierarchy lists them.
    const std::vector<CopcNode>& nodes() const { return nodes_; }
    std::uint16_t record_length() const { return header_.point_data_record_length; }
    std::uint8_t point_format() const { return header_.point_data_format; }
    const laz::LaszipVlr& laszip() const { return laszip_; }

    CopcNodeBounds node_bounds(const CopcNodeKey& key) const;
    // Spacing of the points of a level: the root spacing halved per level.
    double level_spacing(std::int32_t depth) const;

    // Decodes the node's chunk into `records` (point_count × record_length
    // bytes, replaced). Safe to call from several threads at once.
    bool decode_node(const CopcNode& node, std::vector<std::uint8_t>& records, std::string* error) const;

private:
    bool read_hierarchy(std::string* error);
    bool check_cube(std::string* error);

    int fd_ = -1;
    std::uint64_t file_size_ = 0;
    las::LasHeader header_;
    CopcInfo info_;
    laz::LaszipVlr laszip_;
    std::vector<CopcNode> nodes_;
    bool cube_does_not_fit_ = false;
};

// Orders nodes by depth, then x, y, z: the fixed order in which a point limit
// takes the first points.
bool copc_node_before(const CopcNode& a, const CopcNode& b);

} // namespace tarvik
