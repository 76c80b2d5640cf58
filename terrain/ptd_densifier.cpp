#include "terrain/ptd_densifier.h"

#include "terrain/ground_params.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include <nanoflann.hpp>
#include <omp.h>

#include "terrain/ground_params.h"
#include "terrain/ground_stop.h"

#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/ptd_random.h"

namespace tarvik {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr int kNeighboursAsked = 13;
constexpr int kNeighboursUsed = 12;
constexpr int kPlaneTrials = 25;
constexpr float kStopRatio = 0.0005f;
constexpr std::size_t kProgressStride = 65536;
// Candidates decided ahead on several threads at a time, in chunks of 64.
constexpr std::size_t kDecisionBatch = 2048;
constexpr std::size_t kDecisionChunk = 64;
// Threads that carry out the triangulation's noted bucket changes at once.
constexpr int kBucketParts = 8;

// Runs body(k) for every chunk k below `chunks`: the calling thread takes
// chunks itself while up to `threads` - 1 of the pool's workers join in as
// they come free, so a pool busy with other work never holds the caller up
// for more than the chunks already begun. A worker arriving after the last
// chunk was taken leaves without touching anything but its own counters.
void run_in_chunks(std::size_t chunks, int threads, const std::function<void(std::size_t)>& body)
{
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::size_t chunks = 0;
        const std::function<void(std::size_t)>* body = nullptr; // used only while chunks remain
        std::mutex mutex;
        std::condition_variable finished;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    shared->chunks = chunks;
    shared->body = &body;
    const auto work = [](Shared& s) {
        for (;;) {
            const std::size_t k = s.next.fetch_add(1);
            if (k >= s.chunks)
                return;
            try {
                (*s.body)(k);
            } catch (...) {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (!s.error)
                    s.error = std::current_exception();
            }
            if (s.done.fetch_add(1) + 1 == s.chunks) {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.finished.notify_all();
            }
        }
    };
    for (int h = 1; h < threads && static_cast<std::size_t>(h) < chunks; ++h)
        TaskScheduler::instance().enqueue([shared, work] { work(*shared); });
    work(*shared);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->finished.wait(lock, [&shared] { return shared->done.load() == shared->chunks; });
    if (shared->error)
        std::rethrow_exception(shared->error);
}

// Sorts `v` by `less`, a strict order under which no two distinct values
// are equivalent, so that every correct sort gives the same sequence: with
// several threads, stretches are sorted on all of them and then merged in
// pairs.
template <class T, class Less>
void sort_on_threads(std::vector<T>& v, int threads, Less less)
{
    const std::size_t n = v.size();
    const std::size_t parts = threads > 1 && n >= 65536 ? std::min<std::size_t>(static_cast<std::size_t>(threads), 16) : 1;
    if (parts <= 1) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<std::size_t> bound(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k)
        bound[k] = n / parts * k + std::min(k, n % parts);
    const auto at = [&v, &bound](std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(bound[k]); };
    run_in_chunks(parts, threads, [&](std::size_t k) { std::sort(at(k), at(k + 1), less); });
    for (std::size_t width = 1; width < parts; width *= 2) {
        const std::size_t pairs = (parts + 2 * width - 1) / (2 * width);
        run_in_chunks(pairs, threads, [&](std::size_t pair) {
            const std::size_t lo = pair * 2 * width;
            const std::size_t mid = std::min(lo + width, parts);
            const std::size_t hi = std::min(lo + 2 * width, parts);
            if (mid < hi)
                std::inplace_merge(at(lo), at(mid), at(hi), less);
        });
    }
}

// A densification candidate's test against the triangle holding it.
struct Decision {
    enum Verdict : std::uint8_t {
        Nowhere,   // no triangle holds it (or not decided yet)
        Unchanged, // refused before under a triangle that has not changed since
        Fine,      // the triangle is as fine as the spacing already
        Take,      // passes: insert it
        Refuse,    // fails
    };
    std::int32_t triangle = -1;
    std::uint32_t version = 0;
    bool inside = false; // strictly inside `triangle`
    Verdict verdict = Nowhere;
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string timing_line(const char* what, double seconds)
{
    return std::string(what) + format_fixed(seconds, 6) + " s";
}

[[noreturn]] void invalid_grid()
{
    throw std::runtime_error("Invalid grid dimensions.");
}

// Refuses a grid that would not fit in memory with a message, rather than
// letting the kernel kill the process on first touch.
void check_grid_memory(double cells, double bytes_per_cell, const char* what)
{
    std::string message;
    const double bytes = cells * bytes_per_cell;
    if (!(bytes < 1.8e19))
        invalid_grid();
    if (!check_allocation(static_cast<std::uint64_t>(bytes), what, &message))
        throw std::runtime_error(message + " Use a larger spacing or a smaller area.");
}

// nanoflann dataset adaptors: 2-D views (x and y only) of the seeds and of the
// triangulation vertices.
struct PointAdaptor {
    const std::vector<PtdSample>* points;
    std::size_t kdtree_get_point_count() const { return points->size(); }
    double kdtree_get_pt(std::uint32_t i, std::size_t dim) const
    {
        const PtdSample& p = (*points)[i];
        return dim == 0 ? p.x : p.y;
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const
    {
        return false;
    }
};

struct VertexAdaptor {
    const DelaunayTriangulation* tin;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(tin->vertex_count()); }
    double kdtree_get_pt(std::uint32_t i, std::size_t dim) const
    {
        const TinPoint& p = tin->vertex(static_cast<std::int32_t>(i));
        return dim == 0 ? p.x : p.y;
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const
    {
        return false;
    }
};

template <class Cloud>
using Tree2d = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud, double, std::uint32_t>,
                                                   Cloud, 2, std::uint32_t>;

struct Vec3 {
    double x, y, z;
};

inline Vec3 sub(const TinPoint& a, const TinPoint& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The caller's coordinates are single-precision values widened: a point
// lying on a cell edge is stored a few of their last bits to one side of it,
// and to another side in another unit (the same point in feet and in metres
// rounds differently). Within this distance of an edge a point counts as on
// it: four times the largest rounding of a coordinate of that size, far below
// the resolution of any scanner (14 micrometres at 30 m from the centre).
double edge_tolerance(double x, double y) { return std::ldexp(std::max(std::fabs(x), std::fabs(y)), -22); }

// The cell count along one axis of a point `distance` from the grid's first
// edge, a point within `tolerance` short of an edge counting as on it.
std::int64_t cells_before(double distance, double cell, double tolerance)
{
    return static_cast<std::int64_t>(std::floor((distance + tolerance) / cell));
}

// Seed grids share the triangle cell grid's cell rule (rows from the north,
// the east and south edges inclusive), with the edge tolerance.
std::int32_t seed_cell(const TriangleCellGrid& g, double x, double y, double tolerance)
{
    if (!(x >= g.min_x && x <= g.max_x && y >= g.min_y && y <= g.max_y))
        return -1;
    std::int64_t col = cells_before(x - g.min_x, g.cell_width, tolerance);
    std::int64_t row = cells_before(g.max_y - y, g.cell_height, tolerance);
    if (y == g.min_y)
        row = g.rows - 1;
    if (x == g.max_x)
        col = g.cols - 1;
    col = std::clamp<std::int64_t>(col, 0, g.cols - 1);
    row = std::clamp<std::int64_t>(row, 0, g.rows - 1);
    return static_cast<std::int32_t>(col + row * g.cols);
}

// A seed grid whose first cell starts at (x0, y0), a corner of the caller's
// lattice of seed cells (no whole number of units in feet: flooring it to one
// would shift every seed cell off the metre lattice).
TriangleCellGrid seed_grid(double x0, double y0, double max_x, double max_y, double cell)
{
    const TriangleCellGrid g = make_triangle_cell_grid_at(x0, y0, max_x, max_y, cell);
    check_grid_memory(static_cast<double>(g.cell_count), 4.0, "PTD seed grid");
    return g;
}

} // namespace

bool ProgressiveTinDensifier::lower_sample(double x, double y, double z, const PtdSample& kept)
{
    if (z != kept.z)
        return z < kept.z;
    return x < kept.x || (x == kept.x && y < kept.y);
}

std::uint32_t ProgressiveTinDensifier::position_seed(const TinPoint& p) const
{
    // The vertex's place on the caller's lattice of centimetres (metric ones
    // whatever the points' unit): the same point draws the same numbers in
    // every engine that holds it, and in feet as in metres. A point half way
    // between two centimetres (every tenth point of millimetre data) goes up,
    // whichever way the rounding of its coordinates leans.
    const double per_unit = 100.0 * settings_.horizontal_unit_m;
    const double tie = edge_tolerance(p.x + cx_, p.y + cy_) * per_unit;
    const auto q = [per_unit, tie](double v) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(v * per_unit + 0.5 + tie)));
    };
    const std::uint64_t qx = q(p.x - (settings_.anchor_x - cx_));
    const std::uint64_t qy = q(p.y - (settings_.anchor_y - cy_));
    std::uint64_t h = qx * 0x9E3779B97F4A7C15ull ^ (qy + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool ptd_angle_distance(const TinPoint& p, const TinPoint& v0, const TinPoint& v1, const TinPoint& v2,
                        double& distance, double& angle)
{
    const Vec3 u = sub(v1, v0);
    const Vec3 v = sub(v2, v0);
    Vec3 n = cross(u, v);
    const double length = std::sqrt(dot(n, n));
    if (length != 0.0)
        n = {n.x / length, n.y / length, n.z / length};
    const Vec3 pv = sub(p, v0);
    const double signed_distance = dot(pv, n);
    distance = std::fabs(signed_distance);
    const Vec3 w = {pv.x - signed_distance * n.x, pv.y - signed_distance * n.y, pv.z - signed_distance * n.z};
    const double a = dot(u, u);
    const double b = dot(u, v);
    const double c = dot(v, v);
    const double den = a * c - b * b;
    if (std::fabs(den) < 1e-9)
        return false;
    const double wu = dot(w, u);
    const double wv = dot(w, v);
    const double s = (wu * c - wv * b) / den;
    const double t = (wv * a - wu * b) / den;
    if (s < 0.0 || t < 0.0 || 1.0 - s - t < 0.0)
        return false;
    // The projection relative to v0 is w; relative to the other corners it is
    // w minus their offsets from v0.
    const Vec3 to_corner[3] = {w, {w.x - u.x, w.y - u.y, w.z - u.z}, {w.x - v.x, w.y - v.y, w.z - v.z}};
    angle = 0.0;
    for (const Vec3& d : to_corner) {
        const double a_i = std::atan2(distance, std::sqrt(dot(d, d))) * 180.0 / kPi;
        angle = std::max(angle, a_i);
    }
    return true;
}

// make_triangle_cell_grid's layout and cell rule in 64 bits, so that a point
// falls in the same cell whichever way the cells are kept.
ProgressiveTinDensifier::WideCellGrid ProgressiveTinDensifier::make_wide_cell_grid(double min_x, double min_y,
                                                                                   double max_x, double max_y,
                                                                                   double cell, double anchor_x,
                                                                                   double anchor_y)
{
    WideCellGrid g;
    const double x0 = ground_lattice_floor(min_x, anchor_x, cell);
    const double y0 = ground_lattice_floor(min_y, anchor_y, cell);
    constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    const double cols = cell > 0.0 && std::isfinite(cell) ? std::ceil((max_x - x0) / cell) : 0.0;
    const double rows = cell > 0.0 && std::isfinite(cell) ? std::ceil((max_y - y0) / cell) : 0.0;
    if (!(cols > 0.0 && cols <= kLimit && rows > 0.0 && rows <= kLimit))
        invalid_grid();
    g.cols = static_cast<std::int64_t>(cols);
    g.rows = static_cast<std::int64_t>(rows);
    g.min_x = x0;
    g.min_y = y0;
    g.cell = cell;
    g.max_x = x0 + static_cast<double>(g.cols) * cell;
    g.max_y = y0 + static_cast<double>(g.rows) * cell;
    return g;
}

std::int64_t ProgressiveTinDensifier::WideCellGrid::cell_index(double x, double y) const
{
    if (!(x >= min_x && x <= max_x && y >= min_y && y <= max_y))
        return -1;
    const double tolerance = edge_tolerance(x, y);
    std::int64_t col = cells_before(x - min_x, cell, tolerance);
    std::int64_t row = cells_before(max_y - y, cell, tolerance);
    if (y == min_y)
        row = rows - 1;
    if (x == max_x)
        col = cols - 1;
    col = std::clamp<std::int64_t>(col, 0, cols - 1);
    row = std::clamp<std::int64_t>(row, 0, rows - 1);
    return col + row * cols;
}

ProgressiveTinDensifier::ProgressiveTinDensifier(const PtdSettings& settings, const std::array<double, 6>& extent)
    : settings_(settings)
{
    // Written as negated accepting tests so that NaN is refused as well.
    if (!(settings.seed_resolution_search > 0.0))
        throw std::invalid_argument("seed_resolution_search must be > 0");
    if (!(settings.max_iteration_angle >= 0.0f && settings.max_iteration_angle <= 90.0f))
        throw std::invalid_argument("max_iteration_angle must be in [0, 90] degrees");
    if (!(settings.max_iteration_distance > 0.0))
        throw std::invalid_argument("max_iteration_distance must be > 0");
    if (!(settings.spacing >= 0.0))
        throw std::invalid_argument("spacing must be >= 0");
    if (!(settings.buffer_size >= 0.0))
        throw std::invalid_argument("buffer_size must be >= 0");

    const int omp_max = omp_get_max_threads();
    if (settings_.threads <= 0 || settings_.threads > omp_max)
        settings_.threads = omp_max;
    spacing2_ = settings.spacing * settings.spacing;

    wide_grid_ = make_wide_cell_grid(extent[0], extent[1], extent[3], extent[4], settings.spacing,
                                     settings.anchor_x, settings.anchor_y);
    const double cells = static_cast<double>(wide_grid_.cols) * static_cast<double>(wide_grid_.rows);
    sparse_thinning_ = cells > static_cast<double>(std::max<std::int64_t>(settings.dense_grid_cells, 0)) ||
                       cells > static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (!sparse_thinning_) {
        check_grid_memory(cells, static_cast<double>(sizeof(std::int32_t)), "PTD thinning grid");
        thin_slots_.assign(static_cast<std::size_t>(cells), -1);
    }

    cx_ = std::round((extent[0] + extent[3]) / 2.0);
    cy_ = std::round((extent[1] + extent[4]) / 2.0);
    extent_ = {extent[0] - cx_, extent[1] - cy_, extent[2], extent[3] - cx_, extent[4] - cy_, extent[5]};
}

ProgressiveTinDensifier::~ProgressiveTinDensifier() = default;

void ProgressiveTinDensifier::send(const std::string& line) const
{
    if (settings_.report_progress && log)
        log(line);
}

bool ProgressiveTinDensifier::add_point(double x, double y, double z, std::int32_t id)
{
    if (sparse_thinning_) {
        const std::int64_t cell = wide_grid_.cell_index(x, y);
        if (cell < 0)
            return false;
        const auto [it, added] = sparse_samples_.try_emplace(cell, PtdSample{x - cx_, y - cy_, z, id});
        if (!added && lower_sample(x - cx_, y - cy_, z, it->second))
            it->second = PtdSample{x - cx_, y - cy_, z, id};
        return true;
    }
    const std::int64_t cell = wide_grid_.cell_index(x, y);
    if (cell < 0 || static_cast<std::uint64_t>(cell) >= thin_slots_.size())
        return false;
    std::int32_t& slot = thin_slots_[static_cast<std::size_t>(cell)];
    if (slot < 0) {
        // An empty cell stands for an infinitely high one: only a lower z fills it.
        if (z < std::numeric_limits<double>::infinity()) {
            slot = static_cast<std::int32_t>(samples_.size());
            samples_.push_back(PtdSample{x - cx_, y - cy_, z, id});
        }
        return true;
    }
    PtdSample& s = samples_[static_cast<std::size_t>(slot)];
    if (lower_sample(x - cx_, y - cy_, z, s))
        s = PtdSample{x - cx_, y - cy_, z, id};
    return true;
}

bool ProgressiveTinDensifier::run()
{
    tin_.reset();
    tin_grid_.reset();
    outlier_flags_.clear();
    seeds_.clear();
    ring_.clear();

    if (sparse_thinning_) {
        // Cell order, as the array of cells gives it.
        std::vector<std::pair<std::int64_t, PtdSample>> filled(sparse_samples_.begin(), sparse_samples_.end());
        std::unordered_map<std::int64_t, PtdSample>().swap(sparse_samples_);
        std::sort(filled.begin(), filled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        samples_.clear();
        samples_.reserve(filled.size());
        for (const auto& cell : filled)
            samples_.push_back(cell.second);
    } else {
        // The samples stay in the order their cells were first filled: the
        // sort below orders them by height and id alone, and every caller
        // numbers its points, so no two samples tie.
        std::vector<std::int32_t>().swap(thin_slots_);
        samples_.shrink_to_fit();
    }
    if (samples_.empty())
        throw std::runtime_error("0 point to process");
    if (samples_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        invalid_grid();
    processed_.assign(samples_.size(), false);

    // Equal heights are ordered by id, so engines over overlapping tiles offer
    // the shared points in the same relative order.
    // Equal heights go by position and only then by id: ids are the caller's
    // list positions, which differ between a tile and the whole cloud. Two
    // samples never share a position (one per thinning cell), so the order
    // is strict and every thread count sorts alike.
    sort_on_threads(samples_, std::max(settings_.threads, 1), [](const PtdSample& a, const PtdSample& b) {
        if (a.z != b.z) return a.z < b.z;
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.id < b.id;
    });

    // A stop asked of a ground run ends the engine between its passes and
    // every few thousand densification candidates.
    const GroundStopQuery& stop = current_ground_stop();
    throw_if_ground_stopped(stop);
    search_seeds();
    throw_if_ground_stopped(stop);
    if (settings_.buffer_size > 0.0)
        build_buffer_ring();

    const double buffer = settings_.buffer_size;
    // The triangulation's buckets are cells of one metre.
    const double metre = 1.0 / settings_.horizontal_unit_m;
    const double width = extent_[3] - extent_[0] + 2.0 * buffer;
    const double height = extent_[4] - extent_[1] + 2.0 * buffer;
    if (!((width / metre) * (height / metre) < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        throw std::runtime_error("The points span " + format_fixed(extent_[3] - extent_[0], 0) + " x " +
                                 format_fixed(extent_[4] - extent_[1], 0) +
                                 " units: too large an area for one PTD triangulation (at most 2147483647 cells "
                                 "of 1 m). Remove far outlying points or split the area into tiles.");
    // On the caller's lattice of whole metres, as the seed cells are: which
    // candidates a pass revisits follows these cells, so in feet they must
    // be the metre file's cells too.
    const TriangleCellGrid grid = make_triangle_cell_grid_at(
        ground_lattice_floor(extent_[0] - buffer, settings_.anchor_x - cx_, metre),
        ground_lattice_floor(extent_[1] - buffer, settings_.anchor_y - cy_, metre), extent_[3] + buffer,
        extent_[4] + buffer, metre);
    tin_grid_ = std::make_unique<TriangleCellGrid>(grid);
    if (grid.cell_count <= settings_.dense_grid_cells) {
        // Per 1 m cell: a bucket line, a changed flag and a candidate offset.
        check_grid_memory(static_cast<double>(grid.cell_count), 72.0, "PTD triangulation grid");
        tin_ = std::make_unique<DelaunayTriangulation>(*tin_grid_);
    } else {
        // Only cells holding a sample are ever located in or revisited.
        std::vector<std::int32_t> cells;
        cells.reserve(samples_.size());
        for (const PtdSample& s : samples_)
            if (const std::int32_t c = grid.cell_index(s.x, s.y); c >= 0)
                cells.push_back(c);
        std::sort(cells.begin(), cells.end());
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
        tin_ = std::make_unique<DelaunayTriangulation>(*tin_grid_, std::move(cells));
    }
    tin_->set_bucket_maintenance(false);
    tin_->clear_buckets();

    insert_buffer_ring();
    insert_seeds();
    throw_if_ground_stopped(stop);

    tin_->set_bucket_maintenance(true);
    tin_->clear_buckets();
    for (std::int32_t t = 0; t < tin_->triangle_count(); ++t)
        tin_->index_triangle(t);

    densify();
    throw_if_ground_stopped(stop);

    outlier_flags_.assign(static_cast<std::size_t>(tin_->vertex_count()), 0);
    if (settings_.max_iterations != 0)
        detect_outliers(settings_.outlier_distance);
    return true;
}

void ProgressiveTinDensifier::search_seeds()
{
    const Clock::time_point start = Clock::now();
    const double r = settings_.seed_resolution_search;
    const double half = r / 2.0;
    // Both grids lie on the caller's lattice of seed cells (the second one
    // shifted by half a cell), whatever the extent.
    const double ax = settings_.anchor_x - cx_;
    const double ay = settings_.anchor_y - cy_;
    const double x0 = ground_lattice_floor(extent_[0], ax, r);
    const double y0 = ground_lattice_floor(extent_[1], ay, r);
    const double x1 = ground_lattice_floor(extent_[0], ax + half, r);
    const double y1 = ground_lattice_floor(extent_[1], ay + half, r);
    const TriangleCellGrid grids[2] = {
        seed_grid(x0, y0, extent_[3], extent_[4], r),
        seed_grid(x1, y1, extent_[3] + half, extent_[4] + half, r),
    };

    std::vector<Seed> found;
    std::vector<std::int32_t> lowest;
    for (const TriangleCellGrid& g : grids) {
        lowest.assign(static_cast<std::size_t>(g.cell_count), -1);
        // Samples come lowest first, so the first one in a cell is its lowest.
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            const PtdSample& p = samples_[i];
            const std::int32_t cell = seed_cell(g, p.x, p.y, edge_tolerance(p.x + cx_, p.y + cy_));
            if (cell >= 0 && lowest[static_cast<std::size_t>(cell)] < 0)
                lowest[static_cast<std::size_t>(cell)] = static_cast<std::int32_t>(i);
        }
        for (const std::int32_t i : lowest)
            if (i >= 0)
                found.push_back(Seed{samples_[static_cast<std::size_t>(i)], i});
    }
    std::sort(found.begin(), found.end(), [](const Seed& a, const Seed& b) {
        if (a.sample.x != b.sample.x) return a.sample.x < b.sample.x;
        if (a.sample.y != b.sample.y) return a.sample.y < b.sample.y;
        return a.sample.z < b.sample.z;
    });
    // A sample that is the lowest in a cell of both grids is one seed.
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Seed& a, const Seed& b) {
                                return a.sample.x == b.sample.x && a.sample.y == b.sample.y &&
                                       a.sample.z == b.sample.z;
                            }),
                found.end());
    if (found.empty())
        throw std::runtime_error("0 seed to process");
    seeds_ = std::move(found);
    send(timing_line("  Searching seed done in ", seconds_since(start)));
}

void ProgressiveTinDensifier::build_buffer_ring()
{
    std::mt19937 generator(42);
    const double r = settings_.seed_resolution_search;
    // One metre inside the buffer, each sample jittered by up to half a metre.
    const double metre = 1.0 / settings_.horizontal_unit_m;
    const double e = settings_.buffer_size - metre;
    const double x0 = extent_[0] - e;
    const double x1 = extent_[3] + e;
    const double y0 = extent_[1] - e;
    const double y1 = extent_[4] + e;
    // A side shorter than half a seed cell would round to no step at all and
    // leave the step infinite; one step keeps the ring closed.
    const double nx = std::max(1.0, std::round((x1 - x0) / r));
    const double ny = std::max(1.0, std::round((y1 - y0) / r));
    if (!(nx < 1e8 && ny < 1e8))
        invalid_grid();
    const double sx = (x1 - x0) / nx;
    const double sy = (y1 - y0) / ny;
    const auto count_x = static_cast<std::int64_t>(nx);
    const auto count_y = static_cast<std::int64_t>(ny);

    ring_.reserve(static_cast<std::size_t>(2 * (count_x + 1) + 2 * std::max<std::int64_t>(count_y - 1, 0)));
    // The draws happen in exactly this order.
    for (std::int64_t i = 0; i <= count_x; ++i) {
        const double x = (ptd_uniform_draw(generator) - 0.5) * metre + (static_cast<double>(i) * sx + x0);
        double y = (ptd_uniform_draw(generator) - 0.5) * metre + y0;
        ring_.push_back(PtdSample{x, y, 0.0, 0});
        y = (ptd_uniform_draw(generator) - 0.5) * metre + y1;
        ring_.push_back(PtdSample{x, y, 0.0, 0});
    }
    for (std::int64_t j = 1; j < count_y; ++j) {
        const double a = (ptd_uniform_draw(generator) - 0.5) * metre;
        double x = (ptd_uniform_draw(generator) - 0.5) * metre + x0;
        const double y = (static_cast<double>(j) * sy + y0) + a;
        ring_.push_back(PtdSample{x, y, 0.0, 0});
        x = (ptd_uniform_draw(generator) - 0.5) * metre + x1;
        ring_.push_back(PtdSample{x, y, 0.0, 0});
    }

    std::vector<PtdSample> seed_points;
    seed_points.reserve(seeds_.size());
    for (const Seed& s : seeds_)
        seed_points.push_back(s.sample);
    const PointAdaptor cloud{&seed_points};
    Tree2d<PointAdaptor> tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    for (PtdSample& p : ring_) {
        const double query[2] = {p.x, p.y};
        std::uint32_t nearest = 0;
        double distance2 = 0.0;
        if (tree.knnSearch(query, 1, &nearest, &distance2) > 0)
            p.z = seed_points[nearest].z;
    }
}

void ProgressiveTinDensifier::insert_buffer_ring()
{
    const Clock::time_point start = Clock::now();
    for (const PtdSample& s : ring_) {
        const TinPoint p{s.x, s.y, s.z, s.id};
        if (!tin_->insert(p, tin_->locate(p)))
            throw std::runtime_error("Internal error: virtual seed point not inserted");
    }
    send(timing_line("  Triangulating buffer points done in ", seconds_since(start)));
}

void ProgressiveTinDensifier::insert_seeds()
{
    const Clock::time_point start = Clock::now();
    for (const Seed& seed : seeds_) {
        const TinPoint p{seed.sample.x, seed.sample.y, seed.sample.z, seed.sample.id};
        // A refused seed (a duplicate position) simply stays a candidate.
        if (tin_->insert(p, tin_->locate(p)))
            processed_[static_cast<std::size_t>(seed.position)] = true;
    }
    send(timing_line("  Triangulating seed points done in ", seconds_since(start)));
}

void ProgressiveTinDensifier::densify()
{
    const Clock::time_point start = Clock::now();
    const TriangleCellGrid& grid = *tin_grid_;
    const std::size_t cells = tin_->bucket_count();
    const std::size_t n = samples_.size();

    // Sample positions filed by 1 m cell (by the cell's bucket), ascending
    // within each cell.
    std::vector<std::int32_t> cell_of(n);
    std::vector<std::int32_t> first(cells + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t cell = grid.cell_index(samples_[i].x, samples_[i].y);
        const std::int32_t c = cell < 0 ? -1 : tin_->bucket_of(cell);
        cell_of[i] = c;
        if (c >= 0)
            ++first[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t c = 0; c < cells; ++c)
        first[c + 1] += first[c];
    std::vector<std::int32_t> filed(static_cast<std::size_t>(first[cells]));
    {
        std::vector<std::int32_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (cell_of[i] >= 0)
                filed[static_cast<std::size_t>(next[static_cast<std::size_t>(cell_of[i])]++)] =
                    static_cast<std::int32_t>(i);
    }
    cell_of.clear();
    cell_of.shrink_to_fit();

    std::vector<std::int32_t> candidates(n);
    for (std::size_t i = 0; i < n; ++i)
        candidates[i] = static_cast<std::int32_t>(i);

    // Per sample, the triangle it was last refused under (strictly inside
    // it, -1: none) and that triangle's version then. While the triangle is
    // unchanged the sample lies in it alone and its test gives the same
    // answer, so a revisit skips it; a changed one starts the next walk.
    std::vector<std::int32_t> refused_under(n, -1);
    std::vector<std::uint32_t> refused_version(n, 0);

    const double max_angle = settings_.max_iteration_angle;
    const double max_distance = settings_.max_iteration_distance;
    const bool reporting = settings_.report_progress && static_cast<bool>(log);
    std::vector<std::uint8_t>& changed = tin_->changed_cells();
    const GroundStopQuery& stop = current_ground_stop();
    const DelaunayTriangulation& tin = *tin_;

    // What a candidate's test gives on the triangulation as it stands. With
    // the buckets up to date it only reads, so several threads may ask at
    // once while nothing is inserted; the calling thread, between
    // insertions, asks with `settling` set, which may bring pending bucket
    // notes up to date first. `start` is where the point's walk begins when
    // it was refused under no triangle; the answer does not depend on it.
    auto decide = [&](std::size_t i, std::int32_t start, bool settling) {
        Decision d;
        const std::int32_t last = refused_under[i];
        if (last >= 0 && tin.triangle(last).version == refused_version[i]) {
            d.verdict = Decision::Unchanged;
            return d;
        }
        const PtdSample& s = samples_[i];
        const TinPoint p{s.x, s.y, s.z, s.id};
        const std::int32_t hint = last >= 0 ? last : start;
        d.triangle = settling ? tin_->locate_settling(p, hint, d.inside) : tin.locate(p, hint, d.inside);
        if (d.triangle < 0)
            return d; // Decision::Nowhere
        const TinTriangle& tri = tin.triangle(d.triangle);
        d.version = tri.version;
        const TinPoint& v0 = tin.vertex(tri.vertex[0]);
        const TinPoint& v1 = tin.vertex(tri.vertex[1]);
        const TinPoint& v2 = tin.vertex(tri.vertex[2]);
        const Vec3 e02 = sub(v0, v2);
        const Vec3 e12 = sub(v1, v2);
        const Vec3 e01 = sub(v0, v1);
        const double longest = std::max({dot(e02, e02), dot(e12, e12), dot(e01, e01)});
        // An edge as long as the spacing but for the rounding of its
        // corners counts as that long (see edge_tolerance).
        const double rounding = 4.0 * settings_.spacing * edge_tolerance(s.x + cx_, s.y + cy_);
        if (spacing2_ > longest + rounding) {
            // The TIN is already as fine as the spacing here.
            d.verdict = Decision::Fine;
            return d;
        }
        double distance = 0.0;
        double angle = 0.0;
        d.verdict = ptd_angle_distance(p, v0, v1, v2, distance, angle) && angle < max_angle && distance < max_distance
                        ? Decision::Take
                        : Decision::Refuse;
        return d;
    };

    // With several threads, a batch of candidates is decided on all of them
    // first; the candidates are then taken in their order on this thread. A
    // decision made strictly inside a triangle still unchanged when its turn
    // comes is the one its turn would make (the point lies in that triangle
    // alone); any other is made again then. The triangulation grows exactly
    // as it does on one thread, whatever the thread count.
    //
    // Meanwhile the triangulation only notes how its cell buckets change;
    // before each batch is decided the notes are carried out on all threads,
    // each thread taking its own share of the rows, so that every bucket
    // reads as if it had been kept up at each insertion. A decision between
    // insertions that needs the buckets (a point on an edge or corner)
    // brings them up to date first, on this thread.
    const int threads = std::max(settings_.threads, 1);
    const std::size_t batch = threads > 1 ? kDecisionBatch : 0;
    std::vector<Decision> ahead(batch);
    const int bucket_parts = std::min(threads, kBucketParts);
    const auto settle_buckets = [&] {
        if (!tin_->buckets_pending())
            return;
        run_in_chunks(static_cast<std::size_t>(bucket_parts), threads, [&](std::size_t part) {
            tin_->apply_bucket_changes(static_cast<int>(part), bucket_parts);
        });
        tin_->drop_bucket_changes();
    };
    // Leaving the pass in any way (a stop included) brings the buckets up
    // to date; should that fail while an error unwinds, the run has no
    // result anyway and the error in flight is the one to report.
    struct DeferredBuckets {
        DelaunayTriangulation& tin;
        explicit DeferredBuckets(DelaunayTriangulation& t, bool on) : tin(t) { tin.set_deferred_buckets(on); }
        ~DeferredBuckets()
        {
            try {
                tin.set_deferred_buckets(false);
            } catch (...) {
            }
        }
        DeferredBuckets(const DeferredBuckets&) = delete;
        DeferredBuckets& operator=(const DeferredBuckets&) = delete;
    };
    const DeferredBuckets deferred(*tin_, batch > 0);

    for (std::int32_t k = 1; settings_.max_iterations != 0; ++k) {
        const Clock::time_point iteration_start = Clock::now();
        Clock::time_point last_line = iteration_start;
        std::fill(changed.begin(), changed.end(), 0);
        std::int64_t insertions = 0;
        std::size_t ahead_first = 0;
        std::size_t ahead_end = 0;

        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if ((c & 4095) == 0)
                throw_if_ground_stopped(stop);
            if (reporting && (c + 1) % kProgressStride == 0) {
                const Clock::time_point now = Clock::now();
                if (std::chrono::duration<double>(now - last_line).count() >= 0.25) {
                    last_line = now;
                    const std::uint64_t percent = (static_cast<std::uint64_t>(c) + 1) * 100 / candidates.size();
                    send("    Densification " + std::to_string(k) + " processing candidates (" +
                         std::to_string(percent) + "%)");
                }
            }
            if (batch > 0 && c >= ahead_end) {
                settle_buckets();
                ahead_first = c;
                ahead_end = std::min(candidates.size(), c + batch);
                const std::size_t count = ahead_end - ahead_first;
                run_in_chunks((count + kDecisionChunk - 1) / kDecisionChunk, threads, [&](std::size_t chunk) {
                    const std::size_t end = std::min(count, (chunk + 1) * kDecisionChunk);
                    for (std::size_t a = chunk * kDecisionChunk; a < end; ++a) {
                        const auto i = static_cast<std::size_t>(candidates[ahead_first + a]);
                        ahead[a] = processed_[i] ? Decision{} : decide(i, -1, false);
                    }
                });
            }
            const std::size_t i = static_cast<std::size_t>(candidates[c]);
            if (processed_[i])
                continue;
            Decision d;
            std::int32_t start = -1;
            if (batch > 0) {
                const Decision& early = ahead[c - ahead_first];
                if (early.inside && early.verdict != Decision::Unchanged &&
                    tin.triangle(early.triangle).version == early.version)
                    d = early;
                // The point lay in this triangle a moment ago: a short walk.
                start = early.triangle;
            }
            if (d.verdict == Decision::Nowhere)
                d = decide(i, start, batch > 0);
            if (d.verdict == Decision::Unchanged || d.verdict == Decision::Nowhere)
                continue;
            if (d.verdict == Decision::Fine) {
                processed_[i] = true;
                continue;
            }
            const PtdSample& s = samples_[i];
            if (d.verdict == Decision::Take && tin_->insert(TinPoint{s.x, s.y, s.z, s.id}, d.triangle)) {
                processed_[i] = true;
                ++insertions;
            } else if (d.inside) {
                // Read afresh: a refused insert may have grown the records.
                refused_under[i] = d.triangle;
                refused_version[i] = tin.triangle(d.triangle).version;
            }
        }

        // Revisit only what lies under triangles this pass created or changed,
        // lowest first again.
        settle_buckets();
        candidates.clear();
        for (std::size_t c = 0; c < cells; ++c) {
            if (!changed[c])
                continue;
            for (std::int32_t f = first[c]; f < first[c + 1]; ++f) {
                const std::int32_t i = filed[static_cast<std::size_t>(f)];
                if (!processed_[static_cast<std::size_t>(i)])
                    candidates.push_back(i);
            }
        }
        std::sort(candidates.begin(), candidates.end());

        const double ratio = static_cast<double>(insertions) / static_cast<double>(tin_->vertex_count());
        if (static_cast<float>(ratio) < kStopRatio)
            break;
        send("    Densification " + std::to_string(k) + " done in " + format_fixed(seconds_since(iteration_start), 6) +
             " s");
        if (!(insertions > 0 && k < settings_.max_iterations))
            break;
    }
    send(timing_line("  Progressive densification done in ", seconds_since(start)));
}

void ProgressiveTinDensifier::detect_outliers(double outlier_distance)
{
    const Clock::time_point start = Clock::now();
    const std::int32_t n = tin_->vertex_count();
    const double neighbour_floor = 3.0 * spacing2_;
    const double inlier_band = 0.75 * outlier_distance;
    const int threads = settings_.threads;

    const GroundStopQuery& stop = current_ground_stop();
    const VertexAdaptor cloud{tin_.get()};
    Tree2d<VertexAdaptor> tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    throw_if_ground_stopped(stop);

    // Only the neighbours' ids are kept; their squared distances are worked
    // out again where needed, with the tree's own arithmetic.
    const std::size_t slots = static_cast<std::size_t>(n) * kNeighboursAsked;
    std::vector<std::uint32_t> neighbour(slots);
    std::vector<std::uint8_t> found(static_cast<std::size_t>(n));

#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::int32_t v = 0; v < n; ++v) {
        const TinPoint& p = tin_->vertex(v);
        const double query[2] = {p.x, p.y};
        const std::size_t base = static_cast<std::size_t>(v) * kNeighboursAsked;
        double distance2[kNeighboursAsked];
        found[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(
            tree.knnSearch(query, kNeighboursAsked, &neighbour[base], distance2));
    }
    throw_if_ground_stopped(stop);
    auto squared_distance = [this](std::int32_t v, std::uint32_t u) {
        const TinPoint& a = tin_->vertex(v);
        const TinPoint& b = tin_->vertex(static_cast<std::int32_t>(u));
        const double dx = a.x - b.x;
        const double dy = a.y - b.y;
        double d2 = 0.0;
        d2 += dx * dx;
        d2 += dy * dy;
        return d2;
    };

    // A vertex is tested against neighbours as they were flagged before the
    // pass, and its draws come from a generator seeded with its own index, so
    // neither the thread count nor the schedule changes a flag.
    auto is_outlier_vertex = [&](std::int32_t v, const std::vector<std::uint8_t>& snapshot) {
        const std::size_t base = static_cast<std::size_t>(v) * kNeighboursAsked;
        const int count = found[static_cast<std::size_t>(v)];
        TinPoint taken[kNeighboursUsed];
        int used = 0;
        for (int k = 1; k < count && used < kNeighboursUsed; ++k) {
            const std::uint32_t u = neighbour[base + static_cast<std::size_t>(k)];
            if (!snapshot[u] && squared_distance(v, u) > neighbour_floor)
                taken[used++] = tin_->vertex(static_cast<std::int32_t>(u));
        }
        if (used < 3)
            return false;
        const auto count_n = static_cast<std::uint32_t>(used);
        PtdLazyMt19937 generator(position_seed(tin_->vertex(v)));
        const int early_accept = static_cast<int>(0.75 * used);
        int best = 0;
        bool have_plane = false;
        Vec3 plane_normal{0.0, 0.0, 0.0};
        TinPoint plane_point;
        for (int trial = 0; trial < kPlaneTrials; ++trial) {
            const std::uint32_t a = ptd_index_draw(generator, count_n);
            const std::uint32_t b = ptd_index_draw(generator, count_n);
            const std::uint32_t c = ptd_index_draw(generator, count_n);
            if (a == b || a == c || b == c)
                continue;
            Vec3 normal = cross(sub(taken[b], taken[a]), sub(taken[c], taken[a]));
            const double length2 = dot(normal, normal);
            if (length2 < 1e-18)
                continue;
            const double length = std::sqrt(length2);
            normal = {normal.x / length, normal.y / length, normal.z / length};
            int inliers = 0;
            for (int k = 0; k < used; ++k)
                if (std::fabs(dot(sub(taken[k], taken[a]), normal)) < inlier_band)
                    ++inliers;
            if (inliers > best) {
                best = inliers;
                have_plane = true;
                plane_normal = normal;
                plane_point = taken[a];
                if (inliers >= early_accept)
                    break;
            }
        }
        if (!have_plane)
            return false;
        return std::fabs(dot(sub(tin_->vertex(v), plane_point), plane_normal)) > outlier_distance;
    };

    // First pass: every vertex.
    const std::vector<std::uint8_t> before = outlier_flags_;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::int32_t v = 0; v < n; ++v) {
        if (!before[static_cast<std::size_t>(v)] && is_outlier_vertex(v, before))
            outlier_flags_[static_cast<std::size_t>(v)] = 1;
    }
    send(timing_line("  Detecting outlier vertices done in ", seconds_since(start)));

    // Second pass: only the neighbours of vertices the first pass flagged.
    const Clock::time_point second_start = Clock::now();
    const std::vector<std::uint8_t> after_first = outlier_flags_;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::int32_t v = 0; v < n; ++v) {
        if (after_first[static_cast<std::size_t>(v)])
            continue;
        const std::size_t base = static_cast<std::size_t>(v) * kNeighboursAsked;
        const int count = found[static_cast<std::size_t>(v)];
        if (count < 2)
            continue;
        bool near_flagged = false;
        for (int k = 1; k < count && !near_flagged; ++k) {
            const std::uint32_t u = neighbour[base + static_cast<std::size_t>(k)];
            near_flagged = after_first[u] != before[u];
        }
        if (near_flagged && is_outlier_vertex(v, after_first))
            outlier_flags_[static_cast<std::size_t>(v)] = 1;
    }
    send(timing_line("  Detecting outlier vertices done in ", seconds_since(second_start)));
}

std::vector<std::int32_t> ProgressiveTinDensifier::ground_point_indices() const
{
    std::vector<std::int32_t> ids;
    if (!tin_)
        return ids;
    for (std::int32_t v = first_real_vertex(); v < tin_->vertex_count(); ++v)
        if (!outlier_flags_[static_cast<std::size_t>(v)])
            ids.push_back(tin_->vertex(v).tag);
    return ids;
}

std::vector<std::int32_t> ProgressiveTinDensifier::low_outlier_indices() const
{
    std::vector<std::int32_t> ids;
    if (!tin_)
        return ids;
    for (std::int32_t v = first_real_vertex(); v < tin_->vertex_count(); ++v)
        if (outlier_flags_[static_cast<std::size_t>(v)])
            ids.push_back(tin_->vertex(v).tag);
    return ids;
}

std::size_t ProgressiveTinDensifier::terrain_triangle_count() const
{
    std::size_t count = 0;
    visit_terrain_triangles([&count](const PtdTriangle&) { ++count; });
    return count;
}

std::vector<PtdTriangle> ProgressiveTinDensifier::terrain_triangles() const
{
    std::vector<PtdTriangle> out;
    out.reserve(terrain_triangle_count());
    visit_terrain_triangles([&out](const PtdTriangle& tri) { out.push_back(tri); });
    return out;
}

} // namespace tarvik
