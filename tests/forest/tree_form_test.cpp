/*
 * Tests how a tree form is read, selected and turned into a drawable shape. Small hand-made forms
 * pin down the crown profile and the shape limits, and then the real sets are walked to show that
 * their rows satisfy what those calculations rely on. The selection tests follow the path from a
 * view's set index to a set, and from a tree id or a chosen index to a position in it. Several
 * checks compare addresses, because callers may hold references to the shared sets.
 */
#include "forest/tree_form.h"
#include "forest/tree_form_drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace tarvik;

namespace {

// Fills in the four profile values alone; the other fields keep whatever a default TreeForm gives
// them, so tests that need more must set it themselves.
TreeForm profile(float r1, float h1, float r2, float h2)
{
    TreeForm f;
    f.profileRadius1 = r1;
    f.profileHeight1 = h1;
    f.profileRadius2 = r2;
    f.profileHeight2 = h2;
    return f;
}

} // namespace

TEST(TreeForm, CrownProfileFollowsTheTwoControlPoints)
{
    const TreeForm f = profile(1.0f, 0.15f, 0.83f, 0.55f);
    // The profile runs in straight lines from 0 at the base through both points to 0 at the top.
    // Halfway between the points, at 0.35, it is (1.0 + 0.83) / 2 = 0.915; halfway from the second
    // point to the top, at 0.775, it is 0.83 / 2 = 0.415. Heights outside 0 to 1 give 0 here.
    const struct { float t, expected; } cases[] = {
        {0.0f, 0.0f}, {0.075f, 0.5f}, {0.15f, 1.0f}, {0.35f, 0.915f}, {0.55f, 0.83f},
        {0.775f, 0.415f}, {1.0f, 0.0f}, {-0.5f, 0.0f}, {1.5f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(f.crownProfileAt(c.t), c.expected, 1e-5f) << "t=" << c.t;
    // NaN fails every ordered comparison, so it needs a defined result of its own; otherwise it
    // could spread into the drawn radii.
    EXPECT_EQ(f.crownProfileAt(std::numeric_limits<float>::quiet_NaN()), 0.0f);

    // No rise from the base when the first point sits on it; a flat top when
    // the second point is at the top.
    EXPECT_EQ(profile(0.7f, 0.0f, 0.5f, 0.8f).crownProfileAt(0.0f), 0.7f);
    const TreeForm flat = profile(0.96f, 0.15f, 0.81f, 1.0f);
    EXPECT_NEAR(flat.crownProfileAt(1.0f), 0.81f, 1e-6f);
    EXPECT_NEAR(flat.crownProfileAt(1.5f), 0.81f, 1e-6f);
    // Coincident control points stay finite.
    const TreeForm step = profile(1.0f, 0.4f, 0.5f, 0.4f);
    // At the shared height the first point wins with 1.0. Above it the line starts from the second
    // radius: 0.7 is halfway from 0.4 to 1, so 0.5 becomes 0.25.
    EXPECT_EQ(step.crownProfileAt(0.4f), 1.0f);
    EXPECT_NEAR(step.crownProfileAt(0.7f), 0.25f, 1e-5f);
}

TEST(TreeForm, EveryFormHoldsTheRecordInvariants)
{
    // Covers the five selector positions, so a row added to one of these sets has to keep these
    // limits as well.
    for (int s = 0; s < 5; ++s) {
        for (const TreeForm& f : tarvikTreeFormSet(s)) {
            SCOPED_TRACE(std::string(tarvikTreeFormSetNames()[std::size_t(s)]) + " " + f.code);
            ASSERT_NE(f.code, nullptr);
            EXPECT_GT(std::string(f.code).size(), 0u);
            EXPECT_GT(f.profileHeight1, 0.0f);
            // Strictly smaller, so the stretch between the two points has a length above zero to
            // interpolate over.
            EXPECT_LT(f.profileHeight1, f.profileHeight2);
            EXPECT_LE(f.profileHeight2, 1.0f);
            EXPECT_GT(f.profileRadius1, 0.0f);
            EXPECT_LE(f.profileRadius1, 1.0f);
            EXPECT_GT(f.profileRadius2, 0.0f);
            EXPECT_LE(f.profileRadius2, 1.0f);
            for (int c : {f.stemColor, f.branchColor, f.foliageColor, f.fourthColor}) {
                EXPECT_GE(c, 0);
                EXPECT_LE(c, 19);
            }
            EXPECT_GE(f.branchCount, 0);
            EXPECT_LE(f.branchCount, 769);
            EXPECT_GE(f.whorlCount, 0);
            EXPECT_LE(f.whorlCount, 50);
            EXPECT_TRUE(f.auxFloat5 == 0.0f || f.auxFloat5 == 1.0f || f.auxFloat5 == 2.0f);
            // Class 15 stands apart from the range 0 to 3; the default set uses it for @flame.eob
            // and MARKER.
            EXPECT_TRUE(f.formClass == 15 || (f.formClass >= 0 && f.formClass <= 3));
            EXPECT_GE(f.variantKey, 90);
            EXPECT_LE(f.variantKey, 99);
            // The crown profile of every form of the sets reaches the first point.
            EXPECT_FLOAT_EQ(f.crownProfileAt(f.profileHeight1), f.profileRadius1);
            EXPECT_EQ(f.crownProfileAt(0.0f), 0.0f);
            // The crown closes to 0 at the top unless the second point lies exactly there, in
            // which case its radius remains.
            EXPECT_NEAR(f.crownProfileAt(1.0f), f.profileHeight2 == 1.0f ? f.profileRadius2 : 0.0f, 1e-6f);
        }
    }
}

TEST(TreeForm, ColourTableClampsItsIndex)
{
    // An index below the table gives the same colour as its first entry, and one above it the
    // colour of its last, so a bad index still yields a colour.
    const TreeFormColor low = tarvikTreeFormColor(-3);
    EXPECT_EQ(low.red, 210.0f / 255.0f);
    EXPECT_EQ(low.green, 66.0f / 255.0f);
    EXPECT_EQ(low.blue, 14.0f / 255.0f);
    const TreeFormColor high = tarvikTreeFormColor(25);
    EXPECT_EQ(high.red, 76.0f / 255.0f);
    EXPECT_EQ(high.green, 46.0f / 255.0f);
    EXPECT_EQ(high.blue, 0.0f);
    const TreeFormColor grey = tarvikTreeFormColor(16);
    EXPECT_EQ(grey.red, float(69.0 / 255.0));
    EXPECT_EQ(grey.green, float(72.0 / 255.0));
}

TEST(TreeFormSet, SelectorClampsAndReturnsTheSameObjects)
{
    const auto& names = tarvikTreeFormSetNames();
    ASSERT_EQ(names.size(), 5u);
    const std::size_t lengths[] = {7, 4, 4, 2, 2};
    const char* texts[] = {"default", "east", "west", "on", "bc"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(names[i].size(), lengths[i]);
        EXPECT_EQ(names[i], texts[i]);
    }
    // Two calls must return the same object, which keeps a reference to the names valid between
    // calls.
    EXPECT_EQ(&tarvikTreeFormSetNames(), &names);

    const struct { int index; std::size_t size; const std::vector<TreeForm>* set; } cases[] = {
        {-1, 77, &tarvikTreeFormsDefault()}, {0, 77, &tarvikTreeFormsDefault()},
        {1, 1077, &tarvikTreeFormsEast()},   {2, 1240, &tarvikTreeFormsWest()},
        {3, 530, &tarvikTreeFormsOn()},      {4, 128, &tarvikTreeFormsBc()},
        {5, 128, &tarvikTreeFormsBc()},      {7, 128, &tarvikTreeFormsBc()},
        {100, 128, &tarvikTreeFormsBc()},    {1000, 128, &tarvikTreeFormsBc()},
    };
    for (const auto& c : cases) {
        // Compares addresses, not contents: a copy with equal rows would fail. Indexes below 0
        // give the default set and those above 4 the last one.
        EXPECT_EQ(&tarvikTreeFormSet(c.index), c.set) << c.index;
        EXPECT_EQ(tarvikTreeFormSet(c.index).size(), c.size) << c.index;
        // Capacity equal to size shows that the vector holds no spare room after it was built.
        EXPECT_EQ(tarvikTreeFormSet(c.index).capacity(), c.size) << c.index;
    }
    EXPECT_EQ(tarvikTreeFormsEast().data(), tarvikTreeFormsEast().data());
}

TEST(TreeFormDrawing, PicksTheFormByPositionOnly)
{
    EXPECT_EQ(tarvikTreeFormSetIndexForView(-1), 0);
    EXPECT_EQ(tarvikTreeFormSetIndexForView(7), 4);
    EXPECT_EQ(tarvikTreeFormSetIndexForView(2), 2);

    // By id, the position is the remainder of the id divided by the set size: 1083 in the east set
    // of 1077 gives 6, and the largest 32-bit id in the west set of 1240 gives 375. The id must
    // stay unsigned for that last case.
    const struct { int set; std::uint32_t id; std::size_t position; const char* code; } picks[] = {
        {0, 77, 0, "@flame.eob"},   {0, 4294967295u, 3, "11"}, {1, 1083, 6, "@flame.eob"},
        {1, 2153, 1076, "YY"},      {2, 1246, 6, "@flame.eob"}, {2, 2479, 1239, "IK"},
        {2, 4294967295u, 375, "FO"}, {3, 530, 0, "--"},          {3, 536, 6, "@flame.eob"},
        {4, 128, 0, "--"},          {4, 127, 127, "TRUCK"},
    };
    for (const auto& p : picks) {
        const auto& set = tarvikTreeFormSet(p.set);
        const std::size_t pos = tarvikTreeFormPosition(set.size(), p.id, true, 0);
        EXPECT_EQ(pos, p.position) << p.set << " " << p.id;
        EXPECT_STREQ(set[pos].code, p.code);
    }
    EXPECT_EQ(tarvikTreeFormsWest()[375].variantKey, 90);
    // The ids 5 and 82 differ by exactly 77, the set size, and so land on the same form.
    EXPECT_EQ(tarvikTreeFormPosition(77, 5, true, 0), tarvikTreeFormPosition(77, 82, true, 0));

    // With the flag false the id plays no part and the last argument is the position, limited to 0
    // up to size - 1: 500 becomes 76 and -3 becomes 0.
    EXPECT_EQ(tarvikTreeFormPosition(77, 9, false, 500), 76u);
    EXPECT_EQ(tarvikTreeFormPosition(77, 9, false, 100), 76u);
    EXPECT_EQ(tarvikTreeFormPosition(77, 9, false, -3), 0u);
    EXPECT_EQ(tarvikTreeFormPosition(530, 9, false, 600), 529u);
    // An empty set gives 0 instead of dividing by zero. That is not a usable index, so a caller
    // must still check for emptiness.
    EXPECT_EQ(tarvikTreeFormPosition(0, 9, true, 0), 0u);
}

TEST(TreeFormDrawing, ShapeClampsCountsAndFloorsRadii)
{
    TreeForm f = profile(1.0f, 0.15f, 0.83f, 0.55f);
    f.branchAngleBase = -2.4f;
    f.branchAngleTop = 5.0f;
    // Given branch and whorl counts, then the expected ones and the run length. Branches are held
    // within 8 to 30 and whorls within 1 to 20. In these cases the run length is their quotient
    // rounded down: 480 and 50 become 30 and 20, giving 1, and 20 with 6 gives 3.
    const struct { int branches, whorls, n, m, q; } cases[] = {
        {0, 0, 8, 1, 8}, {480, 50, 30, 20, 1}, {190, 13, 30, 13, 2}, {20, 6, 20, 6, 3},
    };
    for (const auto& c : cases) {
        f.branchCount = c.branches;
        f.whorlCount = c.whorls;
        const TreeFormShape s = tarvikTreeFormShape(f, 42);
        EXPECT_EQ(s.branchCount, c.n);
        EXPECT_EQ(s.whorlCount, c.m);
        EXPECT_EQ(s.runLength, c.q);
        ASSERT_EQ(s.branches.size(), std::size_t(c.n));
        for (int k = 0; k < c.n; ++k) {
            const TreeFormBranch& b = s.branches[std::size_t(k)];
            // Each branch sits in the middle of its slot, so none falls exactly on the base or the
            // top: with 8 branches, t runs from 0.0625 to 0.9375.
            EXPECT_FLOAT_EQ(b.t, (k + 0.5f) / float(c.n));
            EXPECT_FLOAT_EQ(b.baseHeight, 0.88f * b.t);
            // The length varies per branch between 0.78 and 1.12 times the crown radius at that
            // height. The radius is raised to at least 0.04 first, so a branch near a closed end
            // does not vanish.
            const float reach = std::max(0.04f, f.crownProfileAt(b.t));
            EXPECT_GE(b.length, reach * 0.78f - 1e-6f);
            EXPECT_LT(b.length, reach * 1.12f + 1e-6f);
            // The angle moves evenly from base to top; 7.4 is the distance from -2.4 to 5.0.
            EXPECT_FLOAT_EQ(b.elevationDeg, -2.4f + 7.4f * b.t);
        }
    }
    // The form still has the counts of the last case, 20 and 6, which is why branch 3 exists
    // below.
    const TreeFormShape s = tarvikTreeFormShape(f, 42);
    ASSERT_EQ(s.ringT.size(), 9u);
    EXPECT_EQ(s.ringT.front(), 0.0f);
    EXPECT_EQ(s.ringT.back(), 1.0f);
    EXPECT_EQ(s.ringRadius.front(), 0.02f); // the base and top rings keep a visible floor
    EXPECT_EQ(s.ringRadius.back(), 0.02f);
    // The same tree looks the same in every frame; another tree does not.
    const TreeFormShape again = tarvikTreeFormShape(f, 42);
    const TreeFormShape other = tarvikTreeFormShape(f, 43);
    EXPECT_EQ(again.branches[3].azimuthTurns, s.branches[3].azimuthTurns);
    EXPECT_NE(other.branches[3].azimuthTurns, s.branches[3].azimuthTurns);
    for (int k = 0; k < 50; ++k) {
        // The half-open range matters: a result of exactly 1 is not allowed. The ids are spread
        // out by the multiplier, and the last argument alternates between 0 and 1.
        const float j = tarvikTreeFormJitter(std::uint32_t(k * 7919), k, k % 2);
        EXPECT_GE(j, 0.0f);
        EXPECT_LT(j, 1.0f);
    }
}
