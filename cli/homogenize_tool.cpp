#include "cli/homogenize_tool.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "metrics/point_density_homogenization.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/load_transform.h"
#include "runtime/platform.h"

namespace tarvik {

const char* const kHomogenizeUsage =
    "Tarvik homogenize: cap the point density per XY cell\n\n"
    "  TarvikCLI --tool homogenize --input in.laz --output out.laz [options]\n\n"
    "Options:\n"
    "  --cell-size <m>        XY grid cell size (default 1)\n"
    "  --target-density <n>   Maximum points per square metre kept in each cell (default 8)\n"
    "  --length-units metres|file  Unit of the cell size and the density's area (default metres: converted to "
    "the file's units from its CRS)\n"
    "Sparse cells are never upsampled; over-dense cells keep a seeded random sample (seed 1) of their points\n"
    "up to the cap, the sample the desktop tool and Catalog runs keep.\n"
    "Every point attribute is preserved.\n";

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kProgressEvery = 5000000;

struct HomogenizeCommandLine {
    std::string input;
    std::string output;
    double cell_size = 1.0;
    double density = 8.0;
    LengthUnits length_units = LengthUnits::Metres;
};

using H = HomogenizeCommandLine;

// The smallest cell and density the tool has always worked with (smaller
// values used to be raised to them).
constexpr CliOption<H> kHomogenizeOptions[] = {
    cli_value<&H::input>({.names = {"--input"}}),
    cli_value<&H::output>({.names = {"--output"}}),
    cli_value<&H::cell_size>({.names = {"--cell-size"}, .range = cli_at_least(0.05)}),
    cli_value<&H::density>({.names = {"--target-density"}, .range = cli_at_least(0.01)}),
    cli_length_units_option<&H::length_units>(),
};

// The reason behind a failure line, as a line of its own; nothing when the
// reader or writer gave none.
std::string cause_line(const std::string& cause) { return cause.empty() ? std::string() : "ERROR: " + cause + "\n"; }

} // namespace

int run_homogenize(const Args& args) {
    HomogenizeCommandLine line;
    int exit_code = 0;
    if (cli_walk_answers(kHomogenizeOptions, args.argc, args.argv, line, kHomogenizeUsage, exit_code))
        return exit_code;
    const std::string& input_text = line.input;
    const std::string& output_text = line.output;
    if (input_text.empty() || output_text.empty()) {
        cli_write_stderr("ERROR: --input and --output are required. Use --help.\n");
        return kExitUsage;
    }
    const fs::path input(input_text);
    const fs::path output(output_text);
    // The output is renamed into place when finished; over the input it would
    // replace the source with its thinned copy.
    if (cli_paths_name_same_file(input, output)) {
        cli_write_stderr("ERROR: --output names the input file " + input.string() +
                         "; sources are never replaced. Choose another --output. Use --help.\n");
        return kExitUsage;
    }

    // The cap is the same count in any unit; the cells are laid in the
    // file's units, with the density per square unit of the file.
    const LengthConversion lengths = cli_las_lengths(input, line.length_units);
    const double cell_size = lengths.x(line.cell_size);
    const double density = lengths.per_area(line.density);
    const std::uint64_t cap = homogenize_cell_capacity(line.cell_size, line.density);

    // First pass: where each point lies, in the frame the desktop program
    // holds the file in (its centre as the origin), and the points the one
    // thinning rule keeps.
    std::vector<std::uint64_t> kept_points;
    std::uint64_t n = 0;
    {
        las::LasReader reader;
        if (!reader.open_reader(input)) {
            // The familiar line first, then the reader's cause: a damaged
            // header field, a FIFO.
            cli_write_stderr("ERROR: cannot open " + input.string() + "\n" + cause_line(reader.get_error()));
            return 3;
        }
        const las::LasHeader& source = reader.header();
        n = source.point_count();
        PointCloudLoadTransform frame;
        frame.shift_x = -(source.min_x + source.max_x) * 0.5;
        frame.shift_y = -(source.min_y + source.max_y) * 0.5;
        std::string memory;
        if (!check_allocation(n * sizeof(TerrainWorkPoint), "the point positions", &memory)) {
            cli_write_stderr("ERROR: cannot open " + input.string() + "\n" + cause_line(memory));
            return 3;
        }
        std::vector<TerrainWorkPoint> positions;
        positions.reserve(static_cast<std::size_t>(n));
        const double sx = source.scale_x, ox = source.offset_x;
        const double sy = source.scale_y, oy = source.offset_y;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!reader.read_record()) {
                cli_write_stderr("ERROR: read failed at point " + std::to_string(i) + "\n" +
                                 cause_line(reader.get_error()));
                return 3;
            }
            const std::uint8_t* record = reader.record().data();
            std::int32_t xi = 0, yi = 0;
            std::memcpy(&xi, record, 4);
            std::memcpy(&yi, record + 4, 4);
            positions.push_back({static_cast<float>(xi * sx + ox + frame.shift_x),
                                 static_cast<float>(yi * sy + oy + frame.shift_y), 0.0f});
        }
        reader.close_reader();
        kept_points = homogenize_resident_points(positions, frame, cell_size, density, kDefaultHomogenizeSeed);
    }

    las::LasReader reader;
    if (!reader.open_reader(input)) {
        cli_write_stderr("ERROR: cannot open " + input.string() + "\n" + cause_line(reader.get_error()));
        return kExitToolFailed;
    }
    las::LasHeader header = reader.header();
    header.legacy_point_count = 0;
    header.legacy_points_by_return.fill(0);
    header.extended_point_count = 0;
    header.extended_points_by_return.fill(0);
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec); // a failure shows when the writer opens
    }
    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(output, is_laz_path(output))) {
        cli_write_stderr("ERROR: cannot create " + output.string() + "\n" + cause_line(writer.get_error()));
        reader.close_reader();
        return kExitToolFailed;
    }

    // Second pass: the kept records, whole and in file order.
    std::uint64_t kept = 0;
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < n && next < kept_points.size(); ++i) {
        if (!reader.read_record()) {
            // A failed run leaves no output: a file holding the points read so
            // far would pass for the whole thinned cloud.
            cli_write_stderr("ERROR: read failed at point " + std::to_string(i) + "\n" +
                             cause_line(reader.get_error()));
            writer.discard();
            reader.close_reader();
            return kExitToolFailed;
        }
        if (kept_points[next] != i)
            continue;
        ++next;
        if (!writer.update_inventory() || !writer.write_record(reader.record().data())) {
            cli_write_stderr("ERROR: write failed\n" + cause_line(writer.get_error()));
            writer.discard();
            reader.close_reader();
            return kExitToolFailed;
        }
        ++kept;
        if (i % kProgressEvery == 0)
            cli_write_stderr("  " + std::to_string(i) + "/" + std::to_string(n) + "\r");
    }
    const bool finished = writer.close_writer();
    reader.close_reader();
    if (!finished) {
        cli_write_stderr("ERROR: could not finalize the output\n" + cause_line(writer.get_error()));
        return kExitToolFailed;
    }
    cli_write_stdout("HOMOGENIZE_OK input_points=" + std::to_string(n) + " kept=" + std::to_string(kept) +
                     " removed=" + std::to_string(n - kept) + " cell=" + cli_number_text(cell_size) +
                     " cap_per_cell=" + std::to_string(cap) + " output=" + output.string() + "\n");
    return 0;
}

} // namespace tarvik
