// The workflow file (".tfw"): a header line "TARVIKFLOW,15", one NODE line
// per node and one LINK line per link. The NODE record grows by optional
// groups of fields at its end, so files of earlier versions (shorter records,
// and the legacy "TARVIK_WORKFLOW" format) still load.
//
// Numbers are written so that they read back exactly (singles with 9
// significant digits, doubles in their shortest exact form): saving a loaded
// workflow writes the same bytes again. Line feeds and carriage returns inside
// texts are written as \n and \r, because the reader works line by line and
// metric equations hold one equation per line; earlier writers doubled every
// literal backslash, so their files read the same.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <unistd.h>
#include <unordered_set>

#include "runtime/atomic_file.h"
#include "runtime/checked_text_file.h"
#include "runtime/number_text.h"
#include "workflow/parameter_text.h"
#include "workflow/parameter_text_metrics.h"
#include "workflow/parameter_text_terrain.h"
#include "workflow/parameter_text_trees.h"
#include "workflow/workflow_graph.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

// Turns a WorkflowGraph into text and back. Saving builds the complete text in memory, with
// RecordWriter laying out each record, and writes it to a temporary file that goes to
// commit_output_file once it is synced and closed. Loading walks the lines with RecordReader,
// gathers nodes and links apart from the live graph, migrates old task types and settings, and
// then joins the links through WorkflowGraph::connect. The order of fields in write_node,
// read_node and read_groups is the format itself, so the three have to change together.
constexpr const char* kHeader = "TARVIKFLOW,15";
constexpr std::string_view kCurrentMagic = "TARVIKFLOW";
// Neither magic is a prefix of the other, since they differ at the seventh character ("F" against
// "_"). A starts_with test therefore tells the two formats apart in either order.
constexpr std::string_view kLegacyMagic = "TARVIK_WORKFLOW";
// Far more than any workflow holds (a few kilobytes per node).
constexpr std::uint64_t kMaxWorkflowFileBytes = 64ull << 20;

// ---------------------------------------------------------------- writing

class RecordWriter {
public:
    // Appends one record to a string owned by the caller, which must outlive the writer. The tag
    // goes out at once and each field brings its own leading comma, so there is no trailing comma
    // to remove: a link from 3 to 7 becomes LINK,3,7,"output","dtm".
    explicit RecordWriter(std::string& out, const char* tag) : out_(out) { out_ += tag; }
    void u(std::uint32_t v) { sep() += std::to_string(v); }
    void i(std::int32_t v) { sep() += std::to_string(v); }
    void f(float v) { sep() += format_parameter_double(static_cast<double>(v)); }
    void d(double v) { sep() += format_number(v); }
    void b(bool v) { sep() += v ? '1' : '0'; }
    // Quotes the text and escapes what would end the quotes, the line or an escape too early. The
    // backslash has to be doubled because of the n and r escapes: C:\new written as it stands
    // would read back with a line feed in place of "\n".
    void s(std::string_view text)
    {
        std::string& out = sep();
        out += '"';
        for (const char c : text) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c; break;
            }
        }
        out += '"';
    }
    void end() { out_ += '\n'; }

private:
    std::string& sep()
    {
        out_ += ',';
        return out_;
    }
    std::string& out_;
};

// Writes the fields in exactly the order in which read_node and read_groups take them. The record
// carries no field names, so a field inserted in the middle shifts the meaning of each one after
// it, both in existing files and for earlier readers. New fields belong in a new group after the
// last one, with a matching block at the end of read_groups.
void write_node(std::string& out, const WorkflowNode& n)
{
    RecordWriter w(out, "NODE");
    // Head.
    w.u(n.id);
    w.i(static_cast<std::int32_t>(n.type));
    w.f(n.x);
    w.f(n.y);
    w.b(n.enabled);
    w.b(n.catalog_capable);
    w.d(n.resolution);
    w.d(n.buffer);
    w.d(n.threshold);
    w.i(n.method);
    w.s(n.name);
    // A: CHM.
    w.s(n.chm_method);
    w.s(n.pitfree_thresholds);
    w.d(n.subcircle_radius);
    w.d(n.tin_max_edge);
    w.d(n.pitfree_base_max_edge);
    w.d(n.pitfree_upper_max_edge);
    w.i(n.idw_k);
    w.d(n.idw_power);
    w.d(n.idw_max_radius);
    w.b(n.retain_highest_first_return);
    w.b(n.refresh_views);
    // B: files and display.
    w.s(n.input_file);
    w.s(n.polygon_file);
    w.s(n.polygon_name_attribute);
    w.s(n.output_directory);
    w.b(n.show_tile_products);
    w.b(n.show_final_product);
    w.b(n.replace_tile_display);
    // C.
    w.s(n.node_settings);
    // D: terrain and tree-detection blocks.
    w.s(ground_params_to_text(n.ground));
    w.s(dtm_params_to_text(n.dtm));
    w.s(normalization_params_to_text(n.normalization));
    w.s(tree_params_to_text(n.tree_detection));
    // E: spike-free.
    w.d(n.spikefree_freeze_distance);
    w.d(n.spikefree_height_buffer);
    // F.
    w.s(n.tool_state_json);
    // G, H, I: metric, noise and tree-metric blocks.
    w.s(grid_metrics_params_to_text(n.grid_metrics));
    w.s(cloud_metrics_params_to_text(n.cloud_metrics));
    w.s(noise_params_to_text(n.noise));
    w.s(tree_metrics_params_to_text(n.tree_analysis));
    // J: modelling.
    w.i(n.calibration_source);
    w.s(n.calibration_spreadsheet);
    w.s(n.spreadsheet_join_field);
    w.s(n.plot_polygon_file);
    w.s(n.plot_polygon_layer);
    w.s(n.plot_id_field);
    w.s(n.plot_crs);
    w.s(n.response_columns);
    w.i(n.variable_selection);
    w.i(n.modeling_approach);
    w.i(n.cross_validation);
    w.i(n.cv_folds);
    w.s(n.stand_polygon_file);
    w.s(n.stand_polygon_layer);
    w.s(n.stand_id_field);
    w.s(n.stand_crs);
    w.b(n.stand_summaries);
    w.b(n.density_per_hectare);
    // K.
    w.d(n.vif_threshold);
    w.d(n.entry_significance);
    w.d(n.removal_significance);
    w.i(n.max_predictors);
    // L, M, N.
    w.s(n.predictors);
    w.s(n.plugin_id);
    w.s(n.plugin_parameters);
    w.i(n.vertical_domain);
    // O: LiDAR support.
    w.b(n.clip_to_lidar_support);
    w.d(n.lidar_support_buffer);
    w.b(n.lidar_support_flag);
    // P: surface products.
    w.b(n.smooth_input_dtm);
    w.i(n.smoothing_algorithm);
    w.i(n.smoothing_window);
    w.i(n.smoothing_passes);
    w.d(n.bilateral_elevation_sigma);
    w.i(n.neighborhood_radius);
    w.d(n.sun_azimuth);
    w.d(n.sun_elevation);
    w.d(n.z_factor);
    w.d(n.ambient_light);
    w.d(n.contrast_gamma);
    w.b(n.multidirectional_hillshade);
    w.end();
}

// Nodes and links go out in the order of their vectors. The order of the nodes matters beyond
// looks: topological_order breaks ties by position, so keeping it keeps the running order after a
// reload.
std::string workflow_text(const WorkflowGraph& graph)
{
    std::string out = kHeader;
    out += '\n';
    for (const WorkflowNode& node : graph.nodes)
        write_node(out, node);
    for (const WorkflowLink& link : graph.links) {
        RecordWriter w(out, "LINK");
        w.u(link.from_node);
        w.u(link.to_node);
        w.s(link.from_port);
        w.s(link.to_port);
        w.end();
    }
    return out;
}

// One write call may take only part of the bytes, so the loop drops what was taken and goes on
// with the rest. A call interrupted by a signal before it wrote anything is repeated; another
// error ends the loop with errno still set.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// ---------------------------------------------------------------- reading

// Reads the fields of one record. Each read skips white space first; the
// character between two fields is consumed whatever it is.
class RecordReader {
public:
    // Keeps a reference to the line, not a copy, so the line must stay alive and unchanged while
    // the reader is in use. A failed read leaves the target value as it was, which is how defaults
    // survive in incomplete records.
    RecordReader(const std::string& line, std::size_t start) : line_(line), pos_(start) {}

    // Looks at the exact position without skipping white space. A blank between a field and its
    // comma therefore counts as the end of the groups in read_groups.
    bool at(char c) const { return pos_ < line_.size() && line_[pos_] == c; }
    void skip_separator()
    {
        if (pos_ < line_.size())
            ++pos_;
    }

    // Parses into a wider signed type first, so that the range can be tested before narrowing:
    // 4294967295 is accepted, while -1 and 4294967296 are refused instead of wrapping round.
    bool u(std::uint32_t& v)
    {
        long long parsed = 0;
        if (!integer(parsed) || parsed < 0 || parsed > std::numeric_limits<std::uint32_t>::max())
            return false;
        v = static_cast<std::uint32_t>(parsed);
        return true;
    }
    bool i(std::int32_t& v)
    {
        long long parsed = 0;
        if (!integer(parsed) || parsed < std::numeric_limits<std::int32_t>::min() ||
            parsed > std::numeric_limits<std::int32_t>::max())
            return false;
        v = static_cast<std::int32_t>(parsed);
        return true;
    }
    // Accepts more than the writer produces: 0 is false and any other 32-bit integer is true.
    bool b(bool& v)
    {
        std::int32_t parsed = 0;
        if (!i(parsed))
            return false;
        v = parsed != 0;
        return true;
    }
    bool d(double& v) { return real(v); }
    // The range is tested on the double because converting a value beyond the range of float is
    // undefined. Small values may still round to zero.
    bool f(float& v)
    {
        double parsed = 0.0;
        if (!real(parsed) || std::fabs(parsed) > std::numeric_limits<float>::max())
            return false;
        v = static_cast<float>(parsed);
        return true;
    }
    // A quoted text with its escapes undone, or an unquoted word.
    bool s(std::string& v)
    {
        skip_space();
        if (pos_ >= line_.size())
            return false;
        std::string text;
        // An unquoted word ends only at white space, and commas belong to it: from abc,5 the word
        // is the whole of "abc,5". Text fields that have others after them need their quotes.
        if (line_[pos_] != '"') {
            while (pos_ < line_.size() && !is_space(line_[pos_]))
                text += line_[pos_++];
            v = std::move(text);
            return true;
        }
        ++pos_;
        while (pos_ < line_.size()) {
            // Copies the run up to the next quote or backslash in one go. When neither is left,
            // find_first_of gives npos, which min turns into the line length, so the loop ends and
            // the text counts as unclosed.
            const std::size_t special = std::min(line_.find_first_of("\"\\", pos_), line_.size());
            text.append(line_, pos_, special - pos_);
            pos_ = special;
            if (pos_ >= line_.size())
                break;
            char c = line_[pos_++];
            if (c == '"') {
                v = std::move(text);
                return true;
            }
            if (c == '\\') {
                if (pos_ >= line_.size())
                    return false;
                c = line_[pos_++];
                if (c == 'n')
                    c = '\n';
                else if (c == 'r')
                    c = '\r';
            }
            text += c;
        }
        return false; // the closing quote is missing
    }

private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
    void skip_space()
    {
        while (pos_ < line_.size() && is_space(line_[pos_]))
            ++pos_;
    }
    // The caller's value and the position change only on success. The C string ends with a null
    // character, so the parse cannot run past the line.
    bool integer(long long& v)
    {
        skip_space();
        const char* begin = line_.c_str() + pos_;
        char* end = nullptr;
        // The conversion sets errno on overflow but does not clear it on success, so a leftover
        // ERANGE from an earlier call would make a good number look out of range.
        errno = 0;
        const long long parsed = c_locale_strtoll(begin, &end);
        if (end == begin || errno == ERANGE)
            return false;
        pos_ += static_cast<std::size_t>(end - begin);
        v = parsed;
        return true;
    }
    bool real(double& v)
    {
        skip_space();
        const char* begin = line_.c_str() + pos_;
        char* end = nullptr;
        errno = 0;
        const double parsed = c_locale_strtod(begin, &end);
        // Underflow still yields the nearest value (a denormal or zero);
        // overflow, NaN and infinities are refused: no field holds them.
        if (end == begin || !std::isfinite(parsed))
            return false;
        pos_ += static_cast<std::size_t>(end - begin);
        v = parsed;
        return true;
    }

    const std::string& line_;
    std::size_t pos_;
};

// InvalidHead and InvalidSpikeFree make load give up. Ok also covers records that stop early or
// have an unreadable field in one of the other groups.
enum class NodeReadResult { Ok, InvalidHead, InvalidSpikeFree };

struct ReadNode {
    WorkflowNode node;
    // The number as it stands in the file. It stays an integer because it may be out of range,
    // retired or due for migration, and becomes a WorkflowTaskType only after load has dealt with
    // those cases.
    std::int32_t type = 0;
    bool ground_text_read = false; // a non-empty ground parameter text was applied
};

// Fields after the name, in groups; a group is read only when a "," follows
// the last field read, and reading stops at the first field that fails.
NodeReadResult read_groups(RecordReader& r, ReadNode& out)
{
    WorkflowNode& n = out.node;
    // Returns true so that it can stand between reads in an && chain. The chain stops at the first
    // failed read, and no later separator is consumed then.
    const auto sep = [&r] { r.skip_separator(); return true; };

    // A: CHM.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    // Fields read before a failure keep their new values and the rest keep their defaults. If
    // idw_k is unreadable, for example, the method and the four distances before it are set, but
    // idw_power is not. The return is needed because the position is then inside a broken field,
    // and later groups would be read out of step.
    if (!(r.s(n.chm_method) && sep() && r.s(n.pitfree_thresholds) && sep() && r.d(n.subcircle_radius) && sep() &&
          r.d(n.tin_max_edge) && sep() && r.d(n.pitfree_base_max_edge) && sep() && r.d(n.pitfree_upper_max_edge) &&
          sep() && r.i(n.idw_k) && sep() && r.d(n.idw_power) && sep() && r.d(n.idw_max_radius) && sep() &&
          r.b(n.retain_highest_first_return) && sep() && r.b(n.refresh_views)))
        return NodeReadResult::Ok;
    // B: files and display.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!(r.s(n.input_file) && sep() && r.s(n.polygon_file) && sep() && r.s(n.polygon_name_attribute) && sep() &&
          r.s(n.output_directory) && sep() && r.b(n.show_tile_products) && sep() && r.b(n.show_final_product) &&
          sep() && r.b(n.replace_tile_display)))
        return NodeReadResult::Ok;
    // C.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!r.s(n.node_settings))
        return NodeReadResult::Ok;
    // D: the four blocks apply only when all four texts were read.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    {
        // The texts go to locals first, so that a record cut inside this group does not change one
        // block and leave the other three at their defaults.
        std::string ground, dtm, normalization, trees;
        if (!(r.s(ground) && sep() && r.s(dtm) && sep() && r.s(normalization) && sep() && r.s(trees)))
            return NodeReadResult::Ok;
        ground_params_from_text(ground, n.ground);
        dtm_params_from_text(dtm, n.dtm);
        normalization_params_from_text(normalization, n.normalization);
        tree_params_from_text(trees, n.tree_detection);
        // An empty text does not count as read, which lets repair_loaded_node fill the ground cell
        // sizes from the node's resolution.
        out.ground_text_read = !ground.empty();
    }
    // E: spike-free; the one group whose failure fails the load.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    // A record that ends before this group is still fine, because the comma test above has
    // returned Ok by then. Once the comma is there, both numbers must be readable.
    if (!(r.d(n.spikefree_freeze_distance) && sep() && r.d(n.spikefree_height_buffer)))
        return NodeReadResult::InvalidSpikeFree;
    // F.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!r.s(n.tool_state_json))
        return NodeReadResult::Ok;
    // G.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    {
        // As in group D, both texts must be read before either one is applied.
        std::string grid, cloud;
        if (!(r.s(grid) && sep() && r.s(cloud)))
            return NodeReadResult::Ok;
        grid_metrics_params_from_text(grid, n.grid_metrics);
        cloud_metrics_params_from_text(cloud, n.cloud_metrics);
    }
    // H.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    {
        std::string noise;
        if (!r.s(noise))
            return NodeReadResult::Ok;
        noise_params_from_text(noise, n.noise);
    }
    // I.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    {
        std::string tree_metrics;
        if (!r.s(tree_metrics))
            return NodeReadResult::Ok;
        tree_metrics_params_from_text(tree_metrics, n.tree_analysis);
    }
    // J: modelling.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    // These values go straight into the node, so the codes and counts are whatever integers the
    // file holds; only their 32-bit range has been tested.
    if (!(r.i(n.calibration_source) && sep() && r.s(n.calibration_spreadsheet) && sep() &&
          r.s(n.spreadsheet_join_field) && sep() && r.s(n.plot_polygon_file) && sep() && r.s(n.plot_polygon_layer) &&
          sep() && r.s(n.plot_id_field) && sep() && r.s(n.plot_crs) && sep() && r.s(n.response_columns) && sep() &&
          r.i(n.variable_selection) && sep() && r.i(n.modeling_approach) && sep() && r.i(n.cross_validation) &&
          sep() && r.i(n.cv_folds) && sep() && r.s(n.stand_polygon_file) && sep() && r.s(n.stand_polygon_layer) &&
          sep() && r.s(n.stand_id_field) && sep() && r.s(n.stand_crs) && sep() && r.b(n.stand_summaries) && sep() &&
          r.b(n.density_per_hectare)))
        return NodeReadResult::Ok;
    // K.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!(r.d(n.vif_threshold) && sep() && r.d(n.entry_significance) && sep() && r.d(n.removal_significance) &&
          sep() && r.i(n.max_predictors)))
        return NodeReadResult::Ok;
    // L.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!r.s(n.predictors))
        return NodeReadResult::Ok;
    // M.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!(r.s(n.plugin_id) && sep() && r.s(n.plugin_parameters)))
        return NodeReadResult::Ok;
    // N.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!r.i(n.vertical_domain))
        return NodeReadResult::Ok;
    // O.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    if (!(r.b(n.clip_to_lidar_support) && sep() && r.d(n.lidar_support_buffer) && sep() &&
          r.b(n.lidar_support_flag)))
        return NodeReadResult::Ok;
    // P: surface products.
    if (!r.at(','))
        return NodeReadResult::Ok;
    sep();
    (void)(r.b(n.smooth_input_dtm) && sep() && r.i(n.smoothing_algorithm) && sep() && r.i(n.smoothing_window) &&
           sep() && r.i(n.smoothing_passes) && sep() && r.d(n.bilateral_elevation_sigma) && sep() &&
           r.i(n.neighborhood_radius) && sep() && r.d(n.sun_azimuth) && sep() && r.d(n.sun_elevation) && sep() &&
           r.d(n.z_factor) && sep() && r.d(n.ambient_light) && sep() && r.d(n.contrast_gamma) && sep() &&
           r.b(n.multidirectional_hillshade));
    // Nothing follows this group, so a complete and a partial read end the same way and the result
    // of the chain can be dropped. A further group would need the chain turned into a test with an
    // early return, like the ones above.
    return NodeReadResult::Ok;
}

// Reads the fixed head, in which each field is required, and then the optional groups. The
// position passed in fields is the first character after the tag's comma.
NodeReadResult read_node(const std::string& line, std::size_t fields, bool legacy, ReadNode& out)
{
    WorkflowNode& n = out.node;
    RecordReader r(line, fields);
    const auto sep = [&r] { r.skip_separator(); return true; };
    bool ok = r.u(n.id) && sep() && r.i(out.type) && sep() && r.f(n.x) && sep() && r.f(n.y) && sep() &&
              r.b(n.enabled) && sep() && r.b(n.catalog_capable) && sep();
    // The legacy head goes from catalog_capable straight to the name, so these four fields keep
    // their defaults. Trying to read them would take the quoted name for a number and fail.
    if (!legacy)
        ok = ok && r.d(n.resolution) && sep() && r.d(n.buffer) && sep() && r.d(n.threshold) && sep() &&
             r.i(n.method) && sep();
    ok = ok && r.s(n.name);
    // The largest id would leave no identifier for the next added node.
    if (!ok || n.id == std::numeric_limits<std::uint32_t>::max())
        return NodeReadResult::InvalidHead;
    // Legacy records have no groups, so whatever follows the name in them is ignored.
    return legacy ? NodeReadResult::Ok : read_groups(r, out);
}

// Type numbers whose nodes are dropped on load. The gap at 22 and the absence of 12, 17 and 18 are
// deliberate, as those types live on under another number through migrated_type.
bool retired_and_removed(std::int32_t type)
{
    return type == 16 || (type >= 19 && type <= 21) || (type >= 23 && type <= 61) || (type >= 74 && type <= 91);
}

// Maps a type that was merged into another to the number of its successor. The results 2, 9, 10
// and 7 are not themselves migrated, so one pass is enough.
std::int32_t migrated_type(std::int32_t type)
{
    switch (type) {
    case 12: return 2;  // Ground filtering
    case 17: return 9;  // Tree detection and extraction
    case 18: return 10; // Individual-tree metrics
    case 22: return 7;  // Grid metrics
    default: return type;
    }
}

// Settings that earlier versions left blank or named differently.
void repair_loaded_node(WorkflowNode& n, bool ground_text_read)
{
    // A freshly loaded node has not run, so its run state starts from zero.
    n.run_state = 0;
    n.progress = 0.0f;
    if (n.type == WorkflowTaskType::TreeDetection)
        n.tree_detection.repair_blank();
    // Without a ground parameter text, the resolution from the record's head is the only cell size
    // known, so the three filters take it. Settings that were stored in the text are left alone.
    if (n.type == WorkflowTaskType::GroundFiltering && !ground_text_read && n.resolution > 0.0) {
        const float cell = static_cast<float>(n.resolution);
        n.ground.csf_cloth_resolution = cell;
        n.ground.pmf_cell_size = cell;
        n.ground.smrf_cell = cell;
    }
    // The limit lies just above 0.01, so that 0.01 itself counts as unset despite rounding: 0.01
    // becomes 1.0, while 0.02 is kept. The radius and the method are replaced only inside this
    // case, and only when they look unset too.
    if (is_chm_task(n.type) && n.resolution <= 0.0100001) {
        n.resolution = 1.0;
        if (n.subcircle_radius <= 0.0100001)
            n.subcircle_radius = 0.15;
        if (n.chm_method.empty() || n.chm_method == "p2r")
            n.chm_method = "p2r-subcircle";
    }
    if (n.type == WorkflowTaskType::Classification && n.name == "Geometry Classification")
        n.name = "Classification";
}

// Tells which input a former "canopy" link should go to, judged by what its source node can
// supply.
bool has_output_of_kind(WorkflowTaskType type, WorkflowDataKind kind)
{
    for (const WorkflowPort& port : workflow_output_ports(type))
        if (port.kind == kind)
            return true;
    return false;
}

} // namespace

// Gives the same bytes as the node's line in a saved file, including the line break at the end.
std::string workflow_node_text(const WorkflowNode& node)
{
    std::string out;
    write_node(out, node);
    return out;
}

// On failure, a message is left in error and the temporary file is removed; on success, error is
// emptied.
bool WorkflowGraph::save(const std::filesystem::path& path, std::string& error) const
{
    const std::string text = workflow_text(*this);
    const std::filesystem::path temporary = temporary_output_path(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "Unable to create workflow file";
        return false;
    }
    // The steps are evaluated one by one so that the descriptor is closed even after a failed
    // write or sync. The sync comes before the commit, so the target is not replaced by a file
    // whose data has yet to reach the disk. A failed close also counts, as it can report a late
    // write error.
    const bool written = write_all(fd, text);
    const bool synced = written && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !synced || !closed || !commit_output_file(temporary, path, nullptr)) {
        // The error code only keeps remove from throwing. Its value is ignored, because the failed
        // write is what the caller needs to hear about.
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        error = "Failed while writing workflow file";
        return false;
    }
    error.clear();
    return true;
}

// Either replaces the whole graph or leaves it as it was: each failure returns before this
// object's members are touched.
bool WorkflowGraph::load(const std::filesystem::path& path, std::string& error)
{
    // The magic is checked on the first bytes and the size is bounded before
    // the file is read: a file of gigabytes without a line feed is refused,
    // not read whole.
    std::string bytes;
    std::string refusal;
    const CheckedTextRead read = read_checked_text_file(
        path,
        [](std::string_view head) { return head.starts_with(kCurrentMagic) || head.starts_with(kLegacyMagic); },
        kMaxWorkflowFileBytes, bytes, &refusal);
    switch (read) {
    case CheckedTextRead::Ok: break;
    case CheckedTextRead::WrongMagic: error = "Not a TarvikFlow file"; return false;
    case CheckedTextRead::NotRegular:
    case CheckedTextRead::TooLarge: error = refusal; return false;
    case CheckedTextRead::Missing:
    case CheckedTextRead::Unreadable: error = "Unable to open workflow file"; return false;
    }
    std::istringstream in(std::move(bytes));
    // Every line the writer writes ends with a line break: a last line
    // without one is a file cut short (a copy or a save that did not finish).
    bool cut_short = false;
    // After the loop, cut_short describes the last line that was read. With a final line break the
    // last getline does not reach the end of the stream, and the next call fails before the flag
    // is set again. The carriage return is dropped so that files with CRLF line ends load too; one
    // inside a text is stored escaped and is not affected.
    const auto next_line = [&in, &cut_short](std::string& line) {
        if (!std::getline(in, line))
            return false;
        cut_short = in.eof();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    };

    std::string line;
    if (!next_line(line) || !(line.starts_with(kCurrentMagic) || line.starts_with(kLegacyMagic))) {
        error = "Not a TarvikFlow file";
        return false;
    }
    // Only the magic decides how records are read. The number after the comma is not compared, as
    // the length of each record shows which groups it has.
    const bool legacy = line.starts_with(kLegacyMagic);

    WorkflowGraph local;
    std::set<std::uint32_t> removed_ids;
    std::unordered_set<std::uint32_t> seen_ids;
    std::vector<std::string> removed_names;
    std::vector<WorkflowLink> read_links;
    std::uint32_t largest_id = 0;
    bool any_node = false;

    while (next_line(line)) {
        if (line.empty())
            continue;
        const std::size_t comma = line.find(',');
        const std::string_view tag = std::string_view(line).substr(0, comma);
        // A line without a comma starts at its own end, so the first field read fails: a bare NODE
        // or LINK is refused as invalid. Lines with an unknown tag are skipped.
        const std::size_t fields = comma == std::string::npos ? line.size() : comma + 1;
        if (tag == "NODE") {
            ReadNode read;
            switch (read_node(line, fields, legacy, read)) {
            case NodeReadResult::InvalidHead:
                error = legacy ? "Invalid legacy NODE record" : "Invalid TarvikFlow NODE record";
                return false;
            case NodeReadResult::InvalidSpikeFree:
                error = "Invalid CHM spike-free parameters";
                return false;
            case NodeReadResult::Ok:
                break;
            }
            // Must come before the cast to WorkflowTaskType below, and before the tests for
            // retired and migrated numbers.
            if (read.type < 0 || read.type > kLastWorkflowTaskType) {
                error = "Workflow contains an unsupported task type";
                return false;
            }
            WorkflowNode& node = read.node;
            // Links are matched by id, so a repeated id would attach them to
            // the wrong node.
            if (!seen_ids.insert(node.id).second) {
                error = "Workflow contains duplicate node id " + std::to_string(node.id);
                return false;
            }
            // Both the id and the name are kept: the id to drop the links later, the name for the
            // notice to the user. The node does not count towards largest_id, so its id may be
            // given out again.
            if (retired_and_removed(read.type)) {
                removed_ids.insert(node.id);
                removed_names.push_back(node.name.empty() ? "unnamed tool" : node.name);
                continue;
            }
            node.type = static_cast<WorkflowTaskType>(migrated_type(read.type));
            repair_loaded_node(node, read.ground_text_read);
            largest_id = any_node ? std::max(largest_id, node.id) : node.id;
            any_node = true;
            local.nodes.push_back(std::move(node));
        } else if (tag == "LINK") {
            RecordReader r(line, fields);
            // The port names are optional. A record with just two ids keeps an empty to_port, and
            // connect then picks a free matching input itself.
            WorkflowLink link{0, 0, "output", ""};
            if (!r.u(link.from_node)) {
                error = "Invalid LINK record in workflow";
                return false;
            }
            r.skip_separator();
            if (!r.u(link.to_node)) {
                error = "Invalid LINK record in workflow";
                return false;
            }
            if (r.at(',')) {
                r.skip_separator();
                std::string from_port, to_port;
                if (r.s(from_port)) {
                    link.from_port = std::move(from_port);
                    r.skip_separator();
                    if (r.s(to_port))
                        link.to_port = std::move(to_port);
                }
            }
            // Links wait here because connect needs both nodes to exist, and a link line may
            // precede its nodes.
            read_links.push_back(std::move(link));
        }
    }
    if (in.bad()) {
        error = "Unable to open workflow file";
        return false;
    }
    // This test catches damage that the record reader accepts: a NODE line cut between two groups
    // parses well and would load with defaults for the lost fields.
    if (cut_short) {
        error = "The workflow file is cut short: its last line ends without a line break";
        return false;
    }
    // With ids 4, 9 and 2 the next one is 10. The sum cannot wrap to 0, because read_node refuses
    // the largest 32-bit id.
    local.next_node_id = any_node ? largest_id + 1 : 1;

    // A link may come before the records it names, so the links of removed
    // tools are dropped only once every record was read.
    for (WorkflowLink& link : read_links) {
        if (removed_ids.count(link.from_node) || removed_ids.count(link.to_node))
            continue;
        const WorkflowNode* target = local.find_node(link.to_node);
        if (link.to_port == "dtm" && target && is_chm_task(target->type))
            continue; // CHM nodes no longer take a DTM
        // The old "canopy" input became two. A source with a canopy raster output goes to "chm",
        // and any other source, or a missing one, to "cloud"; connect then refuses the link if the
        // node does not exist.
        if (link.to_port == "canopy" && target && target->type == WorkflowTaskType::TreeDetection) {
            const WorkflowNode* source = local.find_node(link.from_node);
            link.to_port =
                source && has_output_of_kind(source->type, WorkflowDataKind::ChmRaster) ? "chm" : "cloud";
        }
        std::string message;
        // The output port is chosen again from the port kinds, so only to_port is passed on. Two
        // links to the same input, an unknown port or a cycle make the whole load fail here.
        if (!local.connect(link.from_node, link.to_node, link.to_port, &message)) {
            error = "Invalid workflow connection: " + message;
            return false;
        }
    }

    std::string message;
    // Sizes are compared because the order is empty on error. A workflow without nodes passes, as
    // 0 is not less than 0.
    if (local.topological_order(message).size() < local.nodes.size()) {
        error = "Invalid workflow topology: " + message;
        return false;
    }
    if (!removed_names.empty()) {
        // Two removed tools named A and B give a text that starts with "2 tool(s)" and ends with
        // ": A, B."
        local.load_notice = std::to_string(removed_names.size()) +
                            " tool(s) not part of Tarvik (airborne LiDAR only) were removed from this workflow: ";
        for (std::size_t i = 0; i < removed_names.size(); ++i) {
            if (i > 0)
                local.load_notice += ", ";
            local.load_notice += removed_names[i];
        }
        local.load_notice += ".";
    }
    // From here on nothing can be refused. The notice is assigned even when no tool was removed,
    // so one from an earlier load does not linger.
    nodes = std::move(local.nodes);
    links = std::move(local.links);
    next_node_id = local.next_node_id;
    load_notice = std::move(local.load_notice);
    error.clear();
    return true;
}

} // namespace tarvik
