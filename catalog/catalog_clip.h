#pragma once
// The Catalog Clip: the files of a workflow's Clip node cut, at the end of a
// Catalog run, from the run's height-normalised tile clouds instead of the
// sources. Each tile cloud holds its tile's core points once (the buffers
// around the tiles are never written), so a polygon across tile borders gets
// every point inside it exactly once. A point inside several polygons goes to
// the first of them; a point inside an odd number of a polygon's rings is
// inside it, so holes and overlapping parts of one feature cancel. The
// records are copied from the tile clouds: X and Y keep the sources' scale,
// offset and CRS, Z is the height above ground.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "metrics/plot_polygons.h"

namespace tarvik {

// "clip_" + id + "_" + safe name + ".laz", where the safe name is `name` with
// every byte that is not an ASCII letter, digit, '-' or '_' replaced by '_',
// trailing '_' removed, and "polygon" when nothing is left.
std::string catalog_clip_safe_name(const std::string& name);
std::string catalog_clip_file_name(std::int64_t id, const std::string& name);

// With a non-empty `field`: each polygon takes as its name the first
// non-empty value of an attribute whose name equals the field ignoring ASCII
// case, attributes taken in ascending order of name; otherwise it keeps its
// name.
void apply_catalog_clip_name_field(std::vector<MetricPolygon>& polygons, const std::string& field);

// Where the node's files go: with an empty output directory, "Clip" in the
// run's Products folder; else the output directory joined with the name of
// the run folder, unless that path (with '/' separators, lower-cased) still
// names a TarvikFlow products Clip folder, which is then redirected to
// "Clip" in the run's Products folder.
std::filesystem::path catalog_clip_output_folder(const std::string& output_directory,
                                                 const std::filesystem::path& run_folder,
                                                 const std::filesystem::path& products_folder);

// Writer threads for `files` files: the hardware threads (at least 1), capped
// by `cores_cap` when it is above 0, and at most the number of files.
int catalog_clip_writer_count(int hardware_threads, int cores_cap, std::size_t files);

struct CatalogClipRequest {
    // The run's height-normalised tile clouds; the first one's header (with
    // its CRS records) is the template of every output.
    std::vector<std::filesystem::path> tile_clouds;
    std::vector<MetricPolygon> polygons; // polygon order, names final
    std::filesystem::path folder;        // created when missing
    bool separate = true;                // one file per polygon, else "ALL_POLYGONS.laz"
    // Threads that write the per-polygon files; 0 asks the hardware threads
    // capped by the processing-cores setting.
    int writers = 0;
    // Bytes the clipped records may take in memory; 0 asks half of the
    // memory available when the clip starts. Beyond it the clip stops with an
    // error and writes nothing (the Clip tool, which spills to disk, can
    // serve such polygons).
    std::uint64_t memory_budget = 0;
};

struct CatalogClipFile {
    std::filesystem::path path;
    std::int64_t polygon_id = 0; // the merged file: 0
    std::uint64_t points = 0;
    bool written = false;
    std::string error; // the writer's reason when not written
};

struct CatalogClipResult {
    // One per polygon that received a point, in polygon order, or the merged
    // file; a file that could not be written does not stop the others.
    std::vector<CatalogClipFile> files;
    std::uint64_t points_read = 0;
    std::uint64_t points_clipped = 0;
    int writers = 0;
    // Set when the tile clouds could not be read: then nothing was written.
    std::string error;
};

CatalogClipResult run_catalog_clip_files(const CatalogClipRequest& request);

} // namespace tarvik
