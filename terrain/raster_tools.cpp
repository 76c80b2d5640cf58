#include "terrain/raster_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <map>
#include <set>

#include <cpl_string.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/staged_gdal_output.h"
#include "runtime/gdal_registration.h"
#include "runtime/memory_rule.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

constexpr float kNoData = -9999.0f;

bool gdal_failed() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

void strip_line_end(std::string& line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<double> finite_number(const std::vector<std::string>& fields, std::size_t index)
{
    if (index >= fields.size())
        return std::nullopt;
    const std::optional<double> value = parse_double(fields[index]);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

// Whether `bytes` more may be allocated now without pressing the machine.
bool memory_allows(double bytes)
{
    return bytes <= 0.8 * static_cast<double>(tarvikAvailablePhysicalMemory());
}

GDALDriverH gtiff_driver()
{
    ensure_gdal_registered();
    return GDALGetDriverByName("GTiff");
}

// The creation options of every raster these tools write.
CPLStringList tiled_deflate_options()
{
    CPLStringList options;
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("TILED", "YES");
    return options;
}

// A single-band Float32 GeoTIFF in the staging place of `target`; null when
// it cannot be made.
GDALDatasetH create_staged_float_raster(GDALDriverH driver, StagedGdalOutput& staged, const fs::path& target,
                                        std::int64_t cols, std::int64_t rows)
{
    std::string stageError;
    if (!staged.prepare(target, stageError))
        return nullptr;
    const CPLStringList options = tiled_deflate_options();
    return GDALCreate(driver, staged.file().c_str(), static_cast<int>(cols), static_cast<int>(rows), 1, GDT_Float32,
                      options.List());
}

// Writes the whole band, closes the dataset and moves the file into place;
// false when any step failed (the staged file is then dropped).
bool write_band_and_commit(GdalDatasetCloser& ds, StagedGdalOutput& staged, std::vector<float>& values,
                           std::int64_t cols, std::int64_t rows)
{
    const CPLErr written = GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Write, 0, 0, static_cast<int>(cols),
                                        static_cast<int>(rows), values.data(), static_cast<int>(cols),
                                        static_cast<int>(rows), GDT_Float32, 0, 0);
    GDALFlushCache(ds.get());
    ds.reset();
    std::string stageError;
    return written == CE_None && !gdal_failed() && staged.commit(nullptr, stageError);
}

} // namespace

// --- Tables to grids ----------------------------------------------------------------------------

char csv_separator_for_header(const std::string& header)
{
    const auto count = [&header](char c) { return std::count(header.begin(), header.end(), c); };
    const auto commas = count(',');
    if (count('\t') > commas)
        return '\t';
    if (count(';') > commas)
        return ';';
    return ',';
}

std::vector<std::string> split_csv_line(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == separator) {
            fields.push_back(std::move(field));
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(std::move(field));
    return fields;
}

double minimum_spacing(std::vector<double> values)
{
    if (values.size() < 2)
        return 0.0;
    std::sort(values.begin(), values.end());
    double best = 0.0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double gap = values[i] - values[i - 1];
        if (gap > 1e-6 && (best == 0.0 || gap < best))
            best = gap;
    }
    return best;
}

std::string sanitize_column_file_name(const std::string& name)
{
    std::string out;
    bool inRun = false;
    for (const char c : name) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-';
        if (kept) {
            out += c;
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    return out;
}

bool csv_to_grid(const CsvToGridRequest& request, CsvToGridResult& result, std::string& error)
{
    result = CsvToGridResult();
    error.clear();
    std::ifstream in(request.table, std::ios::binary);
    if (!in) {
        error = "Cannot open " + request.table.string();
        return false;
    }
    std::string line;
    std::getline(in, line);
    strip_line_end(line);
    const char separator = csv_separator_for_header(line);
    const std::vector<std::string> header = split_csv_line(line, separator);
    const auto column = [&header](const std::string& name) -> std::ptrdiff_t {
        const auto it = std::find(header.begin(), header.end(), name);
        return it == header.end() ? -1 : it - header.begin();
    };
    const std::ptrdiff_t xi = column(request.x_column);
    const std::ptrdiff_t yi = column(request.y_column);
    if (xi < 0 || yi < 0) {
        error = "The X or Y column was not found in the table.";
        return false;
    }
    std::vector<std::size_t> valueIndex;
    for (const std::string& name : request.value_columns) {
        const std::ptrdiff_t i = column(name);
        if (i < 0) {
            error = "Column not found: " + name;
            return false;
        }
        valueIndex.push_back(static_cast<std::size_t>(i));
    }
    if (valueIndex.empty()) {
        error = "Choose at least one column to convert.";
        return false;
    }

    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<std::vector<double>> values(valueIndex.size());
    while (std::getline(in, line)) {
        strip_line_end(line);
        if (blank(line))
            continue;
        const std::vector<std::string> fields = split_csv_line(line, separator);
        const std::optional<double> x = finite_number(fields, static_cast<std::size_t>(xi));
        const std::optional<double> y = finite_number(fields, static_cast<std::size_t>(yi));
        if (!x || !y)
            continue;
        xs.push_back(*x);
        ys.push_back(*y);
        for (std::size_t c = 0; c < valueIndex.size(); ++c)
            values[c].push_back(finite_number(fields, valueIndex[c]).value_or(std::numeric_limits<double>::quiet_NaN()));
    }
    if (xs.empty()) {
        error = "The table holds no rows with numeric X and Y.";
        return false;
    }

    double s = request.cell_size;
    if (!(s > 0.0)) {
        const double gx = minimum_spacing(xs);
        const double gy = minimum_spacing(ys);
        s = gx > 0.0 && gy > 0.0 ? std::min(gx, gy) : std::max(gx, gy);
    }
    if (!(s > 0.0) || !std::isfinite(s)) {
        error = "The cell size could not be derived from the table; set it explicitly.";
        return false;
    }
    const auto [minX, maxX] = std::minmax_element(xs.begin(), xs.end());
    const auto [minY, maxY] = std::minmax_element(ys.begin(), ys.end());
    const double spanCols = (*maxX - *minX) / s + 1.0;
    const double spanRows = (*maxY - *minY) / s + 1.0;
    if (!(spanCols < 2.0e9) || !(spanRows < 2.0e9) || spanCols * spanRows > kCsvGridMaxCells + 1.0) {
        error = "The table does not describe a usable grid at this cell size.";
        return false;
    }
    const std::int64_t cols = std::llround((*maxX - *minX) / s) + 1;
    const std::int64_t rows = std::llround((*maxY - *minY) / s) + 1;
    if (cols < 1 || rows < 1 || static_cast<double>(cols) * static_cast<double>(rows) > kCsvGridMaxCells) {
        error = "The table does not describe a usable grid at this cell size.";
        return false;
    }
    if (!memory_allows(static_cast<double>(cols) * static_cast<double>(rows) * sizeof(float))) {
        error = "Not enough memory for a grid of " + std::to_string(cols) + " x " + std::to_string(rows) + " cells.";
        return false;
    }

    std::string wkt;
    if (!blank(request.crs)) {
        wkt = crs_text_wkt(request.crs);
        if (wkt.empty() && crs_identify(request.crs).empty()) {
            error = "The CRS could not be understood: " + request.crs;
            return false;
        }
    }

    std::error_code ec;
    fs::create_directories(request.output_folder, ec);
    if (!fs::is_directory(request.output_folder)) {
        error = "Cannot create the output folder " + request.output_folder.string();
        return false;
    }
    GDALDriverH driver = gtiff_driver();
    if (!driver) {
        error = "The GeoTIFF driver is unavailable.";
        return false;
    }

    result.columns = cols;
    result.rows = rows;
    result.cell_size = s;
    const double geotransform[6] = {*minX - s / 2.0, s, 0.0, *maxY + s / 2.0, 0.0, -s};
    const std::string base = request.table.stem().string();
    std::set<std::string> taken;
    std::vector<float> buffer;
    for (std::size_t c = 0; c < valueIndex.size(); ++c) {
        buffer.assign(static_cast<std::size_t>(cols * rows), kNoData);
        for (std::size_t r = 0; r < xs.size(); ++r) {
            const double v = values[c][r];
            if (!std::isfinite(v))
                continue;
            const long long col = std::llround((xs[r] - *minX) / s);
            const long long row = std::llround((*maxY - ys[r]) / s);
            if (col >= 0 && col < cols && row >= 0 && row < rows)
                buffer[static_cast<std::size_t>(row * cols + col)] = static_cast<float>(v);
        }
        // Two column names can sanitise to one file name ("p 95" and "p_95"):
        // the later one gets a counter, so no raster of this run replaces another.
        const std::string stem = base + "_" + sanitize_column_file_name(request.value_columns[c]);
        std::string name = stem + ".tif";
        for (int n = 2; taken.count(name) != 0; ++n)
            name = stem + "_" + std::to_string(n) + ".tif";
        taken.insert(name);
        const fs::path target = request.output_folder / name;

        QuietGdalErrors quiet;
        CPLErrorReset();
        StagedGdalOutput staged;
        GdalDatasetCloser ds(create_staged_float_raster(driver, staged, target, cols, rows));
        if (!ds) {
            error = "Could not create " + target.string();
            return false;
        }
        GDALSetGeoTransform(ds.get(), const_cast<double*>(geotransform));
        if (!wkt.empty())
            GDALSetProjection(ds.get(), wkt.c_str());
        GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
        GDALSetRasterNoDataValue(band, kNoData);
        GDALSetDescription(band, request.value_columns[c].c_str());
        if (!write_band_and_commit(ds, staged, buffer, cols, rows)) {
            error = "Could not write " + target.string();
            return false;
        }
        result.written.push_back(target);
    }
    return true;
}

// --- Mosaic ----------------------------------------------------------------------------------

namespace {

struct MergeInput {
    GdalDatasetCloser dataset;
    int width = 0;
    int height = 0;
    double geotransform[6] = {0, 0, 0, 0, 0, 0};
    double pixel = 0.0;
    double west = 0.0;
    double south = 0.0;
    bool hasNoData = false;
    double noData = -9999.0;
    std::string crs;
};

} // namespace

bool merge_rasters(const std::vector<fs::path>& inputs, RasterMergePolicy policy, const fs::path& output,
                   std::string& error)
{
    error.clear();
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    std::vector<MergeInput> opened(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        MergeInput& in = opened[i];
        in.dataset.reset(GDALOpenEx(inputs[i].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
        if (!in.dataset || GDALGetRasterCount(in.dataset.get()) < 1 ||
            GDALGetGeoTransform(in.dataset.get(), in.geotransform) != CE_None) {
            error = "Could not open georeferenced raster: " + inputs[i].string();
            return false;
        }
        in.width = GDALGetRasterXSize(in.dataset.get());
        in.height = GDALGetRasterYSize(in.dataset.get());
        in.pixel = std::fabs(in.geotransform[1]);
        in.west = in.geotransform[0];
        in.south = in.geotransform[3] + in.height * in.geotransform[5];
        int has = 0;
        const double nd = GDALGetRasterNoDataValue(GDALGetRasterBand(in.dataset.get(), 1), &has);
        in.hasNoData = has != 0;
        if (in.hasNoData)
            in.noData = nd;
        const char* wkt = GDALGetProjectionRef(in.dataset.get());
        in.crs = wkt ? wkt : "";
        if (in.width < 1 || in.height < 1 || !(in.pixel > 0.0) || std::fabs(in.geotransform[2]) > 1e-9 ||
            std::fabs(in.geotransform[4]) > 1e-9 || !(in.geotransform[5] < 0.0)) {
            error = "Rasters must be north-up GeoTIFFs with a positive pixel size.";
            return false;
        }
    }
    if (opened.empty()) {
        error = "Add at least one raster.";
        return false;
    }

    const double t = opened.front().pixel;
    const std::string crs = opened.front().crs;
    double west = 0, south = 0, east = 0, north = 0;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        const MergeInput& in = opened[i];
        if (std::fabs(in.pixel - t) > 1e-7 || in.crs != crs) {
            error = "All rasters must use the same CRS and pixel size.";
            return false;
        }
        const double e = in.west + in.width * t;
        const double n = in.south + in.height * t;
        if (i == 0) {
            west = in.west, south = in.south, east = e, north = n;
        } else {
            west = std::min(west, in.west), south = std::min(south, in.south);
            east = std::max(east, e), north = std::max(north, n);
        }
    }
    // The size in 64 bits and bounded before anything is allocated: two tiles
    // far apart would otherwise ask for a grid no machine holds.
    const double spanCols = (east - west) / t;
    const double spanRows = (north - south) / t;
    if (!(spanCols < 4.0e9) || !(spanRows < 4.0e9)) {
        error = "The merged raster would be too large. Check that the rasters belong to one area.";
        return false;
    }
    const std::int64_t cols = std::max<std::int64_t>(1, std::llround(spanCols));
    const std::int64_t rows = std::max<std::int64_t>(1, std::llround(spanRows));
    if (cols * rows > kRasterMergeMaxCells || cols > std::numeric_limits<int>::max() ||
        rows > std::numeric_limits<int>::max()) {
        error = "The merged raster would hold " + std::to_string(cols) + " x " + std::to_string(rows) +
                " cells, more than the 400000000 a merge can hold. Check that the rasters belong to one area.";
        return false;
    }
    if (!memory_allows(static_cast<double>(cols) * static_cast<double>(rows) * 12.0)) {
        error = "Not enough memory to merge into " + std::to_string(cols) + " x " + std::to_string(rows) + " cells.";
        return false;
    }

    const std::size_t cells = static_cast<std::size_t>(cols * rows);
    std::vector<float> accumulation(cells, std::numeric_limits<float>::quiet_NaN());
    std::vector<std::int32_t> count(cells, 0);
    std::vector<float> pixels;
    for (MergeInput& in : opened) {
        pixels.assign(static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height), 0.0f);
        if (GDALRasterIO(GDALGetRasterBand(in.dataset.get(), 1), GF_Read, 0, 0, in.width, in.height, pixels.data(),
                         in.width, in.height, GDT_Float32, 0, 0) != CE_None) {
            error = "Could not read one of the input rasters.";
            return false;
        }
        const long long a = std::llround((in.west - west) / t);
        const long long b = std::llround((in.south - south) / t);
        for (int p = 0; p < in.height; ++p) {
            const long long row = b + (in.height - 1 - p);
            if (row < 0 || row >= rows)
                continue;
            for (int q = 0; q < in.width; ++q) {
                const long long col = a + q;
                if (col < 0 || col >= cols)
                    continue;
                const float v = pixels[static_cast<std::size_t>(p) * in.width + q];
                if (!std::isfinite(v) || (in.hasNoData && std::fabs(static_cast<double>(v) - in.noData) < 1e-6))
                    continue;
                const std::size_t k = static_cast<std::size_t>(row * cols + col);
                float& c = accumulation[k];
                const std::int32_t n = count[k];
                if (policy == RasterMergePolicy::MaximumValid)
                    c = std::isnan(c) ? v : std::max(v, c);
                else if (policy == RasterMergePolicy::AverageValid)
                    c = std::isnan(c) ? v : (v + static_cast<float>(n) * c) / static_cast<float>(n + 1);
                else
                    c = v;
                count[k] = n + 1;
            }
        }
        in.dataset.reset();
    }
    opened.clear();

    std::error_code ec;
    if (output.has_parent_path())
        fs::create_directories(output.parent_path(), ec);
    GDALDriverH driver = gtiff_driver();
    if (!driver) {
        error = "GeoTIFF driver is unavailable.";
        return false;
    }
    StagedGdalOutput staged;
    CPLErrorReset();
    GdalDatasetCloser ds(create_staged_float_raster(driver, staged, output, cols, rows));
    if (!ds) {
        error = "Could not create the output GeoTIFF.";
        return false;
    }
    double geotransform[6] = {west, t, 0.0, north, 0.0, -t};
    GDALSetGeoTransform(ds.get(), geotransform);
    if (!crs.empty())
        GDALSetProjection(ds.get(), crs.c_str());
    GDALSetRasterNoDataValue(GDALGetRasterBand(ds.get(), 1), kNoData);
    std::vector<float> out(cells, kNoData);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t from = (rows - 1 - r) * cols;
        for (std::int64_t c = 0; c < cols; ++c) {
            const float v = accumulation[static_cast<std::size_t>(from + c)];
            if (std::isfinite(v))
                out[static_cast<std::size_t>(r * cols + c)] = v;
        }
    }
    accumulation.clear();
    accumulation.shrink_to_fit();
    if (!write_band_and_commit(ds, staged, out, cols, rows)) {
        error = "Could not write the merged raster.";
        return false;
    }
    return true;
}

// --- Clip and CRS ------------------------------------------------------------------------------

std::vector<std::string> clip_raster_arguments(double min_x, double min_y, double max_x, double max_y,
                                               int compression)
{
    const auto number = [](double v) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.16g", v);
        return std::string(text);
    };
    std::vector<std::string> args = {"-of",         "GTiff",       "-projwin", number(min_x), number(max_y),
                                     number(max_x), number(min_y), "-co",      "TILED=YES"};
    if (compression == 0 || compression == 1) {
        args.push_back("-co");
        args.push_back(compression == 0 ? "COMPRESS=DEFLATE" : "COMPRESS=LZW");
    }
    return args;
}

bool clip_raster(const fs::path& input, const fs::path& output, double min_x, double min_y, double max_x,
                 double max_y, int compression, std::string& error)
{
    error.clear();
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser source(GDALOpenEx(input.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!source) {
        error = "Could not open the input raster.";
        return false;
    }
    const std::string failed = "GDAL could not create the clipped raster. Confirm that the extent intersects the "
                               "input raster.";
    // Translate goes on with a window wholly outside the raster and writes a
    // raster of nothing but fill; that is no clip of this raster.
    double g[6] = {0, 1, 0, 0, 0, 1};
    if (GDALGetGeoTransform(source.get(), g) == CE_None) {
        const double w = GDALGetRasterXSize(source.get());
        const double h = GDALGetRasterYSize(source.get());
        const double xs[4] = {g[0], g[0] + w * g[1], g[0] + h * g[2], g[0] + w * g[1] + h * g[2]};
        const double ys[4] = {g[3], g[3] + w * g[4], g[3] + h * g[5], g[3] + w * g[4] + h * g[5]};
        const auto [x0, x1] = std::minmax_element(std::begin(xs), std::end(xs));
        const auto [y0, y1] = std::minmax_element(std::begin(ys), std::end(ys));
        if (!(min_x < *x1 && max_x > *x0 && min_y < *y1 && max_y > *y0)) {
            error = failed;
            return false;
        }
    }
    CPLStringList argv;
    for (const std::string& a : clip_raster_arguments(min_x, min_y, max_x, max_y, compression))
        argv.AddString(a.c_str());
    GDALTranslateOptions* options = GDALTranslateOptionsNew(argv.List(), nullptr);
    if (!options) {
        error = failed;
        return false;
    }
    std::error_code ec;
    if (output.has_parent_path())
        fs::create_directories(output.parent_path(), ec);
    StagedGdalOutput staged;
    std::string stageError;
    CPLErrorReset();
    int usageError = FALSE;
    GdalDatasetCloser clipped;
    if (staged.prepare(output, stageError))
        clipped.reset(GDALTranslate(staged.file().c_str(), source.get(), options, &usageError));
    GDALTranslateOptionsFree(options);
    if (!clipped || usageError) {
        error = failed;
        return false;
    }
    clipped.reset();
    source.reset();
    if (gdal_failed() || !staged.commit(nullptr, stageError)) {
        error = failed;
        return false;
    }
    return true;
}

bool assign_raster_crs(const fs::path& input, const fs::path& output, const std::string& crs_text,
                       std::string& error)
{
    error.clear();
    const std::string wkt = crs_text_wkt(crs_text);
    if (wkt.empty()) {
        error = "The assigned CRS is not valid.";
        return false;
    }
    GDALDriverH driver = gtiff_driver();
    QuietGdalErrors quiet;
    GdalDatasetCloser source(GDALOpenEx(input.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!source || !driver) {
        error = "Could not open the input raster or GeoTIFF driver.";
        return false;
    }
    std::error_code ec;
    if (output.has_parent_path())
        fs::create_directories(output.parent_path(), ec);
    StagedGdalOutput staged;
    std::string stageError;
    const CPLStringList options = tiled_deflate_options();
    CPLErrorReset();
    GdalDatasetCloser copy;
    if (staged.prepare(output, stageError))
        copy.reset(GDALCreateCopy(driver, staged.file().c_str(), source.get(), FALSE, options.List(), nullptr, nullptr));
    source.reset();
    if (!copy || gdal_failed()) {
        error = "Could not create the output GeoTIFF.";
        return false;
    }
    const bool labelled = GDALSetProjection(copy.get(), wkt.c_str()) == CE_None;
    GDALFlushCache(copy.get());
    copy.reset();
    if (labelled && gdal_failed()) {
        error = "Could not create the output GeoTIFF.";
        return false;
    }
    if (!staged.commit(nullptr, stageError)) {
        error = "Could not create the output GeoTIFF.";
        return false;
    }
    if (!labelled) {
        error = "The output was created, but its CRS could not be assigned.";
        return false;
    }
    return true;
}

} // namespace tarvik
