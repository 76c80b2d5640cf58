#pragma once
// Canopy surfaces from a Delaunay triangulation of first returns, and the
// shared TIN rasteriser that the pit-free layers also use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "canopy/chm_algorithm.h"
#include "geometry/sweep_hull.h"

namespace tarvik::chm {

struct HeightRecord {
    double x = 0.0;
    double y = 0.0;
    float z = 0.0f;
};

class FirstReturns : public Algorithm {
public:
    bool capability() const override { return true; }
    void begin(const Context& context) override;
    void add(const Point& point) override;

protected:
    Context context_;
    std::vector<HeightRecord> records_;
};

class TIN : public FirstReturns {
public:
    std::string id() override { return "tin"; }
    std::string name() override { return "First-return Delaunay TIN"; }
    ChmResult finish() override;
};

class P2RTINFill : public Algorithm {
public:
    std::string id() override { return "p2r-tin-fill"; }
    std::string name() override { return "P2R + TIN NA fill"; }
    bool capability() const override { return true; }
    void begin(const Context& context) override;
    void add(const Point& point) override;
    ChmResult finish() override;

private:
    Context context_;
    Grid grid_;
    std::vector<HeightRecord> records_;
};

// The triangles one rasterisation made, kept so that the same records can be
// rasterised again under another edge limit without triangulating them anew.
struct TinTriangles {
    bool filled = false;
    std::size_t record_count = 0;
    std::vector<std::vector<TriangleIndices>> triangles; // one entry: the triangles of all records
};

// The grid make_chm_grid gives for the context with the TIN of the records
// written in, long-edged triangles (> max_edge; <= 0 keeps all) dropped, and
// empty cells of the outer ring filled. The records are triangulated as one
// set, so the surface is the same for every worker count and every extent
// the records are part of; large inputs write the cells in bands of rows on
// `workers` threads (<= 0: worker_count()), which gives the cells one pass
// gives; "TARVIK_TIN_SINGLE" forces one pass.
// With `cache`: when it holds the triangles of these same records they are
// used as they stand; otherwise it is filled with the triangles this call
// makes. The caller vouches that the records are the same.
// The stop query installed on the calling thread (see run_chm) is polled
// before every band and after the triangulation; once it fired the grid is
// partial and the cache is left empty.
Grid rasterize_tin(const Context& context, const std::vector<HeightRecord>& records, double max_edge, int workers,
                   TinTriangles* cache = nullptr);

// Writes each triangle's plane into the cell centres of the window
// [first_col, end_col) x [first_row, end_row) that it covers.
void rasterize_triangles(const std::vector<TriangleIndices>& triangles, const std::vector<HeightRecord>& records,
                         double max_edge, Grid& grid, std::int32_t first_col, std::int32_t first_row,
                         std::int32_t end_col, std::int32_t end_row);

std::vector<TriangleIndices> triangulate_points(const std::vector<HeightRecord>& records);

// Puts the records in one fixed order (south to north, west to east, the
// highest first among points in one place). Where the triangulation has a
// choice (four points on one circle) or drops one of two points in one place,
// the choice then follows the points, not the order they arrived in. Records
// without a finite place are dropped.
void sort_records(std::vector<HeightRecord>& records);

// Up to two passes; an empty cell of the outermost ring takes the mean of its
// non-empty west, east, south and north neighbours. Interior cells never change.
void fill_border_nodata(Grid& grid);

// Shared state of the parallel rasteriser: the grid's rows in bands, which
// the workers take from next_band; each band is written by one worker only.
struct TinBandJob {
    std::atomic<std::uint64_t> next_band{0};
    std::uint64_t bands = 0;
    std::int32_t band_rows = 0;
    const std::vector<HeightRecord>* records = nullptr;
    const std::vector<TriangleIndices>* triangles = nullptr;
    // Per band, the indices of the triangles that meet it, in ascending order.
    std::vector<std::vector<std::uint32_t>> band_triangles;
    double max_edge = 0.0;
    Grid* grid = nullptr;
    // Polled before every band; the workers take no further band once it fired.
    const std::function<bool()>* stop = nullptr;

    void run();
};

} // namespace tarvik::chm
