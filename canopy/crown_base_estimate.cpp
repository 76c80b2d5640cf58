#include "canopy/crown_base_estimate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "canopy/tree_attributes.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

namespace {

constexpr int kBins = 128;

bool usableHeight(float height) { return std::isfinite(height) && height > 0.0f; }

// Ground, noise and water returns inside a crown outline say nothing about
// where the live crown starts.
bool crownClass(std::uint8_t classification)
{
    return classification != 2 && classification != 7 && classification != 9 && classification != 18;
}

bool heightValid(const std::vector<std::uint64_t>* mask, std::size_t index)
{
    if (!mask || mask->empty())
        return true;
    const std::size_t word = index / 64;
    return word < mask->size() && (((*mask)[word] >> (index % 64)) & 1u) != 0;
}

void setCrownBase(TarvikTreeAttribute& tree, double crownBase)
{
    const double height = tree.HMAX;
    const double limited = std::clamp(crownBase, 0.0, 0.99 * height);
    tree.CBH = static_cast<float>(limited);
    tree.CL = static_cast<float>(height - limited);
}

} // namespace

std::size_t tarvikEstimateCrownBases(std::vector<TarvikTreeAttribute>& trees, const std::vector<Point>& points,
                                     const std::vector<std::uint32_t>& labels, const CrownBaseGround& ground,
                                     int mode, double percentile, double fraction)
{
    if (mode == static_cast<int>(CrownBaseMode::FromTreeList))
        return 0;
    const double share = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 0.95) : 0.0;
    if (mode != static_cast<int>(CrownBaseMode::FromPointHeights)) {
        for (TarvikTreeAttribute& tree : trees)
            if (usableHeight(tree.HMAX))
                setCrownBase(tree, tree.HMAX * share);
        return 0;
    }

    // One histogram per tree that can be estimated; the first tree of an id wins.
    std::unordered_map<std::uint32_t, std::size_t> slotOfId;
    std::vector<std::size_t> treeOfSlot;
    for (std::size_t t = 0; t < trees.size(); ++t)
        if (trees[t].tree_id != 0 && usableHeight(trees[t].HMAX) &&
            slotOfId.emplace(trees[t].tree_id, treeOfSlot.size()).second)
            treeOfSlot.push_back(t);
    std::vector<std::array<std::uint32_t, kBins>> histograms(treeOfSlot.size());
    std::vector<std::size_t> counts(treeOfSlot.size(), 0);

    const bool ownLabels = labels.size() == points.size();
    const bool useTerrain = !ground.heightsNormalised && ground.terrain && ground.terrain->usable();
    const bool haveHeights = ground.heightsNormalised || useTerrain;
    const double lowest = ground.lowestCrownHeight;
    for (std::size_t i = 0; haveHeights && !slotOfId.empty() && i < points.size(); ++i) {
        const Point& p = points[i];
        const std::uint32_t label = ownLabels ? labels[i] : p.tree_id;
        if (label == 0 || !crownClass(p.classification) || !heightValid(ground.heightValid, i))
            continue;
        const auto slot = slotOfId.find(label);
        if (slot == slotOfId.end())
            continue;
        double h = p.z;
        if (useTerrain) {
            bool ok = false;
            const float terrain = ground.terrain->sample_bilinear(p.x, p.y, &ok);
            if (!ok || !std::isfinite(terrain))
                continue;
            h -= terrain;
        }
        const double treeHeight = trees[treeOfSlot[slot->second]].HMAX;
        if (!std::isfinite(h) || h < lowest || h > treeHeight)
            continue;
        const int bin = std::min(kBins - 1, static_cast<int>(std::floor(kBins * h / treeHeight)));
        ++histograms[slot->second][static_cast<std::size_t>(std::max(bin, 0))];
        ++counts[slot->second];
    }

    const double share1 = std::clamp(std::isfinite(percentile) ? percentile : 1.0, 1.0, 50.0) / 100.0;
    std::size_t fallbacks = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        TarvikTreeAttribute& tree = trees[t];
        if (!usableHeight(tree.HMAX))
            continue;
        // A repeated id cannot tell its points from the first tree's.
        const auto slot = slotOfId.find(tree.tree_id);
        const bool owner = slot != slotOfId.end() && treeOfSlot[slot->second] == t;
        const std::size_t count = owner ? counts[slot->second] : 0;
        if (count < kCrownBaseMinimumPoints) {
            setCrownBase(tree, tree.HMAX * share);
            ++fallbacks;
            continue;
        }
        const std::size_t wanted =
            std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(static_cast<double>(count) * share1)));
        const auto& histogram = histograms[slot->second];
        std::size_t cumulative = 0;
        int bin = kBins - 1;
        for (int b = 0; b < kBins; ++b) {
            cumulative += histogram[static_cast<std::size_t>(b)];
            if (cumulative >= wanted) {
                bin = b;
                break;
            }
        }
        setCrownBase(tree, tree.HMAX * (bin + 0.5) / kBins);
    }
    return fallbacks;
}

} // namespace tarvik
