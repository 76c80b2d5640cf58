/*
 * Marks the points of one LAS/LAZ file as ground, vegetation or neither, and writes a copy in
 * which the point records keep all their other bytes. The command line is walked with one table
 * that also yields the help text; checks that involve more than one value follow the walk. The run
 * then makes two passes over the input: the first loads shifted single-precision coordinates for
 * the classifier, the second copies raw records and patches the class into each. Point order is
 * the only link between the passes, so class k must belong to record k. Progress, warnings and
 * errors go to the console, and the first failure ends the run.
 */
#include "cli/vegetation_classify_tool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <new>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// What the walk fills: the options record and the tool name checked after it.
struct VegetationCommandLine {
    // Both pointers lead into the caller's record, params to the part nested in options, so the
    // record must outlive the walk. Option values land there directly, which means a command line
    // rejected later can leave the record partly changed.
    explicit VegetationCommandLine(VegetationCliOptions& o) : options(&o), params(&o.params) {}

    VegetationCliOptions* options;
    BinaryVegetationParams* params;
    // Held here and not in the options record, because the name is needed only for the check right
    // after the walk.
    std::string tool;
};

using V = VegetationCommandLine;

// Each row ties option names to the member they fill, with the help line and the accepted range
// beside them. A range judges one value alone; the rule linking two sizes is in clamp_params. The
// defaults quoted in the help are plain text, so changing a default in the parameter record means
// editing its row as well. The tool, input and output rows carry no help line because the heading
// text at the top already shows them.
constexpr CliOption<V> kVegetationOptions[] = {
    cli_usage_lines<V>("Tarvik vegetation classification CLI v0.1.8.11\n"
                       "\n"
                       "Vegetation classification:\n"
                       "  Tarvik --tool vegetation-classify --input input.las|input.laz --output output.las|output.laz "
                       "[parameters]\n"
                       "\n"
                       "Height/grid parameters:\n"),
    cli_value<&V::tool>({.names = {"--tool"}}),
    cli_value<&V::options, &VegetationCliOptions::input>({.names = {"--input", "-i"}}),
    cli_value<&V::options, &VegetationCliOptions::output>({.names = {"--output", "-o"}}),
    cli_value<&V::params, &BinaryVegetationParams::cell_size>(
        {.names = {"--cell-size"}, .help = "  --cell-size <m>                 Structure grid size (default 0.60)\n",
         .range = cli_at_least(0.1)}),
    cli_value<&V::params, &BinaryVegetationParams::ground_cell_size>(
        {.names = {"--ground-cell-size"},
         .help = "  --ground-cell-size <m>          Coarse ground grid (default 5.0)\n",
         .range = cli_above(0.0)}),
    cli_value<&V::params, &BinaryVegetationParams::min_height>(
        {.names = {"--min-height"},
         .help = "  --min-height <m>                Minimum vegetation height (default 0.5)\n"}),
    cli_value<&V::params, &BinaryVegetationParams::max_height>(
        {.names = {"--max-height"},
         .help = "  --max-height <m>                Maximum vegetation height (default 80)\n"}),
    cli_value<&V::params, &BinaryVegetationParams::ground_tolerance>(
        {.names = {"--ground-tolerance"},
         .help = "  --ground-tolerance <m>          Ground tolerance (default 0.3)\n"}),
    cli_value<&V::params, &BinaryVegetationParams::min_vertical_span>(
        {.names = {"--min-vertical-span"},
         .help = "  --min-vertical-span <m>         Minimum within-cell vertical span (default 1.2)\n"}),
    cli_value<&V::params, &BinaryVegetationParams::min_cell_points>(
        {.names = {"--min-cell-points"},
         .help = "  --min-cell-points <n>           Minimum points in structure cell (default 5)\n",
         .range = cli_at_least(1)}),
    cli_value<&V::params, &BinaryVegetationParams::ground_radius>(
        {.names = {"--ground-radius"},
         .help = "  --ground-radius <n>             Ground search radius 0-4 (default 1)\n",
         .range = cli_from_to(0, 4)}),
    cli_usage_lines<V>("\n"
                       "Conservative multiscale geometry filter:\n"),
    cli_value<&V::params, &BinaryVegetationParams::feature_voxel_size>(
        {.names = {"--feature-voxel-size"},
         .help = "  --feature-voxel-size <m>        Fine covariance voxel size (default 0.25)\n",
         .range = cli_at_least(0.05)}),
    cli_value<&V::params, &BinaryVegetationParams::feature_radius>(
        {.names = {"--feature-radius"},
         .help = "  --feature-radius <n>            Fine neighbor voxel radius 0-3 (default 1)\n",
         .range = cli_from_to(0, 3)}),
    cli_value<&V::params, &BinaryVegetationParams::min_geometry_points>(
        {.names = {"--min-geometry-points"},
         .help = "  --min-geometry-points <n>       Minimum local points (default 10)\n",
         .range = cli_at_least(3)}),
    cli_value<&V::params, &BinaryVegetationParams::linearity_threshold>(
        {.names = {"--linearity-threshold"},
         .help = "  --linearity-threshold <0-1>     Reject wire-like features (default 0.72)\n",
         .range = cli_from_to(0.0, 1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::planarity_threshold>(
        {.names = {"--planarity-threshold"},
         .help = "  --planarity-threshold <0-1>     Reject roofs/walls (default 0.58)\n",
         .range = cli_from_to(0.0, 1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::scattering_threshold>(
        {.names = {"--scattering-threshold"},
         .help = "  --scattering-threshold <0-1>    Smooth-object limit (default 0.070)\n",
         .range = cli_from_to(0.0, 1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::max_linear_thickness>(
        {.names = {"--max-linear-thickness"},
         .help = "  --max-linear-thickness <m>      Maximum wire thickness (default 0.22)\n",
         .range = cli_at_least(0.01)}),
    cli_value<&V::params, &BinaryVegetationParams::strict_vegetation>(
        {.names = {"--strict-vegetation"},
         .help = "  --strict-vegetation <0|1>       Require positive vegetation evidence (default 1)\n"}),
    cli_value<&V::params, &BinaryVegetationParams::coarse_feature_scale>(
        {.names = {"--coarse-feature-scale"},
         .help = "  --coarse-feature-scale <x>      Coarse/fine scale ratio (default 2.5)\n",
         .range = cli_from_to(1.5, 5.0)}),
    cli_value<&V::params, &BinaryVegetationParams::min_vegetation_scattering>(
        {.names = {"--min-vegetation-scattering"},
         .help = "  --min-vegetation-scattering <0-1> Fine vegetation scattering (default 0.035)\n",
         .range = cli_from_to(0.0, 1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::min_coarse_scattering>(
        {.names = {"--min-coarse-scattering"},
         .help = "  --min-coarse-scattering <0-1>   Coarse vegetation scattering (default 0.050)\n",
         .range = cli_from_to(0.0, 1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::min_roughness>(
        {.names = {"--min-roughness"},
         .help = "  --min-roughness <m>             Minimum local roughness (default 0.035)\n",
         .range = cli_at_least(0.0)}),
    cli_value<&V::params, &BinaryVegetationParams::min_vertical_layers>(
        {.names = {"--min-vertical-layers"},
         .help = "  --min-vertical-layers <n>       Minimum vertical occupancy layers (default 3)\n",
         .range = cli_from_to(1, 20)}),
    cli_value<&V::params, &BinaryVegetationParams::vegetation_score>(
        {.names = {"--vegetation-score"},
         .help = "  --vegetation-score <n>          Evidence score required, 2-7 (default 3)\n",
         .range = cli_from_to(2, 7)}),
    cli_value<&V::params, &BinaryVegetationParams::object_voxel_size>(
        {.names = {"--object-voxel-size"},
         .help = "  --object-voxel-size <m>         Connected-object voxel size (default 0.30)\n",
         .range = cli_at_least(0.08)}),
    cli_value<&V::params, &BinaryVegetationParams::object_planarity>(
        {.names = {"--object-planarity"},
         .help = "  --object-planarity <0-1>        Reject planar objects (default 0.48)\n",
         .range = cli_from_to(0.0, 1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::object_elongation>(
        {.names = {"--object-elongation"},
         .help = "  --object-elongation <ratio>     Reject long narrow objects (default 6.0)\n",
         .range = cli_at_least(1.0)}),
    cli_value<&V::params, &BinaryVegetationParams::object_max_wire_width>(
        {.names = {"--object-max-wire-width"},
         .help = "  --object-max-wire-width <m>     Maximum wire/pole width (default 0.80)\n",
         .range = cli_at_least(0.05)}),
    cli_flag<false, &V::params, &BinaryVegetationParams::object_refinement>(
        {.names = {"--no-object-refinement"},
         .help = "  --no-object-refinement          Disable connected-object correction\n"}),
    cli_flag<false, &V::params, &BinaryVegetationParams::geometry_filter>(
        {.names = {"--no-geometry-filter"}, .help = "  --no-geometry-filter            Disable geometry filtering\n"}),
    cli_length_units_option<&V::options, &VegetationCliOptions::length_units>(),
    cli_usage_lines<V>("  --help                          Show this help\n"),
};

// The table is passed twice: once to work out the length of the text, which has to be a template
// argument, and once to fill it. Both happen at compile time, so the help cannot drift from the
// rows.
constexpr auto kVegetationUsageText = cli_usage_text<cli_usage_size(kVegetationOptions)>(kVegetationOptions);

} // namespace

// The array has static storage, so this pointer stays valid for the whole program.
const char* const kVegetationClassifyUsage = kVegetationUsageText.data();

namespace {

// Every value is inside its option's range once the walk is done; the coarse
// ground grid must still hold at least two structure cells.
void clamp_params(BinaryVegetationParams& p) { p.ground_cell_size = std::max(p.ground_cell_size, 2.0f * p.cell_size); }

// Returns the exit code so that a caller can report and leave in one statement, with its reader
// and writer cleaned up by their destructors on the way out.
int fail(const std::string& message) {
    cli_write_error(message);
    return kExitFailed;
}

// Probes by opening the file, which lets the run tell an input that cannot be opened from one
// whose contents are refused. The stream closes again on return.
bool file_is_readable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

// The step of the analysis frame's origin, in file units: whole kilometres,
// and a whole number of every grid edge, so that the grids of a file lie where
// those of any other file over the same ground lie whatever their extents (a
// 0.60 m column does not divide 1 km, it divides 3 km). The edges are counted
// in millimetres; a step beyond 100 km would cost the single-precision
// coordinates their centimetres, and then whole kilometres have to do.
// `unit_m` is the metres of one unit of the file, so that a file in feet gets
// the step a metre file gets and its grids lie where those of the metre file do.
double frame_step(const BinaryVegetationParams& params, double unit_m) {
    // Both constants are in millimetres: 1000000 is one kilometre and the limit is 100 km.
    constexpr std::int64_t kKilometre = 1000000, kLargest = 100 * kKilometre;
    std::int64_t step = kKilometre;
    // The step grows to the least common multiple of one kilometre and the edges so far. An edge
    // of 600 mm turns 1000000 into 3000000, which is 3 km; a further edge of 250 mm divides that
    // already and changes nothing.
    for (const float edge : vegetation_grid_edges(params)) {
        // Rounding is needed because a float edge is rarely exact: 0.6f times 1000 is slightly
        // above 600.
        const double millimetres = std::round(static_cast<double>(edge) * unit_m * 1000.0);
        // Written as a negated range so that NaN fails it too. An edge that rounds to 0 mm must
        // not reach lcm, which would return 0 and make frame_origin divide by zero. The upper
        // bound keeps the product inside lcm far below the 64-bit limit.
        if (!(millimetres >= 1.0 && millimetres <= static_cast<double>(kLargest)))
            return 1000.0 / unit_m;
        // Edges with awkward factors make the step grow quickly. An edge of 610 mm gives 61 km,
        // which is still accepted; 670 mm after it would give 4087 km, so the function falls back
        // to a plain kilometre.
        step = std::lcm(step, static_cast<std::int64_t>(millimetres));
        if (step > kLargest)
            return 1000.0 / unit_m;
    }
    // Millimetres become metres, then file units. For a file in feet of 0.3048 m, a 3 km step is
    // returned as about 9842.5.
    return static_cast<double>(step) / 1000.0 / unit_m;
}

// The local frame of the analysis: the extent centre rounded to a whole frame
// step. Single-precision world coordinates in the millions would leave the
// covariance sums with centimetre noise.
double frame_origin(double min, double max, double step) {
    // Infinite or NaN extents, or a sum that overflows, give a centre that is not finite; the
    // origin is then 0 and the coordinates stay unshifted.
    const double centre = (min + max) * 0.5;
    if (!std::isfinite(centre))
        return 0.0;
    // The origin lies at most half a step from the centre. Extents of 431200 to 432000 have their
    // centre at 431600; with a step of 3000 that is 143.87 steps, rounded to 144, so the origin is
    // 432000.
    return std::round(centre / step) * step;
}

} // namespace

// Stops at the first problem, returning false with its message in error. The output name is
// settled before the checks that need it, so a derived name passes through the same checks as one
// given by the user.
bool parse_vegetation_cli(int argc, CliArgv argv, VegetationCliOptions& options, std::string& error) {
    VegetationCommandLine line(options);
    if (!cli_read_options(kVegetationOptions, argc, argv, line, error))
        return false;
    if (!cli_check_tool_and_input(line.tool, "vegetation-classify", options.input, error))
        return false;
    if (las_extension_kind(options.input) == 0) {
        error = "Input must be a .las or .laz file.";
        return false;
    }
    if (options.output.empty())
        options.output = default_las_output_path(options.input, "_vegetation");
    if (!cli_check_las_output_extension(options.output, error))
        return false;
    // The output pass reads the input while it writes the output.
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    // Has to wait until the walk is over, since the two sizes may come in either order. A cell
    // size of 4 with a ground cell of 5 raises the ground cell to 8, without a message.
    clamp_params(options.params);
    return true;
}

// Builds one sentence from the parts that fall short: the column, the voxel neighbourhood, or both
// joined by "and its". At least one must be insufficient, otherwise the sentence has no middle;
// the run calls it only when the support is not sufficient.
std::string vegetation_density_warning(const BinaryVegetationParams& params, const VegetationColumnSupport& support) {
    // A suggested size of zero or less means there is none to offer, and is shown as "(none)".
    const auto size_text = [](float size) { return size > 0.0f ? format_fixed(size, 2) : std::string("(none)"); };
    std::string text = "WARNING: at " + format_fixed(support.density, 2) + " points per m2 a vegetation point's ";
    if (!support.columns_sufficient)
        text += format_fixed(std::max(0.1f, params.cell_size), 2) + " m column holds " +
                format_number(support.column_points) + " points (" +
                std::to_string(std::max(params.min_cell_points, 1)) + " needed)";
    if (!support.columns_sufficient && !support.neighbourhoods_sufficient)
        text += " and its ";
    if (!support.neighbourhoods_sufficient)
        text += format_fixed(std::max(0.05f, params.feature_voxel_size), 2) + " m voxel neighbourhood " +
                format_number(support.neighbourhood_points) + " (" +
                std::to_string(std::max(params.min_geometry_points, 3)) + " needed)";
    text += "; the rules can fire from --cell-size " + size_text(support.smallest_cell_size);
    if (params.geometry_filter)
        text += " --feature-voxel-size " + size_text(support.smallest_feature_voxel_size);
    return text;
}

int run_vegetation_cli(const VegetationCliOptions& options) {
    cli_write_banner("conservative binary vegetation classification");
    cli_write_stderr("Input: " + options.input.string() + "\nOutput: " + options.output.string() + "\n");

    // An output that cannot be replaced is refused before the long analysis.
    if (std::string refused; !check_output_target(options.output, &refused))
        return fail(refused);

    // A copy, because the lengths are converted to the file's units below while the caller's
    // options stay as they were given.
    BinaryVegetationParams params = options.params;

    std::vector<VegetationPoint> coordinates;
    std::uint64_t total = 0;
    {
        // The block ends the first reader's life before the analysis starts; the output pass opens
        // its own and begins again at the first record.
        las::LasReader reader;
        if (!reader.open_reader(options.input)) {
            // A FIFO would block the readability probe below.
            if (std::string not_regular; !check_regular_input(options.input, &not_regular))
                return fail(not_regular);
            if (!file_is_readable(options.input))
                return fail("Could not open input");
            // The reader's reason (a damaged header names its field) comes
            // first; the familiar line stays the last.
            if (!reader.get_error().empty())
                cli_write_error(reader.get_error());
            return fail("Could not read header/points");
        }
        const las::LasHeader& h = reader.header();
        total = reader.point_count();
        // The engine works in the file's units; its grid edges decide the frame.
        vegetation_lengths_to_file(params, cli_las_lengths(options.input, options.length_units));
        const CoordinateUnits units = las_coordinate_units(h);
        // The parameters must already be in file units here, as frame_step multiplies each edge by
        // the unit's size to get back to metres. Calling it before the conversion would apply the
        // unit twice.
        const double step_xy = frame_step(params, units.horizontal_m);
        const double origin_x = frame_origin(h.min_x, h.max_x, step_xy);
        const double origin_y = frame_origin(h.min_y, h.max_y, step_xy);
        const double origin_z = frame_origin(h.min_z, h.max_z, frame_step(params, units.vertical_m));

        std::string memory_error;
        // The count comes from the file and may be huge. Comparing it with max_size first keeps
        // the multiplication by the point size from wrapping round to a small number that would
        // pass the memory check.
        if (total > coordinates.max_size() ||
            !check_allocation(total * sizeof(VegetationPoint), "geometry analysis", &memory_error))
            return fail("Not enough memory for geometry analysis");
        // The reservation can still fail after the check has passed, so the exception is turned
        // into the same message.
        try {
            coordinates.resize(static_cast<std::size_t>(total));
        } catch (const std::bad_alloc&) {
            return fail("Not enough memory for geometry analysis");
        }

        // Index i is the point's position in the file. No point may be skipped here, or the
        // classes would shift against the records of the output pass.
        for (std::uint64_t i = 0; i < total; ++i) {
            if (!reader.read_point())
                return fail("Read failure in geometry pass: " + reader.get_error());
            const las::LasPoint& p = reader.point();
            VegetationPoint& c = coordinates[static_cast<std::size_t>(i)];
            // The whole sum is done in double and narrowed last. Near 431234.56 neighbouring
            // floats are about 0.03 apart; after subtracting an origin of 432000 the value is
            // -765.44, where they are less than 0.0001 apart.
            c.x = static_cast<float>(static_cast<double>(p.x) * h.scale_x + h.offset_x - origin_x);
            c.y = static_cast<float>(static_cast<double>(p.y) * h.scale_y + h.offset_y - origin_y);
            c.z = static_cast<float>(static_cast<double>(p.z) * h.scale_z + h.offset_z - origin_z);
            if (i % 1000000 == 0)
                cli_write_stderr("Reading: " + std::to_string(i) + "/" + std::to_string(total) + "\r");
        }
        reader.close_reader();
    }

    // The rules count points around each candidate; a cloud too sparse for
    // the chosen sizes gives no vegetation at all, which the user should hear
    // about before reading the counts, with sizes at which the rules can fire.
    const VegetationColumnSupport support = vegetation_column_support(params, coordinates);
    // The leading line break moves past the progress line, which ends in a carriage return and
    // would otherwise be written over. The run goes on after the warning.
    if (!support.sufficient())
        cli_write_stderr("\n" + vegetation_density_warning(params, support) + "\n");
    std::vector<std::uint8_t> classes = classify_vegetation_binary(
        params, coordinates, [](int done, int, const std::string& message) { cli_write_progress("", message, done); });
    // Swapping with an empty vector gives the memory back before the output pass; clear() would
    // keep the capacity.
    std::vector<VegetationPoint>().swap(coordinates);

    las::LasReader reader;
    // The input is opened a second time and may have been replaced during the analysis. A
    // different point count would pair classes with the wrong records, so it ends the run.
    if (!reader.open_reader(options.input) || reader.point_count() != total)
        return fail("Could not reopen input");
    las::LasWriter writer;
    // The records are copied as raw bytes, so they keep their meaning only under the same point
    // format, record length, scales and offsets as the input.
    if (!writer.set_header(reader.header()))
        return fail("Could not copy header");
    std::string extension_error;
    // The extension alone decides on compression. A refusal is reported through the error text,
    // which must be looked at before the returned flag is used.
    const bool compress = las_output_compressed(options.output, extension_error);
    if (!extension_error.empty())
        return fail(extension_error);
    if (!writer.open_writer(options.output, compress))
        return fail("Could not open output: " + writer.get_error());

    // The mask drops the bits of the format byte that are not part of the format number. The
    // result selects the byte patched below: in format 1, a byte 15 of 0x62 (flags 011, class 2)
    // becomes 0x65 for vegetation, while an extended format gets the plain value 5 in byte 16.
    const bool extended = las::is_extended_point_format(reader.header().point_data_format & las::kPointFormatMask);
    const std::uint16_t record_length = reader.header().point_data_record_length;
    // One buffer serves all records; its length from the header must be enough for whatever the
    // reader returns, as the copy below does not check it.
    std::vector<std::uint8_t> record(record_length);
    std::uint64_t ground = 0, vegetation = 0, other = 0;
    for (std::uint64_t k = 0; k < total; ++k) {
        // A failed pass leaves no output behind: the writer drops its
        // unfinished file when it goes out of scope.
        if (!reader.read_record())
            return fail("Read failure in output pass: " + reader.get_error());
        std::copy(reader.record().begin(), reader.record().end(), record.begin());
        // A point beyond the end of the classifier's result counts as class 6, so a short result
        // never causes a read outside the vector.
        std::uint8_t c = k < classes.size() ? classes[static_cast<std::size_t>(k)] : 6;
        if (c == 2)
            ++ground;
        else if (c == 5)
            ++vegetation;
        else {
            // Any value other than 2 or 5 is folded into 6. The output therefore holds only these
            // three classes, whatever the input had, and the three counts add up to the total.
            c = 6;
            ++other;
        }
        // Formats 0 to 5 keep the 5-bit class under three flag bits in byte
        // 15; formats 6 to 10 keep the whole class in byte 16 and their flags
        // in byte 15, which stays as it is.
        if (extended)
            record[16] = c;
        else
            record[15] = static_cast<std::uint8_t>((record[15] & 0xE0u) | c);
        if (!writer.write_record(record.data()))
            return fail("Write failure: " + writer.get_error());
        if (k % 1000000 == 0)
            cli_write_stderr("Writing: " + std::to_string(k) + "/" + std::to_string(total) + "\r");
    }
    // The run counts as successful only once the writer has closed without error, since a failure
    // can still show up while the file is being finished.
    if (!writer.close_writer())
        return fail("Write failure: " + writer.get_error());
    reader.close_reader();
    cli_write_stderr("\nComplete. Ground=" + std::to_string(ground) + " Vegetation=" + std::to_string(vegetation) +
                     " Non-vegetation=" + std::to_string(other) + "\n");
    return 0;
}

} // namespace tarvik
