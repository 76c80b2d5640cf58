#pragma once
// Short labels for CRS texts, and copies of rasters, vector files and LAS/LAZ
// files in another CRS.
//
// A CRS text is anything GDAL's SetFromUserInput accepts without reading files
// or the network: "EPSG:26910", "ESRI:102039", WKT, PROJJSON or a PROJ string.
// Every output is written under a temporary name beside the target and moved
// into place only when it was written completely; a failure leaves an earlier
// output as it was.

#include <filesystem>
#include <string>

#include <gdalwarper.h>

#include "pointcloud/las/las_header.h"

namespace tarvik {

// "EPSG:26910 (NAD83 / UTM zone 10N)": the authority and code of the CRS with
// its name. A CRS of another authority keeps that authority ("ESRI:102039
// (...)"). Without a code: the CRS name, else the text itself. Empty for an
// empty or unreadable text.
std::string crs_identify(const std::string& crs_text);

// A CRS text as OGC WKT, the form a GDAL dataset takes (GDALSetProjection
// refuses "EPSG:n"); empty for an empty or unreadable text.
std::string crs_text_wkt(const std::string& crs_text);

// The "crs" member of a GeoJSON feature collection, with its trailing comma:
// "\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"urn:ogc:def:crs:EPSG::<code>\"}},"
// (the form GDAL reads and writes) when the text names or identifies an EPSG
// code; "urn:ogc:def:crs:<AUTHORITY>::<code>" for a code of another
// authority; and for a CRS without any code, its OGC WKT as the name, which
// GDAL reads as well, so that no product in a user-defined CRS opens as WGS
// 84. Empty for an empty or unreadable text and for EPSG:4326, which is what
// GeoJSON means without the member (naming it would invite latitude-first
// readings).
std::string geojson_crs_member(const std::string& crs_text);

// The warp resampling of a resampling index: clamped to 0..3, then nearest
// neighbour, bilinear, cubic, Lanczos.
GDALResampleAlg raster_resampling_for_index(int resampling);

// Warps any raster GDAL opens into target_crs and writes it as a tiled,
// DEFLATE-compressed GeoTIFF. An empty source_crs means the raster's own CRS.
bool reproject_raster(const std::filesystem::path& source, const std::filesystem::path& output,
                      const std::string& source_crs, const std::string& target_crs, std::string& error,
                      int resampling);

// Copies every layer, field and feature of a vector file into target_crs. The
// output format follows the extension, in any letter case: ".gpkg"
// (GeoPackage, one layer per source layer) or ".shp" (Shapefile, which holds
// a single layer, so sources with several layers are refused). An empty
// source_crs means each layer's own CRS. An existing output is replaced.
bool reproject_vector(const std::filesystem::path& source, const std::filesystem::path& output,
                      const std::string& source_crs, const std::string& target_crs, std::string& error);

// The CRS a LAS/LAZ header declares, as a CRS text: the CRS of the header
// summary (las_crs_summary), given as the file's own WKT where it came from
// one, else as its code ("EPSG:n"). Empty when none can be read.
std::string las_file_crs_text(const las::LasHeader& header);

// The same CRS text for the LAS/LAZ file at `path`, its header read through
// the header cache: what every product made from the file carries. Empty when
// the file declares no CRS or its header cannot be read.
std::string las_path_crs_text(const std::filesystem::path& path);

// Rewrites the CRS records of a header as LAS 1.4 requires for point formats
// 6 to 10: the CRS it declares (las_file_crs_text), converted by GDAL into one
// OGC WKT record, with the WKT bit of the global encoding set; its GeoTIFF
// key records are removed. False, with the header unchanged, when it declares
// no CRS that GDAL can read.
bool declare_las_crs_as_wkt(las::LasHeader& header);

// Copies a LAS/LAZ file with every point transformed (x, y and z) from
// source_crs (empty: the CRS the file declares) into target_crs. Scale factors
// and offsets are chosen for the target's units (1e-7 for degrees, 0.001 for
// metres and feet); the bounds are those of the written points. Every other
// header field, the point records' other attributes and the VLRs other than
// the CRS records are kept; the CRS record is written as tiles get theirs
// (WKT with the WKT bit for LAS 1.4, else GeoTIFF keys for EPSG codes).
// Compressed when the output ends in ".laz". True only after the output was
// completely written.
bool reproject_las(const std::filesystem::path& source, const std::filesystem::path& output,
                   const std::string& source_crs, const std::string& target_crs, std::string& error);

} // namespace tarvik
