#pragma once
// The header's bounding box held against the points themselves. Grids laid
// over a header's box are sized from it before any point is read; one damaged
// bound (a flipped byte) claims a continent, and a loop or an allocation over
// such a box never ends. A box that is implausibly large for its points is
// therefore checked against a scan of the points before it is used.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvik {

namespace las {
struct LasHeader;
}

// Where the records of a file lie, file coordinates; points 0 for none.
struct LasPointBounds {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    std::uint64_t points = 0;
};

// Reads every record. False with the reader's message when a record cannot be
// read (the reader refuses a record far outside the header's box).
bool scan_las_point_bounds(const std::filesystem::path& path, LasPointBounds& bounds, std::string& error);

// True when a grid of `cell`-sized cells over a box of this size would hold
// far more cells than there are points (16 per point, plus 4194304).
bool las_box_is_implausible(double width, double height, double cell, std::uint64_t points);

// Empty when the header's box and the points agree: each side may differ by
// at most `cell` plus a coordinate step. Otherwise the message naming the
// file, both boxes and "the header is damaged". No points always agree.
std::string las_header_box_mismatch(const std::filesystem::path& path, const las::LasHeader& header,
                                    const LasPointBounds& points, double cell);

// Scans the file and compares its header's box with its points: each side
// may differ by at most `cell` plus a coordinate step. False with a message
// naming the file, both boxes and "the header is damaged" otherwise, or with
// the reader's message when the file cannot be read. A file without points
// passes.
bool check_las_header_box(const std::filesystem::path& path, double cell, std::string& error);

// check_las_header_box only when las_box_is_implausible says the header's
// box needs it; otherwise true after reading the header alone.
bool check_las_header_box_if_implausible(const std::filesystem::path& path, double cell, std::string& error);

} // namespace tarvik
