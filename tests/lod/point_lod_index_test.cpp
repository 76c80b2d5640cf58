#include "lod/parallel_sort.h"
#include "lod/point_lod_index.h"
#include "lod/progressive_point_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace tarvik {
namespace {

std::vector<Point> random_points(std::size_t n, std::uint32_t seed, float extent = 100.0f)
{
    std::mt19937 rng(seed);
    std::vector<Point> pts(n);
    for (Point& p : pts) {
        // Raw generator outputs scaled by hand, so the fixture is the same with
        // every standard library.
        p.x = static_cast<float>(rng() % 1000000u) * extent / 1e6f;
        p.y = static_cast<float>(rng() % 1000000u) * extent / 1e6f;
        p.z = static_cast<float>(rng() % 1000000u) * extent / 1e7f;
    }
    return pts;
}

// A regular side x side x side lattice over the unit cube.
std::vector<Point> grid_points(int side)
{
    std::vector<Point> pts;
    pts.reserve(static_cast<std::size_t>(side) * side * side);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                Point p;
                p.x = static_cast<float>(i) / static_cast<float>(side - 1);
                p.y = static_cast<float>(j) / static_cast<float>(side - 1);
                p.z = static_cast<float>(k) / static_cast<float>(side - 1);
                pts.push_back(p);
            }
    return pts;
}

bool is_permutation_of_n(const std::vector<std::uint64_t>& order, std::size_t n)
{
    if (order.size() != n)
        return false;
    std::vector<std::uint8_t> seen(n, 0);
    for (std::uint64_t i : order) {
        if (i >= n || seen[i])
            return false;
        seen[i] = 1;
    }
    return true;
}

TEST(LodMortonCode, MatchesTheUnitBoxTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double x, y, z; std::uint32_t code; };
    const Case cases[] = {
        {0, 0, 0, 0u},
        {1, 1, 1, 0x3FFFFFFFu},
        {1, 0, 0, 0x24924924u},
        {0, 1, 0, 0x12492492u},
        {0, 0, 1, 0x09249249u},
        {nan, 0, 0, 0u},
        {2, -1, 0.5, 0x24924924u | 0x01249249u}, // clamped x and y; z = 511
    };
    for (const Case& c : cases)
        EXPECT_EQ(lodMortonCode(c.x, c.y, c.z, 0, 0, 0, 1, 1, 1), c.code) << c.x << ' ' << c.y << ' ' << c.z;
    // Only the maximum reaches cell 1023; truncation puts 0.9999 in 1022.
    EXPECT_EQ(lodMortonCode(0.9999, 0, 0, 0, 0, 0, 1, 1, 1) >> 2 & 1u, 0u);
}

TEST(LodMortonCode, DegenerateBoxGivesZero)
{
    EXPECT_EQ(lodMortonCode(5, 5, 5, 5, 5, 5, 5, 5, 5), 0u);
    EXPECT_EQ(lodMortonCode(-3, 7, 1e9, -3, 7, 1e9, -3, 7, 1e9), 0u);
}

TEST(ParallelSort, AgreesWithSerialSortForEveryWorkerCount)
{
    std::mt19937_64 rng(7);
    for (std::size_t n : {std::size_t(0), std::size_t(1000), std::size_t(300001)}) {
        std::vector<std::uint64_t> base(n);
        for (auto& v : base)
            v = rng() % 5000; // many duplicates: the sort must stay stable
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tagged(n);
        for (std::size_t i = 0; i < n; ++i)
            tagged[i] = {base[i], i};
        auto expected = tagged;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int workers : {1, 2, 3, 8}) {
            auto got = tagged;
            lod::parallel_sort(got, [](const auto& a, const auto& b) { return a.first < b.first; }, workers);
            EXPECT_EQ(got, expected) << "n=" << n << " workers=" << workers;
        }
    }
}

TEST(PointLodIndexSortOrder, SmallSetsKeepTheIdentityOrder)
{
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(10000)}) {
        const auto pts = random_points(n, 3);
        std::vector<std::uint64_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        EXPECT_EQ(PointLodIndex::sortOrder(pts), identity) << n;
    }
}

TEST(PointLodIndexSortOrder, StartsWithTheCurveMiddlesAndIsAPermutation)
{
    const auto pts = random_points(10001, 11);
    const auto order = PointLodIndex::sortOrder(pts);
    ASSERT_TRUE(is_permutation_of_n(order, pts.size()));

    // The Morton-sorted curve, built independently.
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const Point& p : pts) {
        const double v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], v[a]);
            hi[a] = std::max(hi[a], v[a]);
        }
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> curve;
    for (std::uint64_t i = 0; i < pts.size(); ++i)
        curve.push_back({lodMortonCode(pts[i].x, pts[i].y, pts[i].z, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]), i});
    std::sort(curve.begin(), curve.end());
    const std::uint64_t n = curve.size();
    EXPECT_EQ(order[0], curve[n / 2].second);
    EXPECT_EQ(order[1], curve[(n / 2) / 2].second);
    EXPECT_EQ(order[2], curve[n / 2 + (n - n / 2) / 2].second);

    EXPECT_EQ(PointLodIndex::sortOrder(pts), order) << "two builds must agree";
}

TEST(PointLodIndexSortOrder, EveryPrefixIsSpreadOverTheBox)
{
    // 100^3 = 1,000,000 lattice points; the first 1,000 entries must reach every
    // cell of a 4 x 4 x 4 split of the box.
    const auto pts = grid_points(100);
    const auto order = PointLodIndex::sortOrder(pts);
    ASSERT_TRUE(is_permutation_of_n(order, pts.size()));
    std::vector<int> hits(64, 0);
    for (std::size_t k = 0; k < 1000; ++k) {
        const Point& p = pts[order[k]];
        auto cell = [](float v) { return std::min(3, static_cast<int>(v * 4.0f)); };
        ++hits[cell(p.x) * 16 + cell(p.y) * 4 + cell(p.z)];
    }
    for (int c = 0; c < 64; ++c)
        EXPECT_GT(hits[c], 0) << "cell " << c;
}

} // namespace
} // namespace tarvik
