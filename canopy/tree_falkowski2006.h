#pragma once
// Falkowski et al. 2006 tree detection by multi-scale Mexican-hat spatial
// wavelet analysis of the canopy raster: every canopy cell keeps the wavelet
// diameter whose scale-normalised response is strongest; cells whose best
// response is a local maximum above a threshold become candidates, thinned by
// non-maximum suppression over a multiple of their radius; each survivor is a
// tree whose crown is a disc of the wavelet diameter. On larger rasters the
// responses come from FFT convolution in overlapping blocks, recomputed
// exactly wherever a decision is within rounding distance, so both ways
// reach the same trees.

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"

namespace forestseg {

struct WaveletTap {
    std::int32_t dx = 0; // column offset
    std::int32_t dy = 0; // row offset
    double weight = 0.0;
};

// One wavelet diameter: its zero-mean taps (rows outer, columns inner) and
// the norm of their weights, by which a response is divided.
struct WaveletScale {
    double diameter = 0.0;
    std::vector<WaveletTap> taps;
    double norm = 1.0;
};

// The strongest response a cell has seen so far and the scale that gave it.
struct WaveletBest {
    double response = -std::numeric_limits<double>::infinity();
    double diameter = 0.0;
    std::int32_t scale = 0;
};

struct ConvolutionBlock {
    std::int32_t origin_col = 0;
    std::int32_t origin_row = 0;
    std::vector<std::complex<double>> spectrum; // size x size, row-major
};

// Overlapping tiles of the raster: each block's core of (size - 2 pad)
// cells is computed from its own padded tile.
struct ConvolutionPlan {
    std::int32_t size = 512;
    std::int32_t pad = 0;
    std::int32_t core = 0;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::vector<ConvolutionBlock> blocks; // empty: use the direct sums
};

// The Mexican hat of diameter d (its positive centre lobe) on cells of the
// given size.
WaveletScale make_mexican_hat(double diameter, double cell_size);

// Exact response of one scale at one cell; -infinity when fewer than three
// valid cells lie under the kernel or all of them are 0.
double wavelet_response_at(const Raster& raster, const WaveletScale& scale, std::int32_t row, std::int32_t col);

// The block plan with every block's tile transformed, or no blocks when the
// direct sums are to be used (flag off, pad outside 1..169, fewer than 16,384
// cells, or more than 128 blocks). Throws forestseg::Cancelled when the
// current cancel context asks to stop.
ConvolutionPlan prepare_convolution_blocks(const Raster& raster, std::int32_t pad, bool block_convolution);

// Responses of scales[scale_index] over every block; updates the best record
// of each cell whose value is valid and at least min_tree_height. Throws
// forestseg::Cancelled when the current cancel context asks to stop.
void convolve_scale_fft(const Raster& raster, const ConvolutionPlan& plan, const std::vector<WaveletScale>& scales,
                        std::size_t scale_index, double min_tree_height, double response_threshold,
                        std::vector<WaveletBest>& best);

// In-place 2D discrete Fourier transform of an n x n row-major array:
// forward unscaled, inverse scaled by 1 / n².
void fft2d(std::vector<std::complex<double>>& data, std::int32_t n, bool inverse);

// The core (reads the falkowski_ fields). Result method key
// "FalkowskiEtAl2006_SpatialWavelet"; crowns indexed by tree id. Reports
// progress and checks for cancellation through the calling thread's cancel
// context. Throws std::invalid_argument "Invalid Falkowski wavelet
// parameters" for parameters it cannot run with (not checked for an empty
// raster).
Result segment_falkowski2006(const Raster& raster, const PointInputs& points,
                             const tarvik::ForestSegParams& params);

} // namespace forestseg

namespace tarvik {

// A default ForestSegParams with the six Falkowski fields taken from the
// user's settings.
ForestSegParams falkowski2006_forestseg_params(const FalkowskiParams& params);

// The front. Progress of the core goes through the cancel context that the
// caller installed. Throws std::runtime_error with the bridge's message on
// failure.
TreeDetectionOutput segment_trees_falkowski2006(const PointCloud& cloud, const HeightGrid& chm, const DTMGrid& dtm,
                                                bool heights_normalized, const FalkowskiParams& params,
                                                SegmentationProgress progress);
TreeDetectionOutput segment_trees_falkowski2006(const std::vector<Point>& points, const HeightGrid& chm,
                                                const DTMGrid& dtm, bool heights_normalized,
                                                const FalkowskiParams& params, SegmentationProgress progress);

} // namespace tarvik
