/*
 * Turns a tree form and a tree id into what the view draws: a set index, a position in that set,
 * then branches and outline rings. The layout samples the form's crown profile and varies it with
 * hashed jitter, so no random state is kept between calls.
 */
#include "forest/tree_form_drawing.h"

#include <algorithm>

namespace tarvik {

int tarvikTreeFormSetIndexForView(int setting)
{
    const int count = int(tarvikTreeFormSetNames().size());
    return std::clamp(setting, 0, std::max(0, count - 1));
}

std::size_t tarvikTreeFormPosition(std::size_t setSize, std::uint32_t treeId, bool perTree,
                                   int fixedIndex)
{
    if (setSize == 0)
        return 0;
    if (perTree)
        return std::size_t(treeId) % setSize;
    // Negative values must stop here: converted to size_t they would become huge and select the
    // last form.
    if (fixedIndex <= 0)
        return 0;
    return std::min(std::size_t(fixedIndex), setSize - 1);
}

float tarvikTreeFormJitter(std::uint32_t treeId, int branch, int stream)
{
    // A 32-bit integer mix: neighbouring ids and branches give unrelated values.
    std::uint32_t h = treeId * 0x9E3779B1u ^ (std::uint32_t(branch) * 0x85EBCA77u)
                      ^ (std::uint32_t(stream) * 0xC2B2AE3Du);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    // The top 24 bits fit a float's significand exactly, so the largest result is 1 - 2^-24 and
    // cannot round up to 1.
    return float(h >> 8) / float(1u << 24);
}

TreeFormShape tarvikTreeFormShape(const TreeForm& form, std::uint32_t treeId)
{
    TreeFormShape shape;
    const int n = std::clamp(form.branchCount, 8, 30);
    const int m = std::clamp(form.whorlCount, 1, 20);
    // 8 branches over 20 whorls divide to 0; the floor of 1 keeps k % q and the division by q
    // valid.
    const int q = std::max(1, n / m);
    shape.branchCount = n;
    shape.whorlCount = m;
    shape.runLength = q;
    shape.branches.reserve(std::size_t(n));
    for (int k = 0; k < n; ++k) {
        TreeFormBranch b;
        b.t = (float(k) + 0.5f) / float(n);
        b.baseHeight = 0.88f * b.t;
        const float j = tarvikTreeFormJitter(treeId, k, 0);
        const float j2 = tarvikTreeFormJitter(treeId, k, 1);
        b.length = std::max(0.04f, form.crownProfileAt(b.t)) * (0.78f + 0.34f * j);
        // Golden-ratio steps plus an even share of the run, with up to 0.09 turn of jitter either
        // way. The sum is not wrapped to one turn.
        b.azimuthTurns = 0.61803398875f * float(k) + float(k % q) / float(q) + 0.18f * (j2 - 0.5f);
        b.elevationDeg = form.branchAngleBase + (form.branchAngleTop - form.branchAngleBase) * b.t;
        shape.branches.push_back(b);
    }
    for (int i = 0; i <= 8; ++i) {
        const float t = float(i) / 8.0f;
        shape.ringT.push_back(t);
        shape.ringRadius.push_back(std::max(0.02f, form.crownProfileAt(t)));
    }
    return shape;
}

} // namespace tarvik
