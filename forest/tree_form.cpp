/*
 * Supplies the tree-form sets and two calculations on them: the crown outline radius at a height
 * and the colour behind a table index. Compiled-in arrays are copied into vectors on first use,
 * and tarvikTreeFormSet maps an index to one of those accessors. Out-of-range indices and heights
 * are clamped rather than rejected, so callers need no error path.
 */
#include "forest/tree_form.h"

#include "forest/detail/tree_form_data.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tarvik {

float TreeForm::crownProfileAt(float t) const
{
    // NaN fails the comparisons inside clamp and would pass through it, so it is answered first.
    if (std::isnan(t))
        return 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    const float r1 = profileRadius1;
    const float h1 = profileHeight1;
    const float r2 = profileRadius2;
    const float h2 = profileHeight2;
    // With h1 = 0.1 and r1 = 1, t = 0.05 gives 0.5. When h1 is 0, only t = 0 arrives here, and
    // returning r1 avoids 0/0.
    if (t <= h1)
        return h1 <= 0.0f ? r1 : t / h1 * r1;
    // The divisor floors keep coincident control points (h2 == h1, or h2 == 1)
    // finite instead of dividing by zero.
    if (t <= h2)
        return r1 + (t - h1) / std::max(h2 - h1, 0.00001f) * (r2 - r1);
    // With h2 = 0.6 and r2 = 0.8, t = 0.8 is halfway down the fall and gives 0.4.
    return std::max(0.0f, r2 * (1.0f - (t - h2) / std::max(1.0f - h2, 0.00001f)));
}

TreeFormColor tarvikTreeFormColor(int index)
{
    static constexpr unsigned char kTable[20][3] = {
        {210, 66, 14}, {163, 117, 0}, {119, 42, 24}, {98, 98, 98},   {112, 153, 0},
        {0, 86, 26},   {20, 66, 42},  {0, 76, 0},    {62, 45, 45},   {98, 18, 0},
        {88, 55, 57},  {52, 149, 64}, {0, 58, 44},   {90, 64, 38},   {115, 82, 0},
        {137, 137, 0}, {69, 72, 72},  {86, 64, 16},  {0, 107, 0},    {76, 46, 0},
    };
    const auto& c = kTable[std::clamp(index, 0, 19)];
    // One correctly rounded float division gives the float nearest to n/255.
    return {float(c[0]) / 255.0f, float(c[1]) / 255.0f, float(c[2]) / 255.0f};
}

namespace {

template <std::size_t N>
std::vector<TreeForm> build_set(const TreeForm (&data)[N])
{
    return std::vector<TreeForm>(std::begin(data), std::end(data));
}

} // namespace

const std::vector<TreeForm>& tarvikTreeFormsDefault()
{
    static const std::vector<TreeForm> set = build_set(detail::kTreeFormsDefaultData);
    return set;
}

const std::vector<TreeForm>& tarvikTreeFormsEast()
{
    static const std::vector<TreeForm> set = build_set(detail::kTreeFormsEastData);
    return set;
}

const std::vector<TreeForm>& tarvikTreeFormsWest()
{
    static const std::vector<TreeForm> set = build_set(detail::kTreeFormsWestData);
    return set;
}

const std::vector<TreeForm>& tarvikTreeFormsOn()
{
    static const std::vector<TreeForm> set = build_set(detail::kTreeFormsOnData);
    return set;
}

const std::vector<TreeForm>& tarvikTreeFormsBc()
{
    static const std::vector<TreeForm> set = build_set(detail::kTreeFormsBcData);
    return set;
}

const std::vector<TreeForm>& tarvikTreeFormSet(int index)
{
    // The case numbers must keep the order of tarvikTreeFormSetNames, whose size also limits the
    // view's set setting. An index of 9 ends at case 4.
    switch (std::clamp(index, 0, 4)) {
    case 1: return tarvikTreeFormsEast();
    case 2: return tarvikTreeFormsWest();
    case 3: return tarvikTreeFormsOn();
    case 4: return tarvikTreeFormsBc();
    default: return tarvikTreeFormsDefault();
    }
}

const std::array<std::string_view, 5>& tarvikTreeFormSetNames()
{
    static const std::array<std::string_view, 5> names = {"default", "east", "west", "on", "bc"};
    return names;
}

} // namespace tarvik
