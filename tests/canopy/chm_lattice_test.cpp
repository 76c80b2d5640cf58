#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "pointcloud/grid_lattice.h"

using namespace tarvik;

// Points on a 1 cm grid from a whole metre of world x and y, held in a frame
// centred on half a centimetre (as a cloud centred on its bounds is): the CHM
// lies on whole cells of world coordinates, and every point, also those on a
// cell edge, counts in the cell its world coordinates put it in.
TEST(ChmLattice, CellsLieOnWholeWorldCellsWhateverTheFrame)
{
    const double shiftX = -481510.995, shiftY = -3813261.045;
    const double west = 481260.0, south = 3813011.0;
    const int steps = 300; // 3 m of 1 cm steps
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(steps) * steps);
    for (int iy = 0; iy < steps; ++iy)
        for (int ix = 0; ix < steps; ++ix) {
            Point p;
            p.x = static_cast<float>(west + ix * 0.01 + shiftX);
            p.y = static_cast<float>(south + iy * 0.01 + shiftY);
            // A height that differs from point to point, highest on the edges
            // at whole metres so that a point put in the wrong cell shows.
            const std::uint32_t hash =
                (static_cast<std::uint32_t>(ix) * 73856093u) ^ (static_cast<std::uint32_t>(iy) * 19349663u);
            p.z = static_cast<float>(hash % 2000) * 0.01f + ((ix % 50 == 0 || iy % 50 == 0) ? 25.0f : 0.0f);
            points.push_back(p);
        }
    PointCloudLoadTransform frame;
    frame.shift_x = shiftX;
    frame.shift_y = shiftY;
    const GridAnchor anchor = world_grid_anchor(frame);

    for (const float cell : {1.0f, 0.5f}) {
        ChmParams params;
        params.method_id = "p2r";
        params.resolution = cell;
        params.anchor_x = anchor.x;
        params.anchor_y = anchor.y;
        const HeightGrid grid = run_chm(points, true, params, nullptr);
        const int perCell = static_cast<int>(std::lround(cell / 0.01f));
        const int cells = steps / perCell;
        ASSERT_EQ(grid.cols, cells) << cell;
        ASSERT_EQ(grid.rows, cells) << cell;
        EXPECT_EQ(world_grid_edge(grid.origin_x, cell, shiftX, 1.0), west);
        EXPECT_EQ(world_grid_edge(grid.origin_y, cell, shiftY, 1.0), south);
        std::vector<float> expected(static_cast<std::size_t>(cells) * cells, 0.0f);
        for (int iy = 0; iy < steps; ++iy)
            for (int ix = 0; ix < steps; ++ix) {
                float& e = expected[static_cast<std::size_t>(iy / perCell) * cells + ix / perCell];
                e = std::max(e, points[static_cast<std::size_t>(iy) * steps + ix].z);
            }
        std::size_t differing = 0;
        for (std::size_t k = 0; k < expected.size(); ++k)
            differing += grid.valid[k] == 0 || grid.values[k] != expected[k] ? 1 : 0;
        EXPECT_EQ(differing, 0u) << cell << " m cells";
    }
}
