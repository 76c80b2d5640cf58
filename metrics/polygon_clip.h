#pragma once
// Polygon clipping of LAS/LAZ sources: the files are streamed one point at a
// time, every point inside a polygon feeds that polygon's cloud metrics and can
// be copied into one LAZ file per polygon and/or one merged LAZ file. Points
// repeated by overlapping sources are counted and written once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/cloud_metric_set.h"
#include "metrics/cloud_metrics_params.h"
#include "metrics/plot_polygons.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"

namespace tarvik {

namespace las {
class LasWriter;
}

// The LAZ outputs of one clip run.
struct ClipOutputSpec {
    // 1 one LAZ per polygon, 2 one merged LAZ, 3 both, any other value none.
    std::int32_t layout = 1;
    std::filesystem::path folder;
    // Empty: prefix + "_ALL_PLOTS.laz" in the folder.
    std::filesystem::path merged_path;
    std::string prefix = "polygon";
    // A point inside several polygons goes into the merged file once.
    bool merged_once = true;
    // Keep output files that received no point.
    bool keep_empty = false;
    // Clipped records of the per-polygon files held in memory; beyond it they
    // go to an unnamed spill file in the folder. Each per-polygon file is
    // written on its own after the sources were read, so a run needs neither
    // one open file nor one LAZ writer per polygon.
    std::uint64_t buffer_bytes = 64ull << 20;
};

// One LAZ output of a clip run.
struct PolygonLazWriter {
    std::unique_ptr<las::LasWriter> writer;
    std::filesystem::path path;
    std::uint64_t count = 0;

    PolygonLazWriter();
    ~PolygonLazWriter(); // an output never closed is discarded, not left half written
    PolygonLazWriter(PolygonLazWriter&&) noexcept;
    PolygonLazWriter& operator=(PolygonLazWriter&&) noexcept;
};

// Opens a compressed writer at `path` with the template's header, its point
// counts zeroed. The file appears under its name only when closed. The error
// names the path and the system's reason.
bool open_polygon_writer(PolygonLazWriter& writer, const std::filesystem::path& path,
                         const las::LasHeader& header_template, std::string& error);
// Copies the whole record (extra bytes included) with its coordinates set from
// world x, y, z in the writer's own scale and offset.
bool write_polygon_point(PolygonLazWriter& writer, const las::LasPoint& record, double x, double y, double z,
                         std::string& error);
// Finishes the file (true counts and extent) and moves it into place.
bool close_polygon_writer(PolygonLazWriter& writer, std::string* error = nullptr);
// Drops the output without creating the file.
void discard_polygon_writer(PolygonLazWriter& writer);

using ClipProgress = std::function<bool(int, const std::string&)>;
// x, y, z, intensity, return number, number of returns, classification,
// x scale, y scale, x offset, y offset of every point read.
using ClipPointObserver = std::function<void(double, double, double, std::uint16_t, int, int, int, double, double,
                                             double, double)>;
// Height above ground of a world position.
using ClipHeightFunction = std::function<double(double, double, double)>;

// Output file paths of the run, in the order they are opened: one per polygon
// (layout 1 or 3), then the merged file (layout 2 or 3). Names that would
// coincide get "_2", "_3", ... so no file is written by two writers.
std::vector<std::filesystem::path> polygon_clip_output_paths(const std::vector<MetricPolygon>& polygons,
                                                             const ClipOutputSpec& spec);

// Fills `result` with one row per polygon in polygon order. `outputs` receives
// the LAZ files kept; `error` the failure that ended the run (empty when it ran
// through). Outputs that would replace a source are refused before any file is
// opened for writing.
void run_polygon_clip_and_metrics(CloudMetricsResult& result, const std::vector<std::filesystem::path>& sources,
                                  const std::vector<MetricPolygon>& polygons, const CloudMetricsParams& params,
                                  const ClipOutputSpec& spec, std::vector<std::filesystem::path>& outputs,
                                  std::string& error, const std::vector<MetricDefinition>& definitions = {},
                                  const ClipProgress& progress = {}, const ClipPointObserver& observer = {},
                                  const ClipHeightFunction& height_of = {});

} // namespace tarvik
