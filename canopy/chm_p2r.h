#pragma once
// The point-to-raster family: every cell takes the highest point that falls
// into it; cells without points stay kNoData.

#include "canopy/chm_algorithm.h"

namespace tarvik::chm {

class P2R : public Algorithm {
public:
    std::string id() override { return "p2r"; }
    std::string name() override { return "Point-to-raster maximum"; }
    bool capability() const override { return true; }
    void begin(const Context& context) override;
    void add(const Point& point) override;
    ChmResult finish() override;

protected:
    Context context_;
    Grid grid_;
};

class Subcircle : public P2R {
public:
    std::string id() override { return "p2r-subcircle"; }
    std::string name() override { return "P2R + 8-point subcircle"; }
    void add(const Point& point) override;
    ChmResult finish() override;
};

class Streaming : public P2R {
public:
    std::string id() override { return "streaming-p2r"; }
    std::string name() override { return "Streaming P2R"; }
    ChmResult finish() override;
};

class GPU : public P2R {
public:
    std::string id() override { return "gpu-p2r"; }
    std::string name() override { return "GPU P2R backend"; }
    ChmResult finish() override;
};

// The cell of (x, y) takes z when z is greater (kNoData always loses).
void raise_cell(Grid& grid, double x, double y, float z);

// The eight samples on a circle of `radius` around the point (0, 45, ...,
// 315 degrees counter-clockwise from +x), each snapped to the point's
// coordinate grid when its scale is finite and above 0.
void subcircle_samples(const Point& point, double radius, double xs[8], double ys[8]);

// Raises the cells of the point's eight samples; with radius <= 0 the point's
// own cell.
void subcircle_splat(const Point& point, double radius, Grid& grid);

// The subcircle algorithm's result of a grid its samples raised (the cells
// move into it).
ChmResult subcircle_result(Grid& grid);

} // namespace tarvik::chm
