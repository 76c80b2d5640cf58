// The processing plug-in step of a Catalog tile: the request a plug-in gets
// for one tile and the files of its response the run takes as products.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <cpl_error.h>
#include <cpl_json.h>

#include "runtime/number_text.h"

#include "catalog/tile_point_steps.h"
#include "runtime/json_text.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Replaces each byte other than letters, digits, dot, dash and underscore, so a separator cannot
// split the name into folders: "my/plug in" becomes "my_plug_in" and ".." becomes "_..". Different
// texts can end up the same, which is why the caller puts the node id in front.
std::string safe_name(const std::string& text)
{
    std::string name;
    for (const char c : text) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // above 127.
        const auto u = static_cast<unsigned char>(c);
        name += std::isalnum(u) || c == '.' || c == '-' || c == '_' ? c : '_';
    }
    // Never a folder of its own ("." or ".."), never empty.
    if (name.empty() || std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }))
        name = "_" + name;
    return name;
}

// True when `path` names a place inside `folder` (both canonical).
bool lies_under(const fs::path& path, const fs::path& folder)
{
    // Compared component by component, not as text, so "tile_10" does not count as lying under
    // "tile_1". The folder itself is refused as well, because its path is used up when the loop
    // ends.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f)
            return false;
    return p != path.end();
}

// The shortest fixed-notation text that reads back as the value.
std::string json_number(double value)
{
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(value))
        return "null";
    // The largest finite double needs 309 digits in fixed notation, so the buffer has room for it.
    char buffer[400];
    const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return failure == std::errc() ? std::string(buffer, end) : format_number(value);
}

} // namespace

fs::path catalog_plugin_tile_folder(const CatalogTerrainPipelineOptions& o, const CatalogPluginStep& step,
                                    std::uint64_t tile)
{
    // The node id keeps two nodes running the same plug-in apart, and the tile folder keeps tiles
    // from overwriting each other's files.
    return o.output_dir / "Plugins" / (std::to_string(step.node_id) + "_" + safe_name(step.plugin_id)) /
           ("tile_" + std::to_string(catalog_tile_id(o, tile)));
}

std::string catalog_plugin_request(const CatalogTileStepContext& c, const CatalogPluginStep& step,
                                   const fs::path& folder)
{
    // Written by hand: paths keep their slashes unescaped, numbers their
    // shortest round-trip text (world coordinates in full).
    std::string request = "{\"abi\":2,\"mode\":\"catalog\",\"output_directory\":" + json_quoted(folder.string()) +
                          ",\"inputs\":[";
    if (c.inputs)
        for (std::size_t i = 0; i < c.inputs->size(); ++i)
            request += std::string(i ? "," : "") + "{\"type\":\"point_cloud\",\"path\":" +
                       json_quoted((*c.inputs)[i].string()) + "}";
    request += "],\"parameters\":";
    CPLJSONDocument parameters;
    // Settings that do not parse are replaced by an empty object below, so the parser's message is
    // kept quiet. The push and the pop must stay paired, or the quiet handler would remain for
    // later calls.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool object = !step.parameters.empty() && parameters.LoadMemory(step.parameters) &&
                        parameters.GetRoot().GetType() == CPLJSONObject::Type::Object;
    CPLPopErrorHandler();
    // The settings are written out from the parsed document, not pasted in as text, so malformed
    // settings cannot break the surrounding request.
    request += object ? parameters.GetRoot().Format(CPLJSONObject::PrettyFormat::Plain) : std::string("{}");
    // The core is local and the request carries source coordinates, hence local / scale - shift: a
    // local 50 at scale 0.5 and shift -1000 is sent as 100 + 1000 = 1100.
    const double s = std::max(c.transform.scale, 1e-15);
    // A buffer that is not finite counts as 0; the larger of this and the run's buffer is what the
    // plug-in is told.
    const double declared = std::isfinite(step.buffer) ? step.buffer : 0.0;
    request += ",\"catalog_tile\":{\"id\":" + std::to_string(catalog_step_tile_id(c)) +
               ",\"min_x\":" + json_number(c.core.min_x / s - c.transform.shift_x) +
               ",\"min_y\":" + json_number(c.core.min_y / s - c.transform.shift_y) +
               ",\"max_x\":" + json_number(c.core.max_x / s - c.transform.shift_x) +
               ",\"max_y\":" + json_number(c.core.max_y / s - c.transform.shift_y) +
               ",\"buffer\":" + json_number(std::max(c.options ? c.options->buffer : 0.0, declared)) + "}}";
    return request;
}

// An empty or unreadable response, a missing folder or no "outputs" array gives an empty list, not
// an error. Entries that fail the checks on the file go to `skipped` with the text the plug-in
// gave.
std::vector<fs::path> catalog_plugin_outputs(const std::string& response, const fs::path& folder,
                                             std::vector<std::string>& skipped)
{
    std::vector<fs::path> outputs;
    CPLJSONDocument document;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool parsed = !response.empty() && document.LoadMemory(response);
    CPLPopErrorHandler();
    if (!parsed)
        return outputs;
    std::error_code ec;
    // Both sides are made canonical, so links and ".." are resolved before lies_under compares
    // them.
    const fs::path root = fs::canonical(folder, ec);
    if (ec)
        return outputs;
    const CPLJSONArray listed = document.GetRoot().GetArray("outputs");
    if (!listed.IsValid())
        return outputs;
    for (int i = 0; i < listed.Size(); ++i) {
        const std::string text = listed[i].GetString("path");
        if (text.empty())
            continue;
        fs::path path = text;
        if (path.is_relative())
            path = folder / path;
        // A plug-in names files of its own folder; a path elsewhere would have
        // the run list, and write beside, files it never made.
        const fs::path real = fs::canonical(path, ec);
        // `ec` is read first because is_regular_file sets it anew. Canonical fails for a path that
        // does not exist, so listed files that were never written end up here as well.
        if (ec || !fs::is_regular_file(real, ec) || !lies_under(real, root)) {
            skipped.push_back(text);
            continue;
        }
        // Compared after resolving, so two spellings of one file give one product.
        if (std::find(outputs.begin(), outputs.end(), real) == outputs.end())
            outputs.push_back(real);
    }
    return outputs;
}

// Runs the plug-ins in their listed order and stops at the first failure; outputs gathered from
// earlier ones stay in `result`. c.options must be set.
bool run_catalog_plugin_steps(const CatalogTileStepContext& c, CatalogTileStepResult& result, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = *c.options;
    for (const CatalogPluginStep& step : o.steps.plugins) {
        const CatalogNodeStepTimer timer(result, step.node_id);
        if (!step.available || !o.steps.run_plugin) {
            error = "Plugin is missing or does not declare Catalog support";
            return false;
        }
        const fs::path folder = catalog_plugin_tile_folder(o, step, c.tile);
        std::error_code ec;
        // Made before the call, so that the plug-in finds the folder named in its request and the
        // outputs can be resolved against it.
        fs::create_directories(folder, ec);
        if (ec) {
            error = "Could not create the plugin folder " + folder.string() + ": " + ec.message();
            return false;
        }
        std::string response, why;
        if (!o.steps.run_plugin(step.plugin_id, catalog_plugin_request(c, step, folder), response, why)) {
            error = why.empty() ? "The plugin " + step.plugin_id + " failed without giving a reason." : why;
            return false;
        }
        std::vector<std::string> skipped;
        for (fs::path& output : catalog_plugin_outputs(response, folder, skipped))
            result.plugin_outputs.push_back(std::move(output));
        // A refused output is reported as a warning and does not fail the tile.
        if (c.report) {
            for (const std::string& path : skipped)
                c.report("WARNING: tile " + std::to_string(catalog_step_tile_id(c)) + ": plugin " + step.plugin_id +
                         " listed an output that is not a file in its tile folder; skipped: " + path + "\n");
            c.report("Tile " + std::to_string(catalog_step_tile_id(c)) + ": Plugin tile complete (" + step.plugin_id + ")\n");
        }
    }
    return true;
}

} // namespace tarvik
