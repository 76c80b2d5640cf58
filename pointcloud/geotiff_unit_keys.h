#pragma once
// GeoTIFF key numbers and the EPSG units of length they name, shared by the
// two readers of a LAS file's coordinate units (from the records, through GDAL).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::geotiff_keys {

constexpr std::uint16_t kGeographicTypeKey = 2048;
constexpr std::uint16_t kProjectedCsTypeKey = 3072;
constexpr std::uint16_t kProjLinearUnitsKey = 3076;
constexpr std::uint16_t kVerticalCsTypeKey = 4096;
constexpr std::uint16_t kVerticalUnitsKey = 4099;
constexpr std::uint16_t kUserDefined = 32767;

// The factor PROJ gives the US survey foot of a system it builds from its EPSG code.
constexpr double kUsFootOfProj = 12.0 / 39.37;

struct KeyUnit {
    std::uint16_t code;
    double metres;
    const char* name;
    double metres_of_proj; // the factor PROJ gives the unit of a system it builds from its EPSG code
};

// The EPSG units of length that GeoTIFF keys name in practice. A system that
// GDAL builds from its EPSG code takes PROJ's figure instead, which for the US
// survey foot is 12/39.37.
inline constexpr KeyUnit kKeyUnits[] = {
    {9001, 1.0, "metre", 1.0},
    {9002, 0.3048, "foot", 0.3048},
    {9003, 1200.0 / 3937.0, "US survey foot", kUsFootOfProj},
    {9005, 0.3047972654, "Clarke's foot", 0.3047972654},
    {9036, 1000.0, "kilometre", 1000.0},
};

inline const KeyUnit* key_unit(std::uint16_t code)
{
    for (const KeyUnit& u : kKeyUnits)
        if (u.code == code)
            return &u;
    return nullptr;
}

// The value of a short key held in the directory itself; 0 when absent.
inline std::uint16_t held_key(const std::vector<std::uint16_t>& keys, std::uint16_t wanted)
{
    if (keys.size() < 4)
        return 0;
    const std::size_t entries = std::min<std::size_t>(keys[3], (keys.size() - 4) / 4);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t base = 4 + 4 * e;
        if (keys[base] == wanted && keys[base + 1] == 0)
            return keys[base + 3];
    }
    return 0;
}

} // namespace tarvik::geotiff_keys
