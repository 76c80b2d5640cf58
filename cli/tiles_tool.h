#pragma once
// The tiles tool: cuts LAS/LAZ files into square, optionally buffered LAZ
// tiles on a grid that starts at each file's own header minimum.
//
//   TarvikCLI --tool tiles --input a.laz[,b.laz] | --input-dir <folder> --output-dir <folder> [options]

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cli/cli_args.h"
#include "pointcloud/las_tiles.h" // tile_file_name

namespace tarvik {

extern const char* const kTilesUsage;

// The tile set of a folder is described by its manifest, "tiles_manifest.txt",
// so that a run that was interrupted is visible as such:
//
//   TARVIK_TILES_MANIFEST 1
//   state=running | state=complete
//   tile_size=200
//   buffer=15
//   assign_crs=EPSG:26910
//   stale=<name>                                        (a file the tool may have left)
//   tile=<name>\tpoints=<count>\tsource=<source path>   (one line per tile)
//
// A run rewrites it with state=running before it touches any tile; the tiles
// of the earlier set that it does not keep are listed as stale. Before each
// tile it appends a stale line for the tile's name and after it the tile's
// line, so every file the tool ever put into the folder is named in the
// manifest. As its last steps it removes the stale files it did not write
// again and rewrites the manifest with state=complete and exactly the tiles of
// the run. A folder whose manifest is missing or says running holds an
// unfinished tile set; a killed run's leftovers are removed by the next run.
// Tile-named files that no manifest lists belong to another run, and the tool
// refuses to write among them. --skip-existing keeps a tile only when the
// manifest lists it, for the same source and parameters, with the point count
// its header has now.
extern const char* const kTilesManifestName;

struct TilesManifestEntry {
    std::uint64_t points = 0;
    std::string source;
};

struct TilesManifest {
    bool complete = false;
    std::string tile_size;
    std::string buffer;
    std::string assign_crs;
    std::map<std::string, TilesManifestEntry> tiles; // by tile file name; a later line wins
    std::set<std::string> stale;                     // names not (or no longer) in the listed set
};

// Reads a manifest; false when the file is missing or not a manifest. Lines
// that do not parse (a line cut by a killed run) are skipped; of a stale and a
// tile line for one name the later one holds.
bool read_tiles_manifest(const std::filesystem::path& path, TilesManifest& manifest);

// Returns 0 on success or help, 2 on a usage error, 3 on a failure.
int run_tiles(const Args& args);

} // namespace tarvik
