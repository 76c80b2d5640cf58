/*
 * Tests a tree detector that looks for crowns with Mexican-hat wavelets of growing diameter, from
 * its kernel and FFT helpers up through the raster core to the front that takes the program's own
 * points and grids. The core tests mainly feed rasters of Gaussian bumps, whose apex cells and
 * heights are known, through run_core and inspect the trees, labels and progress reports. Progress
 * and cancellation reach the core through a CancelContext that must be in scope during the call,
 * while the front takes its progress callback as an argument. The last test measures the front
 * against a real stand with reference trees.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancelled.h"
#include "canopy/segmentation_bridge.h"
#include "canopy/tree_falkowski2006.h"
#include "mixedconifer_reference.h"
#include "support/test_support.h"
#include "terrain/cancel_context.h"

namespace tarvik {
namespace {

using Reports = std::vector<std::pair<int, std::string>>;

// Gaussian bumps of the given (column, row, height, sigma in cells) on a
// 0.5 m raster of the given size.
struct Bump {
    // Position in cells and not in metres; it may be fractional, in which case no cell takes the
    // full height.
    double col;
    double row;
    double height;
    double sigma;
};

// Row 0 is the top row: cell (c, r) has its centre at x_min + (c + 0.5) * 0.5 and y_max - (r +
// 0.5) * 0.5. An empty bump list gives a raster of zeros, and no cell is left without data.
forestseg::Raster bumps_raster(std::int32_t cols, std::int32_t rows, const std::vector<Bump>& bumps)
{
    forestseg::Raster raster;
    raster.cols = cols;
    raster.rows = rows;
    raster.cell_size = 0.5;
    raster.x_min = 100.0;
    raster.y_max = 200.0;
    raster.values.assign(static_cast<std::size_t>(cols) * rows, 0.0f);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t c = 0; c < cols; ++c) {
            double v = 0.0;
            for (const Bump& b : bumps) {
                const double d2 = (c - b.col) * (c - b.col) + (r - b.row) * (r - b.row);
                // Takes the highest bump and not the sum, so neighbouring crowns do not lift each
                // other. At a bump centred on a whole cell the exponent is 0 and the cell holds
                // exactly its height, which the tests on 14.0 and 12.0 rely on.
                v = std::max(v, b.height * std::exp(-d2 / (2.0 * b.sigma * b.sigma)));
            }
            raster.values[static_cast<std::size_t>(r) * cols + c] = static_cast<float>(v);
        }
    return raster;
}

// Random crowns over the whole raster, a few cells left without data.
forestseg::Raster random_stand(std::int32_t cols, std::int32_t rows, unsigned seed)
{
    // The standard fixes the output of mt19937 but not that of its distributions, so the scaling
    // is done by hand: a seed then gives the same draws with every library. Dividing by 2^32 keeps
    // the factor below 1, so hi itself is never drawn.
    std::mt19937 generator(seed);
    const auto uniform = [&generator](double lo, double hi) {
        return lo + (hi - lo) * (static_cast<double>(generator()) / 4294967296.0);
    };
    std::vector<Bump> bumps;
    // One crown per 150 cells: 150 x 120 cells give 120 crowns, 1100 x 40 give 293. The braces
    // below evaluate their draws from left to right; a plain function call would leave that order
    // open and could change the stand.
    const int count = cols * rows / 150;
    for (int i = 0; i < count; ++i)
        bumps.push_back({uniform(0, cols), uniform(0, rows), uniform(3.0, 30.0), uniform(1.0, 3.5)});
    forestseg::Raster raster = bumps_raster(cols, rows, bumps);
    // One draw per 500 cells, 36 on 150 x 120. Draws may hit the same cell twice, so this is an
    // upper limit. The index stays inside the raster because uniform excludes its upper end.
    for (int i = 0; i < cols * rows / 500; ++i)
        raster.values[static_cast<std::size_t>(uniform(0, cols * rows))] = raster.nodata;
    return raster;
}

// Seven diameters, 1.0 to 4.0 m in steps of 0.5 m with both ends included, which suits the narrow
// bumps used here. The flag chooses between FFT blocks and direct sums; the block test expects
// equal results from both.
ForestSegParams small_scales(bool blocks)
{
    ForestSegParams params;
    params.falkowski_min_crown_diameter = 1.0;
    params.falkowski_max_crown_diameter = 4.0;
    params.falkowski_crown_diameter_step = 0.5;
    params.falkowski_min_tree_height = 2.0;
    params.falkowski_nms_radius_factor = 1.0;
    params.falkowski_block_convolution = blocks;
    return params;
}

// Runs the core and, if asked, appends its progress to reports, which is not cleared first.
// Without reports the context carries no callbacks at all. No cancel check is set here, so the
// cancellation test builds its own context.
forestseg::Result run_core(const forestseg::Raster& raster, const std::vector<forestseg::PointInput>& points,
                           const ForestSegParams& params, Reports* reports = nullptr)
{
    CancelContext context;
    if (reports)
        context.progress_callback = [reports](int percent, const std::string& text) {
            reports->emplace_back(percent, text);
        };
    // Declared after the context so that it is destroyed first; the context has to outlive the
    // scope that points the core to it.
    CancelContextScope scope(context);
    return forestseg::segment_falkowski2006(raster, points, params);
}

TEST(Falkowski2006Kernel, MexicanHatIsZeroMeanOverADiscOfThreeScales)
{
    // d = 1 m on 0.5 m cells: h = 0.5 m, taps out to three cells, the 29
    // lattice points of a disc of radius 3 cells.
    const forestseg::WaveletScale scale = forestseg::make_mexican_hat(1.0, 0.5);
    EXPECT_EQ(scale.taps.size(), 29u);
    double sum = 0.0;
    double squares = 0.0;
    for (const forestseg::WaveletTap& tap : scale.taps) {
        EXPECT_LE(tap.dx * tap.dx + tap.dy * tap.dy, 9);
        sum += tap.weight;
        squares += tap.weight * tap.weight;
    }
    // The zero mean is what makes flat ground or an even canopy answer with 0, whatever its
    // height. The norm is checked against the weights after the mean has been taken off.
    EXPECT_NEAR(sum, 0.0, 1e-12);
    EXPECT_NEAR(scale.norm, std::sqrt(squares), 1e-12);
    // The centre keeps the largest weight: 1 minus the mean of the raw weights.
    double raw = 0.0;
    for (const forestseg::WaveletTap& tap : scale.taps) {
        // The factor 1.0 is (cell size / h) squared, here (0.5 / 0.5)^2. The raw weight is 1 at
        // the centre, 0 one cell beside it (rho2 = 1) and about -0.37 on the diagonal (rho2 = 2,
        // exp(-1) * -1).
        const double rho2 = (tap.dx * tap.dx + tap.dy * tap.dy) * 1.0;
        raw += std::exp(-0.5 * rho2) * (1.0 - rho2);
    }
    for (const forestseg::WaveletTap& tap : scale.taps)
        if (tap.dx == 0 && tap.dy == 0) EXPECT_NEAR(tap.weight, 1.0 - raw / 29.0, 1e-12);
}

// A response that cannot be computed comes back as an infinity. The raster starts without any
// data, so the cells set below are the only ones the kernel can use.
TEST(Falkowski2006Kernel, ResponseNeedsThreeValidNonZeroCells)
{
    const forestseg::WaveletScale scale = forestseg::make_mexican_hat(1.0, 0.5);
    forestseg::Raster raster = bumps_raster(7, 7, {});
    raster.values.assign(49, raster.nodata);
    raster.values[3 * 7 + 3] = 5.0f;
    raster.values[3 * 7 + 4] = 4.0f;
    EXPECT_TRUE(std::isinf(forestseg::wavelet_response_at(raster, scale, 3, 3)));
    // The third valid cell is a 0, and the response turns finite: a zero counts towards the three
    // cells needed.
    raster.values[4 * 7 + 3] = 0.0f;
    EXPECT_TRUE(std::isfinite(forestseg::wavelet_response_at(raster, scale, 3, 3)));
    // Still three valid cells, but now all of them are 0, and the response is infinite again. So
    // at least one of the valid cells has to differ from 0.
    for (float& v : raster.values)
        if (v != raster.nodata) v = 0.0f;
    EXPECT_TRUE(std::isinf(forestseg::wavelet_response_at(raster, scale, 3, 3)));
}

// The transform works in place; the flag selects the inverse. A unit impulse at index 0 must
// become 1 everywhere, so the forward pass is unscaled and the inverse has to carry the whole
// factor 1 / (n * n), here 1 / 256, for the round trip to close.
TEST(Falkowski2006Fft, RoundTripAndKnownTransform)
{
    const std::int32_t n = 16;
    std::vector<std::complex<double>> data(n * n, 0.0);
    data[0] = 1.0;
    forestseg::fft2d(data, n, false);
    for (const auto& v : data) EXPECT_NEAR(std::abs(v - std::complex<double>(1.0, 0.0)), 0.0, 1e-12);

    std::vector<std::complex<double>> original(n * n);
    for (std::size_t i = 0; i < original.size(); ++i)
        original[i] = std::complex<double>(std::sin(0.3 * i), std::cos(0.7 * i));
    data = original;
    forestseg::fft2d(data, n, false);
    forestseg::fft2d(data, n, true);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_NEAR(std::abs(data[i] - original[i]), 0.0, 1e-12);
}

TEST(Falkowski2006Core, InvalidParametersAreRefusedUnlessTheRasterIsEmpty)
{
    struct Case {
        const char* what;
        void (*set)(ForestSegParams&, forestseg::Raster&);
    };
    // Each entry spoils one value of an otherwise valid setup. The minimum of 20 m lies above the
    // 4 m maximum of small_scales, and a step of 1e-300 added to 1.0 gives 1.0 again, so a loop
    // over the diameters would never advance.
    const std::vector<Case> cases = {
        {"minimum diameter 0", [](ForestSegParams& p, forestseg::Raster&) { p.falkowski_min_crown_diameter = 0.0; }},
        {"step 0", [](ForestSegParams& p, forestseg::Raster&) { p.falkowski_crown_diameter_step = 0.0; }},
        {"minimum above maximum",
         [](ForestSegParams& p, forestseg::Raster&) { p.falkowski_min_crown_diameter = 20.0; }},
        {"cell size 0", [](ForestSegParams&, forestseg::Raster& r) { r.cell_size = 0.0; }},
        {"negative factor", [](ForestSegParams& p, forestseg::Raster&) { p.falkowski_nms_radius_factor = -1.0; }},
        {"infinite maximum",
         [](ForestSegParams& p, forestseg::Raster&) {
             p.falkowski_max_crown_diameter = std::numeric_limits<double>::infinity();
         }},
        {"step lost in rounding",
         [](ForestSegParams& p, forestseg::Raster&) { p.falkowski_crown_diameter_step = 1e-300; }},
    };
    for (const Case& c : cases) {
        ForestSegParams params = small_scales(false);
        forestseg::Raster raster = bumps_raster(20, 20, {{10, 10, 12, 2}});
        c.set(params, raster);
        // Caught by hand because the message matters as well as the type.
        try {
            run_core(raster, {}, params);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid Falkowski wavelet parameters") << c.what;
        }
        // The same bad parameters with an empty raster must not throw: the check for an empty
        // raster comes before the parameter check, and the result still names its method.
        const forestseg::Result empty = run_core(forestseg::Raster{}, {}, params);
        EXPECT_TRUE(empty.trees.empty() && empty.crown_raster.labels.empty() && empty.crowns.empty()) << c.what;
        EXPECT_EQ(empty.method, "FalkowskiEtAl2006_SpatialWavelet");
    }
}

TEST(Falkowski2006Core, ReportsEveryScaleThroughTheCancelContext)
{
    ForestSegParams params;
    params.falkowski_min_crown_diameter = 3.0;
    params.falkowski_max_crown_diameter = 15.0;
    params.falkowski_crown_diameter_step = 0.5;
    Reports reports;
    run_core(bumps_raster(40, 40, {{20, 20, 15, 4}}), {}, params, &reports);
    std::vector<std::pair<int, std::string>> scales;
    for (const auto& r : reports)
        if (r.second.find("wavelet diameter") != std::string::npos) scales.push_back(r);
    // (15 - 3) / 0.5 + 1 = 25, so both end diameters are run. Their reports span 5 to 85 percent,
    // between the preparation at 2 and the end at 100.
    ASSERT_EQ(scales.size(), 25u);
    EXPECT_EQ(scales.front(), (std::pair<int, std::string>{5, "Falkowski: direct wavelet diameter 3.000000 m"}));
    EXPECT_EQ(scales.back(), (std::pair<int, std::string>{85, "Falkowski: direct wavelet diameter 15.000000 m"}));
    EXPECT_EQ(reports.front(), (std::pair<int, std::string>{2, "Falkowski: preparing convolution blocks"}));
    EXPECT_EQ(reports.back(), (std::pair<int, std::string>{100, "Falkowski complete"}));

    // One scale when the minimum equals the maximum, reported at 5.
    params.falkowski_max_crown_diameter = 3.0;
    // run_core appends, so the earlier reports have to go before counting. A single scale leaves
    // no span to divide the percentages over.
    reports.clear();
    run_core(bumps_raster(40, 40, {{20, 20, 15, 4}}), {}, params, &reports);
    int scale_reports = 0;
    for (const auto& r : reports)
        if (r.second.find("wavelet diameter") != std::string::npos) {
            ++scale_reports;
            EXPECT_EQ(r.first, 5);
        }
    EXPECT_EQ(scale_reports, 1);
}

TEST(Falkowski2006Core, BlockConvolutionFindsTheSameTreesAsTheDirectSums)
{
    // Rasters above the block threshold: one block, three blocks across with
    // seams inside the stand, and two crowns on a 10 m plateau, where the
    // responses of all scales are equal up to rounding and every decision
    // has to be taken on exact sums.
    for (const auto& [cols, rows, seed, plateau] :
         {std::tuple{150, 120, 7u, false}, std::tuple{1100, 40, 11u, false}, std::tuple{140, 130, 5u, true}}) {
        forestseg::Raster raster = plateau ? bumps_raster(cols, rows, {{30, 30, 25, 3}, {100, 90, 22, 2.5}})
                                           : random_stand(cols, rows, seed);
        // Lifts every cell to at least 10 m, so only the parts of the two bumps above that height
        // stand out. This raster has no cells without data that the lift could overwrite.
        if (plateau)
            for (float& v : raster.values) v = std::max(v, 10.0f);
        std::vector<forestseg::PointInput> points;
        // A point at the centre of every third cell in both directions, so the label comparison
        // samples one cell in nine. Their height of 5 m keeps them clear of the rule for points
        // below ground.
        for (std::int32_t r = 0; r < rows; r += 3)
            for (std::int32_t c = 0; c < cols; c += 3) {
                forestseg::PointInput p;
                p.x = raster.x_min + (c + 0.5) * raster.cell_size;
                p.y = raster.y_max - (r + 0.5) * raster.cell_size;
                p.z = 5.0;
                points.push_back(p);
            }
        Reports fft_reports;
        const forestseg::Result fft = run_core(raster, points, small_scales(true), &fft_reports);
        const forestseg::Result direct = run_core(raster, points, small_scales(false));
        bool used_blocks = false;
        // rfind with position 0 tests for a prefix. Without this check a run that fell back to
        // direct sums would be compared with itself and pass.
        for (const auto& r : fft_reports) used_blocks |= r.second.rfind("Falkowski: FFT wavelet", 0) == 0;
        EXPECT_TRUE(used_blocks) << cols;
        // Keeps two empty results from counting as agreement. The plateau raster has only two
        // bumps, so there the flat part must yield tops as well.
        ASSERT_GT(direct.trees.size(), 20u) << cols;
        ASSERT_EQ(fft.trees.size(), direct.trees.size()) << cols;
        // Compared for exact equality, without a tolerance: the FFT may speed up the search, but
        // the values it reports have to be those of the direct sums.
        for (std::size_t i = 0; i < fft.trees.size(); ++i) {
            EXPECT_EQ(fft.trees[i].id, direct.trees[i].id);
            EXPECT_EQ(fft.trees[i].x, direct.trees[i].x) << cols << " tree " << i;
            EXPECT_EQ(fft.trees[i].y, direct.trees[i].y) << cols << " tree " << i;
            EXPECT_EQ(fft.trees[i].height, direct.trees[i].height) << cols << " tree " << i;
            EXPECT_EQ(fft.trees[i].crown_diameter, direct.trees[i].crown_diameter) << cols << " tree " << i;
        }
        EXPECT_EQ(fft.crown_raster.labels, direct.crown_raster.labels);
        EXPECT_EQ(fft.point_labels, direct.point_labels);
    }
}

TEST(Falkowski2006Core, SuppressionFactorZeroKeepsEveryMaximum)
{
    // Two crowns 3 m apart: with a factor of 4 the suppression distance (the
    // factor times half the larger wavelet diameter) takes the lower one
    // away; a factor of 0 suppresses nothing.
    const forestseg::Raster raster = bumps_raster(40, 40, {{17, 20, 14, 1.5}, {23, 20, 12, 1.5}});
    std::vector<forestseg::Result> results;
    for (const double factor : {0.0, 4.0}) {
        ForestSegParams params = small_scales(false);
        params.falkowski_nms_radius_factor = factor;
        // The bumps are 6 cells of 0.5 m apart. Factor 4 gives a distance of 4 * d / 2 = 2 * d,
        // which covers these 3 m once the larger diameter reaches 1.5 m. The checks below expect
        // the higher crown first.
        results.push_back(run_core(raster, {}, params));
    }
    ASSERT_EQ(results[0].trees.size(), 2u);
    EXPECT_DOUBLE_EQ(results[0].trees[0].height, 14.0);
    EXPECT_DOUBLE_EQ(results[0].trees[1].height, 12.0);
    ASSERT_EQ(results[1].trees.size(), 1u);
    EXPECT_DOUBLE_EQ(results[1].trees[0].height, 14.0);
    // Area and diameter describe the disc of the winning wavelet.
    const double d = results[1].trees[0].crown_diameter;
    EXPECT_NEAR(results[1].trees[0].crown_area, 3.14159265358979323846 * d * d / 4.0, 1e-9);
}

TEST(Falkowski2006Core, CellsBelowTheMinimumHeightAreNeverTops)
{
    const forestseg::Raster raster = bumps_raster(40, 40, {{20, 20, 14, 3}});
    // The apex is exactly 14 m, so the middle case shows that the limit is inclusive: a cell at
    // the minimum height may still be a top.
    for (const auto& [min_height, trees] : {std::pair{2.0, 1u}, std::pair{14.0, 1u}, std::pair{14.5, 0u}}) {
        ForestSegParams params = small_scales(false);
        params.falkowski_min_tree_height = min_height;
        const forestseg::Result result = run_core(raster, {}, params);
        EXPECT_EQ(result.trees.size(), trees) << min_height;
        // Without a tree no cell may carry a label; 0 marks a cell outside all crowns.
        const bool painted = std::any_of(result.crown_raster.labels.begin(), result.crown_raster.labels.end(),
                                         [](std::int32_t id) { return id != 0; });
        EXPECT_EQ(painted, trees > 0) << min_height;
    }
}

TEST(Falkowski2006Core, PointsBelowGroundKeepNoCrown)
{
    const forestseg::Raster raster = bumps_raster(40, 40, {{20, 20, 14, 3}});
    forestseg::PointInput below;
    // Both points lie in the centre of the apex cell (20, 20), at (110.25, 189.75), and differ
    // only in height. At -0.5 m the point gets label 0, while at exactly 0 m it still belongs to
    // the tree.
    below.x = raster.x_min + 20.5 * raster.cell_size;
    below.y = raster.y_max - 20.5 * raster.cell_size;
    below.z = -0.5;
    forestseg::PointInput at_ground = below;
    at_ground.z = 0.0;
    const forestseg::Result result = run_core(raster, {below, at_ground}, small_scales(false));
    ASSERT_EQ(result.trees.size(), 1u);
    EXPECT_EQ(result.point_labels, (std::vector<std::int32_t>{0, 1}));
    // The crowns list does not run parallel to the trees: one tree comes with two entries here,
    // the first of them empty.
    ASSERT_EQ(result.crowns.size(), 2u);
    EXPECT_TRUE(result.crowns[0].empty());
    EXPECT_GE(result.crowns[1].size(), 3u);
}

TEST(Falkowski2006Front, ReportsAroundTheBridgeAndTurnsFailuresIntoExceptions)
{
    HeightGrid chm;
    chm.cols = 40;
    chm.rows = 40;
    chm.cell_size = 0.5f;
    const forestseg::Raster raster = bumps_raster(40, 40, {{20, 20, 14, 3}});
    // The copy turns the rows round, grid row r taking raster row 39 - r. The apex in raster row
    // 20 therefore lands in grid row 19, and the point at y = 10.25 sits one row beside it, still
    // inside the crown.
    for (std::int32_t r = 0; r < 40; ++r)
        for (std::int32_t c = 0; c < 40; ++c) chm.values.push_back(raster.values[static_cast<std::size_t>(39 - r) * 40 + c]);
    chm.valid.assign(chm.values.size(), 1);
    chm.update_range();
    Point p;
    p.x = 10.25f;
    p.y = 10.25f;
    p.z = 13.0f;
    p.classification = 5;

    Reports reports;
    const TreeDetectionOutput out = segment_trees_falkowski2006(
        std::vector<Point>{p}, chm, DTMGrid{}, true, FalkowskiParams{},
        [&reports](int percent, const std::string& text) { reports.emplace_back(percent, text); });
    ASSERT_EQ(out.trees.size(), 1u);
    EXPECT_EQ(out.labels, std::vector<std::int32_t>{1});
    EXPECT_NEAR(out.trees[0].x, 10.25f, 1e-4f);
    // Only the start and the end arrive at the front's callback; the core's reports per scale do
    // not.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<int, std::string>{5, "Falkowski 2006: multi-scale Mexican-hat SWA"}));
    EXPECT_EQ(reports[1], (std::pair<int, std::string>{100, "Falkowski et al. 2006 SWA complete"}));

    FalkowskiParams bad;
    bad.falkowski_crown_diameter_step = 0.0f;
    try {
        segment_trees_falkowski2006(std::vector<Point>{p}, chm, DTMGrid{}, true, bad, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid Falkowski wavelet parameters");
    }

    // Asks for a stop from the first check on. The scope lasts to the end of the test, so any call
    // added after it would be cancelled too; the other cases have to stay above.
    CancelContext stop;
    stop.cancelled = [] { return true; };
    CancelContextScope scope(stop);
    try {
        segment_trees_falkowski2006(std::vector<Point>{p}, chm, DTMGrid{}, true, FalkowskiParams{}, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tree processing cancelled");
    }
}

TEST(Falkowski2006Core, CancellingDuringTheBlocksStopsTheRun)
{
    const forestseg::Raster raster = random_stand(150, 120, 3);
    CancelContext context;
    int reports = 0;
    // The first report is the preparation of the blocks and the second the first scale, so the
    // stop is requested at count 2. A final count of 2 shows that the core asks again before it
    // announces another scale.
    context.progress_callback = [&reports](int, const std::string&) { ++reports; };
    // Cancel once the first scale has been announced.
    context.cancelled = [&reports] { return reports >= 2; };
    CancelContextScope scope(context);
    EXPECT_THROW(forestseg::segment_falkowski2006(raster, {}, small_scales(true)), forestseg::Cancelled);
    EXPECT_EQ(reports, 2);
}

// Quality on MixedConifer against its 205 reference trees (0.5 m CHM of the
// normalised heights, the tool's default settings). The floor sits 0.1 below
// the share measured when the method was built.
TEST(Falkowski2006Quality, MixedConiferAgainstItsReferenceTrees)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    test::ReferenceStand stand;
    ASSERT_TRUE(test::load_reference_stand(path, stand));
    ASSERT_EQ(stand.tree_count, 205);
    // The flag says that the heights are already above ground, which is why an empty DTM is
    // enough.
    const TreeDetectionOutput out =
        segment_trees_falkowski2006(stand.cloud, stand.chm, DTMGrid{}, true, FalkowskiParams{}, {});
    const test::DetectionQuality q = test::detection_quality(stand, out);
    std::printf("[ quality  ] MixedConifer Falkowski 2006 trees %zu  matched one-to-one %.1f %%  height RMSE %.2f m\n",
                out.trees.size(), 100.0 * q.matched_share, q.height_rmse);
    EXPECT_GE(out.trees.size(), 100u);
    EXPECT_LE(out.trees.size(), 260u);
    // Of 205 reference trees this share means at least 119 matched one to one.
    EXPECT_GE(q.matched_share, 0.58);
    EXPECT_LT(q.height_rmse, 1.5);
    // Class 2 is ground in the LAS standard; labels has one entry per point, in the order of the
    // cloud.
    for (std::size_t i = 0; i < stand.cloud.points.size(); ++i)
        if (stand.cloud.points[i].classification == 2) ASSERT_EQ(out.labels[i], 0);
}

} // namespace
} // namespace tarvik
