#include "cli/homogenize_tool.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_map>

#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "metrics/point_density_homogenization.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"

namespace tarvik {

const char* const kHomogenizeUsage =
    "Tarvik homogenize: cap the point density per XY cell\n\n"
    "  TarvikCLI --tool homogenize --input in.laz --output out.laz [options]\n\n"
    "Options:\n"
    "  --cell-size <m>        XY grid cell size (default 1)\n"
    "  --target-density <n>   Maximum points per square metre kept in each cell (default 8)\n"
    "  --length-units metres|file  Unit of the cell size and the density's area (default metres: converted to "
    "the file's units from its CRS)\n"
    "Sparse cells are never upsampled; over-dense cells keep the first points in scan order up to the cap.\n"
    "Every point attribute is preserved.\n";

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kProgressEvery = 5000000;
// Keeps typical files from rehashing during the pass.
constexpr std::size_t kReservedCells = 1048576;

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

std::uint32_t homogenize_cap_per_cell(double cell_size, double target_density) {
    const double cap = std::ceil(target_density * cell_size * cell_size);
    if (!(cap >= 1.0))
        return 1;
    if (cap >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(cap);
}

std::int64_t homogenize_cell_key(double world_x, double world_y, double cell_size) {
    const std::uint64_t cx = static_cast<std::uint64_t>(homogenize_cell_number(world_x, cell_size));
    const std::uint64_t cy = static_cast<std::uint64_t>(homogenize_cell_number(world_y, cell_size));
    // Unsigned arithmetic wraps modulo 2^64 as the key requires.
    const std::uint64_t key = (cy + 0x632BE59BD9B4E019ull) ^ (cx * 0x9E3779B97F4A7C15ull);
    return static_cast<std::int64_t>(key);
}

int run_homogenize(const Args& args) {
    HomogenizeCommandLine line;
    int exit_code = 0;
    if (cli_walk_answers(kHomogenizeOptions, args.argc, args.argv, line, kHomogenizeUsage, true, exit_code))
        return exit_code;
    const std::string& input_text = line.input;
    const std::string& output_text = line.output;
    if (input_text.empty() || output_text.empty()) {
        cli_write_stderr("ERROR: --input and --output are required. Use --help.\n");
        return 2;
    }
    const fs::path input(input_text);
    const fs::path output(output_text);
    // The output is renamed into place when finished; over the input it would
    // replace the source with its thinned copy.
    if (cli_paths_name_same_file(input, output)) {
        cli_write_stderr("ERROR: --output names the input file " + input.string() +
                         "; sources are never replaced. Choose another --output. Use --help.\n");
        return 2;
    }

    // The cap is the same count in any unit; the cells are laid in the file's.
    const std::uint32_t cap = homogenize_cap_per_cell(line.cell_size, line.density);
    const double cell_size = cli_las_lengths(input, line.length_units).x(line.cell_size);

    las::LasReader reader;
    if (!reader.open_reader(input)) {
        // The familiar line first, then the reader's cause: a damaged header
        // field, a FIFO.
        cli_write_stderr("ERROR: cannot open " + input.string() + "\n" + cause_line(reader.get_error()));
        return 3;
    }
    const las::LasHeader& source = reader.header();
    const std::uint64_t n = source.point_count();

    las::LasHeader header = source;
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
        return 3;
    }

    std::unordered_map<std::int64_t, std::uint32_t> cells;
    cells.reserve(kReservedCells);
    const double sx = source.scale_x, ox = source.offset_x;
    const double sy = source.scale_y, oy = source.offset_y;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!reader.read_record()) {
            // A failed run leaves no output: a file holding the points read so
            // far would pass for the whole thinned cloud.
            cli_write_stderr("ERROR: read failed at point " + std::to_string(i) + "\n" +
                             cause_line(reader.get_error()));
            writer.discard();
            reader.close_reader();
            return 3;
        }
        const std::uint8_t* record = reader.record().data();
        std::int32_t xi = 0, yi = 0;
        std::memcpy(&xi, record, 4);
        std::memcpy(&yi, record + 4, 4);
        const double x = xi * sx + ox;
        const double y = yi * sy + oy;
        std::uint32_t& count = cells[homogenize_cell_key(x, y, cell_size)];
        if (count >= cap)
            continue;
        ++count;
        if (!writer.update_inventory() || !writer.write_record(record)) {
            cli_write_stderr("ERROR: write failed\n" + cause_line(writer.get_error()));
            writer.discard();
            reader.close_reader();
            return 3;
        }
        ++kept;
        if (i % kProgressEvery == 0)
            cli_write_stderr("  " + std::to_string(i) + "/" + std::to_string(n) + "\r");
    }
    const bool finished = writer.close_writer();
    reader.close_reader();
    if (!finished) {
        cli_write_stderr("ERROR: could not finalize the output\n" + cause_line(writer.get_error()));
        return 3;
    }
    cli_write_stdout("HOMOGENIZE_OK input_points=" + std::to_string(n) + " kept=" + std::to_string(kept) +
                     " removed=" + std::to_string(n - kept) + " cell=" + cli_number_text(cell_size) +
                     " cap_per_cell=" + std::to_string(cap) + " output=" + output.string() + "\n");
    return 0;
}

} // namespace tarvik
