#pragma once
// Progressive TIN densification: the ground filter engine behind ground method
// 0. It keeps the lowest point of every small thinning cell, picks low seeds on
// two staggered coarse grids, surrounds the area with a jittered ring of
// virtual points, triangulates the seeds and then keeps inserting every
// candidate that lies close enough (distance to the plane of the triangle
// below it, angle to its corners). Finally it flags TIN vertices that lie far
// from a plane through their neighbours (low outliers).
//
//   PtdSettings settings;                  // complete record from the caller
//   ProgressiveTinDensifier ptd(settings, extent);
//   for (...) ptd.add_point(x, y, z, index);
//   ptd.run();
//   use(ptd.ground_point_indices(), ptd.low_outlier_indices(), ptd.terrain_triangles());
//
// One engine serves one run; it is used by one thread at a time.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry/delaunay_triangulation.h"
#include "geometry/triangle_cell_grid.h"

namespace tarvik {

struct PtdSettings {
    // The lengths are in the points' units, in double precision: the thinning
    // and seed cells are counted from the caller's anchor (the world origin,
    // often a thousand kilometres away), where a single-precision cell
    // converted from metres would drift millimetres off the metre lattice.
    double seed_resolution_search = 10.0; // cell size of the two seed grids
    float max_iteration_angle = 30.0f;    // degrees, 0 to 90
    double max_iteration_distance = 2.0;  // distance to the triangle plane
    double spacing = 0.25;                // thinning cell and shortest edge still densified
    double buffer_size = 30.0;            // width of the virtual ring; 0 = no ring
    std::int32_t max_iterations = 50;     // 0 = neither densification nor outlier detection
    double outlier_distance = 0.75;       // depth below the neighbours' plane of a low outlier
    std::int32_t threads = 1;             // threads of the outlier detection
    bool report_progress = false;         // send timing and progress lines to `log`
    // Metres per unit of the points' coordinates (0.3048 for feet): the
    // lengths above are given in the points' units already; this places the
    // engine's own metre-sized constants (the ring's inset and jitter, the
    // triangulation's bucket cells, the centimetre lattice of the outlier
    // test's draws) in those units too.
    double horizontal_unit_m = 1.0;
    // Above this many cells a grid over the extent (the thinning cells, the
    // triangulation's buckets) keeps only the cells points fall in, so that a
    // stray point far away costs no memory for the empty area between. The
    // result is the same either way.
    std::int64_t dense_grid_cells = std::int64_t{1} << 22;
    // The caller's coordinates of the point the thinning and seed cells are
    // counted from (whole multiples of each cell), so that engines over
    // overlapping extents share their cells.
    double anchor_x = 0.0;
    double anchor_y = 0.0;
};

// One retained point: x and y relative to the engine's centre, z absolute, and
// the caller's id. The thinning cells, the seeds and the ring share it.
struct PtdSample {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::int32_t id = 0;
};

// A ground triangle with its corners in the caller's frame; `tag` of each
// corner is the id the point was offered with.
struct PtdTriangle {
    std::array<TinPoint, 3> vertex;
};

// The candidate test: distance of p to the plane of (v0, v1, v2) and the
// largest angle, in degrees, under which p is seen above that plane from the
// corners. False for a degenerate triangle or when p's projection falls
// outside it (its edges count as inside).
bool ptd_angle_distance(const TinPoint& p, const TinPoint& v0, const TinPoint& v1, const TinPoint& v2,
                        double& distance, double& angle);

class ProgressiveTinDensifier {
public:
    using Parameters = PtdSettings;
    using Sample = PtdSample;

    // Extent: minimum x, y, z, then maximum x, y, z in the caller's frame.
    // Throws std::invalid_argument for a setting out of range and
    // std::runtime_error("Invalid grid dimensions.") when the thinning grid
    // cannot be laid over the extent (also for a spacing of 0).
    ProgressiveTinDensifier(const PtdSettings& settings, const std::array<double, 6>& extent);
    ~ProgressiveTinDensifier();
    ProgressiveTinDensifier(const ProgressiveTinDensifier&) = delete;
    ProgressiveTinDensifier& operator=(const ProgressiveTinDensifier&) = delete;

    // Receives the timing and progress lines when `report_progress` is set.
    std::function<void(const std::string&)> log;

    // Offers one point; false when it lies outside the thinning grid. Among
    // points of one cell the lowest stays, the first one on equal z.
    bool add_point(double x, double y, double z, std::int32_t id);

    // The whole algorithm. Throws std::runtime_error on failure ("0 point to
    // process", "0 seed to process", "Invalid grid dimensions.", "Internal
    // error: virtual seed point not inserted").
    bool run();

    // Ids of the real (non-virtual) TIN vertices without and with the outlier
    // flag, in vertex order.
    std::vector<std::int32_t> ground_point_indices() const;
    std::vector<std::int32_t> low_outlier_indices() const;
    // Triangles whose three corners are unflagged real vertices, skipping
    // slivers whose doubled area is below 1e-14 or not finite.
    std::vector<PtdTriangle> terrain_triangles() const;
    // The same triangles handed one by one to `take`, in the same order,
    // without holding them all; and how many there are.
    template <class Take>
    void visit_terrain_triangles(Take&& take) const;
    std::size_t terrain_triangle_count() const;

    std::vector<std::int32_t> ground_ids() const { return ground_point_indices(); }
    std::vector<std::int32_t> outlier_ids() const { return low_outlier_indices(); }
    std::vector<PtdTriangle> ground_triangles() const { return terrain_triangles(); }

    const PtdSettings& settings() const { return settings_; }
    double centre_x() const { return cx_; }
    double centre_y() const { return cy_; }
    // The triangulation after run() (null before), with the virtual ring
    // taking the vertices after the four frame corners.
    const DelaunayTriangulation* triangulation() const { return tin_.get(); }
    std::int32_t ring_point_count() const { return static_cast<std::int32_t>(ring_.size()); }
    std::int32_t first_real_vertex() const { return DelaunayTriangulation::kFrameVertices + ring_point_count(); }
    const std::vector<std::uint8_t>& outlier_flags() const { return outlier_flags_; }

private:
    // The tie rule of the thinning cells: the lower sample, and at one height
    // the one further south-west, whatever order the points came in.
    static bool lower_sample(double x, double y, double z, const PtdSample& kept);
    // The outlier test's random draws of a vertex, keyed on its position.
    std::uint32_t position_seed(const TinPoint& p) const;
    // A seed remembers which sample it came from, so inserting it marks that
    // very sample as processed.
    struct Seed {
        PtdSample sample;
        std::int32_t position = 0;
    };

    void send(const std::string& line) const;
    void search_seeds();
    void build_buffer_ring();
    void insert_buffer_ring();
    void insert_seeds();
    void densify();
    void detect_outliers(double outlier_distance);

    PtdSettings settings_;
    double spacing2_ = 0.0; // the spacing is only ever used squared
    std::array<double, 6> extent_{}; // x and y relative to the centre
    double cx_ = 0.0;
    double cy_ = 0.0;

    // The cells make_triangle_cell_grid lays over the extent, numbered in 64
    // bits, so that the thinning grid can also be kept only where points fall.
    struct WideCellGrid {
        double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0, cell = 1.0;
        std::int64_t cols = 0, rows = 0;
        std::int64_t cell_index(double x, double y) const;
    };
    static WideCellGrid make_wide_cell_grid(double min_x, double min_y, double max_x, double max_y, double cell,
                                            double anchor_x = 0.0, double anchor_y = 0.0);

    WideCellGrid wide_grid_; // the thinning cells
    // When the thinning cells are an array: per cell, the position of its
    // sample in samples_ (-1: empty), so that an empty cell costs 4 bytes
    // rather than a whole sample.
    std::vector<std::int32_t> thin_slots_;
    bool sparse_thinning_ = false; // the cells are kept only where points fall
    std::unordered_map<std::int64_t, PtdSample> sparse_samples_;
    std::vector<PtdSample> samples_;
    std::vector<bool> processed_;
    std::vector<Seed> seeds_;
    std::vector<PtdSample> ring_;

    std::unique_ptr<TriangleCellGrid> tin_grid_;
    std::unique_ptr<DelaunayTriangulation> tin_;
    std::vector<std::uint8_t> outlier_flags_;
};

template <class Take>
void ProgressiveTinDensifier::visit_terrain_triangles(Take&& take) const
{
    if (!tin_)
        return;
    const std::int32_t real = first_real_vertex();
    for (std::int32_t t = 0; t < tin_->triangle_count(); ++t) {
        const TinTriangle& tri = tin_->triangle(t);
        bool keep = true;
        for (const std::int32_t v : tri.vertex)
            keep = keep && v >= real && !outlier_flags_[static_cast<std::size_t>(v)];
        if (!keep)
            continue;
        const TinPoint& a = tin_->vertex(tri.vertex[0]);
        const TinPoint& b = tin_->vertex(tri.vertex[1]);
        const TinPoint& c = tin_->vertex(tri.vertex[2]);
        const double doubled_area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (!std::isfinite(doubled_area) || std::fabs(doubled_area) < 1e-14)
            continue;
        PtdTriangle out;
        for (int k = 0; k < 3; ++k) {
            TinPoint p = tin_->vertex(tri.vertex[k]);
            p.x += cx_;
            p.y += cy_;
            out.vertex[static_cast<std::size_t>(k)] = p;
        }
        take(static_cast<const PtdTriangle&>(out));
    }
}

using PTD = ProgressiveTinDensifier;

} // namespace tarvik
