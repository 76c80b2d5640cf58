/*
 * Carries terrain heights between GeoTIFFs in source coordinates and grids in the run's local
 * frame, and merges tile grids into one. Reading applies (world + shift) x scale and writing
 * undoes it, so both sides must be given the same transform. Grids count rows from the south while
 * GDAL counts lines from the north, so the reader and the writer each flip the row order. Both
 * write_merged_dtm_geotiff overloads share one writer and differ only in how they tell a cell with
 * data from an empty one.
 */
#include "catalog/catalog_dtm_mosaic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <cpl_error.h>
#include <gdal.h>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/grid_lattice.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

constexpr float kNoData = -9999.0f;
constexpr double kLargestCells = 9.0e15;

// Reads GDAL's last error state, which outlives the call that set it. CPLErrorReset has to run
// before the work being judged, or an older error would fail a good write. Warnings do not count.
bool gdal_failed() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

// Writes rows north first: `cell(row, column, value)` answers whether the
// cell of grid row `row` (from the south) holds data and its local value.
template <class CellFn>
bool write_float_geotiff(const fs::path& path, std::uint64_t columns, std::uint64_t rows, double origin_x,
                         double origin_y, double cell_size, const PointCloudLoadTransform& transform,
                         const std::string& projection, CellFn&& cell, std::string& error)
{
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GDAL GTiff driver unavailable.";
        return false;
    }
    // GDALCreate and GDALRasterIO take int sizes, so a larger count must be refused before the
    // casts below.
    if (columns > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        rows > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        error = "Could not create merged catalog DTM.";
        return false;
    }
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    // Factor from local lengths back to source units, 2 for a scale of 0.5. The floor keeps a
    // scale of zero from dividing by zero.
    const double g = 1.0 / std::max(transform.scale, 1e-15);
    const std::string wkt = crs_text_wkt(projection);
    auto write = [&](const fs::path& temporary, std::string* message) -> bool {
        QuietGdalErrors quiet;
        CPLErrorReset();
        // With DEFLATE the final size is unknown at creation; IF_SAFER lets GDAL pick BigTIFF when
        // the file might pass the 4 GB limit of classic TIFF.
        const char* creation[] = {"COMPRESS=DEFLATE", "TILED=YES", "BIGTIFF=IF_SAFER", nullptr};
        GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), static_cast<int>(columns),
                                             static_cast<int>(rows), 1, GDT_Float32, const_cast<char**>(creation)));
        if (!dataset) {
            *message = "Could not create merged catalog DTM.";
            return false;
        }
        // Edges on the world lattice of whole cells, free of the
        // single-precision error of the resident frame the tiles were laid in.
        const double world_cell = float_as_typed(static_cast<float>(cell_size)) * g;
        const double west = world_grid_edge(origin_x, world_cell, transform.shift_x, transform.scale);
        const double south = world_grid_edge(origin_y, world_cell, transform.shift_y, transform.scale);
        // A geotransform starts at the north-west corner and steps down with a negative height.
        // With south at 1000 and 200 rows of 0.5, the top edge is 1100 and the second line starts
        // at 1099.5.
        double geo[6] = {west, world_cell, 0.0, south + static_cast<double>(rows) * world_cell, 0.0, -world_cell};
        GDALSetGeoTransform(dataset.get(), geo);
        if (!wkt.empty())
            GDALSetProjection(dataset.get(), wkt.c_str());
        GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
        GDALSetRasterNoDataValue(band, kNoData);
        GDALSetDescription(band, "Tarvik buffered catalog DTM");
        std::vector<float> line(static_cast<std::size_t>(columns));
        for (std::uint64_t k = 0; k < rows; ++k) {
            const std::uint64_t r = rows - 1 - k; // line 0 is the northern row
            for (std::uint64_t c = 0; c < columns; ++c) {
                float v = 0.0f;
                // Undoes the scale first and the shift second, in double until the last cast. At
                // scale 0.5 and shift_z -100, a local 10 becomes 10 * 2 + 100 = 120;
                // read_reference_dtm turns 120 back into (120 - 100) * 0.5 = 10.
                line[c] = cell(r, c, v) ? static_cast<float>(static_cast<double>(v) * g - transform.shift_z) : kNoData;
            }
            if (GDALRasterIO(band, GF_Write, 0, static_cast<int>(k), static_cast<int>(columns), 1, line.data(),
                             static_cast<int>(columns), 1, GDT_Float32, 0, 0) != CE_None) {
                *message = "Catalog DTM GeoTIFF write failed.";
                return false;
            }
        }
        // GDAL defers writes, so a full disk may show up only at the flush or at the close. The
        // state is read after both, and the dataset is closed before this returns, so that a late
        // failure still counts as a failed write.
        GDALFlushCache(dataset.get());
        bool failed = gdal_failed();
        dataset.reset();
        if (failed || gdal_failed()) {
            *message = "Catalog DTM GeoTIFF write failed.";
            return false;
        }
        return true;
    };
    return write_output_atomically(path, write, &error);
}

} // namespace

// Failures found before grid.reset() leave the caller's grid untouched; later ones reset it, so a
// half-filled grid is not handed back.
bool read_reference_dtm(const fs::path& path, const PointCloudLoadTransform& transform, DTMGrid& grid,
                        std::string& error)
{
    // GDAL would block on a FIFO (the raster or a sidecar) until something
    // writes into it.
    if (!check_regular_dataset(path, &error))
        return false;
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(GDALOpen(path.c_str(), GA_ReadOnly));
    if (!dataset) {
        error = "Could not open reference DTM: " + path.string();
        return false;
    }
    const int width = GDALGetRasterXSize(dataset.get());
    const int height = GDALGetRasterYSize(dataset.get());
    double gt[6] = {};
    // gt[2] and gt[4] are the rotation terms, gt[1] and gt[5] the cell width and height. The
    // negated comparisons also turn away NaN sizes.
    if (width < 1 || height < 1 || GDALGetGeoTransform(dataset.get(), gt) != CE_None || std::fabs(gt[2]) > 1e-12 ||
        std::fabs(gt[4]) > 1e-12 || !(gt[1] > 0.0) || !(gt[5] < 0.0)) {
        error = "Reference DTM must be a north-up projected raster.";
        return false;
    }
    if (GDALGetRasterCount(dataset.get()) < 1) {
        error = "Reference DTM has no band 1.";
        return false;
    }
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
    if (band == nullptr) {
        error = "Reference DTM has no band 1.";
        return false;
    }
    int has_no_data = 0;
    const double no_data = GDALGetRasterNoDataValue(band, &has_no_data);
    const std::uint64_t cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // The cap is about 8.6e9 cells, so a raster of 100000 by 100000 is refused. The five bytes per
    // cell are the float value and its mask byte.
    if (cells > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 4ull ||
        !check_allocation(cells * (sizeof(float) + 1), "the reference DTM", &error))
        return false;

    const double s = transform.scale;
    grid.reset();
    grid.cols = width;
    grid.rows = height;
    // Shift and scale are applied in double and narrowed last. A northing of 5,000,000 held as a
    // float moves in steps of 0.5, which would displace the whole grid.
    grid.cell_size = static_cast<float>(gt[1] * s);
    grid.origin_x = static_cast<float>((gt[0] + transform.shift_x) * s);
    // gt[3] is the north edge and gt[5] is negative, so this sum reaches the south edge: 1100 +
    // 200 * -0.5 = 1000.
    grid.origin_y = static_cast<float>((gt[3] + static_cast<double>(height) * gt[5] + transform.shift_y) * s);
    grid.values.assign(static_cast<std::size_t>(cells), 0.0f);
    grid.valid.assign(static_cast<std::size_t>(cells), 0);
    // Inverted seeds, the largest float and its negative, so the first valid value replaces both.
    grid.min_value = 3.4028235e38f;
    grid.max_value = -3.4028235e38f;
    std::vector<float> line(static_cast<std::size_t>(width));
    bool any = false;
    for (int k = 0; k < height; ++k) {
        if (GDALRasterIO(band, GF_Read, 0, k, width, 1, line.data(), width, 1, GDT_Float32, 0, 0) != CE_None) {
            grid.reset();
            error = "Could not read reference DTM pixels.";
            return false;
        }
        const std::size_t row = static_cast<std::size_t>(height - 1 - k);
        for (int c = 0; c < width; ++c) {
            const float v = line[static_cast<std::size_t>(c)];
            if (!std::isfinite(v) || (has_no_data && !(std::fabs(static_cast<double>(v) - no_data) > 1e-6)))
                continue;
            const std::size_t i = row * static_cast<std::size_t>(width) + static_cast<std::size_t>(c);
            const float value = static_cast<float>((static_cast<double>(v) + transform.shift_z) * s);
            grid.values[i] = value;
            grid.valid[i] = 1;
            // The range covers valid cells only; the 0 that fills the others must not pull it
            // down.
            grid.min_value = std::min(grid.min_value, value);
            grid.max_value = std::max(grid.max_value, value);
            any = true;
        }
    }
    if (!any) {
        grid.reset();
        error = "Reference DTM contains no valid pixels.";
        return false;
    }
    return true;
}

// Works in two passes: the first checks the cell sizes and finds the common extent, the second
// adds the values. The mosaic is replaced only after the size and memory checks, so a failure
// leaves the caller's grid as it was.
bool merge_catalog_dtm_tiles(const std::vector<MosaicGrid>& tiles, MosaicGrid& mosaic, std::string& error)
{
    if (tiles.empty()) {
        error = "No DTM tiles were produced.";
        return false;
    }
    const double c = tiles.front().cell_size;
    if (!(c > 0.0) || !std::isfinite(c)) {
        error = "Catalog DTM tile resolutions differ.";
        return false;
    }
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    bool seeded = false;
    for (const MosaicGrid& tile : tiles) {
        // Checked before the test for empty tiles, so a tile without cells still fails the merge
        // when its cell size differs.
        if (std::fabs(tile.cell_size - c) > 1e-7) {
            error = "Catalog DTM tile resolutions differ.";
            return false;
        }
        if (tile.rows == 0 || tile.columns == 0)
            continue; // a tile without cells adds nothing and widens nothing
        // Seeded from the first tile that has cells; starting at zero would stretch the extent to
        // the coordinate origin. When no tile has cells, the merge succeeds with an empty mosaic,
        // which the writer then refuses.
        if (!seeded) {
            min_x = max_x = tile.origin_x;
            min_y = max_y = tile.origin_y;
            seeded = true;
        }
        min_x = std::min(min_x, tile.origin_x);
        min_y = std::min(min_y, tile.origin_y);
        max_x = std::max(max_x, tile.origin_x + static_cast<double>(tile.columns) * c);
        max_y = std::max(max_y, tile.origin_y + static_cast<double>(tile.rows) * c);
    }
    // Rounds because the division can fall just short of a whole number: 199.99998 must give 200
    // columns, and truncation would lose the last one.
    const double cols_d = std::round((max_x - min_x) / c);
    const double rows_d = std::round((max_y - min_y) / c);
    // Tested while still double, since converting a value outside the integer's range is
    // undefined.
    if (!std::isfinite(cols_d) || !std::isfinite(rows_d) || cols_d * rows_d > kLargestCells) {
        error = "Catalog DTM tiles span an extent too large for one raster.";
        return false;
    }
    const std::uint64_t columns = static_cast<std::uint64_t>(cols_d);
    const std::uint64_t rows = static_cast<std::uint64_t>(rows_d);
    const std::uint64_t cells = columns * rows;
    if (!check_allocation(cells * (sizeof(float) + sizeof(std::uint16_t)), "the merged catalog DTM", &error))
        return false;
    mosaic = MosaicGrid{};
    mosaic.origin_x = min_x;
    mosaic.origin_y = min_y;
    mosaic.cell_size = c;
    mosaic.columns = columns;
    mosaic.rows = rows;
    mosaic.no_data = kNoData;
    mosaic.values.assign(static_cast<std::size_t>(cells), kNoData);
    std::vector<std::uint16_t> count(static_cast<std::size_t>(cells), 0);
    for (const MosaicGrid& tile : tiles) {
        if (tile.rows == 0 || tile.columns == 0)
            continue;
        // Places the tile by whole cells: an origin 50 east of min_x with cells of 0.5 gives
        // column 100.
        const std::int64_t col_offset = std::llround((tile.origin_x - min_x) / c);
        const std::int64_t row_offset = std::llround((tile.origin_y - min_y) / c);
        for (std::uint64_t r = 0; r < tile.rows; ++r)
            for (std::uint64_t q = 0; q < tile.columns; ++q) {
                const std::uint64_t i = r * tile.columns + q;
                // A tile whose values are shorter than rows * columns contributes only the cells
                // it has.
                if (i >= tile.values.size())
                    break;
                const float v = tile.values[i];
                if (v == tile.no_data || !std::isfinite(v))
                    continue;
                const std::int64_t mr = static_cast<std::int64_t>(r) + row_offset;
                const std::int64_t mc = static_cast<std::int64_t>(q) + col_offset;
                // Offsets and extent are rounded separately, so a cell that lands outside is
                // dropped and not written past the array.
                if (mr < 0 || mc < 0 || mr >= static_cast<std::int64_t>(rows) ||
                    mc >= static_cast<std::int64_t>(columns))
                    continue;
                const std::size_t m = static_cast<std::size_t>(mr) * static_cast<std::size_t>(columns) +
                                      static_cast<std::size_t>(mc);
                if (count[m] == 0) {
                    mosaic.values[m] = v;
                    count[m] = 1;
                } else {
                    const float mean = mosaic.values[m];
                    // Updates the mean without keeping a sum: 10, then 20 gives 10 + 10 / 2 = 15,
                    // then 30 gives 15 + 15 / 3 = 20.
                    mosaic.values[m] = mean + (v - mean) / static_cast<float>(count[m] + 1);
                    // The counter stops at its maximum. Wrapping to 0 would mark the cell as
                    // empty, and the next value would overwrite the mean.
                    if (count[m] < 65535)
                        ++count[m];
                }
            }
    }
    return true;
}

// The mask alone decides what is data here, so a valid height of 0 is written as a height.
bool write_merged_dtm_geotiff(const fs::path& path, const DTMGrid& grid, const PointCloudLoadTransform& transform,
                              std::string& error, const std::string& projection)
{
    if (grid.cols < 1 || grid.rows < 1 || grid.values.empty()) {
        error = "Merged DTM is empty.";
        return false;
    }
    const std::uint64_t columns = static_cast<std::uint64_t>(grid.cols);
    return write_float_geotiff(
        path, columns, static_cast<std::uint64_t>(grid.rows), grid.origin_x, grid.origin_y, grid.cell_size,
        transform, projection,
        [&](std::uint64_t r, std::uint64_t c, float& v) {
            const std::size_t i = static_cast<std::size_t>(r * columns + c);
            if (i >= grid.valid.size() || i >= grid.values.size() || grid.valid[i] == 0)
                return false;
            v = grid.values[i];
            return true;
        },
        error);
}

// This grid has no mask: a cell is empty when it holds the grid's own no_data or a non-finite
// value. The file gets -9999 there, whatever no_data the grid uses.
bool write_merged_dtm_geotiff(const fs::path& path, const MosaicGrid& grid, const PointCloudLoadTransform& transform,
                              std::string& error, const std::string& projection)
{
    if (grid.columns == 0 || grid.rows == 0 || grid.values.empty()) {
        error = "Merged DTM is empty.";
        return false;
    }
    return write_float_geotiff(
        path, grid.columns, grid.rows, grid.origin_x, grid.origin_y, grid.cell_size, transform, projection,
        [&](std::uint64_t r, std::uint64_t c, float& v) {
            const std::size_t i = static_cast<std::size_t>(r * grid.columns + c);
            if (i >= grid.values.size())
                return false;
            v = grid.values[i];
            return v != grid.no_data && std::isfinite(v);
        },
        error);
}

} // namespace tarvik
