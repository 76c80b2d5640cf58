#pragma once
// How the point stage hands a frame's points to the renderer.
//
// A renderer that draws on the processor (Mesa's llvmpipe, softpipe,
// SwiftShader, ...) sorts every point of a draw call into per-tile command
// lists before its threads raster them, queues those lists without waiting
// (a flush does not wait either) and keeps a finished list's memory until it
// builds a new one in its place. One frame of millions of points thus holds
// its whole command data, about a hundred bytes a drawn point, in the
// program's own memory. On such a renderer the view draws the points in
// chunks of a fixed size and, after each chunk, waits until the chunk before
// it is drawn: what the renderer holds is bounded by two chunks, whatever
// the number of points, and it still rasters one chunk while the next is
// sorted. The same points are drawn in the same order, so the image is the
// same. A graphics card keeps this memory outside the program: there the
// frame stays one call.

#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

// True when the GL_RENDERER text names a renderer that draws on the processor.
bool tarvikIsSoftwareRenderer(const QString& renderer);

// Points a draw call of the point stage hands to the renderer named by its
// GL_RENDERER text before the view waits for the chunk before it: a fixed
// chunk on a software renderer, 0 (the whole frame in one call) otherwise.
std::uint64_t tarvikPointDrawChunk(const QString& renderer);

// One draw call of a frame: `count` vertices or indices from `first`.
struct PointDrawRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// The draw calls of `total` vertices or indices in order, none longer than
// `chunk` (0: no chunk) nor than the longest call OpenGL takes (2^31 - 1).
std::vector<PointDrawRange> tarvikPointDrawRanges(std::uint64_t total, std::uint64_t chunk);

} // namespace tarvik
