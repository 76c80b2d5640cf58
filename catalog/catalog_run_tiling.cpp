/*
 * Turns a plan and the settings it was cut with into a text record, reads such a record back, and
 * decides whether two tilings are the same. The builder keeps the plan's tile order, the text
 * holds it and the comparison goes index by index, so that order must survive the whole way.
 * Writer and reader agree through the first line and the key names alone: a key renamed in one
 * must be renamed in the other. Reading gathers single values by key, so their order in the file
 * is free, and hands over a result only once every check has passed.
 */
#include "catalog/catalog_run_tiling.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "catalog/catalog_plan.h"
#include "pointcloud/text_to_las.h"
#include "runtime/checked_text_file.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Written and compared whole, so any change to it makes records written before unreadable.
constexpr std::string_view kFirstLine = "tarvik catalog tiling 1";
// A record of a million tiles is some 100 MB; no plan the panel builds comes
// near it.
constexpr std::uint64_t kMaxRecordBytes = 64ull << 20;
constexpr std::size_t kMaxTiles = 1'000'000;

std::string flag(bool on)
{
    return on ? "true" : "false";
}

// Exact and case-sensitive. A missing key arrives here as empty text and gives no value, which
// keeps it apart from a stored false.
std::optional<bool> read_flag(std::string_view text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

std::optional<double> read_length(std::string_view text, double lowest, double highest)
{
    const std::optional<double> value = parse_double(text);
    // NaN compares false with both bounds and would pass them, hence the test for finite. The
    // bounds themselves are accepted: a manual buffer of 0 or 1000 reads.
    if (!value || !std::isfinite(*value) || *value < lowest || *value > highest)
        return std::nullopt;
    return value;
}

// "id,min x,min y,max x,max y" with a non-empty core.
std::optional<CatalogRunTile> read_tile(std::string_view text)
{
    const std::vector<std::string> fields = tarvikSplitTextFields(text, ',');
    if (fields.size() != 5)
        return std::nullopt;
    const std::optional<long long> id = parse_int(fields[0]);
    // Checked before the cast to 32 bits, where 4294967297 would otherwise wrap to id 1.
    if (!id || *id < 1 || *id > 0xffffffffll)
        return std::nullopt;
    CatalogRunTile tile;
    tile.id = static_cast<std::uint32_t>(*id);
    double* values[] = {&tile.min_x, &tile.min_y, &tile.max_x, &tile.max_y};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<double> v = parse_double(fields[i + 1]);
        if (!v || !std::isfinite(*v))
            return std::nullopt;
        *values[i] = *v;
    }
    // Equal edges pass; only a reversed pair is refused.
    if (!(tile.max_x >= tile.min_x) || !(tile.max_y >= tile.min_y))
        return std::nullopt;
    return tile;
}

// Equal up to the last bits a computation of the same grid may differ in.
bool same_length(double a, double b)
{
    // The tolerance grows with the larger value but never falls below 1e-9: at a coordinate of
    // 500000 it is 0.0005, at 0.2 it stays 1e-9.
    return std::abs(a - b) <= 1e-9 * std::max({1.0, std::abs(a), std::abs(b)});
}

} // namespace

fs::path catalog_run_tiling_path(const fs::path& run_folder)
{
    return run_folder / "TarvikFlow" / "catalog_tiling.txt";
}

CatalogRunTiling catalog_run_tiling(const CatalogTileSettings& settings, const CatalogPlan& plan)
{
    CatalogRunTiling tiling;
    tiling.settings = settings;
    tiling.tile_size = plan.tile_size;
    tiling.buffer = plan.buffer;
    tiling.cols = plan.cols;
    tiling.rows = plan.rows;
    // Tiles without points leave no line, so the record may hold fewer tiles than cols x rows.
    for (const CatalogPlanTile& tile : plan.tiles)
        if (tile.populated && tile.points > 0)
            tiling.tiles.push_back({tile.id, tile.min_x, tile.min_y, tile.max_x, tile.max_y});
    return tiling;
}

std::string catalog_run_tiling_text(const CatalogRunTiling& tiling)
{
    const CatalogTileSettings& s = tiling.settings;
    std::string text(kFirstLine);
    text += "\n";
    text += "tile_size=" + format_number(s.tile_size) + "\n";
    text += "adaptive_tile_size=" + flag(s.adaptive_tile_size) + "\n";
    text += "own_tiles=" + flag(s.own_tiles) + "\n";
    text += "automatic_buffer=" + flag(s.automatic_buffer) + "\n";
    text += "manual_buffer=" + format_number(s.manual_buffer) + "\n";
    // The plan's own side, under another key than the panel's tile_size above, since both go into
    // one map when read.
    text += "plan_tile_size=" + format_number(tiling.tile_size) + "\n";
    text += "buffer=" + format_number(tiling.buffer) + "\n";
    text += "grid=" + std::to_string(tiling.cols) + "x" + std::to_string(tiling.rows) + "\n";
    for (const CatalogRunTile& tile : tiling.tiles)
        text += "tile=" + std::to_string(tile.id) + "," + format_number(tile.min_x) + "," + format_number(tile.min_y) +
                "," + format_number(tile.max_x) + "," + format_number(tile.max_y) + "\n";
    return text;
}

bool read_catalog_run_tiling(const fs::path& file, CatalogRunTiling& tiling, std::string& error)
{
    std::string text;
    const auto head = [](std::string_view first) { return first.substr(0, kFirstLine.size()) == kFirstLine; };
    if (read_checked_text_file(file, head, kMaxRecordBytes, text, &error) != CheckedTextRead::Ok)
        return false;
    const auto fault = [&](const std::string& what) {
        error = file.string() + ": " + what;
        return false;
    };
    // A view into text, as are the lines, keys and values cut from it; text must stay unchanged
    // until the loop ends.
    std::string_view rest(text);
    // Cuts one line off the front of rest. Without a final newline the remainder is the last line,
    // and a trailing carriage return is dropped so that CRLF files read alike.
    const auto next_line = [&rest]() {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    };
    // The head check above compares only a prefix: "tarvik catalog tiling 10" passes there and is
    // refused here.
    if (next_line() != kFirstLine)
        return fault("not a Catalog tiling record");
    CatalogRunTiling read;
    std::map<std::string, std::string, std::less<>> values;
    while (!rest.empty()) {
        const std::string_view line = next_line();
        if (line.empty())
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return fault("a line without a value: " + std::string(line.substr(0, 80)));
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "tile") {
            if (read.tiles.size() >= kMaxTiles)
                return fault("more tiles than any plan holds");
            const std::optional<CatalogRunTile> tile = read_tile(value);
            if (!tile)
                return fault("a tile that reads as no core: " + std::string(value.substr(0, 80)));
            read.tiles.push_back(*tile);
        } else {
            // A repeated key keeps its last value; an unknown key is stored but never looked up,
            // so it is ignored.
            values[std::string(key)] = std::string(value);
        }
    }
    const auto value_of = [&values](std::string_view key) -> std::string_view {
        const auto found = values.find(key);
        return found == values.end() ? std::string_view() : std::string_view(found->second);
    };
    // The ranges of the panel's boxes; the plan's side and buffer only need
    // to be lengths.
    const std::optional<double> tile_size = read_length(value_of("tile_size"), 1.0, 10000.0);
    const std::optional<double> manual_buffer = read_length(value_of("manual_buffer"), 0.0, 1000.0);
    const std::optional<double> plan_tile_size = read_length(value_of("plan_tile_size"), 0.0, 1e12);
    const std::optional<double> buffer = read_length(value_of("buffer"), 0.0, 1e12);
    const std::optional<bool> adaptive = read_flag(value_of("adaptive_tile_size"));
    const std::optional<bool> own = read_flag(value_of("own_tiles"));
    const std::optional<bool> automatic = read_flag(value_of("automatic_buffer"));
    if (!tile_size || !manual_buffer || !plan_tile_size || !buffer || !adaptive || !own || !automatic)
        return fault("a tile setting is missing or out of range");
    const std::string_view grid = value_of("grid");
    const std::size_t by = grid.find('x');
    // "4x3" gives 4 columns and 3 rows. Without an x both stay empty and the range test below
    // refuses the record.
    const std::optional<long long> cols = by == std::string_view::npos ? std::nullopt : parse_int(grid.substr(0, by));
    const std::optional<long long> rows =
        by == std::string_view::npos ? std::nullopt : parse_int(grid.substr(by + 1));
    if (!cols || !rows || *cols < 0 || *rows < 0 || *cols > 1'000'000 || *rows > 1'000'000)
        return fault("the grid is missing or out of range");
    // Positional, in the order the struct declares its fields: the three flags would swap without
    // a compile error if that order changed.
    read.settings = {*tile_size, *adaptive, *own, *automatic, *manual_buffer};
    read.tile_size = *plan_tile_size;
    read.buffer = *buffer;
    read.cols = static_cast<std::int32_t>(*cols);
    read.rows = static_cast<std::int32_t>(*rows);
    // The caller's tiling is touched only here, so a failed read leaves it as it was.
    tiling = std::move(read);
    return true;
}

bool catalog_run_tilings_match(const CatalogRunTiling& a, const CatalogRunTiling& b)
{
    // Neither tile side is compared: cores that agree within the tolerance settle it. The size
    // test also keeps the index loop below within b.
    if (a.settings.own_tiles != b.settings.own_tiles || !same_length(a.buffer, b.buffer) || a.cols != b.cols ||
        a.rows != b.rows || a.tiles.size() != b.tiles.size())
        return false;
    for (std::size_t i = 0; i < a.tiles.size(); ++i) {
        const CatalogRunTile& s = a.tiles[i];
        const CatalogRunTile& t = b.tiles[i];
        if (s.id != t.id || !same_length(s.min_x, t.min_x) || !same_length(s.min_y, t.min_y) ||
            !same_length(s.max_x, t.max_x) || !same_length(s.max_y, t.max_y))
            return false;
    }
    return true;
}

std::string catalog_run_tiling_words(const CatalogRunTiling& tiling)
{
    const std::string count = std::to_string(tiling.tiles.size());
    const std::string buffer = " with a " + format_number(tiling.buffer) + " m buffer";
    if (tiling.settings.own_tiles)
        return count + " input file(s) as their own tiles" + buffer;
    return count + " tile(s) of " + format_number(tiling.tile_size) + " m" + buffer;
}

} // namespace tarvik
