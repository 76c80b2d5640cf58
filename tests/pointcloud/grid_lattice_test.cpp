#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "pointcloud/grid_lattice.h"
#include "pointcloud/length_units.h"

using namespace tarvik;

namespace {

// A frame centred on a file's bounds, as the console tools and the desktop's
// suggested shift make it: the shift holds the half-centimetre of the centre.
PointCloudLoadTransform centredFrame()
{
    PointCloudLoadTransform t;
    t.shift_x = -481510.995;
    t.shift_y = -3813261.045;
    t.scale = 1.0;
    return t;
}

// A world coordinate as a cloud in that frame holds it.
float resident(double world, double shift) { return static_cast<float>(world + shift); }

} // namespace

TEST(GridLattice, WorldZeroIsTheAnchorInEveryFrame)
{
    PointCloudLoadTransform t = centredFrame();
    GridAnchor a = world_grid_anchor(t);
    EXPECT_DOUBLE_EQ(a.x, -481510.995);
    EXPECT_DOUBLE_EQ(a.y, -3813261.045);
    t.scale = 100.0; // centimetres
    a = world_grid_anchor(t);
    EXPECT_DOUBLE_EQ(a.x, -48151099.5);
    t.scale = 0.0; // unusable scales count as 1
    EXPECT_DOUBLE_EQ(world_grid_anchor(t).x, -481510.995);
}

// Points the file stores on whole metres arrive in the centred frame a hair
// off their line; they still fall in the cell east of the line, and points a
// centimetre either side stay where they are.
TEST(GridLattice, ResidentCoordinatesOnACellEdgeBelongToTheCellAboveIt)
{
    const PointCloudLoadTransform t = centredFrame();
    const GridAnchor a = world_grid_anchor(t);
    const struct {
        double world;
        double cell;
        std::int64_t column; // counted from the edge at 481260
    } cases[] = {
        {481260.00, 1.0, 0},  {481260.99, 1.0, 0},  {481261.00, 1.0, 1},  {481261.01, 1.0, 1},
        {481399.99, 1.0, 139}, {481400.00, 1.0, 140}, {481260.50, 0.5, 1},  {481260.49, 0.5, 0},
        {481761.00, 0.25, 2004}, {481760.99, 0.25, 2003}, {481300.00, 20.0, 2}, {481299.99, 20.0, 1},
    };
    for (const auto& c : cases) {
        const double origin = resident_lattice_floor(resident(481260.00, t.shift_x), c.cell, a.x);
        EXPECT_NEAR(origin - t.shift_x, 481260.0, 1e-6) << c.cell;
        const float x = resident(c.world, t.shift_x);
        EXPECT_EQ(resident_lattice_cell(x, origin, c.cell), c.column) << c.world << " at " << c.cell << " m";
    }
    // The lowest point on a whole metre starts the grid there, not a cell west.
    const double west = resident_lattice_floor(resident(481260.00, t.shift_x), 1.0, a.x);
    EXPECT_NEAR(west - t.shift_x, 481260.0, 1e-6);
    // The highest point on a whole metre ends it there, not a cell east.
    const double east = resident_lattice_ceil(resident(481761.00, t.shift_x), 1.0, a.x);
    EXPECT_NEAR(east - t.shift_x, 481761.0, 1e-6);
    // Held in a frame without shift, a float steps by 3 cm here: a point on
    // the edge lies on it, the float just below it stays in the cell below.
    const float onEdge = 481261.0f, below = 481260.97f;
    ASSERT_LT(below, onEdge);
    EXPECT_EQ(resident_lattice_cell(onEdge, 481260.0, 1.0), 1);
    EXPECT_EQ(resident_lattice_cell(below, 481260.0, 1.0), 0);
    EXPECT_EQ(resident_lattice_floor(below, 1.0, 0.0), 481260.0);
    // Without slack (world coordinates in double precision) the plain floor.
    EXPECT_DOUBLE_EQ(lattice_floor(481260.7, 0.5, 0.0, 0.0), 481260.5);
    EXPECT_DOUBLE_EQ(lattice_ceil(481260.7, 0.5, 0.0, 0.0), 481261.0);
}

TEST(GridLattice, GridEdgesAreWrittenOnTheWorldLattice)
{
    const PointCloudLoadTransform t = centredFrame();
    const float west = static_cast<float>(481260.0 + t.shift_x); // -250.995 held as a float
    ASSERT_NE(static_cast<double>(west) - t.shift_x, 481260.0);
    EXPECT_EQ(world_grid_edge(west, 1.0, t.shift_x, 1.0), 481260.0);
    EXPECT_EQ(world_grid_edge(west, 0.5, t.shift_x, 1.0), 481260.0);
    // An edge off the lattice by more than a float's precision stays where it is.
    const float off = static_cast<float>(481260.3 + t.shift_x);
    EXPECT_NEAR(world_grid_edge(off, 1.0, t.shift_x, 1.0), 481260.3, 1e-4);
    EXPECT_NE(world_grid_edge(off, 1.0, t.shift_x, 1.0), 481260.0);
    // An edge a few float steps off (a floor, then a sum of tiles) still lands
    // on the lattice; a tiny cell never snaps by more than a fraction of itself.
    const float drifted = std::nextafter(std::nextafter(std::nextafter(220.0f, 0.0f), 0.0f), 0.0f);
    EXPECT_EQ(world_grid_edge(drifted, 0.5, -630000.0, 1.0), 630220.0);
    EXPECT_NE(world_grid_edge(drifted, 1e-6, -630000.0, 1.0), 630220.0);
    // In centimetres (scale 100) the world cell is the resident cell / 100.
    const float cm = static_cast<float>((481260.0 + t.shift_x) * 100.0);
    EXPECT_EQ(world_grid_edge(cm, 1.0, t.shift_x, 100.0), 481260.0);

    EXPECT_EQ(float_as_typed(0.1f), 0.1);
    EXPECT_EQ(float_as_typed(0.25f), 0.25);
    EXPECT_EQ(float_as_typed(1.0f), 1.0);
    EXPECT_EQ(float_as_typed(2.5f), 2.5);
}

TEST(GridLattice, AMetreCellInFeetKeepsItsDoubleStep)
{
    // Half a metre in feet has no float: the float's rounding moves the
    // lattice 1.3 cm off half metres 1.3 million feet from world zero.
    LengthConversion c = length_conversion(CoordinateUnits{0.3048, 0.3048, "foot", "foot"}, LengthUnits::Metres);
    float cell = 0.5f;
    double exact = 0.0;
    c.cell_in_place(cell, exact);
    EXPECT_EQ(exact, 0.5 / 0.3048);
    EXPECT_EQ(cell, static_cast<float>(0.5 / 0.3048));
    EXPECT_EQ(lattice_step(cell, exact), exact);
    const double world = 400100.0 / 0.3048; // a half-metre edge
    EXPECT_NEAR(std::round(world / exact) * exact * 0.3048, 400100.0, 1e-6);
    EXPECT_GT(std::fabs(std::round(world / float_as_typed(cell)) * float_as_typed(cell) * 0.3048 - 400100.0), 5e-3);
    // A record whose cell changed after the conversion is read as typed; a
    // record never converted has no exact step.
    EXPECT_EQ(lattice_step(2.0f, exact), 2.0);
    EXPECT_EQ(lattice_step(0.1f, 0.0), 0.1);
    // Metres stay as typed.
    LengthConversion metres = length_conversion(CoordinateUnits{}, LengthUnits::Metres);
    float m = 0.1f;
    metres.cell_in_place(m, exact);
    EXPECT_EQ(m, 0.1f);
    EXPECT_EQ(lattice_step(m, exact), 0.1);
}
