#include "cli/tiles_tool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/run_progress.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_tiles.h"
#include "pointcloud/spatial_index.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"

namespace tarvik {

const char* const kTilesUsage =
    "Tarvik tiles: split LAS/LAZ into tiles\n\n"
    "  TarvikCLI --tool tiles --input a.laz[,b.laz] | --input-dir <folder> --output-dir <folder> [options]\n\n"
    "Options:\n"
    "  --tile-size <m>       Tile core size (default 200)\n"
    "  --buffer <m>          Overlap buffer added around each core (default 15, 0 = none)\n"
    "  --skip-existing <0|1> Keep valid existing tiles (default 0 = overwrite)\n"
    "  --assign-crs <crs>    CRS written into tiles whose source file has none (e.g. EPSG:26910)\n"
    "  --length-units metres|file  Unit of the tile size and buffer (default metres: converted to the file's "
    "units from its CRS)\n"
    "Output names: <source>_<X>_<Y>.laz where X/Y is the lower-left corner of the tile core.\n";

const char* const kTilesManifestName = "tiles_manifest.txt";

namespace {

namespace fs = std::filesystem;

// "1", "true" and "yes" are on, any other text off.
void read_yes(bool& field, const std::string& value) { field = value == "1" || value == "true" || value == "yes"; }

// The options the tool reads; the inputs are gathered from the same command
// line by collect_utility_inputs.
struct TilesCommandLine {
    std::string input;
    std::string input_dir;
    std::string output_dir;
    // A core under a metre was never cut (such a size used to become 1 m).
    double tile_size = 200.0;
    double buffer = 15.0;
    bool skip_existing = false;
    std::string assign_crs;
    LengthUnits length_units = LengthUnits::Metres;
};

using T = TilesCommandLine;

constexpr CliOption<T> kTilesOptions[] = {
    cli_value<&T::input>({.names = {"--input"}}),
    cli_value<&T::input_dir>({.names = {"--input-dir"}}),
    cli_value<&T::output_dir>({.names = {"--output-dir"}}),
    cli_value<&T::tile_size>({.names = {"--tile-size"}, .range = cli_at_least(1.0)}),
    cli_value<&T::buffer>({.names = {"--buffer"}, .range = cli_from_to(0.0, 10000.0)}),
    cli_value_read_by<read_yes, &T::skip_existing>({.names = {"--skip-existing"}}),
    cli_value<&T::assign_crs>({.names = {"--assign-crs"}}),
    cli_length_units_option<&T::length_units>(),
};

constexpr const char* kManifestMagic = "TARVIK_TILES_MANIFEST 1";

// One line of text per value: a line break inside would end the value early.
std::string single_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return text;
}

std::string manifest_tile_line(const std::string& name, std::uint64_t points, const fs::path& source) {
    return "tile=" + single_line(name) + "\tpoints=" + std::to_string(points) +
           "\tsource=" + single_line(source.string()) + "\n";
}

std::string manifest_text(const TilesManifest& manifest) {
    std::string text = std::string(kManifestMagic) + "\nstate=" + (manifest.complete ? "complete" : "running") +
                       "\ntile_size=" + manifest.tile_size + "\nbuffer=" + manifest.buffer +
                       "\nassign_crs=" + manifest.assign_crs + "\n";
    for (const std::string& name : manifest.stale)
        text += "stale=" + single_line(name) + "\n";
    for (const auto& [name, entry] : manifest.tiles)
        text += manifest_tile_line(name, entry.points, entry.source);
    return text;
}

// Appends the line of a finished tile. One write of a short line with
// O_APPEND: a run killed in the middle leaves at worst a cut last line, which
// readers skip.
bool append_manifest_line(const fs::path& path, const std::string& line, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        error = "Could not update the tile manifest " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            error = "Could not update the tile manifest " + path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) {
        error = "Could not update the tile manifest " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

const fs::path* source_named_by(const fs::path& tile, const std::vector<fs::path>& sources) {
    for (const fs::path& source : sources)
        if (cli_paths_name_same_file(tile, source))
            return &source;
    return nullptr;
}

// A name the manifest may list: a plain file name in the folder, never a path
// that leads out of it.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// "<stem>_<X>_<Y>.laz" for the stem of one of the sources, X and Y whole numbers.
bool tile_name_of(const std::string& name, const std::vector<fs::path>& sources) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".laz") != 0)
        return false;
    for (const fs::path& source : sources) {
        const std::string prefix = source.stem().string() + "_";
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        const std::size_t split = rest.find('_', 1);
        if (split != std::string::npos && parse_int(rest.substr(0, split)) && parse_int(rest.substr(split + 1)))
            return true;
    }
    return false;
}

// Tile-named files of the folder that the previous manifest does not name:
// tiles of a run that kept no manifest here. The first `limit` names in
// order; `count` says how many there are.
std::vector<std::string> unlisted_tiles(const fs::path& folder, const TilesManifest& previous,
                                        const std::vector<fs::path>& sources, std::size_t limit, std::size_t& count) {
    std::vector<std::string> names;
    count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!tile_name_of(name, sources) || previous.tiles.count(name) != 0 || previous.stale.count(name) != 0)
            continue;
        if (source_named_by(it->path(), sources) != nullptr)
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    count = names.size();
    if (names.size() > limit)
        names.resize(limit);
    return names;
}

} // namespace

bool read_tiles_manifest(const fs::path& path, TilesManifest& manifest) {
    manifest = TilesManifest{};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != kManifestMagic)
        return false;
    while (std::getline(in, line)) {
        if (line.rfind("state=", 0) == 0) {
            manifest.complete = line == "state=complete";
        } else if (line.rfind("tile_size=", 0) == 0) {
            manifest.tile_size = line.substr(10);
        } else if (line.rfind("buffer=", 0) == 0) {
            manifest.buffer = line.substr(7);
        } else if (line.rfind("assign_crs=", 0) == 0) {
            manifest.assign_crs = line.substr(11);
        } else if (line.rfind("stale=", 0) == 0) {
            const std::string name = line.substr(6);
            manifest.tiles.erase(name);
            manifest.stale.insert(name);
        } else if (line.rfind("tile=", 0) == 0) {
            const std::size_t points_at = line.find("\tpoints=");
            const std::size_t source_at = line.find("\tsource=");
            if (points_at == std::string::npos || source_at == std::string::npos || source_at < points_at)
                continue;
            const std::optional<long long> points = parse_int(line.substr(points_at + 8, source_at - points_at - 8));
            if (!points || *points < 0)
                continue;
            const std::string name = line.substr(5, points_at - 5);
            manifest.tiles[name] = {static_cast<std::uint64_t>(*points), line.substr(source_at + 8)};
            manifest.stale.erase(name);
        }
    }
    return true;
}

int run_tiles(const Args& args) {
    TilesCommandLine line;
    int exit_code = 0;
    if (cli_walk_answers(kTilesOptions, args.argc, args.argv, line, kTilesUsage, exit_code))
        return exit_code;
    const std::vector<fs::path> sources = collect_utility_inputs(args);
    if (sources.empty() || line.output_dir.empty()) {
        cli_write_stderr("ERROR: --input (or --input-dir) and --output-dir are required. Use --help.\n");
        return kExitUsage;
    }
    // Two sources with one stem would write the same tile names, the later
    // one silently replacing (or, with --skip-existing, "reusing") the earlier tiles.
    fs::path first_sharing, second_sharing;
    if (tile_sources_share_stem(sources, first_sharing, second_sharing)) {
        cli_write_stderr("ERROR: the sources " + first_sharing.string() + " and " + second_sharing.string() +
                         " share the file name \"" + second_sharing.stem().string() +
                         "\", so their tiles would overwrite each other. Rename one of them.\n");
        return kExitUsage;
    }
    const fs::path output_dir(line.output_dir);
    // In the sources' units: those of the first source's CRS, or of the CRS
    // assigned to sources that declare none.
    LengthConversion lengths = las_length_conversion(sources.front(), line.length_units);
    if (!line.assign_crs.empty() && las_path_crs_text(sources.front()).empty())
        lengths = crs_length_conversion(line.assign_crs, line.length_units);
    cli_say_lengths(lengths);
    const double tile_size = lengths.x(line.tile_size);
    const double buffer = lengths.x(line.buffer);
    const bool skip_existing = line.skip_existing;
    const std::string& assign_crs = line.assign_crs;

    // Every source must open before the folder is touched: a damaged header
    // found later would leave a tile set cut short.
    std::uint64_t positions = 0; // the tile positions of every source, for the progress line
    for (const fs::path& source : sources) {
        LasHeaderInfo header;
        std::string error;
        if (!read_las_header_cached(source, header, error)) {
            cli_write_error(source.string() + ": " + error);
            return kExitToolFailed;
        }
        TileGrid grid;
        if (plan_tile_grid(header.min_x, header.min_y, header.max_x, header.max_y, tile_size, grid))
            positions += static_cast<std::uint64_t>(grid.rows) * static_cast<std::uint64_t>(grid.columns);
    }

    // The manifest of the run. The previous one says which existing tiles
    // this run may keep and which files an earlier run left; the new one says
    // "running" until the last tile is done.
    const fs::path manifest_path = output_dir / kTilesManifestName;
    TilesManifest previous;
    const bool had_manifest = read_tiles_manifest(manifest_path, previous);
    // Tiles that no manifest here names were written by another run (or an
    // older tool); a new set written among them would leave two sets under
    // final names, and they cannot be told apart from the user's own files.
    std::size_t unlisted_count = 0;
    const std::vector<std::string> unlisted = unlisted_tiles(output_dir, previous, sources, 3, unlisted_count);
    if (unlisted_count > 0) {
        std::string names;
        for (const std::string& name : unlisted)
            names += (names.empty() ? "" : ", ") + name;
        if (unlisted_count > unlisted.size())
            names += " and " + std::to_string(unlisted_count - unlisted.size()) + " more";
        cli_write_error(output_dir.string() + " holds tiles that its tile manifest does not list (" + names +
                        "); they belong to another run. Remove them or choose another --output-dir.");
        return kExitToolFailed;
    }
    {
        std::error_code ec;
        fs::create_directories(output_dir, ec); // a failure shows in the first write
    }
    TilesManifest manifest;
    manifest.tile_size = format_number(tile_size);
    manifest.buffer = format_number(buffer);
    manifest.assign_crs = single_line(assign_crs);
    // Every file the earlier runs put here; those this run does not write
    // again are removed once it is done.
    std::set<std::string> earlier = previous.stale;
    for (const auto& [name, entry] : previous.tiles)
        earlier.insert(name);
    if (!had_manifest || previous.tile_size != manifest.tile_size || previous.buffer != manifest.buffer ||
        previous.assign_crs != manifest.assign_crs)
        previous.tiles.clear();
    {
        // Tiles of an earlier run with these parameters stay trusted while
        // this run has not reached them, so an interrupted rerun loses nothing;
        // the other earlier files stay listed as stale until they are removed.
        TilesManifest running = manifest;
        running.tiles = previous.tiles;
        for (const std::string& name : earlier)
            if (previous.tiles.count(name) == 0)
                running.stale.insert(name);
        std::string manifest_error;
        if (!write_file_atomically(manifest_path, manifest_text(running), &manifest_error)) {
            cli_write_error(manifest_error);
            return kExitToolFailed;
        }
    }

    std::uint64_t written = 0;
    std::uint64_t reused = 0;
    std::uint64_t empty_positions = 0;
    CliRunProgress progress("tiles", positions, "tile positions");
    for (const fs::path& source : sources) {
        LasHeaderInfo header;
        std::string error;
        if (!read_las_header_cached(source, header, error)) {
            cli_write_error(source.string() + ": " + error);
            return kExitToolFailed;
        }
        TileGrid grid;
        if (!plan_tile_grid(header.min_x, header.min_y, header.max_x, header.max_y, tile_size, grid)) {
            cli_write_error(source.string() + ": the header extent cannot be cut into tiles of " +
                            format_number(tile_size) + " (damaged header or too small --tile-size)");
            return kExitToolFailed;
        }

        SpatialIndex index;
        std::string index_error;
        const fs::path index_path = spatial_index_path(source);
        if (!load_spatial_index(index, index_path, index_error) || !spatial_index_matches_source(index, source)) {
            cli_write_stderr("Building spatial index for " + source.filename().string() + "...\n");
            index = SpatialIndex{};
            const double cell = std::max(5.0, std::min(tile_size / 8.0, 25.0));
            if (!index.build(source, cell, index_error)) {
                cli_write_error(index_error);
                return kExitToolFailed;
            }
            if (!index.save(index_path, index_error))
                cli_write_stderr("WARNING: could not save the index: " + index_error + "\n");
        }

        const std::string stem = source.stem().string();
        for (std::int32_t i = 0; i < grid.rows; ++i) {
            for (std::int32_t j = 0; j < grid.columns; ++j) {
                const CliProgressItem position(progress);
                double x0 = 0.0, y0 = 0.0;
                [[maybe_unused]] double x1 = 0.0, y1 = 0.0;
                tile_grid_core(grid, i, j, x0, y0, x1, y1);
                const TileBounds bounds = tile_grid_bounds(grid, i, j, buffer);

                if (index.query_rect(bounds.min_x, bounds.min_y, bounds.max_x, bounds.max_y).empty()) {
                    ++empty_positions;
                    continue;
                }
                const fs::path tile = output_dir / tile_file_name(stem, x0, y0);
                if (const fs::path* replaced = source_named_by(tile, sources)) {
                    cli_write_error("tile " + tile.string() + ": it would replace the source " + replaced->string());
                    return kExitToolFailed;
                }
                const std::string name = tile.filename().string();
                if (skip_existing && fs::exists(tile)) {
                    // Only a tile the manifest vouches for: a file of the same
                    // name from another source, other parameters or a run cut
                    // short before it was listed is written again.
                    const auto listed = previous.tiles.find(name);
                    LasHeaderInfo existing;
                    std::string existing_error;
                    if (listed != previous.tiles.end() && listed->second.source == single_line(source.string()) &&
                        read_las_header_cached(tile, existing, existing_error) && existing.point_count > 0 &&
                        existing.point_count == listed->second.points) {
                        ++reused;
                        manifest.tiles[name] = listed->second;
                        continue;
                    }
                }
                // Named before it exists, so that a run killed while writing
                // it leaves a file the next run knows to remove.
                std::string tile_error;
                if (!append_manifest_line(manifest_path, "stale=" + single_line(name) + "\n", tile_error)) {
                    cli_write_error(tile_error);
                    return kExitToolFailed;
                }
                if (!write_las_tile(source, &index, bounds, tile, tile_error, TileProgress{}, assign_crs)) {
                    cli_write_error("tile " + tile.string() + ": " + tile_error);
                    return kExitToolFailed;
                }
                LasHeaderInfo written_header;
                std::string written_error;
                if (read_las_header_cached(tile, written_header, written_error) && written_header.point_count > 0) {
                    ++written;
                    manifest.tiles[name] = {written_header.point_count, single_line(source.string())};
                    if (!append_manifest_line(manifest_path,
                                              manifest_tile_line(name, written_header.point_count, source),
                                              written_error)) {
                        cli_write_error(written_error);
                        return kExitToolFailed;
                    }
                } else {
                    std::error_code ec;
                    fs::remove(tile, ec);
                    ++empty_positions;
                }
            }
        }
    }
    // The earlier files this run did not write again; the running manifest
    // keeps naming them until they are gone.
    for (const std::string& name : earlier) {
        if (manifest.tiles.count(name) != 0 || !plain_file_name(name))
            continue;
        const fs::path stale = output_dir / name;
        std::error_code ec;
        if (source_named_by(stale, sources) != nullptr || !fs::is_regular_file(fs::symlink_status(stale, ec)))
            continue;
        if (!fs::remove(stale, ec) && ec) {
            cli_write_error("Could not remove the earlier tile " + stale.string() + ": " + ec.message());
            return kExitToolFailed;
        }
    }
    // Written last: from here on the folder holds exactly the listed tile set.
    manifest.complete = true;
    {
        std::string manifest_error;
        if (!write_file_atomically(manifest_path, manifest_text(manifest), &manifest_error)) {
            cli_write_error(manifest_error);
            return kExitToolFailed;
        }
    }
    cli_write_stdout("TILES_OK written=" + std::to_string(written) + " reused=" + std::to_string(reused) +
                     " empty_positions_skipped=" + std::to_string(empty_positions) +
                     " folder=" + output_dir.string() + "\n");
    return 0;
}

} // namespace tarvik
