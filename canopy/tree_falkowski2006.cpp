/*
 * Finds trees on a canopy raster by summing it against Mexican-hat kernels of growing diameter and
 * keeping, per cell, the strongest response with its diameter. Large rasters go through FFT tiles
 * whose spectra are computed once and reused for the scales; other cases use direct sums, and both
 * routes update the same `best` array. Peaks of that array are then thinned by distance, strongest
 * first, and the survivors become trees with disc-shaped crowns that label the cells and points. A
 * scale must be in the `scales` list before its pass runs, because cells refer back to their
 * winning scale by index.
 */
#include "canopy/tree_falkowski2006.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <unsupported/Eigen/FFT>

#include "canopy/segmentation_bridge.h"
#include "canopy/segmentation_raster.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/cancel_context.h"

namespace forestseg {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::int32_t kTransformSize = 512;
// At this pad a 512-cell tile still yields 512 - 2 * 169 = 174 result cells per side; a wider
// kernel is handled by direct sums.
constexpr std::int32_t kMaxPad = 169;
// A raster below this size, for example 127 by 128 cells, is handled by direct sums.
constexpr std::size_t kMinBlockCells = 16384;
// Bounds the memory of the stored spectra: a tile takes 512 * 512 * 16 bytes = 4 MiB, so 128 tiles
// take 512 MiB.
constexpr std::size_t kMaxBlocks = 128;
// More scales than this cannot come from a sensible diameter range; it also
// stops a step too small to change the diameter from looping for ever.
constexpr double kMaxScales = 1e6;
const char* const kInvalidParameters = "Invalid Falkowski wavelet parameters";

using Complex = std::complex<double>;

std::size_t cell_count(const Raster& raster)
{
    // An empty or negative size counts as 0 cells. The factors below are widened before the
    // multiplication, since 50000 by 50000 cells would overflow 32 bits.
    if (raster.cols <= 0 || raster.rows <= 0) return 0;
    return static_cast<std::size_t>(raster.cols) * static_cast<std::size_t>(raster.rows);
}

bool inside(const Raster& raster, std::int64_t col, std::int64_t row)
{
    // The coordinates are 64-bit so that a cell position plus a kernel offset can be tested before
    // it is turned into an unsigned index.
    return col >= 0 && row >= 0 && col < raster.cols && row < raster.rows;
}

double centre_x(const Raster& raster, std::int32_t col)
{
    return raster.x_min + (static_cast<double>(col) + 0.5) * raster.cell_size;
}

double centre_y(const Raster& raster, std::int32_t row)
{
    // Row 0 is the northern edge, so y falls as the row grows: with y_max 100 and 0.5 m cells, row
    // 0 is centred at 99.75.
    return raster.y_max - (static_cast<double>(row) + 0.5) * raster.cell_size;
}

// A valid tap whose square, formed in single precision, is above 0: exactly
// the taps that make the direct sum of squares positive.
bool nonzero_square(float value) { return value * value > 0.0f; }

// Row-wise prefix counts of the valid cells and of the valid cells with a
// non-zero square. The kernel covers a disc, so its taps in one row are one
// run of columns and the checks of the direct sums (at least three valid
// taps, not all of them 0) cost one lookup per kernel row.
class TapCounts {
public:
    explicit TapCounts(const Raster& raster) : cols_(raster.cols), rows_(raster.rows)
    {
        // The extra column gives each row a leading 0, so the count over columns c0..c1 is p[c1 +
        // 1] - p[c0] without a special case at column 0. Valid flags 1, 0, 1, 1 give 0, 1, 1, 2,
        // 3, and columns 1..3 hold 3 - 1 = 2 valid cells.
        const std::size_t stride = static_cast<std::size_t>(cols_) + 1;
        valid_.assign(stride * static_cast<std::size_t>(rows_), 0);
        nonzero_.assign(valid_.size(), 0);
        for (std::int32_t r = 0; r < rows_; ++r) {
            // The running counts start again in each row, so differences may only be taken between
            // entries of the same row.
            std::uint32_t v = 0;
            std::uint32_t z = 0;
            const std::size_t base = static_cast<std::size_t>(r) * stride;
            for (std::int32_t c = 0; c < cols_; ++c) {
                const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_) + c;
                if (raster.valid(index)) {
                    ++v;
                    // Uses the same single-precision square as the direct sum; a plain test
                    // against 0 would disagree for tiny values whose square underflows.
                    if (nonzero_square(raster.values[index])) ++z;
                }
                valid_[base + c + 1] = v;
                nonzero_[base + c + 1] = z;
            }
        }
    }

    // (valid taps, non-zero taps) of a kernel given as (row offset, half run).
    std::pair<std::uint64_t, std::uint64_t> count(const std::vector<std::pair<std::int32_t, std::int32_t>>& runs,
                                                  std::int32_t row, std::int32_t col) const
    {
        // Must match the stride used by the constructor.
        const std::size_t stride = static_cast<std::size_t>(cols_) + 1;
        std::uint64_t valid = 0;
        std::uint64_t nonzero = 0;
        for (const auto& [dy, half] : runs) {
            const std::int64_t r = static_cast<std::int64_t>(row) + dy;
            if (r < 0 || r >= rows_) continue;
            // The run is clipped to the raster, just as the direct sum skips taps that fall
            // outside it.
            const std::int64_t c0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(col) - half);
            const std::int64_t c1 = std::min<std::int64_t>(cols_ - 1, static_cast<std::int64_t>(col) + half);
            if (c0 > c1) continue;
            const std::size_t base = static_cast<std::size_t>(r) * stride;
            valid += valid_[base + static_cast<std::size_t>(c1) + 1] - valid_[base + static_cast<std::size_t>(c0)];
            nonzero +=
                nonzero_[base + static_cast<std::size_t>(c1) + 1] - nonzero_[base + static_cast<std::size_t>(c0)];
        }
        return {valid, nonzero};
    }

private:
    std::int32_t cols_;
    std::int32_t rows_;
    // Both arrays hold rows_ rows of cols_ + 1 running counts.
    std::vector<std::uint32_t> valid_;
    std::vector<std::uint32_t> nonzero_;
};

// (row offset, largest column offset) of each kernel row.
std::vector<std::pair<std::int32_t, std::int32_t>> kernel_runs(const WaveletScale& scale)
{
    // An ordered map merges the taps by row. Keeping only the largest absolute column offset is
    // enough because the disc is symmetric about its centre column and has no gaps.
    std::map<std::int32_t, std::int32_t> half;
    for (const WaveletTap& tap : scale.taps) {
        auto [it, inserted] = half.emplace(tap.dy, std::abs(tap.dx));
        if (!inserted) it->second = std::max(it->second, std::abs(tap.dx));
    }
    return {half.begin(), half.end()};
}

// The largest row or column offset of the kernel's taps.
std::int32_t kernel_extent(const WaveletScale& scale)
{
    // The caller compares this with the tile pad to decide whether the FFT route can represent the
    // kernel.
    std::int32_t extent = 0;
    for (const WaveletTap& tap : scale.taps) extent = std::max({extent, std::abs(tap.dx), std::abs(tap.dy)});
    return extent;
}

// Both routes scale their sums here, which keeps their responses comparable. After the division by
// the norm, the diameter favours the smaller scale: a normed sum of 12 gives 4 at 3 m but only 2
// at 6 m.
double normalised(double sum, const WaveletScale& scale) { return sum / scale.norm / std::max(scale.diameter, 1e-9); }

// Only the centre cell has to reach the minimum height; lower valid cells around it still enter
// the sum, since they provide the contrast at the crown's edge.
bool cell_takes_response(const Raster& raster, std::size_t index, double min_tree_height)
{
    return raster.valid(index) && static_cast<double>(raster.values[index]) >= min_tree_height;
}

// Collects the first exception thrown inside a parallel region; a throw that
// leaves an OpenMP region would end the process.
class FirstError {
public:
    // Must be called from inside a catch block, where std::current_exception has something to
    // hold. Later errors are dropped.
    void capture()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    // Relaxed order is enough: the flag only lets other iterations skip work, and the exception
    // itself is read after the loop has ended.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Call it after the parallel region, on the calling thread; it reads error_ without the lock
    // because no worker writes any more.
    void rethrow() const
    {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

bool cancel_requested(const tarvik::CancelContext& context)
{
    // Tests that a callback is set before calling it. The answer is returned rather than thrown,
    // so parallel loops can skip their remaining work without leaving the region.
    return context.cancelled && context.cancelled();
}

// Per-thread transform state: the FFT object keeps its plans by length and
// direction, and the buffers hold one row or column.
struct ThreadFft {
    Eigen::FFT<double> fft;
    std::vector<Complex> in;
    std::vector<Complex> out;
};

ThreadFft& thread_fft()
{
    // Each thread gets its own state on first use and keeps it between calls, so transforms need
    // no lock and repeated lengths reuse their plans.
    thread_local ThreadFft state;
    return state;
}

// Computes one scale by summing all taps at each eligible cell, so the cost grows with cells times
// taps. A row belongs to one thread, which writes only that row's entries of `best`, and no lock
// is needed.
void direct_pass(const Raster& raster, const WaveletScale& scale, std::int32_t scale_index, double min_tree_height,
                 std::vector<WaveletBest>& best, const tarvik::CancelContext& context)
{
    const std::int32_t rows = raster.rows;
    const std::int32_t cols = raster.cols;
    // For a small raster, starting the workers would cost more than it saves.
    const int threads = cell_count(raster) > 8000 ? tarvik::worker_count() : 1;
    FirstError error;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int32_t r = 0; r < rows; ++r) {
        // An OpenMP loop cannot be left with break, so the remaining rows are skipped one by one
        // after an error.
        if (error.failed()) continue;
        try {
            for (std::int32_t c = 0; c < cols; ++c) {
                // Leaves the current row only; later rows make the same test at their first cell
                // and end there.
                if (cancel_requested(context)) break;
                const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + c;
                if (!cell_takes_response(raster, index, min_tree_height)) continue;
                const double response = wavelet_response_at(raster, scale, r, c);
                // The strict comparison keeps the earlier, smaller diameter when two scales
                // respond equally.
                if (std::isfinite(response) && response > best[index].response)
                    best[index] = WaveletBest{response, scale.diameter, scale_index};
            }
        } catch (...) {
            error.capture();
        }
    }
    error.rethrow();
}

// Runs before any kernel is built, because the later steps divide by the diameter, the step and
// the cell size.
void check_parameters(const Raster& raster, const tarvik::ForestSegParams& params)
{
    const double min_d = params.falkowski_min_crown_diameter;
    const double max_d = params.falkowski_max_crown_diameter;
    const double step = params.falkowski_crown_diameter_step;
    // The conditions state what must hold, so a NaN in any of them fails its comparison and is
    // rejected. The finite test on max_d + step also stops an infinite maximum or step. A range of
    // 3 to 15 m by 0.5 m gives (15 - 3) / 0.5 = 24, far below the scale limit.
    const bool ok = min_d > 0.0 && min_d <= max_d && step > 0.0 && raster.cell_size > 0.0 &&
                    std::isfinite(max_d + step) && params.falkowski_nms_radius_factor >= 0.0 &&
                    std::isfinite(params.falkowski_nms_radius_factor) && (max_d - min_d) / step <= kMaxScales;
    if (!ok) throw std::invalid_argument(kInvalidParameters);
}

// A local peak of the response, held by cell position; its ground coordinates are derived when
// needed.
struct Candidate {
    std::int32_t col = 0;
    std::int32_t row = 0;
    double response = 0.0;
    double diameter = 0.0;
};

// Position of a square in the search grid used to thin the peaks. It is a ground coordinate
// divided by the bucket side, rounded down, so it can be negative.
struct BucketKey {
    std::int64_t x;
    std::int64_t y;
    bool operator==(const BucketKey& other) const { return x == other.x && y == other.y; }
};

struct BucketHash {
    std::size_t operator()(const BucketKey& key) const
    {
        // Two keys that share a hash cost only time, since the equality test tells them apart.
        return std::hash<std::int64_t>()(key.x) * 1000003u ^ std::hash<std::int64_t>()(key.y);
    }
};

} // namespace

// Samples the kernel on the raster's grid, then shifts it to zero sum and records its length for
// the scaling of responses. Needs a positive diameter and cell size.
WaveletScale make_mexican_hat(double diameter, double cell_size)
{
    WaveletScale scale;
    scale.diameter = diameter;
    const double h = diameter / 2.0;
    // Half-width in cells of a kernel cut off at three crown radii: for a 3 m diameter and 0.5 m
    // cells, 3 * 1.5 / 0.5 = 9. The lower bound of 1 covers cells larger than the kernel.
    const std::int32_t k = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(3.0 * h / cell_size)));
    for (std::int32_t dy = -k; dy <= k; ++dy) {
        for (std::int32_t dx = -k; dx <= k; ++dx) {
            // Distances are measured in crown radii, so the weight below is positive inside the
            // crown, 0 at its edge where rho2 is 1, and negative beyond it.
            const double u = static_cast<double>(dy) * cell_size / h;
            const double v = static_cast<double>(dx) * cell_size / h;
            const double rho2 = u * u + v * v;
            // Dropping the corners makes the kernel a disc, which the run-based tap counts rely
            // on.
            if (rho2 > 9.0) continue;
            scale.taps.push_back({dx, dy, std::exp(-0.5 * rho2) * (1.0 - rho2)});
        }
    }
    // The sampled and cut-off weights do not add up to exactly 0. Subtracting their mean corrects
    // that, so a flat canopy gives no response where the whole kernel lies on valid cells.
    double sum = 0.0;
    for (const WaveletTap& tap : scale.taps) sum += tap.weight;
    const double mean = scale.taps.empty() ? 0.0 : sum / static_cast<double>(scale.taps.size());
    double squares = 0.0;
    for (WaveletTap& tap : scale.taps) {
        tap.weight -= mean;
        squares += tap.weight * tap.weight;
    }
    // The floor avoids a division by 0 when only the centre tap is left. With a 0.5 m diameter and
    // 1 m cells, the next tap has rho2 = 16 and is cut, the centre weight becomes 1 - 1 = 0, and
    // the norm is 1e-9.
    scale.norm = std::sqrt(std::max(squares, 1e-18));
    return scale;
}

// The reference value of a response. The FFT route calls it to settle close comparisons, and its
// results are finally replaced by it. Taps outside the raster or on invalid cells are skipped
// while the norm stays that of the full kernel, which equals treating those cells as 0.
double wavelet_response_at(const Raster& raster, const WaveletScale& scale, std::int32_t row, std::int32_t col)
{
    std::uint64_t n = 0;
    double sum = 0.0;
    double squares = 0.0;
    for (const WaveletTap& tap : scale.taps) {
        const std::int64_t c = static_cast<std::int64_t>(col) + tap.dx;
        const std::int64_t r = static_cast<std::int64_t>(row) + tap.dy;
        if (!inside(raster, c, r)) continue;
        const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                  static_cast<std::size_t>(c);
        if (!raster.valid(index)) continue;
        const float value = raster.values[index];
        ++n;
        sum += static_cast<double>(value) * tap.weight;
        // The float product can underflow to 0 for tiny heights; TapCounts reproduces this, so
        // both routes reject the same cells.
        const float square = value * value;
        squares += static_cast<double>(square);
    }
    if (n >= 3 && squares > 0.0) return normalised(sum, scale);
    // Minus infinity marks a cell without a response: it loses every comparison with a finite
    // value and fails the isfinite tests.
    return -std::numeric_limits<double>::infinity();
}

// Transforms an n by n row-major array in place, first along the rows and then along the columns.
// Eigen scales the inverse by default, so forward followed by inverse returns the data without a
// further factor.
void fft2d(std::vector<Complex>& data, std::int32_t n, bool inverse)
{
    if (n <= 0) return;
    const std::size_t side = static_cast<std::size_t>(n);
    ThreadFft& state = thread_fft();
    state.in.resize(side);
    state.out.resize(side);
    const auto transform = [&]() {
        if (inverse)
            state.fft.inv(state.out, state.in);
        else
            state.fft.fwd(state.out, state.in);
    };
    for (std::size_t r = 0; r < side; ++r) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(r * side), side, state.in.begin());
        transform();
        std::copy_n(state.out.begin(), side, data.begin() + static_cast<std::ptrdiff_t>(r * side));
    }
    for (std::size_t c = 0; c < side; ++c) {
        // A column is scattered through memory, so it is gathered into the contiguous buffer
        // before the transform and written back afterwards.
        for (std::size_t r = 0; r < side; ++r) state.in[r] = data[r * side + c];
        transform();
        for (std::size_t r = 0; r < side; ++r) data[r * side + c] = state.out[r];
    }
}

// Cuts the raster into overlapping tiles and stores their spectra. A plan without blocks is a
// normal result and tells the caller to use direct sums.
ConvolutionPlan prepare_convolution_blocks(const Raster& raster, std::int32_t pad, bool block_convolution)
{
    ConvolutionPlan plan;
    plan.size = kTransformSize;
    plan.pad = pad;
    // The cells a tile can answer for: with a pad of 23 the core is 512 - 46 = 466 cells, so a
    // raster of 1000 by 1000 needs 3 by 3 tiles.
    plan.core = kTransformSize - 2 * pad;
    plan.cols = raster.cols;
    plan.rows = raster.rows;
    // This return must come before the divisions by the core size, because a large pad would make
    // the core 0 or negative.
    if (!block_convolution || pad < 1 || pad > kMaxPad || cell_count(raster) < kMinBlockCells) return plan;
    const std::size_t core = static_cast<std::size_t>(plan.core);
    const std::size_t block_rows = (static_cast<std::size_t>(raster.rows) + core - 1) / core;
    const std::size_t block_cols = (static_cast<std::size_t>(raster.cols) + core - 1) / core;
    if (block_rows * block_cols > kMaxBlocks) return plan;

    const std::size_t tile_cells = static_cast<std::size_t>(kTransformSize) * kTransformSize;
    std::string memory_error;
    // All spectra are held at once for reuse by later scales, so their total is checked before the
    // first one is allocated.
    if (!tarvik::check_allocation(block_rows * block_cols * tile_cells * sizeof(Complex),
                                  "the wavelet convolution blocks", &memory_error))
        throw std::runtime_error(memory_error);
    // The blocks are listed before the parallel loop, so the vector no longer grows while threads
    // hold references into it.
    for (std::size_t br = 0; br < block_rows; ++br)
        for (std::size_t bc = 0; bc < block_cols; ++bc) {
            ConvolutionBlock block;
            // Origins are one core apart: the cores do not overlap, while neighbouring tiles share
            // the padded margin around them.
            block.origin_row = static_cast<std::int32_t>(br * core);
            block.origin_col = static_cast<std::int32_t>(bc * core);
            plan.blocks.push_back(std::move(block));
        }

    const tarvik::CancelContext& context = tarvik::current_cancel_context();
    const std::int64_t blocks = static_cast<std::int64_t>(plan.blocks.size());
    FirstError error;
#pragma omp parallel for schedule(dynamic, 1) num_threads(tarvik::worker_count())
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (error.failed() || cancel_requested(context)) continue;
        try {
            ConvolutionBlock& block = plan.blocks[static_cast<std::size_t>(b)];
            // Cells that are invalid or outside the raster stay 0, which has the same effect on
            // the sum as a skipped tap.
            block.spectrum.assign(tile_cells, Complex(0.0, 0.0));
            for (std::int32_t i = 0; i < kTransformSize; ++i) {
                // Tile row 0 lies one pad above the core: with origin 466 and pad 23 it is raster
                // row 443.
                const std::int64_t r = static_cast<std::int64_t>(block.origin_row) + i - pad;
                for (std::int32_t j = 0; j < kTransformSize; ++j) {
                    const std::int64_t c = static_cast<std::int64_t>(block.origin_col) + j - pad;
                    if (!inside(raster, c, r)) continue;
                    const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                              static_cast<std::size_t>(c);
                    if (raster.valid(index))
                        block.spectrum[static_cast<std::size_t>(i) * kTransformSize + j] =
                            Complex(static_cast<double>(raster.values[index]), 0.0);
                }
            }
            fft2d(block.spectrum, kTransformSize, false);
        } catch (...) {
            error.capture();
        }
    }
    error.rethrow();
    // A cancelled loop leaves some spectra empty, so the context is checked before the plan is
    // handed on.
    context.check();
    return plan;
}

// Computes one scale for all tiles and merges it into `best`. The kernel's extent must not exceed
// the pad, and `scales` must still hold the scales that earlier passes recorded in `best`.
void convolve_scale_fft(const Raster& raster, const ConvolutionPlan& plan, const std::vector<WaveletScale>& scales,
                        std::size_t scale_index, double min_tree_height, double response_threshold,
                        std::vector<WaveletBest>& best)
{
    if (plan.blocks.empty() || scale_index >= scales.size()) return;
    const WaveletScale& scale = scales[scale_index];
    const std::size_t n = static_cast<std::size_t>(plan.size);
    std::vector<Complex> kernel(n * n, Complex(0.0, 0.0));
    for (const WaveletTap& tap : scale.taps) {
        // Puts the kernel's centre at index 0 and wraps negative offsets to the far end, so dy =
        // -2 goes to row 510. The product of spectra yields a convolution; it equals the direct
        // tap sum because the kernel is the same when mirrored on both axes.
        const std::size_t r = static_cast<std::size_t>((plan.size + tap.dy) % plan.size);
        const std::size_t c = static_cast<std::size_t>((plan.size + tap.dx) % plan.size);
        kernel[r * n + c] = Complex(tap.weight, 0.0);
    }
    fft2d(kernel, plan.size, false);

    // The checks of the direct sums, done once for the whole raster.
    const TapCounts counts(raster);
    // The transform cannot tell an invalid cell from one of height 0, so the tap counts have to
    // come from the raster itself.
    const std::vector<std::pair<std::int32_t, std::int32_t>> runs = kernel_runs(scale);

    const tarvik::CancelContext& context = tarvik::current_cancel_context();
    const std::int64_t blocks = static_cast<std::int64_t>(plan.blocks.size());
    const std::int32_t scale_id = static_cast<std::int32_t>(scale_index);
    FirstError error;
#pragma omp parallel for schedule(dynamic, 1) num_threads(tarvik::worker_count())
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (error.failed() || cancel_requested(context)) continue;
        try {
            const ConvolutionBlock& block = plan.blocks[static_cast<std::size_t>(b)];
            // One buffer per thread is reused across tiles and scales; the product below
            // overwrites every entry, so nothing old remains.
            thread_local std::vector<Complex> work;
            work.resize(n * n);
            for (std::size_t i = 0; i < n * n; ++i) work[i] = block.spectrum[i] * kernel[i];
            fft2d(work, plan.size, true);
            // Only the core is read. In the margin the circular convolution mixes in values from
            // the opposite side of the tile. As cores do not overlap, two threads never write the
            // same cell of `best`.
            for (std::int32_t e = 0; e < plan.core; ++e) {
                const std::int64_t r = static_cast<std::int64_t>(block.origin_row) + e;
                // The cores of the last tiles can reach past the raster's edge.
                if (r >= raster.rows) break;
                for (std::int32_t f = 0; f < plan.core; ++f) {
                    const std::int64_t c = static_cast<std::int64_t>(block.origin_col) + f;
                    if (c >= raster.cols) break;
                    const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                              static_cast<std::size_t>(c);
                    if (!cell_takes_response(raster, index, min_tree_height)) continue;
                    const auto [valid, nonzero] =
                        counts.count(runs, static_cast<std::int32_t>(r), static_cast<std::int32_t>(c));
                    if (valid < 3 || nonzero == 0) continue;
                    // The inputs are real, so the imaginary part holds only rounding error.
                    const double sum =
                        work[static_cast<std::size_t>(plan.pad + e) * n + static_cast<std::size_t>(plan.pad + f)].real();
                    double t = normalised(sum, scale);
                    WaveletBest& cell = best[index];
                    // Grows with the response but never falls below 1e-9: for t = 3 it is 4e-9.
                    const double tolerance = (std::fabs(t) + 1.0) * 1e-9;
                    const bool near_threshold = std::fabs(t - response_threshold) <= tolerance;
                    const bool near_best = std::isfinite(cell.response) && std::fabs(t - cell.response) <= tolerance;
                    if (near_threshold || near_best) {
                        // Too close to call from a rounded sum: decide on the
                        // exact responses, as the direct sums would.
                        t = wavelet_response_at(raster, scale, static_cast<std::int32_t>(r),
                                                static_cast<std::int32_t>(c));
                        // The stored response may itself come from a rounded sum, so it is
                        // recomputed at its own scale; comparing one exact value with one rounded
                        // value would not settle a tie.
                        if (std::isfinite(cell.response))
                            cell.response = wavelet_response_at(raster, scales[static_cast<std::size_t>(cell.scale)],
                                                                static_cast<std::int32_t>(r),
                                                                static_cast<std::int32_t>(c));
                    }
                    // Equal responses leave the earlier, smaller diameter in place, as in the
                    // direct pass.
                    if (cell.response < t) cell = WaveletBest{t, scale.diameter, scale_id};
                }
            }
        } catch (...) {
            error.capture();
        }
    }
    error.rethrow();
    context.check();
}

// Runs the whole method on one raster: the scale passes, the peak search, the thinning, the tree
// records and the crown raster, in that order, since each stage reads the result of the one
// before.
Result segment_falkowski2006(const Raster& raster, const PointInputs& points,
                             const tarvik::ForestSegParams& params)
{
    Result result;
    result.method = "FalkowskiEtAl2006_SpatialWavelet";
    // An empty raster gives an empty result before the parameters are looked at, so it does not
    // raise the parameter error.
    if (raster.cols < 1 || raster.rows < 1) return result;
    check_parameters(raster, params);

    const double min_d = params.falkowski_min_crown_diameter;
    const double max_d = params.falkowski_max_crown_diameter;
    const double step = params.falkowski_crown_diameter_step;
    const double min_height = params.falkowski_min_tree_height;
    const double threshold = params.falkowski_response_threshold;
    const double factor = params.falkowski_nms_radius_factor;
    const double cs = raster.cell_size;
    const std::size_t cells = cell_count(raster);
    // Later loops index the values by row and column, so a short array would be read past its end.
    if (raster.values.size() < cells) throw std::invalid_argument("The canopy raster holds fewer values than cells.");

    const tarvik::CancelContext& context = tarvik::current_cancel_context();
    context.progress(2, "Falkowski: preparing convolution blocks");

    std::string memory_error;
    if (!tarvik::check_allocation(static_cast<std::uint64_t>(cells) * (sizeof(WaveletBest) + 2 * sizeof(std::uint32_t)),
                                  "the wavelet responses", &memory_error))
        throw std::runtime_error(memory_error);
    std::vector<WaveletBest> best(cells);
    // Half-width of the largest kernel, the same three radii as in make_mexican_hat: 15 m at 0.25
    // m cells gives 22.5 / 0.25 = 90.
    const double pad_cells = std::ceil(1.5 * max_d / cs);
    // The comparison is made in double because converting a value beyond the int32 range is
    // undefined. Too wide a kernel becomes 170, which the plan refuses: 15 m at 0.1 m cells would
    // need 225.
    const std::int32_t pad = pad_cells > static_cast<double>(kMaxPad) ? kMaxPad + 1 : static_cast<std::int32_t>(pad_cells);
    const ConvolutionPlan plan = prepare_convolution_blocks(raster, pad, params.falkowski_block_convolution);
    const bool use_blocks = !plan.blocks.empty();

    std::vector<WaveletScale> scales;
    // Repeated addition collects rounding error, so a small allowance keeps the maximum diameter
    // in the range. From 3 to 15 m by 0.5 m there are 25 scales.
    for (double d = min_d; d <= max_d + 1e-9; d += step) {
        // Maps the range to 5..85 percent: at 9 m in a range of 3 to 15 m it is 5 + 80 * 6 / 12 =
        // 45. Using the step as a lower bound avoids 0 / 0 when minimum and maximum are equal.
        const int percent = 5 + static_cast<int>(std::floor(80.0 * (d - min_d) / std::max(max_d - min_d, step)));
        context.progress(percent, std::string("Falkowski: ") + (use_blocks ? "FFT" : "direct") +
                                      " wavelet diameter " + tarvik::format_fixed(d, 6) + " m");
        // Added before the pass, which takes its kernel from this list by index.
        scales.push_back(make_mexican_hat(d, cs));
        const std::size_t index = scales.size() - 1;
        // A tile's pad covers every kernel of the diameter range; a diameter
        // that overshoots the maximum by rounding must not wrap around.
        if (use_blocks && kernel_extent(scales[index]) <= plan.pad)
            convolve_scale_fft(raster, plan, scales, index, min_height, threshold, best);
        else
            direct_pass(raster, scales[index], static_cast<std::int32_t>(index), min_height, best, context);
    }

    context.progress(87, "Falkowski: locating wavelet maxima");
    if (use_blocks) {
        // The final responses are exact in both ways of computing them.
        std::atomic<bool> stopped{false};
        FirstError error;
        const std::int32_t rows = raster.rows;
#pragma omp parallel for schedule(dynamic, 4) num_threads(tarvik::worker_count())
        for (std::int32_t r = 0; r < rows; ++r) {
            if (error.failed() || stopped.load(std::memory_order_relaxed)) continue;
            if (cancel_requested(context)) {
                stopped.store(true, std::memory_order_relaxed);
                continue;
            }
            try {
                for (std::int32_t c = 0; c < raster.cols; ++c) {
                    WaveletBest& cell = best[static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) + c];
                    if (std::isfinite(cell.response))
                        cell.response =
                            wavelet_response_at(raster, scales[static_cast<std::size_t>(cell.scale)], r, c);
                }
            } catch (...) {
                error.capture();
            }
        }
        error.rethrow();
        // Thrown only here, after the parallel loop, because an exception must not leave the
        // region.
        if (stopped.load()) throw Cancelled();
    }

    std::vector<Candidate> candidates;
    for (std::int32_t r = 0; r < raster.rows; ++r) {
        for (std::int32_t c = 0; c < raster.cols; ++c) {
            const WaveletBest& cell = best[static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) + c];
            // The negated comparisons also reject NaN.
            if (!std::isfinite(cell.response) || !(cell.response > threshold) || !(cell.diameter > 0.0)) continue;
            bool peak = true;
            for (std::int32_t dy = -1; dy <= 1 && peak; ++dy)
                for (std::int32_t dx = -1; dx <= 1; ++dx) {
                    if ((dx == 0 && dy == 0) || !inside(raster, c + dx, r + dy)) continue;
                    const std::size_t n =
                        static_cast<std::size_t>(r + dy) * static_cast<std::size_t>(raster.cols) + (c + dx);
                    // Only a strictly higher neighbour rules a cell out, so the cells of a plateau
                    // all remain candidates; the distance test below then thins them.
                    if (best[n].response > cell.response) {
                        peak = false;
                        break;
                    }
                }
            if (peak) candidates.push_back({c, r, cell.response, cell.diameter});
        }
    }
    // Equal responses keep raster order, so a run is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.response > b.response; });

    // The bucket side is the largest distance at which one peak can suppress another, so the 3 by
    // 3 buckets around a candidate hold every rival. With factor 1 and 15 m it is 7.5 m. The cell
    // size as a lower bound avoids a division by 0 when the factor is 0.
    const double bucket = std::max(factor * 0.5 * max_d, cs);
    std::vector<Candidate> accepted;
    // Holds positions in `accepted` rather than pointers, which would dangle when that vector
    // grows.
    std::unordered_map<BucketKey, std::vector<std::size_t>, BucketHash> buckets;
    for (const Candidate& candidate : candidates) {
        context.check();
        const double x = centre_x(raster, candidate.col);
        const double y = centre_y(raster, candidate.row);
        const BucketKey key{static_cast<std::int64_t>(std::floor(x / bucket)),
                            static_cast<std::int64_t>(std::floor(y / bucket))};
        bool suppressed = false;
        for (std::int64_t by = -1; by <= 1 && !suppressed; ++by)
            for (std::int64_t bx = -1; bx <= 1 && !suppressed; ++bx) {
                const auto it = buckets.find({key.x + bx, key.y + by});
                if (it == buckets.end()) continue;
                for (const std::size_t a : it->second) {
                    const Candidate& other = accepted[a];
                    const double distance =
                        std::hypot(centre_x(raster, other.col) - x, centre_y(raster, other.row) - y);
                    // The larger crown sets the distance: with factor 1, peaks of 4 m and 10 m
                    // diameter must be at least 5 m apart. Candidates come strongest first, so the
                    // weaker one is dropped. A factor of 0 suppresses nothing.
                    if (distance < factor * 0.5 * std::max(candidate.diameter, other.diameter)) {
                        suppressed = true;
                        break;
                    }
                }
            }
        if (suppressed) continue;
        // The size before the push is the index that the candidate is about to get.
        buckets[key].push_back(accepted.size());
        accepted.push_back(candidate);
    }

    for (const Candidate& candidate : accepted) {
        context.check();
        const double radius = candidate.diameter / 2.0;
        const std::int32_t k = static_cast<std::int32_t>(std::ceil(radius / cs));
        // The tree's height is the highest valid cell within its crown disc, which need not be the
        // cell with the peak response.
        double height = -std::numeric_limits<double>::infinity();
        bool found = false;
        for (std::int32_t dy = -k; dy <= k; ++dy)
            for (std::int32_t dx = -k; dx <= k; ++dx) {
                if (std::hypot(dx * cs, dy * cs) > radius) continue;
                const std::int64_t c = static_cast<std::int64_t>(candidate.col) + dx;
                const std::int64_t r = static_cast<std::int64_t>(candidate.row) + dy;
                if (!inside(raster, c, r)) continue;
                const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                          static_cast<std::size_t>(c);
                if (!raster.valid(index)) continue;
                height = std::max(height, static_cast<double>(raster.values[index]));
                found = true;
            }
        if (!found) continue;
        TreeTop tree;
        // Ids run from 1 in order of falling response, which leaves 0 free for cells without a
        // crown.
        tree.id = static_cast<std::uint32_t>(result.trees.size() + 1);
        tree.x = centre_x(raster, candidate.col);
        tree.y = centre_y(raster, candidate.row);
        tree.height = height;
        // The area of the full disc, not of the cells it wins: a 6 m crown has pi * 3 * 3, about
        // 28.3 square metres.
        tree.crown_area = radius * kPi * radius;
        tree.crown_diameter = candidate.diameter;
        result.trees.push_back(tree);
    }

    // Each cell goes to the nearest tree centre whose disc covers it, the
    // lower id at equal distance.
    LabelRaster crowns;
    crowns.cols = raster.cols;
    crowns.rows = raster.rows;
    crowns.labels.assign(cells, 0);
    // Distance to the centre that owns the cell so far; infinity lets the first covering disc
    // claim it.
    std::vector<double> distance(cells, std::numeric_limits<double>::infinity());
    for (const TreeTop& tree : result.trees) {
        std::int32_t col = 0;
        std::int32_t row = 0;
        if (!raster_cell(raster, tree.x, tree.y, col, row)) continue;
        const double radius = tree.crown_diameter / 2.0;
        const std::int32_t k = static_cast<std::int32_t>(std::ceil(radius / cs));
        for (std::int32_t dy = -k; dy <= k; ++dy)
            for (std::int32_t dx = -k; dx <= k; ++dx) {
                const std::int64_t c = static_cast<std::int64_t>(col) + dx;
                const std::int64_t r = static_cast<std::int64_t>(row) + dy;
                if (!inside(raster, c, r)) continue;
                const double d = std::hypot(dx * cs, dy * cs);
                if (d > radius) continue;
                const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                          static_cast<std::size_t>(c);
                // Trees are visited by rising id, so the strict comparison gives a cell at equal
                // distance to the lower id.
                if (d < distance[index]) {
                    distance[index] = d;
                    crowns.labels[index] = static_cast<std::int32_t>(tree.id);
                }
            }
    }

    context.progress(96, "Falkowski: assigning points and crowns");
    // The labels and hulls both read the crown raster, so it is moved into the result only after
    // them.
    result.point_labels = label_points(points, raster, crowns, 0.0);
    result.crowns = crown_hulls(crowns, raster);
    result.crown_raster = std::move(crowns);
    context.progress(100, "Falkowski complete");
    return result;
}

} // namespace forestseg

namespace tarvik {

ForestSegParams falkowski2006_forestseg_params(const FalkowskiParams& params)
{
    // Starts from the core defaults, so fields not assigned below keep them;
    // falkowski_block_convolution stays true and the FFT route remains available.
    ForestSegParams out;
    out.falkowski_min_crown_diameter = static_cast<double>(params.falkowski_min_crown_diameter);
    out.falkowski_max_crown_diameter = static_cast<double>(params.falkowski_max_crown_diameter);
    out.falkowski_crown_diameter_step = static_cast<double>(params.falkowski_crown_diameter_step);
    out.falkowski_min_tree_height = static_cast<double>(params.falkowski_min_tree_height);
    out.falkowski_response_threshold = static_cast<double>(params.falkowski_response_threshold);
    out.falkowski_nms_radius_factor = static_cast<double>(params.falkowski_nms_radius_factor);
    return out;
}

TreeDetectionOutput segment_trees_falkowski2006(const std::vector<Point>& points, const HeightGrid& chm,
                                                const DTMGrid& dtm, bool heights_normalized,
                                                const FalkowskiParams& params, SegmentationProgress progress)
{
    // The callback may be empty, so it is tested before each use.
    if (progress) progress(5, "Falkowski 2006: multi-scale Mexican-hat SWA");
    const ForestSegParams core_params = falkowski2006_forestseg_params(params);
    std::string error;
    TreeDetectionOutput out =
        run_forestseg(kForestSegFalkowski2006, points, chm, dtm, heights_normalized, core_params, error, {});
    // run_forestseg reports a failure through the text, which is turned into an exception here,
    // before completion is announced.
    if (!error.empty()) throw std::runtime_error(error);
    if (progress) progress(100, "Falkowski et al. 2006 SWA complete");
    return out;
}

TreeDetectionOutput segment_trees_falkowski2006(const PointCloud& cloud, const HeightGrid& chm, const DTMGrid& dtm,
                                                bool heights_normalized, const FalkowskiParams& params,
                                                SegmentationProgress progress)
{
    // Passes the cloud's own point vector by reference, so the points are not copied here.
    return segment_trees_falkowski2006(cloud.points, chm, dtm, heights_normalized, params, std::move(progress));
}

} // namespace tarvik
