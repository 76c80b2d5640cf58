#pragma once
// Streaming rewrites of one LAS/LAZ source into a new LAS/LAZ file, point by
// point in file order without holding the source in memory: classes set from
// a ground mask, or z replaced by the height above a terrain surface or a
// reference DTM raster.
//
// Inputs are checked before the output is touched, and the output appears
// under its final name only when the rewrite completed (for the height
// rewrites: after the written point count was read back), so a failed
// rewrite leaves any earlier output and the source as they were.
//
// The terrain surfaces are seen through two small interfaces so that this
// library does not depend on the terrain library, which adapts its
// interpolator and DTM grid to them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/load_transform.h"

namespace tarvik {

// A terrain interpolator as the height rewrite queries it. Coordinates are in
// the frame the terrain was built in (the load transform's frame). The
// queries are const and may be called from several threads at once.
class TerrainHeightSource {
public:
    virtual ~TerrainHeightSource() = default;
    // The interpolator holds a Delaunay TIN.
    virtual bool has_tin() const = 0;
    // The interpolator's own longest accepted triangle edge (0 = no limit).
    virtual float max_triangle_edge() const = 0;
    // Height from the TIN triangle containing (x, y); NaN when none serves.
    virtual double tin_height(double x, double y, float max_edge) const = 0;
    // The TIN height with the interpolator's handling of points outside the
    // triangulated hull; may be non-finite.
    virtual double tin_height_extrapolated(double x, double y, float max_edge) const = 0;
    // z of the nearest support point within the radius; +infinity when there is none.
    virtual double nearest_height(double x, double y, double radius) const = 0;
    // Inverse-distance weighted height of up to k support points within the
    // radius; +infinity when fewer than max(min_neighbors, 1) were found.
    virtual double idw_height(double x, double y, std::int32_t k, double power, double radius,
                              std::int32_t min_neighbors) const = 0;
};

// A reference DTM raster as the raster height rewrite samples it.
class ReferenceHeightGrid {
public:
    virtual ~ReferenceHeightGrid() = default;
    // Fewer than one column or row, or no values.
    virtual bool empty() const = 0;
    // Bilinear height over valid cells only; `valid` is set when at least one
    // valid cell took part.
    virtual double sample_bilinear(double x, double y, bool& valid) const = 0;
};

// What the height rewrite reads of the height-normalisation parameters,
// with their defaults.
struct StreamNormalizationSettings {
    float max_triangle_edge = 0.0f;   // 0 = the interpolator's own
    std::uint8_t edge_fallback = 2;   // 0 none, 1 nearest support point, 2 inverse distance
    std::int32_t fallback_k = 3;
    float fallback_power = 1.0f;
    float fallback_radius = 50.0f;
    std::int32_t fallback_min_neighbors = 1;
    bool clamp_tiny_negative = true;
    float tiny_tolerance = 0.05f;
    bool clamp_all_negative = false;
    // Heights above the limit are written; the readers of the heights that
    // feed further products (canopy models, metrics) leave them out.
    bool limit_maximum_height = false;
    float maximum_height = 100.0f;
};

// The reader and writer of one rewrite. close() releases both; a writer that
// was not finished by the rewrite itself is dropped, so no unfinished output
// appears under the final name. finish() completes the output and then
// releases both; the writer's reason for a failure is taken before the writer
// goes, so callers never read it from a released writer.
struct StreamRewriteHandles {
    std::unique_ptr<las::LasReader> reader;
    std::unique_ptr<las::LasWriter> writer;
    las::LasHeader source_header;
    bool source_compressed = false;
    bool writer_open = false;

    StreamRewriteHandles() = default;
    StreamRewriteHandles(const StreamRewriteHandles&) = delete;
    StreamRewriteHandles& operator=(const StreamRewriteHandles&) = delete;
    ~StreamRewriteHandles() { close(); }
    void close();
    // Closes the writer (the output moves into place) and releases both;
    // false with the writer's reason (a full disk, a quota, a size limit) in
    // `reason`.
    bool finish(std::string& reason);
};

// Opens the source and the output writer with a copy of the source header
// (for heights: z offset 0 and no z range). Creates the output's folder.
bool stream_rewrite_open(const std::filesystem::path& source, const std::filesystem::path& output, bool heights,
                         StreamRewriteHandles& handles, std::string& error);

// Reads the output's header back and compares its point count.
bool verify_rewritten_point_count(const std::filesystem::path& output, std::uint64_t expected, std::string& error);

// A mask byte of this value marks a noise point: it takes the noise class.
inline constexpr std::uint8_t kRewriteNoiseByte = 2;

// Ground points (mask byte 1, or any byte but 0 and kRewriteNoiseByte) become
// class 2, noise points take `noise_class`; other points of class 2 become
// class 1; every other class stays. `ground_mask` holds one byte per source
// point in file order.
bool stream_rewrite_classification(const std::filesystem::path& source, const std::filesystem::path& output,
                                   const std::vector<std::uint8_t>& ground_mask, std::string& error,
                                   std::uint8_t noise_class = 7);

// The step a height rewrite stores z in: the source's own z scale (0.001
// when the header holds none), with the z offset 0.
double stored_height_step(double scale_z);
// A height as a height rewrite with that step stores it.
double stored_height(double height, double step);

// What a caller may learn of a long rewrite and how it ends one early: the
// percent of the source's points done (0 to 100, rising, at least every 2 %)
// and a stop polled as often. Both may be empty; both are called on the
// rewriting thread.
struct StreamRewriteWatch {
    std::function<void(int percent)> progress;
    std::function<bool()> stop;
};

// The error of a rewrite its watch stopped; nothing was written.
inline constexpr const char* kStreamRewriteStopped = "Stopped";

// z becomes the height above the terrain; points without terrain support are
// left out. The ground mask sets the classes as above. `terrain` may be empty.
// A stop seen through `watch` ends the rewrite with kStreamRewriteStopped and
// no output (an earlier one stays as it was).
bool stream_rewrite_normalized(const std::filesystem::path& source, const std::filesystem::path& output,
                               const PointCloudLoadTransform& transform,
                               const std::shared_ptr<const TerrainHeightSource>& terrain,
                               const std::vector<std::uint8_t>& ground_mask,
                               const StreamNormalizationSettings& settings, std::string& error,
                               std::uint8_t noise_class = 7, const StreamRewriteWatch* watch = nullptr);

// The terrain height the normalised rewrite subtracts at (x, y), local
// frame: the TIN (extrapolated past its edge when it has one), else the
// settings' edge fallback; infinity where nothing serves.
double stream_terrain_height(const TerrainHeightSource* terrain, const StreamNormalizationSettings& settings, double x,
                             double y);

// z becomes the height above the reference DTM; points outside its valid
// cells are left out; classes stay.
bool stream_rewrite_normalized_raster(const std::filesystem::path& source, const std::filesystem::path& output,
                                      const PointCloudLoadTransform& transform, const ReferenceHeightGrid& dtm,
                                      std::string& error);

// The ground-mask class rule on one record (legacy and, for formats 6 to 10,
// extended classification).
void apply_ground_mask_class(las::LasPoint& point, std::uint8_t mask, std::uint8_t noise_class = 7);

} // namespace tarvik
