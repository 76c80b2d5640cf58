#pragma once
// The authority code of a CRS that carries none of its own.

#include <string>

class OGRSpatialReference;

namespace tarvik {

// "AUTHORITY:code" of the one CRS in GDAL's database that GDAL finds
// equivalent to the reference, or empty. Confidence 70 and above means an
// equivalent definition under another name (the usual case of WKT written by
// ESRI software); several equally good answers name none.
std::string crs_equivalent_code(const OGRSpatialReference& srs);

} // namespace tarvik
