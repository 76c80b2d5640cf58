#pragma once
// The one resident point record. Every loader fills it, every engine, view and
// writer reads it. Its layout is fixed at 48 bytes so that clouds of hundreds of
// millions of points stay within memory and vectors of it can be shared by
// address with the parallel readers.

#include <cstdint>

namespace tarvik {

struct Point {
    // Coordinates in the cloud's local frame: (world + shift) x scale, narrowed.
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    std::uint32_t tree_id = 0; // 0 = the point belongs to no tree
    std::uint16_t intensity = 0;
    std::uint8_t classification = 0; // legacy 5-bit or extended 8-bit class
    // Colour scaled to 8 bits; white when the point carries none.
    std::uint8_t red = 255;
    std::uint8_t green = 255;
    std::uint8_t blue = 255;
    std::uint8_t has_rgb = 0;
    std::uint8_t return_number = 1;
    std::uint8_t number_of_returns = 1;
    // Bit 0 synthetic, 1 key-point, 2 withheld, 3 overlap, 4 scan direction,
    // 5 edge of flight line; bits 6 and 7 always 0.
    std::uint8_t flags = 0;
    std::uint8_t user_data = 0;
    std::uint8_t scanner_channel = 0;
    float scan_angle = 0.0f; // degrees
    double gps_time = 0.0;
    std::uint16_t point_source_id = 0;
    std::uint32_t source_index = 0; // index into PointCloud::source_paths
};

static_assert(sizeof(Point) == 48, "Point must stay 48 bytes");

// A first or intermediate return of a multi-return pulse; every other return
// (number of returns 0 or 1, or the pulse's last) is a last or single return,
// the returns a ground search looks among by default.
constexpr bool hidden_return(std::uint8_t return_number, std::uint8_t number_of_returns)
{
    return number_of_returns > 1 && return_number < number_of_returns;
}

inline constexpr std::uint8_t kPointFlagSynthetic = 1u << 0;
inline constexpr std::uint8_t kPointFlagKeypoint = 1u << 1;
inline constexpr std::uint8_t kPointFlagWithheld = 1u << 2;
inline constexpr std::uint8_t kPointFlagOverlap = 1u << 3;
inline constexpr std::uint8_t kPointFlagScanDirection = 1u << 4;
inline constexpr std::uint8_t kPointFlagEdgeOfFlightLine = 1u << 5;

} // namespace tarvik
