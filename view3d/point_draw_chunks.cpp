#include "view3d/point_draw_chunks.h"

#include <algorithm>

namespace tarvik {

namespace {

constexpr std::uint64_t kMaxDrawCall = 2147483647ull; // 2^31 - 1 vertices or indices a call

// 2^17 points: on llvmpipe one chunk's command data fits one of its command
// batches (36 MB) with the point programs' inputs; twice as many spill into
// a second batch and hold more, half as many cost frame time (a batch and a
// wait more each) for no less memory. A 2.5 M point frame is 20 calls.
constexpr std::uint64_t kSoftwarePointChunk = 1ull << 17;

} // namespace

bool tarvikIsSoftwareRenderer(const QString& renderer)
{
    for (const char* word : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SwiftShader", "lavapipe"})
        if (renderer.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

std::uint64_t tarvikPointDrawChunk(const QString& renderer)
{
    return tarvikIsSoftwareRenderer(renderer) ? kSoftwarePointChunk : 0;
}

std::vector<PointDrawRange> tarvikPointDrawRanges(std::uint64_t total, std::uint64_t chunk)
{
    const std::uint64_t step = chunk == 0 ? kMaxDrawCall : std::min(chunk, kMaxDrawCall);
    std::vector<PointDrawRange> ranges;
    ranges.reserve(static_cast<std::size_t>((total + step - 1) / step));
    for (std::uint64_t first = 0; first < total; first += step)
        ranges.push_back({first, std::min(step, total - first)});
    return ranges;
}

} // namespace tarvik
