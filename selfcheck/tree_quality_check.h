#pragma once
// The "--tree-quality-check" self-check: the tree chain the assistant builds
// is run as a workflow and then through the Catalog, and the trees each run
// leaves are judged: no treetop found twice, none implausibly tall, trees
// where the normalised cloud has vegetation and no ground returns taken as
// tree points. Verdict: "tree_quality_check.txt".

#include <QString>

#include <cstdint>
#include <vector>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;

// The highest point of 2 m cells over a cloud of heights above ground,
// classes 7 and 18 (noise) left out; cells without a point hold -1e30.
struct CanopyCheckGrid {
    double originX = 0.0;
    double originY = 0.0;
    int cols = 0;
    int rows = 0;
    std::vector<float> values;
    bool empty() const { return values.empty(); }
};
CanopyCheckGrid tarvikCanopyCheckGrid(const std::vector<Point>& points, double minX, double minY, double maxX,
                                      double maxY);

struct TreeQuality {
    int trees = 0;
    double tallest = 0.0;
    int lower = 0;   // below the minimum tree height by more than 5 cm
    int over120 = 0; // taller than 120 m
    int open = 0;    // where no cell around the tree reaches the minimum height
    int pairs = 0;   // trees with a later tree less than 1 m away
    std::uint64_t labelled = 0;
    std::uint64_t ground = 0; // labelled points of class 2 or below 0.5 m
};
// `labels` count only with one per point; `groundTest` off leaves the point
// counts at 0.
TreeQuality tarvikAssessTreeQuality(const std::vector<TarvikTreeAttribute>& trees, double minimumHeight,
                                    const CanopyCheckGrid& canopy, const std::vector<Point>& points,
                                    const std::vector<std::uint32_t>& labels, bool groundTest);
// The verdicts of an assessment.
bool tarvikTreeTwinsPass(const TreeQuality& q);
bool tarvikTreeVegetationPass(const TreeQuality& q);
bool tarvikTreeGroundPass(const TreeQuality& q);

bool tarvikRunTreeQualityCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
