/*
 * Pins two tables of tree forms with GoogleTest, so that records which shift, go missing or break
 * the relations between variants show up as failures. Each test fixes the table size, splits the
 * table into groups by code through groups_of, checks chosen records by index, and then checks
 * rules that tie the variants of a group to each other. The second test also compares its object
 * and snag groups with those of the first table, so a change to one of those records has to be
 * made in both.
 */
#include "forest/tree_form.h"
#include "tree_form_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Exact, case-sensitive match on the codes whose groups must be identical in both tables. Adding a
// code here also changes the shared row total that the second test expects.
bool is_object_or_snag(const std::string& code)
{
    for (const char* c : {"@flame.eob", "CAR", "CRANEBOOM", "CRANETOWER", "CUBE", "MARKER", "RANGEPOLE",
                          "ROCK", "TETRAHEDRON", "TRUCK", "SNAG2", "SNAG3", "SNAG4", "SNAG5"})
        if (code == c)
            return true;
    return false;
}

} // namespace

TEST(TreeFormsOn, RunsVariantsAndShownRecords)
{
    const auto& set = tarvikTreeFormsOn();
    // ASSERT rather than EXPECT, because the fixed indices below run up to 529 and a shorter table
    // would be read past its end.
    ASSERT_EQ(set.size(), 530u);
    const auto groups = groups_of(set);
    ASSERT_EQ(groups.size(), 86u);
    // Each start index also fixes the lengths of the groups before it: "--" starts at 0 and
    // "@flame.eob" at 6, so six rows lie between them, and "WP" at 523 leaves seven rows up to
    // 529.
    const struct { const char* code; std::size_t first; } starts[] = {
        {"--", 0}, {"@flame.eob", 6}, {"AB", 7}, {"CAR", 112}, {"CW", 162}, {"DEFAULT", 169},
        {"MARKER", 267}, {"PW", 416}, {"RANGEPOLE", 423}, {"SNAG5", 461}, {"TRUCK", 507}, {"WP", 523},
    };
    for (const auto& s : starts)
        EXPECT_EQ(group(groups, s.code).first, s.first) << s.code;
    // Strict order rules out a code that appears in two separate runs.
    for (std::size_t i = 1; i < groups.size(); ++i)
        EXPECT_LT(groups[i - 1].code, groups[i].code);
    // Strictly rising keys mean no group holds the same variant twice, so a lookup by key has one
    // possible answer.
    for (const Group& g : groups)
        for (std::size_t k = 1; k < g.rows.size(); ++k)
            EXPECT_LT(g.rows[k - 1]->variantKey, g.rows[k]->variantKey) << g.code;
    for (const TreeForm& f : set) {
        EXPECT_EQ(f.variantSubKey, 99);
        EXPECT_GE(f.variantKey, 93);
        if (f.variantKey == 95)
            EXPECT_EQ(f.fourthColor, 1) << f.code;
        if (f.variantKey == 98)
            EXPECT_TRUE(f.foliageColor == 1 && f.fourthColor == 0) << f.code;
        // Only the sum of the four colors is fixed for 96, not how it is split among them.
        if (f.variantKey == 96)
            EXPECT_EQ(f.stemColor + f.branchColor + f.foliageColor + f.fourthColor, 64) << f.code;
        if (f.variantKey == 97)
            EXPECT_EQ(f.fourthColor, 16) << f.code;
    }

    // Records shown in full: 0, 13, 268, 420, 529 (6 is compared with "default").
    EXPECT_STREQ(set[0].code, "--");
    EXPECT_EQ(std::tie(set[0].variantKey, set[0].formClass, set[0].branchCount, set[0].whorlCount, set[0].auxInt),
              std::make_tuple(94, 3, 0, 6, 53));
    // The f suffixes matter: the tuples compare exactly, and a float holding 0.7f does not equal
    // the double 0.7.
    EXPECT_EQ(std::tie(set[0].auxFloat1, set[0].profileRadius1, set[0].branchAngleBase, set[0].auxFloat2),
              std::make_tuple(-0.05f, 0.7f, 62.45f, 30.4f));
    EXPECT_TRUE(same_values(set[6], tarvikTreeFormsDefault()[0]));
    EXPECT_EQ(std::tie(set[13].variantKey, set[13].formClass, set[13].branchCount, set[13].whorlCount,
                       set[13].stemColor, set[13].branchColor, set[13].foliageColor, set[13].fourthColor),
              std::make_tuple(99, 1, 160, 17, 8, 16, 6, 5));
    EXPECT_EQ(std::tie(set[13].auxFloat1, set[13].profileRadius1, set[13].branchAngleBase, set[13].auxFloat2),
              std::make_tuple(0.03f, 0.91f, 30.05f, 64.0f));
    EXPECT_STREQ(set[268].code, "MARKER");
    EXPECT_EQ(std::tie(set[268].auxInt, set[268].profileHeight1, set[268].auxFloat2, set[268].auxFloat5),
              std::make_tuple(50, 0.94f, 200.0f, 2.0f));
    EXPECT_STREQ(set[420].code, "PW");
    EXPECT_EQ(std::tie(set[420].variantKey, set[420].formClass, set[420].branchCount, set[420].whorlCount,
                       set[420].auxInt, set[420].branchAngleBase, set[420].branchAngleTop, set[420].branchColor),
              std::make_tuple(97, 0, 52, 9, 16, -5.0f, -1.0f, 9));
    EXPECT_STREQ(set[529].code, "WP");
    EXPECT_EQ(std::tie(set[529].branchCount, set[529].branchAngleBase, set[529].branchAngleTop,
                       set[529].stemColor, set[529].fourthColor, set[529].auxFloat3),
              std::make_tuple(130, -3.75f, 5.25f, 13, 18, 0.65f));

    // Only the first entry names std::pair; it fixes the element type, which lets the others be
    // plain braces.
    for (auto [a, b] : {std::pair{"BP", "SB"}, {"DEFAULT", "HT"}, {"DEFAULT", "ML"}, {"JP", "PJ"},
                        {"MB", "MR"}, {"PW", "WP"}, {"SNAG3", "SNAG4"}, {"SP", "SW"}})
        EXPECT_TRUE(same_group(group(groups, a), group(groups, b))) << a << " " << b;
    const Group& dflt = group(groups, "DEFAULT");
    const Group& dash = group(groups, "--");
    ASSERT_EQ(dash.rows.size(), 6u);
    // The "--" group has no 93 row and begins at 94, so its row k lines up with row k + 1 of
    // DEFAULT.
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_TRUE(same_values(*dash.rows[k], *dflt.rows[k + 1]));

    // The 99 and 95 counts differ here (269 and 180), so in this table a 95 record is not simply a
    // recolored 99 record, as it is in the second table.
    EXPECT_EQ(row_with(group(groups, "BE"), 99)->branchCount, 269);
    EXPECT_EQ(row_with(group(groups, "BE"), 95)->branchCount, 180);
    EXPECT_EQ(row_with(group(groups, "MH"), 99)->branchCount, 769);
    EXPECT_EQ(row_with(group(groups, "DF"), 93)->whorlCount, 1);

    // The seven variants derive from the 95 record.
    for (const Group& g : groups) {
        // Shorter groups, such as the six rows of "--", are skipped because the lookups below
        // dereference keys 93 to 98 without a null check.
        if (g.rows.size() != 7)
            continue;
        SCOPED_TRACE(g.code);
        const TreeForm& r95 = *row_with(g, 95);
        const bool familyB = r95.formClass == 0;
        // These three variants carry no branches. A 95 record with formClass 0 switches to
        // formClass 1 and auxInt 81, while any other class passes both values on unchanged.
        for (int k : {93, 94, 96}) {
            const TreeForm& r = *row_with(g, k);
            EXPECT_EQ(r.branchCount, 0);
            EXPECT_EQ(r.formClass, familyB ? 1 : r95.formClass);
            EXPECT_EQ(r.auxInt, familyB ? 81 : r95.auxInt);
            // 96 is left out because its colors follow the sum rule checked earlier.
            if (k != 96)
                EXPECT_TRUE(r.stemColor == r95.stemColor && r.fourthColor == r95.stemColor);
            // 93 is exempt from the scaling; for 94 and 96 a 95 value of 120 becomes 96.
            if (k != 93)
                EXPECT_FLOAT_EQ(r.auxFloat2, r95.auxFloat2 * 0.8f);
        }
        EXPECT_EQ(row_with(g, 94)->whorlCount, familyB ? 20 : r95.whorlCount);
        const TreeForm& r97 = *row_with(g, 97);
        if (familyB) {
            // Integer arithmetic that multiplies first and then drops the remainder: 130 gives 520
            // / 10 = 52, and 133 gives 532 / 10 = 53.
            EXPECT_EQ(r97.branchCount, r95.branchCount * 4 / 10);
            EXPECT_EQ(r97.branchAngleBase, -5.0f);
            EXPECT_EQ(r97.branchAngleTop, -1.0f);
        } else {
            EXPECT_EQ(r97.branchCount, 0);
            // Whorls are rounded to the nearest integer, unlike the truncated branch count above:
            // 17 gives 13.6 and so 14, while 13 gives 10.4 and so 10.
            EXPECT_EQ(r97.whorlCount, int(std::lround(0.8 * r95.whorlCount)));
        }
        // Integer halving, so an odd count rounds down: 269 would give 134.
        EXPECT_EQ(row_with(g, 98)->branchCount, r95.branchCount / 2);
    }
}

TEST(TreeFormsBc, RunsStructureAndSharedForms)
{
    const auto& set = tarvikTreeFormsBc();
    ASSERT_EQ(set.size(), 128u);
    const auto groups = groups_of(set);
    ASSERT_EQ(groups.size(), 31u);
    // Groups are not in alphabetical order in this table, as CW at 30 comes before CAR at 36, so
    // the ordering checks of the first test are not repeated here.
    EXPECT_EQ(group(groups, "CW").first, 30u);
    EXPECT_EQ(group(groups, "CAR").first, 36u);
    EXPECT_EQ(group(groups, "SE").first, 110u);
    EXPECT_STREQ(set[127].code, "TRUCK");
    EXPECT_EQ(set[127].variantKey, 99);
    EXPECT_STREQ(set[0].code, "--");
    EXPECT_EQ(set[0].variantKey, 95);

    // Shown rows (a selection of their fields).
    EXPECT_EQ(std::tie(set[4].branchCount, set[4].whorlCount, set[4].foliageColor, set[4].fourthColor),
              std::make_tuple(190, 13, 18, 18));
    EXPECT_EQ(std::tie(set[11].branchCount, set[11].auxFloat1, set[11].auxInt, set[11].profileRadius1,
                       set[11].profileRadius2, set[11].profileHeight2),
              std::make_tuple(200, 0.3f, 51, 0.96f, 0.81f, 1.0f));
    // The second profile point sits at height 1.0 with radius 0.81, so evaluating the profile
    // there must return that radius. The tolerance allows for rounding in the calculation.
    EXPECT_NEAR(set[11].crownProfileAt(1.0f), 0.81f, 1e-6f);
    EXPECT_EQ(std::tie(set[21].variantKey, set[21].branchCount, set[21].whorlCount, set[21].auxInt),
              std::make_tuple(97, 224, 19, 29));
    EXPECT_EQ(std::tie(set[44].formClass, set[44].whorlCount, set[44].auxInt, set[44].stemColor, set[44].auxFloat2),
              std::make_tuple(1, 20, 81, 9, 96.0f));
    EXPECT_EQ(std::tie(set[49].foliageColor, set[49].fourthColor), std::make_tuple(0, 0));
    EXPECT_EQ(std::tie(set[67].branchCount, set[67].whorlCount, set[67].profileHeight2),
              std::make_tuple(280, 50, 0.9f));
    EXPECT_EQ(std::tie(set[102].branchAngleBase, set[102].branchAngleTop), std::make_tuple(-26.0f, -40.38f));
    EXPECT_EQ(std::tie(set[117].stemColor, set[117].branchColor, set[117].auxFloat2),
              std::make_tuple(10, 8, 140.0f));

    for (auto [a, b] : {std::pair{"EP", "OH"}, {"FD", "OC"}, {"SNAG3", "SNAG4"}})
        EXPECT_TRUE(same_group(group(groups, a), group(groups, b))) << a;
    const auto on = groups_of(tarvikTreeFormsOn());
    int shared = 0;
    for (const Group& g : groups) {
        SCOPED_TRACE(g.code);
        const TreeForm* r95 = row_with(g, 95);
        const TreeForm* r99 = row_with(g, 99);
        // Either variant may be absent from a group. Where both exist, 95 must equal 99 apart from
        // its key and a fourthColor of 1; the edits go into a copy, so the table stays untouched.
        if (r95 && r99) {
            TreeForm x = *r99;
            x.variantKey = 95;
            x.fourthColor = 1;
            EXPECT_TRUE(same_values(*r95, x));
        }
        // Rows are counted as they are compared, because a listed code that vanished from this
        // table would otherwise just skip the comparison.
        if (is_object_or_snag(g.code)) {
            EXPECT_TRUE(same_group(g, group(on, g.code)));
            shared += int(g.rows.size());
        }
        // A group with a 94 row must also have a 95 row, since r95 is dereferenced here for the
        // 0.8 scaling.
        if (const TreeForm* r94 = row_with(g, 94)) {
            EXPECT_EQ(r94->formClass, 1);
            EXPECT_EQ(r94->branchCount, 0);
            // The three equalities chain together, so all four colors must be the same.
            EXPECT_TRUE(r94->stemColor == r94->branchColor && r94->foliageColor == r94->fourthColor &&
                        r94->stemColor == r94->fourthColor);
            EXPECT_FLOAT_EQ(r94->auxFloat2, r95->auxFloat2 * 0.8f);
        }
        // A 97 row needs a 99 row beside it, whose formClass picks the branch, and for class 0 a
        // 98 row as well.
        if (const TreeForm* r97 = row_with(g, 97)) {
            if (r99->formClass == 0) {
                // Cross-multiplying states the 0.8 ratio without rounding: the 224 branches of
                // record 21 require 280 in its 98 row, as 2240 = 280 * 8.
                EXPECT_EQ(r97->branchCount * 10, row_with(g, 98)->branchCount * 8);
                EXPECT_EQ(std::tie(r97->branchAngleBase, r97->branchAngleTop), std::make_tuple(-5.0f, -1.0f));
                EXPECT_EQ(r97->branchColor, 9);
            } else {
                EXPECT_EQ(r97->branchCount, 0);
            }
        }
        // The limit of 17 holds for stemColor only; record 4 has 18 in both foliageColor and
        // fourthColor.
        for (const TreeForm* r : g.rows)
            EXPECT_LE(r->stemColor, 17);
    }
    EXPECT_EQ(shared, 27);
}
