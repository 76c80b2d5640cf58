// How the point stage splits a frame's points into draw calls: in bounded
// chunks on a renderer that draws on the processor, in one call on a
// graphics card, every vertex once and in order.

#include <gtest/gtest.h>

#include <vector>

#include "view3d/point_draw_chunks.h"

namespace tarvik {
namespace {

TEST(PointDrawChunks, SoftwareRenderersDrawInBoundedChunksAndGraphicsCardsInOneCall)
{
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
                          {"softpipe", true},
                          {"Mesa X11 swrast", true},
                          {"Google SwiftShader", true},
                          {"Microsoft Basic Render Driver Software Rasterizer", true},
                          {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
                          {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                          {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
                          {"", false}};
    const std::uint64_t chunk = tarvikPointDrawChunk(QStringLiteral("llvmpipe"));
    // A chunk's command data must stay well under what one software frame
    // of a streamed collection (millions of points) would hold.
    EXPECT_GE(chunk, 1u << 14);
    EXPECT_LE(chunk, 1u << 18);
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.renderer);
        EXPECT_EQ(tarvikIsSoftwareRenderer(name), c.software) << c.renderer;
        EXPECT_EQ(tarvikPointDrawChunk(name), c.software ? chunk : 0u) << c.renderer;
    }
}

TEST(PointDrawChunks, RangesCoverEveryVertexOnceInOrder)
{
    struct Case {
        std::uint64_t total;
        std::uint64_t chunk;
        std::vector<std::uint64_t> counts; // of the ranges, which follow each other from 0
    };
    const Case cases[] = {{0, 3, {}},
                          {0, 0, {}},
                          {1, 3, {1}},
                          {3, 3, {3}},
                          {7, 3, {3, 3, 1}},
                          {9, 3, {3, 3, 3}},
                          {7, 1, {1, 1, 1, 1, 1, 1, 1}},
                          {7, 0, {7}},
                          // No call is longer than OpenGL takes (2^31 - 1), with or without a chunk.
                          {5'000'000'000ull, 0, {2147483647ull, 2147483647ull, 705032706ull}},
                          {3'000'000'000ull, 4'000'000'000ull, {2147483647ull, 852516353ull}}};
    for (const Case& c : cases) {
        const std::vector<PointDrawRange> ranges = tarvikPointDrawRanges(c.total, c.chunk);
        ASSERT_EQ(ranges.size(), c.counts.size()) << c.total << " in chunks of " << c.chunk;
        std::uint64_t next = 0;
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            EXPECT_EQ(ranges[k].first, next) << c.total << " in chunks of " << c.chunk << ", call " << k;
            EXPECT_EQ(ranges[k].count, c.counts[k]) << c.total << " in chunks of " << c.chunk << ", call " << k;
            next = ranges[k].first + ranges[k].count;
        }
        EXPECT_EQ(next, c.total);
    }
}

} // namespace
} // namespace tarvik
