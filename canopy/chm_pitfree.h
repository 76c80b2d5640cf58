#pragma once
// The pit-free CHM: Delaunay layers of the first returns at or above a list of
// height thresholds, merged by their pixelwise maximum.

#include <utility>
#include <vector>

#include "canopy/chm_algorithm.h"
#include "canopy/chm_tin.h"

namespace tarvik::chm {

// Shared by the algorithms that keep whole points until finish.
class KeptPointAlgorithm : public Algorithm {
public:
    bool capability() const override { return true; }
    void begin(const Context& context) override;

protected:
    Context context_;
    std::vector<Point> points_;
};

// A working grid with the position of the sample that set each cell.
struct OutputPixelGrid {
    Grid grid;
    std::vector<double> xs;
    std::vector<double> ys;
};

// A cell's highest sample among those at or above a threshold is its highest
// sample overall whenever that one reaches the threshold (ties keep the first
// sample in both cases). So one highest-per-pixel grid built as the points
// stream in gives every layer: layer k is the cells of layer k - 1 that reach
// threshold k. Equal consecutive layers share their triangles, and a layer
// equal to the one before under the same edge limit adds nothing to the maximum.
class PitFree : public Algorithm {
public:
    std::string id() override { return "pitfree"; }
    std::string name() override { return "Pit-free CHM"; }
    bool capability() const override { return true; }
    void begin(const Context& context) override;
    void add(const Point& point) override;
    ChmResult finish() override;
    // The outline of a larger set the points are part of: that set's lowest
    // layer samples along its hull (outline_samples). Those beyond the extent
    // join the lowest layer, so that its triangles span the whole set's hull
    // as they do when the whole set is rasterised. Set after begin; begin
    // clears it.
    void set_base_outline(std::vector<LayerSample> corners) { base_outline_ = std::move(corners); }
    // Where finish puts a copy of the lowest layer's own samples (the
    // outline's left out), for a part of a larger set to hand its outline
    // on; null (the default) keeps none. Set after begin; begin clears it.
    void keep_lowest_layer(std::vector<LayerSample>* out) { lowest_layer_ = out; }

private:
    Context context_;
    std::vector<LayerSample> base_outline_;
    std::vector<LayerSample>* lowest_layer_ = nullptr;
    OutputPixelGrid pixels_;            // highest sample per cell (subcircle or highest per pixel)
    std::vector<HeightRecord> records_; // every usable first return (neither of the above)
};

// The records within `width` of the sides of their convex hull (its corners
// among them), in record order: the samples a part of the set needs from the
// rest for its lowest layer to be the set's. Along a stepped outline the set's
// triangles between two far corners also take points of the steps between them.
std::vector<LayerSample> outline_samples(const std::vector<HeightRecord>& records, double width);

// The corners of the convex hull of the records, counter-clockwise; records
// on a side are not corners. Fewer than three distinct positions are given
// back as they are.
std::vector<HeightRecord> hull_corners(const std::vector<HeightRecord>& records);

// One record per cell at or above the threshold, at the cell's recorded
// position, in cell-index order.
std::vector<HeightRecord> select_cell_points(const OutputPixelGrid& pixels, double threshold);

} // namespace tarvik::chm
