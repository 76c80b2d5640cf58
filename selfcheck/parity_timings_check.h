#pragma once
// The "--license-parity-check" run: the main processing engines one after
// another on a real cloud and then on a generated forest whose trees are
// known, each step timed and every intermediate product dumped raw (".f32"
// grids, ".u32" labels, CSV tables), for comparison outside the program with
// reference implementations of the same published methods. It asserts
// nothing: "parity_timings.txt" holds the timings and ends with "DONE".

#include <QString>

#include <cstdint>
#include <random>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;

// The deviates of the generated forest, drawn from MT19937 seeded with 7:
// u from two outputs (53 random bits), N by the polar method with one
// cached value.
class ParityRandom {
public:
    double uniform();
    double normal();

private:
    std::mt19937 engine_{7u};
    bool cached_ = false;
    double cache_ = 0.0;
};

struct SyntheticTree {
    double x = 0.0, y = 0.0, h = 0.0, r = 0.0, b = 0.0;
};

struct SyntheticForest {
    std::vector<SyntheticTree> trees;
    std::vector<Point> points;         // crown points tree by tree, then the ground
    std::vector<std::uint32_t> owner;  // tree number per point, 0 for ground
};
SyntheticForest tarvikParitySyntheticForest();

bool tarvikRunParityTimingsCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
