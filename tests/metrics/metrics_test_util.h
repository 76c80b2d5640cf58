#pragma once
// Helpers of the metrics tests: points with the members the metrics read, and
// the lines of a written table.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik::test {

inline Point make_point(float x, float y, float z, std::uint8_t cls = 1, std::uint16_t intensity = 0)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    p.intensity = intensity;
    return p;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace tarvik::test
