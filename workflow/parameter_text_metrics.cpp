#include "workflow/parameter_text_metrics.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/number_text.h"
#include "workflow/parameter_text_fields.h"

namespace tarvik {

namespace {

constexpr std::string_view kPercentilesMarker = "percentiles_csv=";
constexpr std::string_view kClassesMarker = "classes_csv=";

template <typename Params, typename Visitor>
void visit_grid_fields(Params& p, Visitor& v)
{
    v.f("grid_size", p.grid_size);
    v.f("canopy_threshold", p.canopy_threshold);
    v.d1("minimum_height", p.minimum_height);
    v.d1("maximum_height", p.maximum_height);
    v.i("minimum_points", p.minimum_points);
    v.b("use_height_above_ground", p.use_height_above_ground);
    v.b("align_grid", p.align_grid);
    v.b("export_rasters_v2", p.export_rasters_v2);
    v.b("compute_lai", p.compute_lai);
    v.b("compute_strata", p.compute_strata);
    v.i("return_filter", p.return_filter);
    v.b("compute_intensity", p.compute_intensity);
    v.b("compute_return_metrics", p.compute_return_metrics);
    v.b("compute_class_metrics", p.compute_class_metrics);
}

template <typename Params, typename Visitor>
void visit_cloud_fields(Params& p, Visitor& v)
{
    v.i("height_mode", p.height_mode);
    v.d1("canopy_threshold", p.canopy_threshold);
    v.d1("minimum_height", p.minimum_height);
    v.d1("maximum_height", p.maximum_height);
    v.i("minimum_points", p.minimum_points);
    v.b("compute_intensity", p.compute_intensity);
    v.b("compute_return_metrics", p.compute_return_metrics);
    v.b("compute_class_metrics", p.compute_class_metrics);
    v.b("compute_strata", p.compute_strata);
    v.b("compute_lai", p.compute_lai);
    v.b("exact_percentiles", p.exact_percentiles);
    v.i("return_filter", p.return_filter);
}

template <typename Params, typename Visitor>
void visit_noise_fields(Params& p, Visitor& v)
{
    v.b("use_spatial", p.use_spatial);
    v.d1("radius", p.radius);
    v.i("min_neighbors", p.min_neighbors);
    v.b("use_min_z", p.use_min_z);
    v.b("use_max_z", p.use_max_z);
    v.d1("min_z", p.min_z);
    v.d1("max_z", p.max_z);
    v.i("noise_class", p.noise_class);
}

// The metric groups and the height strata joined the record after its other
// members. They are written after the lists and only where they differ from
// the defaults: the text of a record that keeps its defaults stays what it
// was (older files, signatures of cached results), and older readers skip
// keys they do not know. A missing key therefore means the default. Their
// numbers are written in their shortest exact form, so they read back
// exactly.
template <typename Groups, typename Visitor>
void visit_group_fields(Groups& g, Visitor& v)
{
    v.b("group_basic", g.basic);
    v.b("group_percentiles", g.percentiles);
    v.b("group_percent_above", g.percent_above);
    v.b("group_dispersion", g.dispersion);
    v.b("group_canopy_density", g.canopy_density);
    v.b("group_l_moments", g.l_moments);
    v.b("group_lad", g.lad);
    v.b("group_height_intervals", g.height_intervals);
    v.b("group_echo", g.echo);
    v.b("group_extended_echo", g.extended_echo);
    v.b("group_rumple", g.rumple);
    v.b("group_voxel_structure", g.voxel_structure);
    v.b("group_kde", g.kde);
    v.b("group_home", g.home);
    v.list("group_percent_above_thresholds", g.percent_above_thresholds);
    v.list("group_height_breaks", g.height_breaks);
    v.i("group_canopy_density_layers", g.canopy_density_layers);
    v.d("group_lad_bin", g.lad_bin);
    v.d("group_lad_k", g.lad_k);
    v.d("group_rumple_resolution", g.rumple_resolution);
    v.d("group_voxel_size", g.voxel_size);
    v.d("group_kde_bandwidth", g.kde_bandwidth);
    v.i("group_kde_max_peaks", g.kde_max_peaks);
}

constexpr std::string_view kStrataKey = "height_strata";

std::string number_list_text(const std::vector<double>& values)
{
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k > 0)
            text.push_back(',');
        text += format_number(values[k]);
    }
    return text;
}

// Each group member as its key and value text, in visiting order.
class GroupItemCollector {
public:
    void b(std::string_view key, bool value) { add(key, value ? "1" : "0"); }
    void i(std::string_view key, std::int32_t value) { add(key, std::to_string(value)); }
    void d(std::string_view key, double value) { add(key, format_number(value)); }
    void list(std::string_view key, const std::vector<double>& values) { add(key, number_list_text(values)); }
    std::vector<std::pair<std::string, std::string>> items;

private:
    void add(std::string_view key, std::string value) { items.emplace_back(std::string(key), std::move(value)); }
};

class GroupItemReader {
public:
    explicit GroupItemReader(const ParameterMap& map) : map_(map) {}
    void b(std::string_view key, bool& value) { value = parameter_bool(map_, key, value); }
    void i(std::string_view key, std::int32_t& value) { value = parameter_int(map_, key, value); }
    void d(std::string_view key, double& value) { value = parameter_double(map_, key, value); }
    // A present key replaces the list, even by an empty one; pieces that are
    // not numbers are skipped.
    void list(std::string_view key, std::vector<double>& values)
    {
        const auto found = map_.find(key);
        if (found == map_.end())
            return;
        values.clear();
        std::string_view rest = found->second;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            double value = 0.0;
            if (parameter_text_to_double(rest.substr(0, comma), value))
                values.push_back(value);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }

private:
    const ParameterMap& map_;
};

// Stratum names are free text: every byte other than a letter, a digit, "_",
// "-" or "." is written as %XX, so that ";", "=", "," and ":" never reach the
// record text (and no list marker can appear inside it).
std::string encode_stratum_name(std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || byte == '.';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string decode_stratum_name(std::string_view text)
{
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%' && k + 2 < text.size() && hex_digit(text[k + 1]) >= 0 && hex_digit(text[k + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[k + 1]) * 16 + hex_digit(text[k + 2])));
            k += 2;
        } else {
            out.push_back(text[k]);
        }
    }
    return out;
}

// "name:lower:upper" per stratum, joined by ",".
std::string strata_text(const std::vector<HeightStratum>& strata)
{
    std::string text;
    for (std::size_t k = 0; k < strata.size(); ++k) {
        if (k > 0)
            text.push_back(',');
        text += encode_stratum_name(strata[k].name);
        text.push_back(':');
        text += format_number(strata[k].lower);
        text.push_back(':');
        text += format_number(strata[k].upper);
    }
    return text;
}

// A present key replaces the strata, even by none; a piece without a name
// and two numbers is skipped.
void read_strata(const ParameterMap& map, std::vector<HeightStratum>& strata)
{
    const auto found = map.find(kStrataKey);
    if (found == map.end())
        return;
    strata.clear();
    std::string_view rest = found->second;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        const std::size_t first = piece.find(':');
        const std::size_t second = first == std::string_view::npos ? first : piece.find(':', first + 1);
        HeightStratum stratum;
        if (second != std::string_view::npos && piece.find(':', second + 1) == std::string_view::npos &&
            parameter_text_to_double(piece.substr(first + 1, second - first - 1), stratum.lower) &&
            parameter_text_to_double(piece.substr(second + 1), stratum.upper)) {
            stratum.name = decode_stratum_name(piece.substr(0, first));
            if (!stratum.name.empty())
                strata.push_back(std::move(stratum));
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

// The "key=value;" items of the members that differ from the defaults.
std::string groups_and_strata_text(const MetricGroupSettings& groups, const std::vector<HeightStratum>& strata)
{
    GroupItemCollector current;
    GroupItemCollector defaults;
    visit_group_fields(groups, current);
    const MetricGroupSettings default_groups;
    visit_group_fields(default_groups, defaults);
    std::string out;
    auto add = [&out](std::string_view key, std::string_view value) {
        out.append(key);
        out.push_back('=');
        out.append(value);
        out.push_back(';');
    };
    for (std::size_t k = 0; k < current.items.size(); ++k)
        if (current.items[k].second != defaults.items[k].second)
            add(current.items[k].first, current.items[k].second);
    const std::string text = strata_text(strata);
    if (text != strata_text(CloudMetricsParams{}.strata))
        add(kStrataKey, text);
    return out;
}

void read_groups_and_strata(const ParameterMap& map, MetricGroupSettings& groups, std::vector<HeightStratum>& strata)
{
    groups = MetricGroupSettings{};
    GroupItemReader reader(map);
    visit_group_fields(groups, reader);
    strata = CloudMetricsParams{}.strata;
    read_strata(map, strata);
}

void write_metric_lists(ParameterTextWriter& out, const std::vector<std::int32_t>& percentiles,
                        const std::vector<std::uint8_t>& classes)
{
    out.add_list(kPercentilesMarker, percentiles);
    out.add_list(kClassesMarker, classes);
}

// Percentiles are replaced only by a list with at least one number, in the
// order given.
void read_percentiles(std::string_view text, std::vector<std::int32_t>& percentiles)
{
    std::vector<std::int32_t> values;
    if (read_parameter_list(text, kPercentilesMarker, values) && !values.empty())
        percentiles = std::move(values);
}

// The class list follows its marker whenever the marker occurs, even to
// empty; codes outside one byte are dropped.
void read_classes(std::string_view text, std::vector<std::uint8_t>& classes)
{
    std::vector<std::int32_t> values;
    if (!read_parameter_list(text, kClassesMarker, values))
        return;
    classes.clear();
    for (const std::int32_t value : values)
        if (value >= 0 && value <= 255)
            classes.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

std::string grid_metrics_params_to_text(const GridMetricsParams& params)
{
    ParameterFieldWriter writer;
    visit_grid_fields(params, writer);
    write_metric_lists(writer.out(), params.percentiles, params.classes);
    return writer.text() + groups_and_strata_text(params.metric_groups, params.strata);
}

void grid_metrics_params_from_text(std::string_view text, GridMetricsParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    // Texts from before raster export existed must not switch it on.
    params.export_rasters_v2 = false;
    ParameterFieldReader reader(map);
    visit_grid_fields(params, reader);

    read_percentiles(text, params.percentiles);
    // The former default list is taken for the current default, so that old
    // workflows get the richer percentile set.
    static const std::vector<std::int32_t> kFormerDefault = {10, 25, 50, 75, 90, 95, 98, 99};
    if (params.percentiles == kFormerDefault)
        params.percentiles = GridMetricsParams{}.percentiles;
    read_classes(text, params.classes);
    read_groups_and_strata(map, params.metric_groups, params.strata);

    // A blank record (no usable grid size, at most one point per cell) gets
    // working grid values; the other members stay as read.
    if (params.grid_size <= 0.100001f && params.minimum_points <= 1) {
        params.grid_size = 20.0f;
        params.canopy_threshold = 2.0f;
        params.minimum_height = 0.0;
        params.maximum_height = 80.0;
        params.minimum_points = 3;
    }
}

std::string cloud_metrics_params_to_text(const CloudMetricsParams& params)
{
    ParameterFieldWriter writer;
    visit_cloud_fields(params, writer);
    write_metric_lists(writer.out(), params.percentiles, params.classes);
    return writer.text() + groups_and_strata_text(params.metric_groups, params.strata);
}

void cloud_metrics_params_from_text(std::string_view text, CloudMetricsParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_cloud_fields(params, reader);
    read_percentiles(text, params.percentiles);
    read_classes(text, params.classes);
    read_groups_and_strata(map, params.metric_groups, params.strata);
}

std::string noise_params_to_text(const NoiseFilterParams& params)
{
    ParameterFieldWriter writer;
    visit_noise_fields(params, writer);
    return writer.text();
}

void noise_params_from_text(std::string_view text, NoiseFilterParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_noise_fields(params, reader);
}

} // namespace tarvik
