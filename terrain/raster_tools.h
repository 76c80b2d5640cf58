#pragma once
// The raster utilities of the Tools menu, without widgets: tables of cell
// centres to GeoTIFFs, a mosaic of rasters that share a grid, a rectangular
// window of a raster, and a copy of a raster labelled with another CRS.
//
// Every output is written under a temporary name beside its target and moved
// into place only once GDAL closed it without error, so a failure leaves an
// earlier file at the output path as it was; sources are only read. Each
// function answers true, or false with one English message in `error`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

// --- Tables to grids ----------------------------------------------------------------------------

// The field separator of a table, from its header line: tab when it holds more
// tabs than commas, else semicolon when it holds more semicolons than commas,
// else comma.
char csv_separator_for_header(const std::string& header);

// Splits one line: a double quote outside quotes opens a quoted part, "" inside
// one is a literal quote and a single one closes it; the separator splits only
// outside quotes; nothing is trimmed; the last field is always appended.
std::vector<std::string> split_csv_line(const std::string& line, char separator);

// The smallest gap above 1e-6 between neighbours of the sorted values; 0 with
// fewer than two values or no such gap.
double minimum_spacing(std::vector<double> values);

// A column name as part of a file name: every run of characters other than
// A-Z, a-z, 0-9, '_', '.' and '-' becomes one '_'.
std::string sanitize_column_file_name(const std::string& name);

struct CsvToGridRequest {
    std::filesystem::path table;
    std::string x_column;
    std::string y_column;
    std::vector<std::string> value_columns;
    double cell_size = 0.0; // 0 or below: the table's own spacing
    std::string crs;        // empty: no projection written
    std::filesystem::path output_folder;
};

struct CsvToGridResult {
    std::vector<std::filesystem::path> written; // also the rasters written before a failure
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    double cell_size = 0.0;
};

// The largest grid one conversion writes (1.6 GB of Float32).
constexpr double kCsvGridMaxCells = 400'000'000.0;

// One single-band Float32 GeoTIFF per value column, named
// "<table base>_<sanitised column>.tif" (a name an earlier column of the same
// run already took gets "_2", "_3", ...); cell centres of the table are pixel
// centres, row 0 north, no-data -9999, band description = the column name.
bool csv_to_grid(const CsvToGridRequest& request, CsvToGridResult& result, std::string& error);

// --- Mosaic ----------------------------------------------------------------------------------

enum class RasterMergePolicy { LastValid = 0, MaximumValid = 1, AverageValid = 2 };

// The most cells the mosaic may hold; it keeps three grids of four bytes per cell.
constexpr std::int64_t kRasterMergeMaxCells = 400'000'000;

// Band 1 of every input, in order ("later on top"), into one Float32 GeoTIFF
// of no-data -9999. The inputs must be north-up with one pixel size (within
// 1e-7) and the same CRS text; origins off the first input's grid snap to the
// nearest cell. Nothing is written when an input is refused.
bool merge_rasters(const std::vector<std::filesystem::path>& inputs, RasterMergePolicy policy,
                   const std::filesystem::path& output, std::string& error);

// --- Clip and CRS ------------------------------------------------------------------------------

// The translate arguments of a clip: "-of GTiff -projwin minX maxY maxX minY
// -co TILED=YES" and, for compression 0 (DEFLATE) or 1 (LZW), "-co
// COMPRESS=..."; numbers with 16 significant digits.
std::vector<std::string> clip_raster_arguments(double min_x, double min_y, double max_x, double max_y,
                                               int compression);

// Every band of the window of `input` through GDAL's translate.
bool clip_raster(const std::filesystem::path& input, const std::filesystem::path& output, double min_x, double min_y,
                 double max_x, double max_y, int compression, std::string& error);

// A tiled, DEFLATE-compressed copy of `input` whose CRS is `crs_text`; pixels
// and geotransform unchanged.
bool assign_raster_crs(const std::filesystem::path& input, const std::filesystem::path& output,
                       const std::string& crs_text, std::string& error);

} // namespace tarvik
