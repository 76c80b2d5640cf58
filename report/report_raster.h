#pragma once
// Rasters and pictures of the report: band 1 of a GeoTIFF read at a bounded
// size, a plain RGB picture, the report palettes, PNG encoding in memory through
// GDAL's MEM and PNG drivers, and the raster map figure with colour bar, scale
// bar, north arrow and optional contour lines. Failures give false or an empty
// string, never a message: the figure is then left out of the report.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {

struct ReportTreePoint;

struct ReportRaster {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double cell_size = 1.0;
    std::vector<float> values;        // row by row, first stored row first
    std::vector<std::uint8_t> valid;  // 1 = usable value
    float min_value = 0.0f;
    float max_value = 0.0f;
    double origin_x = 0.0;
    double pixel_width = 1.0;
    double origin_y = 0.0;
    double pixel_height = -1.0;
    // The unit of x and y the raster's CRS gives ("m", "ft", "US ft"); metres
    // for a raster without one. The map figures' scale bars name it.
    std::string length_unit = "m";
};

// A picture of width x height RGB pixels, row 0 at the top, no alpha.
class ReportRgbImage {
public:
    ReportRgbImage(std::int32_t width, std::int32_t height, std::uint8_t red, std::uint8_t green,
                   std::uint8_t blue);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

    // Colours the half-open rectangle [x0, x1) x [y0, y1), clipped to the picture.
    void fill_rect(int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
                   std::uint8_t blue);
    void set_pixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

    // 8-bit RGB PNG bytes into `png`; on failure `png` is left untouched.
    static bool encode_png(const ReportRgbImage& image, std::string& png);

private:
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::vector<std::uint8_t> pixels_;
};

// Palette 0 grayscale, 1 sand-to-forest, any other a blue ramp; t is clamped to [0, 1].
void report_palette_color(int palette, double t, std::uint8_t& red, std::uint8_t& green,
                          std::uint8_t& blue);
// "#rrggbb" of a palette position.
std::string report_palette_hex(int palette, double t);

// Band 1 of a raster file; max_dimension >= 1 caps the larger side (GDAL
// decimates inside the read), 0 or less reads every cell.
bool report_read_geotiff(const std::filesystem::path& path, ReportRaster& raster, int max_dimension);

// PNG bytes of the raster coloured by the palette, or "".
std::string report_raster_png(const ReportRaster& raster, int palette);

using ReportPolyline = std::vector<std::pair<double, double>>;

// Every line (and multi-line part) of at least two points of every layer.
std::vector<ReportPolyline> report_read_contour_lines(const std::filesystem::path& path);

// report_raster_png with the polylines drawn two pixels wide over the cells.
std::string report_raster_png_with_lines(const ReportRaster& raster, int palette,
                                         const std::vector<ReportPolyline>& polylines);

// report_raster_png with a tree-top marker at every tree position (map
// coordinates): a dark dot in a white ring, clipped at the picture's edge.
std::string report_raster_png_with_markers(const ReportRaster& raster, int palette,
                                           const std::vector<ReportTreePoint>& trees);

// The map figure as "data:image/svg+xml;base64,..."; "" for an empty raster or a
// failed picture. Without polylines (null) the plain picture is used.
std::string report_colorbar_svg(const ReportRaster& raster, int palette, const std::string& legend,
                                const std::vector<ReportPolyline>* polylines = nullptr);


} // namespace tarvik
