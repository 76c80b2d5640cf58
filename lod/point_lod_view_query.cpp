// View selection and ray picking on a built PointLodIndex.

#include "lod/detail/morton_keys.h"
#include "lod/point_lod_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tarvik {

namespace {

// Each step is an xor with a right shift or a product with an odd constant modulo 2^64. All of
// these can be undone, so two different words never mix to the same value.
std::uint64_t splitmix64_mix(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr std::uint64_t kFnvPrime = 0x00000100000001B3ull;

// Folds words into one running key. The FNV product carries a change only towards higher bits, so
// each word is mixed first to let its high bits reach the low ones too. Multiplying after each xor
// makes the key depend on the order of the words.
struct KeyHasher {
    std::uint64_t key = kFnvOffsetBasis;
    void add(std::uint64_t word) { key = (splitmix64_mix(word) ^ key) * kFnvPrime; }
};

} // namespace

std::uint64_t PointLodIndex::selectionKeyOf(const float modelview[16], const float projection[16],
                                            const int viewport[4],
                                            double shiftX, double shiftY, double shiftZ,
                                            double scale, std::uint64_t budget)
{
    KeyHasher h;
    for (int i = 0; i < 16; ++i)
        h.add(std::bit_cast<std::uint32_t>(modelview[i]));
    for (int i = 0; i < 16; ++i)
        h.add(std::bit_cast<std::uint32_t>(projection[i]));
    for (int i = 0; i < 4; ++i)
        h.add(std::bit_cast<std::uint32_t>(viewport[i]));
    h.add(std::bit_cast<std::uint64_t>(shiftX));
    h.add(std::bit_cast<std::uint64_t>(shiftY));
    h.add(std::bit_cast<std::uint64_t>(shiftZ));
    h.add(std::bit_cast<std::uint64_t>(scale));
    h.add(budget);
    // 0 means "no selection" in the index.
    return h.key == 0 ? 1 : h.key;
}

const std::vector<LodDrawRange>& PointLodIndex::selectVisibleRanges(const float modelview[16],
                                                                    const float projection[16],
                                                                    const int viewport[4],
                                                                    double shiftX, double shiftY, double shiftZ,
                                                                    double scale, std::uint64_t budget)
{
    const std::uint64_t key = selectionKeyOf(modelview, projection, viewport, shiftX, shiftY, shiftZ, scale, budget);
    if (key == selectionKey)
        return ranges;
    // Stored before the early returns, so an empty result is memoised as well. The key covers the
    // arguments but not the chunks, so it holds only for the chunks it was computed with.
    selectionKey = key;
    ranges.clear();
    if (chunks.empty() || budget == 0 || !(scale > 0.0))
        return ranges;

    // clip = projection x modelview, both column-major: element (row r, column c)
    // sits at [c * 4 + r].
    double clip[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k)
                s += static_cast<double>(projection[k * 4 + r]) * static_cast<double>(modelview[c * 4 + k]);
            clip[c * 4 + r] = s;
        }
    auto row = [&clip](int r, int c) { return clip[c * 4 + r]; };
    double planes[6][4];
    // A clip-space point is inside while -w <= x, y, z <= w, so each plane is row 3 plus or minus
    // one of rows 0 to 2: p = 0 is w + x >= 0 and p = 1 is w - x >= 0. The planes act directly on
    // display coordinates and are positive inside.
    for (int p = 0; p < 6; ++p) {
        const int r = p / 2;
        const double sign = (p % 2 == 0) ? 1.0 : -1.0;
        for (int c = 0; c < 4; ++c)
            planes[p][c] = row(3, c) + sign * row(r, c);
        const double len = std::sqrt(planes[p][0] * planes[p][0] + planes[p][1] * planes[p][1]
                                     + planes[p][2] * planes[p][2]);
        // Dividing by the normal's length turns a plane's value into a distance in display units,
        // which the sphere test below needs. A plane with almost no normal is left unscaled.
        if (len > 1e-12)
            for (double& v : planes[p])
                v /= len;
    }

    struct Candidate {
        std::size_t chunk;
        double weight;
    };
    std::vector<Candidate> candidates;
    std::uint64_t visible = 0;
    double totalWeight = 0.0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const LodChunk& ch = chunks[k];
        const float cx = static_cast<float>((ch.centreX - shiftX) / scale);
        const float cy = static_cast<float>((ch.centreY - shiftY) / scale);
        const float cz = static_cast<float>((ch.centreZ - shiftZ) / scale);
        const double r = ch.radius / scale;
        bool outside = false;
        // A sphere is dropped once its centre lies more than r outside one plane: a value of -3
        // drops it for r = 2 but keeps it for r = 4. Spheres just beyond a frustum corner may
        // still pass, which spends some budget but loses nothing in view.
        for (const auto& pl : planes)
            if (pl[0] * cx + pl[1] * cy + pl[2] * cz + pl[3] < -r) {
                outside = true;
                break;
            }
        if (outside)
            continue;
        // The third modelview row gives eye-space z, negated because the view looks along -z.
        // Adding r takes the sphere's farthest depth, so a chunk that surrounds the eye is kept.
        const double depth = -(static_cast<double>(modelview[2]) * cx + static_cast<double>(modelview[6]) * cy
                               + static_cast<double>(modelview[10]) * cz + static_cast<double>(modelview[14]));
        if (depth + r <= 1e-7)
            continue;
        const double weight = static_cast<double>(std::max<std::uint64_t>(ch.count, 1));
        candidates.push_back({k, weight});
        visible += ch.count;
        totalWeight += weight;
    }
    const std::uint64_t b = std::min(budget, visible);
    // This branch is also taken when no chunk is visible, so the division by totalWeight further
    // down has at least one candidate.
    if (b == visible) {
        for (const Candidate& c : candidates)
            ranges.push_back({chunks[c.chunk].first, chunks[c.chunk].count});
        return ranges;
    }

    const std::size_t m = candidates.size();
    std::vector<std::uint64_t> q(m);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < m; ++i) {
        // Shares are proportional to chunk size: counts 1 and 999 under a budget of 100 give 0.1
        // and 99.9, truncated to 0 and 99, and the first is then raised to 1.
        const std::uint64_t share = static_cast<std::uint64_t>(static_cast<double>(b) * candidates[i].weight / totalWeight);
        q[i] = std::min(std::max<std::uint64_t>(share, 1), chunks[candidates[i].chunk].count);
        sum += q[i];
    }
    // Rounding up to one point per chunk can overshoot; take the excess back
    // from the end, never below one point.
    for (std::size_t i = m; i-- > 0 && sum > b;) {
        // q[i] is at least 1 here, so q[i] - 1 cannot wrap. Counts 1, 1 and 998 under a budget of
        // 10 start as 1, 1 and 9; the excess of 1 comes off the last, leaving 8.
        const std::uint64_t cut = std::min(sum - b, q[i] - 1);
        q[i] -= cut;
        sum -= cut;
    }
    // Rounding down leaves points over; hand them out front to back, spread over
    // the chunks still to come.
    for (int pass = 0; pass < 2 && sum < b; ++pass)
        for (std::size_t i = 0; i < m && sum < b; ++i) {
            const std::uint64_t count = chunks[candidates[i].chunk].count;
            if (q[i] >= count)
                continue;
            // Five spare points over three chunks with ample room go out as 5 / 3 = 1, 4 / 2 = 2
            // and 2 / 1 = 2. What full chunks cannot take is offered again in the second pass.
            const std::uint64_t add = std::min<std::uint64_t>(
                std::max<std::uint64_t>((b - sum) / (m - i), 1), count - q[i]);
            q[i] += add;
            sum += add;
        }
    for (std::size_t i = 0; i < m; ++i)
        if (q[i] > 0)
            ranges.push_back({chunks[candidates[i].chunk].first, q[i]});
    return ranges;
}

// Chunk spheres are tested first, and points only in the chunks the ray can reach. Distances are
// measured in display units, but the result is read from the points again, so no rounding from
// shift and scale enters it. The outputs are written only on success.
bool PointLodIndex::pickNearestToRay(std::span<const Point> points, std::span<const float> elevations,
                                     double originX, double originY, double originZ,
                                     double dirX, double dirY, double dirZ,
                                     double shiftX, double shiftY, double shiftZ, double scale,
                                     double pickRadius,
                                     double& worldX, double& worldY, double& worldZ,
                                     std::uint64_t* pointIndex) const
{
    if (points.empty() || chunks.empty() || !(scale > 0.0) || !(pickRadius > 0.0))
        return false;
    const double len = std::sqrt(dirX * dirX + dirY * dirY + dirZ * dirZ);
    if (!(len >= 1e-12))
        return false;
    const double dx = dirX / len, dy = dirY / len, dz = dirZ / len;
    const bool use_elev = lod::detail::elevations_apply(points, elevations);
    auto point_z = [&](std::uint64_t i) -> double { return use_elev ? elevations[i] : points[i].z; };

    // Squared distance from the ray's line and position along the ray.
    auto project = [&](double px, double py, double pz, double& t) {
        const double vx = px - originX, vy = py - originY, vz = pz - originZ;
        t = vx * dx + vy * dy + vz * dz;
        const double ex = vx - t * dx, ey = vy - t * dy, ez = vz - t * dz;
        return ex * ex + ey * ey + ez * ez;
    };

    bool found = false;
    std::uint64_t best = 0;
    // Starting at the squared radius lets one comparison serve as both the radius limit and the
    // best so far.
    double bestD2 = pickRadius * pickRadius;
    double bestT = std::numeric_limits<double>::infinity();
    for (const LodChunk& ch : chunks) {
        double t = 0.0;
        const double d2c = project((ch.centreX - shiftX) / scale, (ch.centreY - shiftY) / scale,
                                   (ch.centreZ - shiftZ) / scale, t);
        const double rc = ch.radius / scale;
        // Skip a chunk only when its whole sphere lies behind the origin: with
        // the camera inside the cloud, the chunk around it has its centre behind
        // yet still holds points in front.
        if (t < -rc)
            continue;
        // A chunk's points lie within rc of its centre, so none can be within pickRadius of the
        // line once the centre is farther than rc + pickRadius: with 3 and 1, a centre 5 away
        // gives 25 > 16.
        const double reach = rc + pickRadius;
        if (d2c > reach * reach)
            continue;
        const std::uint64_t end = std::min<std::uint64_t>(ch.first + ch.count, order.size());
        for (std::uint64_t k = ch.first; k < end; ++k) {
            const std::uint64_t i = order[k];
            if (i >= points.size())
                continue;
            double tp = 0.0;
            const double d2 = project((points[i].x - shiftX) / scale, (points[i].y - shiftY) / scale,
                                      (point_z(i) - shiftZ) / scale, tp);
            // The line runs both ways from the origin, so points behind it are dropped here even
            // in a chunk that was kept.
            if (tp < 0.0)
                continue;
            if (d2 < bestD2 || (std::abs(d2 - bestD2) < 1e-15 && tp < bestT)) {
                found = true;
                best = i;
                bestD2 = d2;
                bestT = tp;
            }
        }
    }
    if (!found)
        return false;
    worldX = points[best].x;
    worldY = points[best].y;
    worldZ = point_z(best);
    if (pointIndex)
        *pointIndex = best;
    return true;
}

} // namespace tarvik
