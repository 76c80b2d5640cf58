#include "terrain/cloth_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_filter_grids.h"
#include "terrain/ground_params.h"
#include "terrain/ground_stop.h"

namespace tarvik {

namespace {

// Stored, not recomputed: A is 0.5 (1 - 0.4^n) and B is 1 - 0.7^n, rounded as
// the reference tables were.
constexpr double kFactorA[15] = {0.0,    0.3,    0.42,   0.468,  0.4872, 0.4949, 0.498, 0.4992,
                                 0.4997, 0.4999, 0.4999, 0.5,    0.5,    0.5,    0.5};
constexpr double kFactorB[15] = {0.0,     0.3,     0.51,    0.657,   0.7599,  0.83193, 0.88235, 0.91765,
                                 0.94235, 0.95965, 0.97175, 0.98023, 0.98616, 0.99031, 0.99322};

constexpr double kDamping = 0.01;
constexpr double kGravity = 0.2;
constexpr int kBlockSize = 32;

int team_size(std::size_t particles, std::size_t parallel_min)
{
    // Every step hands out seven rounds of work; below some tens of thousands
    // of particles they cost more than the work, above all on a loaded machine.
    if (particles < parallel_min)
        return 1;
    // The team follows the shared worker rule, so the processing-cores cap and
    // a Catalog worker's own share both apply.
    return std::max(1, worker_count());
}

// Runs body over [0, count) on the worker pool, whose idle threads sleep
// rather than spin: a round of a cloth step is far shorter than a time slice,
// and spinning team members at the end of each round took most of the CPU of
// the whole filter on a busy machine. One thread runs the range inline.
void for_each_range(std::uint64_t count, int team, const RangeBody& body)
{
    if (team <= 1) {
        body(0, count);
        return;
    }
    parallel_for(count, team, body, 1);
}

std::string format_double(double v)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

} // namespace

void cloth_widen_to_collection(const ClothSettings& settings, ClothPoint& lo, ClothPoint& hi)
{
    const auto widen = [](double& v, double side, bool low) {
        if (std::isfinite(side))
            v = low ? std::min(v, side) : std::max(v, side);
    };
    widen(lo[0], settings.box_min_x, true);
    widen(lo[2], settings.box_min_z, true);
    widen(hi[0], settings.box_max_x, false);
    widen(hi[2], settings.box_max_z, false);
}

double cloth_factor_both_movable(std::int32_t rigidness)
{
    if (rigidness < 0)
        return 0.0;
    return rigidness < 15 ? kFactorA[rigidness] : 0.5;
}

double cloth_factor_one_movable(std::int32_t rigidness)
{
    if (rigidness < 0)
        return 0.0;
    return rigidness < 15 ? kFactorB[rigidness] : 1.0;
}

ClothGrid::ClothGrid(const std::array<double, 3>& origin_in, std::int32_t width_in, std::int32_t height_in,
                     double step_x_in, double step_y_in, double smooth_threshold_in, double height_threshold_in,
                     std::int32_t rigidness_in, double time_step_in)
    : rigidness(rigidness_in), time_step(time_step_in), smooth_threshold(smooth_threshold_in),
      height_threshold(height_threshold_in), origin(origin_in), step_x(step_x_in), step_y(step_y_in),
      width(width_in), height(height_in)
{
    const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
    ClothParticle start;
    start.y = origin[1];
    start.old_y = origin[1];
    particles.assign(count, start);
    time_step2_ = time_step * time_step;
}

int ClothGrid::neighbours_of(std::int32_t index, std::int32_t (&out)[ClothParticle::kMaxNeighbors]) const
{
    const std::int32_t i = index % width;
    const std::int32_t j = index / width;
    int n = 0;
    auto add = [&](std::int32_t ni, std::int32_t nj) { out[n++] = ni + nj * width; };
    // The sweep over columns, then rows, joins (i, j) with (i + d, j),
    // (i, j + d), (i + d, j + d) and joins (i + d, j) with (i, j + d); a
    // particle meets its partners in the order the sweep reaches those pairs.
    for (const std::int32_t d : {1, 2}) {
        const bool west = i >= d;
        const bool south = j >= d;
        const bool east = i < width - d;
        const bool north = j < height - d;
        if (west && south)
            add(i - d, j - d);
        if (west)
            add(i - d, j);
        if (west && north)
            add(i - d, j + d);
        if (south)
            add(i, j - d);
        if (south && east)
            add(i + d, j - d);
        if (east)
            add(i + d, j);
        if (north)
            add(i, j + d);
        if (east && north)
            add(i + d, j + d);
    }
    return n;
}

void ClothGrid::rasterize_points(const std::vector<ClothPoint>& points)
{
    for (const ClothPoint& pt : points) {
        const double fc = (pt[0] - origin[0]) / step_x + 0.5;
        const double fr = (pt[2] - origin[2]) / step_y + 0.5;
        // In the grid by construction; the clamp only guards rounding at the
        // far edge.
        const std::int32_t col = std::clamp(static_cast<std::int32_t>(fc), 0, width - 1);
        const std::int32_t row = std::clamp(static_cast<std::int32_t>(fr), 0, height - 1);
        ClothParticle& p = particle(col, row);
        const double dz = pt[2] - particle_z(row);
        const double dx = pt[0] - particle_x(col);
        const double d2 = dz * dz + dx * dx;
        if (d2 < p.nearest_distance2) {
            p.nearest_distance2 = d2;
            p.nearest_height = pt[1];
        }
    }
    collision_heights.assign(particles.size(), ClothParticle::kNoHeight);
    // A particle whose row and column hold no point searches outwards through
    // the cloth. Near the edges of real data that takes a few steps; across a
    // wide empty area (a stray point kilometres from the rest) every particle
    // there searches most of the cloth, hours of work. Past this many visits
    // the cloth is refused instead.
    search_budget_ = 4 * static_cast<std::uint64_t>(particles.size()) + (std::uint64_t{1} << 22);
    const std::int32_t reach = scan_reach > 0 ? scan_reach : std::max(width, height);
    std::vector<std::int32_t> pending;
    for (std::int32_t j = 0; j < height; ++j) {
        for (std::int32_t i = 0; i < width; ++i) {
            const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * width;
            const ClothParticle& p = particles[k];
            if (p.has_point()) {
                collision_heights[k] = p.nearest_height;
                continue;
            }
            double h = find_height_by_scanning(i, j, reach);
            if (!(h > ClothParticle::kNoHeight)) {
                if (scan_reach > 0) {
                    pending.push_back(static_cast<std::int32_t>(k));
                    continue;
                }
                h = find_height_by_search(static_cast<std::int32_t>(k));
            }
            collision_heights[k] = h;
        }
    }
    if (!pending.empty())
        fill_heights_from_nearest(pending);
}

// The particles without a point within the scan's reach take the height of
// the particle with a point that one breadth-first wave from all of them,
// through the constraints in the grid's own order, reaches them from first:
// one pass over the cloth however wide its empty parts are.
void ClothGrid::fill_heights_from_nearest(const std::vector<std::int32_t>& pending)
{
    std::vector<double> reached(particles.size(), ClothParticle::kNoHeight);
    std::vector<std::int32_t> queue;
    queue.reserve(particles.size());
    for (std::size_t k = 0; k < particles.size(); ++k)
        if (particles[k].has_point()) {
            reached[k] = particles[k].nearest_height;
            queue.push_back(static_cast<std::int32_t>(k));
        }
    std::int32_t partners[ClothParticle::kMaxNeighbors];
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::int32_t cur = queue[head];
        const int count = neighbours_of(cur, partners);
        for (int n = 0; n < count; ++n) {
            const std::size_t q = static_cast<std::size_t>(partners[n]);
            if (reached[q] > ClothParticle::kNoHeight)
                continue;
            reached[q] = reached[static_cast<std::size_t>(cur)];
            queue.push_back(partners[n]);
        }
    }
    for (const std::int32_t k : pending)
        collision_heights[static_cast<std::size_t>(k)] = reached[static_cast<std::size_t>(k)];
}

double ClothGrid::find_height_by_scanning(std::int32_t i, std::int32_t j, std::int32_t reach) const
{
    for (std::int32_t c = i + 1; c < width && c - i <= reach; ++c)
        if (particle(c, j).has_point())
            return particle(c, j).nearest_height;
    for (std::int32_t c = i - 1; c >= 0 && i - c <= reach; --c)
        if (particle(c, j).has_point())
            return particle(c, j).nearest_height;
    for (std::int32_t r = j - 1; r >= 0 && j - r <= reach; --r)
        if (particle(i, r).has_point())
            return particle(i, r).nearest_height;
    for (std::int32_t r = j + 1; r < height && r - j <= reach; ++r)
        if (particle(i, r).has_point())
            return particle(i, r).nearest_height;
    return ClothParticle::kNoHeight;
}

double ClothGrid::find_height_by_search(std::int32_t index)
{
    std::vector<std::int32_t> marked;
    std::deque<std::int32_t> queue;
    ClothParticle& start = particles[static_cast<std::size_t>(index)];
    start.visited = true;
    marked.push_back(index);
    std::int32_t partners[ClothParticle::kMaxNeighbors];
    const int start_count = neighbours_of(index, partners);
    for (int k = 0; k < start_count; ++k)
        queue.push_back(partners[k]);
    double result = ClothParticle::kNoHeight;
    while (!queue.empty()) {
        if (search_budget_ == 0) {
            for (const std::int32_t m : marked)
                particles[static_cast<std::size_t>(m)].visited = false;
            throw std::length_error(
                "CSF cloth of " + std::to_string(width) + " x " + std::to_string(height) + " particles over an extent of " +
                format_double(std::round(width * step_x)) + " x " + format_double(std::round(height * step_y)) +
                " m is mostly empty: its points lie far apart (a few points far from the rest?). Remove the outlying "
                "points or use a coarser cloth resolution.");
        }
        --search_budget_;
        const std::int32_t cur = queue.front();
        queue.pop_front();
        const ClothParticle& p = particles[static_cast<std::size_t>(cur)];
        if (p.has_point()) {
            result = p.nearest_height;
            break;
        }
        const int count = neighbours_of(cur, partners);
        for (int k = 0; k < count; ++k) {
            const std::int32_t q = partners[k];
            if (!particles[static_cast<std::size_t>(q)].visited) {
                particles[static_cast<std::size_t>(q)].visited = true;
                marked.push_back(q);
                queue.push_back(q);
            }
        }
    }
    for (const std::int32_t m : marked)
        particles[static_cast<std::size_t>(m)].visited = false;
    return result;
}

void ClothGrid::add_gravity()
{
    // Every particle has mass 1.
    const double g = -kGravity * time_step * time_step;
    acceleration_y_ += g / 1.0;
}

void ClothGrid::build_blocks()
{
    for (auto& g : constraint_groups)
        g.clear();
    // Blocks on the lattice: the block of lattice index v is floor(v / size).
    const auto block_of = [](std::int64_t v) {
        return v >= 0 ? v / kBlockSize : -((-v + kBlockSize - 1) / kBlockSize);
    };
    const std::int64_t first_col = block_of(lattice_column);
    const std::int64_t first_row = block_of(lattice_row);
    const std::int64_t block_cols = block_of(lattice_column + width - 1) - first_col + 1;
    const std::int64_t block_rows = block_of(lattice_row + height - 1) - first_row + 1;
    std::vector<std::vector<std::int32_t>> blocks(static_cast<std::size_t>(block_cols * block_rows));
    for (std::size_t k = 0; k < particles.size(); ++k) {
        const std::int64_t grid_x = static_cast<std::int64_t>(k % static_cast<std::size_t>(width));
        const std::int64_t grid_y = static_cast<std::int64_t>(k / static_cast<std::size_t>(width));
        const std::int64_t bc = block_of(lattice_column + grid_x) - first_col;
        const std::int64_t br = block_of(lattice_row + grid_y) - first_row;
        blocks[static_cast<std::size_t>(bc + br * block_cols)].push_back(static_cast<std::int32_t>(k));
    }
    for (std::int64_t br = 0; br < block_rows; ++br)
        for (std::int64_t bc = 0; bc < block_cols; ++bc) {
            auto& block = blocks[static_cast<std::size_t>(bc + br * block_cols)];
            const std::int64_t colour_x = (bc + first_col) & 1, colour_y = (br + first_row) & 1;
            if (!block.empty())
                constraint_groups[static_cast<std::size_t>(colour_x + 2 * colour_y)].push_back(std::move(block));
        }
}

double ClothGrid::step()
{
    const std::uint64_t n = particles.size();
    const int team = team_size(particles.size(), parallel_min_particles);
    ClothParticle* data = particles.data();
    // Only the vertical axis moves: the horizontal ones have no velocity and
    // no acceleration, so their positions stay as built.
    const double acceleration = acceleration_y_;
    const double t2 = time_step2_;
    for_each_range(n, team, [data, acceleration, t2](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t k = begin; k < end; ++k) {
            ClothParticle& p = data[k];
            if (!p.movable)
                continue;
            const double before = p.y;
            p.y = p.y + (p.y - p.old_y) * (1.0 - kDamping) + acceleration * t2;
            p.old_y = before;
        }
    });

    if (constraint_groups[0].empty() && constraint_groups[1].empty() && constraint_groups[2].empty() &&
        constraint_groups[3].empty())
        build_blocks();

    const double a_factor = cloth_factor_both_movable(rigidness);
    const double b_factor = cloth_factor_one_movable(rigidness);
    for (const auto& group : constraint_groups) {
        const std::vector<std::int32_t>* block_data = group.data();
        for_each_range(group.size(), team, [&](std::uint64_t first, std::uint64_t last) {
            std::int32_t partners[ClothParticle::kMaxNeighbors];
            for (std::uint64_t b = first; b < last; ++b) {
                for (const std::int32_t pi : block_data[b]) {
                    ClothParticle& p = data[pi];
                    const int count = neighbours_of(pi, partners);
                    for (int k = 0; k < count; ++k) {
                        ClothParticle& q = data[partners[k]];
                        const double diff = q.y - p.y;
                        if (p.movable && q.movable) {
                            p.y += a_factor * diff;
                            q.y -= a_factor * diff;
                        } else if (p.movable) {
                            p.y += b_factor * diff;
                        } else if (q.movable) {
                            q.y -= b_factor * diff;
                        }
                    }
                }
            }
        });
    }

    // The largest of per-range maxima is the largest overall, whatever the
    // split.
    double largest = 0.0;
    std::mutex merge;
    for_each_range(n, team, [&](std::uint64_t begin, std::uint64_t end) {
        double local = 0.0;
        for (std::uint64_t k = begin; k < end; ++k)
            if (data[k].movable)
                local = std::max(local, std::fabs(data[k].old_y - data[k].y));
        const std::lock_guard<std::mutex> lock(merge);
        largest = std::max(largest, local);
    });
    return largest;
}

void ClothGrid::collide()
{
    ClothParticle* data = particles.data();
    const double* heights = collision_heights.data();
    const int team = team_size(particles.size(), parallel_min_particles);
    for_each_range(particles.size(), team, [data, heights](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t k = begin; k < end; ++k) {
            ClothParticle& p = data[k];
            if (p.y < heights[k]) {
                if (p.movable)
                    p.y = heights[k];
                p.movable = false;
            }
        }
    });
}

void ClothGrid::smooth_slopes()
{
    const std::int32_t di[4] = {-1, 1, 0, 0};
    const std::int32_t dj[4] = {0, 0, -1, 1};
    auto index_of = [this](std::int32_t i, std::int32_t j) {
        return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * width;
    };
    std::vector<std::size_t> component;
    std::vector<std::array<std::int32_t, 4>> links; // component indices of movable 4-neighbours
    std::vector<std::uint8_t> link_count;
    std::deque<std::size_t> queue;
    // Position of each particle in its component, for the links.
    std::vector<std::int32_t> component_index(particles.size(), 0);
    const auto grid_x = [this](std::size_t k) { return static_cast<std::int32_t>(k % static_cast<std::size_t>(width)); };
    const auto grid_y = [this](std::size_t k) { return static_cast<std::int32_t>(k / static_cast<std::size_t>(width)); };
    for (std::int32_t i = 0; i < width; ++i) {
        for (std::int32_t j = 0; j < height; ++j) {
            const std::size_t s = index_of(i, j);
            if (!particles[s].movable || particles[s].visited)
                continue;
            component.clear();
            links.clear();
            link_count.clear();
            component_index[s] = 0;
            particles[s].visited = true;
            component.push_back(s);
            queue.assign(1, s);
            // Breadth-first over movable 4-neighbours; `links` is filled in
            // processing order, which equals component order.
            while (!queue.empty()) {
                const std::size_t cur = queue.front();
                queue.pop_front();
                std::array<std::int32_t, 4> l{};
                std::uint8_t lc = 0;
                for (int d = 0; d < 4; ++d) {
                    const std::int32_t ni = grid_x(cur) + di[d], nj = grid_y(cur) + dj[d];
                    if (ni < 0 || ni >= width || nj < 0 || nj >= height)
                        continue;
                    ClothParticle& q = particles[index_of(ni, nj)];
                    if (!q.movable)
                        continue;
                    if (!q.visited) {
                        component_index[index_of(ni, nj)] = static_cast<std::int32_t>(component.size());
                        q.visited = true;
                        component.push_back(index_of(ni, nj));
                        queue.push_back(index_of(ni, nj));
                    }
                    l[lc++] = component_index[index_of(ni, nj)];
                }
                links.push_back(l);
                link_count.push_back(lc);
            }
            if (component.size() <= 50)
                continue;

            std::vector<std::size_t> edges;
            for (std::size_t c = 0; c < component.size(); ++c) {
                ClothParticle& p = particles[component[c]];
                const double own = collision_heights[component[c]];
                for (int d = 0; d < 4; ++d) {
                    const std::int32_t ni = grid_x(component[c]) + di[d], nj = grid_y(component[c]) + dj[d];
                    if (ni < 0 || ni >= width || nj < 0 || nj >= height)
                        continue;
                    const std::size_t nk = index_of(ni, nj);
                    if (particles[nk].movable)
                        continue;
                    if (std::fabs(collision_heights[nk] - own) < smooth_threshold &&
                        p.y - own < height_threshold) {
                        p.y = own;
                        p.movable = false;
                        edges.push_back(c);
                        break;
                    }
                }
            }
            std::vector<std::uint8_t> seen(component.size(), 0);
            std::deque<std::size_t> front;
            for (const std::size_t e : edges) {
                seen[e] = 1;
                front.push_back(e);
            }
            while (!front.empty()) {
                const std::size_t c = front.front();
                front.pop_front();
                const double own = collision_heights[component[c]];
                for (std::uint8_t k = 0; k < link_count[c]; ++k) {
                    const std::size_t qc = static_cast<std::size_t>(links[c][k]);
                    const std::size_t qk = component[qc];
                    ClothParticle& q = particles[qk];
                    if (std::fabs(collision_heights[qk] - own) < smooth_threshold &&
                        std::fabs(q.y - collision_heights[qk]) < height_threshold) {
                        if (q.movable)
                            q.y = collision_heights[qk];
                        q.movable = false;
                        if (!seen[qc]) {
                            seen[qc] = 1;
                            front.push_back(qc);
                        }
                    }
                }
            }
        }
    }
}

double ClothGrid::height_at(double x, double z) const
{
    const double fxi = (x - origin[0]) / step_x;
    const double fzj = (z - origin[2]) / step_y;
    const std::int32_t i = std::clamp(static_cast<std::int32_t>(fxi), 0, std::max(width - 2, 0));
    const std::int32_t j = std::clamp(static_cast<std::int32_t>(fzj), 0, std::max(height - 2, 0));
    const double fx = (x - origin[0] - i * step_x) / step_x;
    const double fz = (z - origin[2] - j * step_y) / step_y;
    const std::int32_t i1 = std::min(i + 1, width - 1);
    const std::int32_t j1 = std::min(j + 1, height - 1);
    return (1.0 - fx) * (1.0 - fz) * particle(i, j).y + (1.0 - fx) * fz * particle(i, j1).y +
           fx * fz * particle(i1, j1).y + fx * (1.0 - fz) * particle(i1, j).y;
}

void ClothFilter::write_line(const std::string& text) const
{
    const std::string line = "[" + std::to_string(log_index) + text;
    if (log) {
        log(line);
        return;
    }
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void ClothFilter::run_simulation(ClothGrid& grid) const
{
    const double r = settings.cloth_resolution;
    if (!(r > 0.0) || !std::isfinite(r))
        throw std::invalid_argument("CSF cloth resolution must be a positive number (got " + format_double(r) + ")");
    if (points.empty())
        throw std::invalid_argument("CSF needs at least one point");

    write_line("] Configuring terrain...");
    ClothPoint lo = points.front(), hi = points.front();
    for (const ClothPoint& p : points) {
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(p[a]))
                throw std::invalid_argument("CSF point coordinates must be finite numbers");
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    write_line("]  - bbMin: " + format_double(lo[0]) + " " + format_double(lo[1]) + " " + format_double(lo[2]));
    write_line("]  - bbMax: " + format_double(hi[0]) + " " + format_double(hi[1]) + " " + format_double(hi[2]));

    write_line("] Configuring cloth...");
    cloth_widen_to_collection(settings, lo, hi);
    lo[0] = ground_lattice_floor(lo[0], settings.anchor_x, r);
    lo[2] = ground_lattice_floor(lo[2], settings.anchor_z, r);
    // The collection's top, raised to whole centimetres so that frames a
    // rounding apart start the cloth at one height.
    if (std::isfinite(settings.top) && std::ceil(settings.top * 100.0) / 100.0 > hi[1])
        hi[1] = std::ceil(settings.top * 100.0) / 100.0;
    const double cols = std::floor((hi[0] - lo[0]) / r) + 4.0;
    const double rows = std::floor((hi[2] - lo[2]) / r) + 4.0;
    // One particle and its collision height per cell of the whole extent:
    // refuse a cloth that cannot be held,
    // or that is mostly empty sky between stray points, instead of being
    // killed half-way.
    if (!(cols * rows <= 2.0e9))
        throw std::length_error("CSF cloth of " + format_double(cols) + " x " + format_double(rows) +
                                " particles is too large; use a coarser cloth resolution.");
    check_ground_grid("CSF cloth", cols, rows, r, static_cast<double>(sizeof(ClothParticle) + sizeof(double)),
                      points.size());
    const std::int32_t width = static_cast<std::int32_t>(cols);
    const std::int32_t height = static_cast<std::int32_t>(rows);
    write_line("]  - width: " + std::to_string(width) + " height: " + std::to_string(height));

    const std::size_t parallel_min = grid.parallel_min_particles;
    grid = ClothGrid({lo[0] - 2.0 * r, hi[1] + 0.05, lo[2] - 2.0 * r}, width, height, r, r, 0.3, 9999.0,
                     settings.rigidness, settings.time_step);
    grid.parallel_min_particles = parallel_min;
    if (settings.scan_reach > 0.0 && std::isfinite(settings.scan_reach))
        grid.scan_reach = static_cast<std::int32_t>(std::min(std::ceil(settings.scan_reach / r), 1.0e9));
    grid.lattice_column = static_cast<std::int64_t>(std::llround((lo[0] - 2.0 * r - settings.anchor_x) / r));
    grid.lattice_row = static_cast<std::int64_t>(std::llround((lo[2] - 2.0 * r - settings.anchor_z) / r));

    write_line("] Rasterizing...");
    grid.rasterize_points(points);

    write_line("] Simulating...");
    // A stop asked of a ground run ends the cloth between its time steps.
    const GroundStopQuery& stop = current_ground_stop();
    throw_if_ground_stopped(stop);
    grid.add_gravity();
    // The cloth has come to rest when its largest move has stayed below the
    // settling step for a run of steps. One step below it is not enough: a
    // sheet over gentle ground creeps on below that step for tens of steps,
    // and the moment it first dips there depends on every part of the cloth,
    // so a tile's cloth stopped early where the whole collection's cloth,
    // still moving elsewhere, went on settling. Once at rest, further steps
    // change no verdict. A step that moved nothing had no movable particle
    // left, and no later step would change anything either.
    std::int32_t quiet = 0;
    for (std::int32_t k = 0; k < settings.iterations; ++k) {
        throw_if_ground_stopped(stop);
        const double d = grid.step();
        grid.collide();
        if (d == 0.0)
            break;
        quiet = d < kClothSettlingMove ? quiet + 1 : 0;
        if (quiet >= kClothSettlingSteps)
            break;
    }

    throw_if_ground_stopped(stop);
    if (settings.slope_smooth) {
        write_line("]  - post handle...");
        grid.smooth_slopes();
    }
}

void classify_by_cloth_distance(double class_threshold, const ClothGrid& grid, const ClothFilter& filter,
                                std::vector<std::int32_t>& ground, std::vector<std::int32_t>& non_ground)
{
    ground.clear();
    non_ground.clear();
    const std::size_t n = filter.points.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (cloth_point_is_ground(class_threshold, grid, filter.points[k]))
            ground.push_back(static_cast<std::int32_t>(k));
        else
            non_ground.push_back(static_cast<std::int32_t>(k));
    }
}

} // namespace tarvik
