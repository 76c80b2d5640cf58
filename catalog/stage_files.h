#pragma once
// The stage cache of a Catalog run: the result of every cacheable stage of a
// buffered tile kept in a small binary file in the tile's cache folder, so that
// a later pass over the tile, or a later run with unchanged settings, loads the
// stage instead of computing it again. The parallel tile workers and the tile
// loop write and read the same names, keys and layouts.
//
// Two layouts, little-endian without padding:
//   vector file: u32 magic "TFV1", u64 count n, n elements copied from memory;
//   grid file:   u32 magic "TFG1", i32 columns, i32 rows, f32 origin x, origin y,
//                cell size, minimum, maximum, u64 n, n f32 values, u64 m,
//                m validity bytes.
// A magic packs its four characters with the first as the most significant
// byte, so a vector file begins with the bytes "1VFT".
//
// Every function is free of shared state and may run on any thread at once
// for different files. Readers answer false for anything that is not a
// complete file of the expected kind and count; the caller then recomputes the
// stage and writes the file again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"
#include "terrain/ground_params.h"
#include "terrain/height_grid.h"

namespace tarvik {

inline constexpr std::uint32_t kStageVectorMagic = 0x54465631u; // "TFV1"
inline constexpr std::uint32_t kStageGridMagic = 0x54464731u;   // "TFG1"
inline constexpr std::uint64_t kStageMaxCount = 1'000'000'000;
inline constexpr std::uint64_t kStageVectorHeaderBytes = 12;

// File stage names, one per cached result.
inline constexpr char kStageNoiseFlags[] = "noise_flags_v1";
inline constexpr char kStageGround[] = "ground";
// The ground filter's own terrain mesh beside the mask, kept under the ground
// key so that a reused ground stage builds the very surface the filter made.
inline constexpr char kStageGroundMesh[] = "ground_mesh_v1";
inline constexpr char kStageDtm[] = "dtm";
inline constexpr char kStagePlotPoints[] = "plot_points_v1";
inline constexpr char kStageChm[] = "chm";
// The DTM and CHM over the tile's whole buffered window, under the keys of
// their core stages.
inline constexpr char kStageDtmBuffered[] = "dtm_buffered_v1";
inline constexpr char kStageChmBuffered[] = "chm_buffered_v1";
// The tile's lowest pit-free layer samples along its own hull, under the key
// of its CHM stage: x, y and z bits, three values per sample.
inline constexpr char kStageChmEdge[] = "chm_edge_v1";
inline constexpr char kStageTreePoints[] = "tree_points_v1";
inline constexpr char kStageTreePointLabels[] = "tree_point_labels_v1";
inline constexpr char kStageGeometryClasses[] = "geometry_classes_v1";
inline constexpr char kStageVoxelAccumulators[] = "voxel_accumulators_v1";
inline constexpr char kGridMetricsMarkerStage[] = "gridmetrics_aligned_v2";

// Writers create the parent folders (a folder that cannot be made throws the
// filesystem error of "create_directories"), write the file under a temporary
// name and move it into place; false when a write failed.
bool write_stage_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& values);
bool write_stage_floats(const std::filesystem::path& path, const std::vector<float>& values);
// Tree labels: unsigned 32-bit values in the 4-byte element layout.
bool write_stage_floats(const std::filesystem::path& path, const std::vector<std::uint32_t>& values);
bool write_stage_u64(const std::filesystem::path& path, const std::vector<std::uint64_t>& values);
// The 48-byte resident records byte for byte, the two padding bytes as 0.
bool write_stage_points(const std::filesystem::path& path, const std::vector<Point>& points);
// Triangles as 36-byte records of nine floats (three x, y, z corners).
bool write_stage_triangles(const std::filesystem::path& path, const std::vector<TerrainTriangle>& triangles);
bool write_stage_grid(const std::filesystem::path& path, const DTMGrid& grid);
// A CHM stores its raster fields like a DTM; its texts are not stored.
bool write_stage_grid(const std::filesystem::path& path, const HeightGrid& grid);

// Readers accept a file only when its magic matches, its count is at most
// kStageMaxCount, equals `expected` unless that is 0, and the file holds all
// the elements its count announces. On false the output is left as it was.
bool read_stage_bytes(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::uint64_t expected);
bool read_stage_floats(const std::filesystem::path& path, std::vector<float>& out, std::uint64_t expected);
bool read_stage_floats(const std::filesystem::path& path, std::vector<std::uint32_t>& out, std::uint64_t expected);
bool read_stage_u64(const std::filesystem::path& path, std::vector<std::uint64_t>& out);
bool read_stage_points(const std::filesystem::path& path, std::vector<Point>& out, std::uint64_t expected);
bool read_stage_triangles(const std::filesystem::path& path, std::vector<TerrainTriangle>& out);
// True only for a complete grid file with columns > 0, rows > 0 and at least
// one value. The value and mask counts are not checked against the grid size.
bool read_stage_grid(const std::filesystem::path& path, DTMGrid& out);
// Fills the raster fields only; the texts of the grid stay as they were.
bool read_stage_grid(const std::filesystem::path& path, HeightGrid& out);

// The stage key of a tile and a workflow node: the key the run fixed for the
// node when the table holds one, else the signature hash of the tile's
// signature text, "|" and the node id.
std::string catalog_stage_key(const std::unordered_map<std::int32_t, std::string>& node_keys,
                              const std::string& tile_signature, std::int32_t node_id);

// "<folder>/<stage>_<key>.bin".
std::filesystem::path catalog_stage_file(const std::filesystem::path& tile_cache_folder, const std::string& key,
                                         const std::string& stage);

// The file of the tree-point labels beside a tree-point file: its name with the
// leading "tree_points_v1" replaced by "tree_point_labels_v1".
std::filesystem::path tree_point_labels_file(const std::filesystem::path& tree_points_file);

// Grid-metrics outputs of a tile: the completion marker in the tile cache
// folder, "gridmetrics_aligned_v2_<key>.done", whose whole content is the key;
// and the per-tile table "tile_<id>.csv" in the node's tile folder.
std::filesystem::path grid_metrics_done_marker(const std::filesystem::path& tile_cache_folder, const std::string& key);
std::filesystem::path grid_metrics_tile_csv(const std::filesystem::path& folder, std::uint64_t tile_id);
// Writes the marker (parent folders created); false when the write failed.
bool write_grid_metrics_done_marker(const std::filesystem::path& marker, const std::string& key);
// The stage counts as cached only when both the marker and the table exist.
bool grid_metrics_stage_cached(const std::filesystem::path& marker, const std::filesystem::path& tile_csv);

// The per-tile voxel table "tile_<id>_voxel_metrics.csv" in the node's voxel folder.
std::filesystem::path voxel_metrics_tile_csv(const std::filesystem::path& folder, std::uint64_t tile_id);

} // namespace tarvik
