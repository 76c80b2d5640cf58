/*
 * Checks the tree form tables by comparing the returned vectors with hand-typed rows and with
 * rules that tie the rows of one code to each other. The default set is spot-checked by position.
 * The east and west sets are first cut into runs of equal codes by the shared helpers, and each
 * run that fits the size filter then has its rows checked against its last row, the one with key
 * 99. Sizes are asserted before fixed positions are read, because a shorter table would put those
 * indexes out of range.
 */
#include "forest/tree_form.h"
#include "tree_form_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// True when the first count groups have strictly rising codes, so two equal neighbours fail as
// well. A count of 0 or 1 gives true, and count must not exceed groups.size(). The limit lets the
// west test leave out its closing groups, which do not follow the order.
bool codes_ascending(const std::vector<Group>& groups, std::size_t count)
{
    for (std::size_t i = 1; i < count; ++i)
        if (!(groups[i - 1].code < groups[i].code))
            return false;
    return true;
}

} // namespace

TEST(TreeFormsDefault, HoldsRowsTypedFromItsTables)
{
    const auto& set = tarvikTreeFormsDefault();
    // An assertion that stops the test, since the rows below index up to position 76.
    ASSERT_EQ(set.size(), 77u);
    // Whole records typed from the set's three tables (keys and branches,
    // crown profile and angles, colours and the rest), spread over its kinds
    // of rows: named forms, numeric and letter codes, classes 1 to 3, the R6
    // forms with their sub-keys, and the first and last positions.
    const struct {
        std::size_t position;
        TreeForm form;
    } rows[] = {
        {0, {"@flame.eob", 99, 99, 15, 100, 0, 0.0f, 47, 1.0f, 0.1f, 0.6f, 0.8f, 0.05f, 0.05f, 0, 1, 0, 0, 38.0f, 0.4f,
             18.0f, 0.0f}},
        {3, {"11", 99, 99, 0, 370, 15, 0.0f, 12, 0.92f, 0.25f, 0.28f, 0.87f, -4.5f, 3.8f, 16, 16, 6, 5, 26.0f, 0.4f, 5.0f,
             1.0f}},
        {10, {"000", 99, 99, 0, 20, 0, 0.0f, 61, 0.17f, 0.1f, 0.34f, 0.83f, -3.7f, 6.0f, 19, 19, 17, 2, 140.0f, 0.4f,
              15.0f, 0.0f}},
        {25, {"312", 99, 99, 1, 300, 8, -0.01f, 22, 0.8f, 0.1f, 1.0f, 1.0f, 78.0f, 9.0f, 10, 8, 18, 4, 22.0f, 0.96f, 5.0f,
              1.0f}},
        {34, {"SHRUB", 99, 99, 3, 100, 0, 0.0f, 83, 1.0f, 0.1f, 1.0f, 0.8f, 0.05f, 0.05f, 12, 12, 18, 7, 3.0f, 1.0f, 3.0f,
              2.0f}},
        {46, {"L", 98, 99, 0, 90, 34, 0.0f, 49, 1.0f, 0.15f, 0.63f, 0.57f, -2.4f, 5.0f, 14, 2, 15, 1, 120.0f, 0.55f, 17.0f,
              0.0f}},
        {50, {"MARKER", 99, 99, 15, 0, 0, 0.0f, 50, 1.0f, 0.94f, 0.03f, 1.0f, 0.1f, 0.0f, 0, 0, 0, 0, 72.0f, 0.4f, 72.0f,
              2.0f}},
        {65, {"WP", 98, 99, 0, 150, 11, 0.0f, 23, 1.0f, 0.17f, 0.53f, 0.82f, -2.15f, 2.65f, 8, 17, 14, 0, 120.0f, 0.65f,
              14.0f, 0.0f}},
        {67, {"R6CLUMP", 99, 99, 2, 50, 6, -0.1f, 47, 0.5f, 0.4f, 1.0f, 0.8f, 70.05f, 38.05f, 10, 13, 6, 18, 20.0f, 0.9f,
              5.0f, 2.0f}},
        {72, {"R6SNAG", 98, 23, 0, 20, 15, 0.0f, 83, 1.0f, 0.01f, 0.35f, 0.55f, -6.4f, -2.2f, 16, 16, 16, 16, 112.0f, 0.6f,
              15.0f, 0.0f}},
        {76, {"R6STUMP", 98, 99, 0, 0, 15, 0.0f, 49, 1.0f, 0.15f, 0.83f, 0.55f, -0.6f, 8.2f, 10, 10, 9, 9, 112.0f, 0.6f,
              15.0f, 0.0f}},
    };
    for (const auto& r : rows) {
        const TreeForm& f = set[r.position];
        // The code needs its own check because same_values leaves it out of the comparison.
        EXPECT_STREQ(f.code, r.form.code) << r.position;
        EXPECT_TRUE(same_values(f, r.form)) << "position " << r.position << " (" << r.form.code << ")";
    }
    EXPECT_STREQ(set[41].code, "DEFAULT");
    // Twin codes carry one form: 81, 93, 081 and 093.
    EXPECT_TRUE(same_values(set[7], set[8]) && same_values(set[7], set[15]) && same_values(set[7], set[16]));
}

TEST(TreeFormsEast, FollowsItsGroupRules)
{
    const auto& set = tarvikTreeFormsEast();
    ASSERT_EQ(set.size(), 1077u);
    // Grouping relies on rows of one code lying next to each other; a code that came back later
    // would start a second group and change the count.
    const auto groups = groups_of(set);
    // RANGEPOLE's four pairs form one run of eight rows.
    ASSERT_EQ(groups.size(), 188u);
    // Strictly rising order over all groups also proves that no code occurs in two separate runs.
    EXPECT_TRUE(codes_ascending(groups, groups.size()));
    EXPECT_STREQ(set[6].code, "@flame.eob");
    EXPECT_STREQ(set[7].code, "AB");
    EXPECT_EQ(set[7].variantKey, 94);
    EXPECT_STREQ(set[1076].code, "YY");
    EXPECT_EQ(set[1076].variantKey, 99);
    // The six rows at the head of the set carry the same values as DEFAULT at 249 to 254, so a
    // change to one block has to be made in the other too.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(set[249 + i].code, "DEFAULT");
        EXPECT_TRUE(same_values(set[i], set[249 + i])) << i;
    }
    // Two rows alternate four times: an even offset from 707 must equal row 707 and an odd one row
    // 708. The run of eight also falls outside the six-row filter used further down.
    for (std::size_t i = 707; i < 715; ++i) {
        EXPECT_STREQ(set[i].code, "RANGEPOLE");
        EXPECT_TRUE(same_values(set[i], set[707 + (i - 707) % 2])) << i;
    }
    EXPECT_EQ(set[707].variantKey, 95);
    EXPECT_EQ(set[707].fourthColor, 1);

    // Shown rows of JP (381-386) and SE (807-812): key, class, counts, colours.
    const int jp[6][8] = {{94, 1, 0, 20, 13, 13, 13, 13}, {95, 0, 120, 20, 13, 10, 6, 1},
                          {96, 1, 0, 20, 16, 16, 16, 16}, {97, 0, 48, 20, 16, 9, 16, 16},
                          {98, 0, 60, 20, 13, 10, 1, 0},  {99, 0, 120, 20, 13, 10, 6, 18}};
    const int se[6][8] = {{94, 3, 0, 6, 16, 16, 16, 16}, {95, 2, 160, 12, 16, 10, 7, 1},
                          {96, 3, 0, 6, 16, 16, 16, 16}, {97, 3, 0, 5, 16, 16, 16, 16},
                          {98, 3, 70, 6, 16, 13, 1, 0},  {99, 2, 160, 12, 16, 10, 7, 11}};
    // Row i of each table sits at its start position plus i, so JP is read from 381 and SE from
    // 807 in the same pass.
    for (int i = 0; i < 6; ++i) {
        for (auto [pos, want, code] : {std::tuple{381, jp[i], "JP"}, std::tuple{807, se[i], "SE"}}) {
            const TreeForm& f = set[std::size_t(pos + i)];
            EXPECT_STREQ(f.code, code);
            const int got[8] = {f.variantKey, f.formClass, f.branchCount, f.whorlCount,
                                f.stemColor, f.branchColor, f.foliageColor, f.fourthColor};
            EXPECT_TRUE(std::equal(got, got + 8, want)) << code << " row " << i;
        }
    }
    EXPECT_EQ(set[386].profileHeight1, 0.15f);
    EXPECT_EQ(set[386].branchAngleTop, 5.85f);
    EXPECT_EQ(set[812].branchAngleTop, 75.0f);
    EXPECT_TRUE(same_values(set[808], set[740]) && same_values(set[812], set[744])); // RL shares 95 and 99

    // Tallies of the groups by the form class of their 99 row. They also prove that the loop below
    // really visited the groups and did not skip them through its filter.
    int class0 = 0, class1 = 0, class2 = 0, class3 = 0;
    for (const Group& g : groups) {
        // SE is left out because it breaks the rules below. Derived from its 99 row, row 94 would
        // have class 2 and 12 whorls, but the table above gives it class 3 and 6 whorls.
        if (g.rows.size() != 6 || g.code == "SE")
            continue;
        // Row 99 is the source from which the other five are rebuilt. Index 5 is right because the
        // key check below requires the rows to run from 94 to 99 without a gap.
        const TreeForm& r99 = *g.rows[5];
        SCOPED_TRACE(g.code);
        const bool zero = r99.formClass == 0;
        (zero ? class0 : r99.formClass == 1 ? class1 : r99.formClass == 2 ? class2 : class3)++;
        // A multiple of ten keeps the integer arithmetic for rows 97 and 98 exact: 120 gives 48
        // and 60 with nothing cut off.
        EXPECT_EQ(r99.branchCount % 10, 0);
        for (std::size_t k = 0; k < 6; ++k) {
            const TreeForm& r = *g.rows[k];
            EXPECT_EQ(r.variantKey, 94 + int(k));
            // One value per float field across the group.
            EXPECT_EQ(std::tie(r.auxFloat1, r.profileRadius1, r.profileHeight1, r.profileRadius2, r.profileHeight2,
                               r.branchAngleBase, r.branchAngleTop, r.auxFloat2, r.auxFloat3, r.auxFloat4,
                               r.auxFloat5),
                      std::tie(r99.auxFloat1, r99.profileRadius1, r99.profileHeight1, r99.profileRadius2,
                               r99.profileHeight2, r99.branchAngleBase, r99.branchAngleTop, r99.auxFloat2,
                               r99.auxFloat3, r99.auxFloat4, r99.auxFloat5));
        }
        // Row 94 has no branches and paints all four parts in the stem colour. For a class 0 form
        // it also moves to class 1 with 20 whorls: JP's 99 row with class 0, 120 branches and stem
        // colour 13 gives class 1, 0 branches and 13 four times.
        TreeForm r94 = r99;
        r94.variantKey = 94;
        r94.branchCount = 0;
        r94.branchColor = r94.foliageColor = r94.fourthColor = r99.stemColor;
        if (zero) {
            r94.formClass = 1;
            r94.whorlCount = 20;
            r94.auxInt = 81;
        }
        // Row 95 differs from row 99 in its key and its fourth colour alone; in JP that colour
        // goes from 18 to 1.
        TreeForm r95 = r99;
        r95.variantKey = 95;
        r95.fourthColor = 1;
        // Copied from r94 after its class, whorl and auxInt changes, so the order matters: a copy
        // taken earlier, or from r99, would miss them.
        TreeForm r96 = r94;
        r96.variantKey = 96;
        r96.stemColor = r96.branchColor = r96.foliageColor = r96.fourthColor = 16;
        TreeForm r97 = r99;
        r97.variantKey = 97;
        if (zero) {
            // Multiplying before dividing keeps this an exact 40 percent; 4 / 10 on its own would
            // be 0 in integers. JP has 120 * 4 / 10 = 48.
            r97.branchCount = r99.branchCount * 4 / 10;
            r97.stemColor = r97.foliageColor = r97.fourthColor = 16;
            r97.branchColor = 9;
        } else {
            r97.branchCount = 0;
            // Rounds to the nearest whole whorl instead of cutting off: 12 whorls give 9.6 and so
            // 10, where a plain cast would give 9.
            r97.whorlCount = int(std::lround(0.8 * r99.whorlCount));
            r97.stemColor = r97.branchColor = r97.foliageColor = r97.fourthColor = 16;
        }
        // Row 98 keeps half the branches of row 99 along with its class and whorls. JP's 120
        // becomes 60, with foliage colour 1 and fourth colour 0.
        TreeForm r98 = r99;
        r98.variantKey = 98;
        r98.branchCount = r99.branchCount / 2;
        r98.foliageColor = 1;
        r98.fourthColor = 0;
        // The order must match the group's rows, since entry k is compared with the row of key 94
        // + k.
        const TreeForm* expected[] = {&r94, &r95, &r96, &r97, &r98};
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_TRUE(same_values(*g.rows[k], *expected[k])) << "row " << 94 + k;
        EXPECT_GE(r99.stemColor, 1); // 0 only as the 98 row's fourth colour
    }
    // The four tallies add up to 173 groups, and SE makes 174 six-row groups among the 188.
    EXPECT_EQ(class0, 33);
    EXPECT_EQ(class1, 30);
    EXPECT_EQ(class2, 81); // plus SE
    EXPECT_EQ(class3, 29);

    // Codes in one list share all their row values. Each is compared with the first name of its
    // list, which is enough because equality carries over between them.
    for (const auto& names : {std::vector<std::string>{"JP", "PD", "PP", "PU", "SP", "TM", "VP"},
                              std::vector<std::string>{"--", "AP", "DEFAULT", "HT", "NC", "OT"},
                              std::vector<std::string>{"BA", "PA", "UA"},
                              std::vector<std::string>{"OG", "WT"},
                              std::vector<std::string>{"SNAG3", "SNAG4"}})
        for (const auto& n : names)
            EXPECT_TRUE(same_group(group(groups, names[0]), group(groups, n))) << n;
    // With 188 groups and 123 distinct value sets, 65 groups repeat the values of an earlier one.
    EXPECT_EQ(distinct_value_sets(groups), 123u);
}

TEST(TreeFormsWest, FollowsItsGroupRules)
{
    const auto& set = tarvikTreeFormsWest();
    ASSERT_EQ(set.size(), 1240u);
    const auto groups = groups_of(set);
    ASSERT_EQ(groups.size(), 205u);
    EXPECT_TRUE(codes_ascending(groups, 199));
    // The last six groups stand after the sorted part in this fixed order and repeat AD row for
    // row. Six rows each from 1204 on end at 1239, the last position of the set.
    const char* closing[] = {"AK", "LE", "IF", "IM", "IH", "IK"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(groups[199 + i].code, closing[i]);
        EXPECT_EQ(groups[199 + i].first, 1204 + 6 * i);
        EXPECT_TRUE(same_group(groups[199 + i], group(groups, "AD")));
    }
    EXPECT_STREQ(set[7].code, "AA");
    EXPECT_STREQ(set[1203].code, "YC");
    // The R6 forms are those of the default set.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(same_values(set[857 + i], tarvikTreeFormsDefault()[67 + i]) &&
                    std::string(set[857 + i].code) == tarvikTreeFormsDefault()[67 + i].code) << i;

    // AP 55-63: key, counts, auxInt, colours and its own profile in rows 91 and 92.
    const int ap[9][9] = {{90, 0, 230, 33, 23, 14, 9, 0, 15},  {91, 0, 230, 33, 23, 14, 9, 1, 15},
                          {92, 0, 75, 10, 23, 9, 1, 1, 1},     {94, 1, 0, 20, 81, 1, 1, 1, 1},
                          {95, 0, 230, 33, 23, 14, 9, 7, 1},   {96, 1, 0, 20, 81, 16, 16, 16, 16},
                          {97, 0, 72, 26, 49, 16, 9, 16, 16},  {98, 0, 90, 26, 49, 1, 9, 1, 2},
                          {99, 0, 230, 33, 23, 14, 9, 7, 18}};
    for (int i = 0; i < 9; ++i) {
        const TreeForm& f = set[std::size_t(55 + i)];
        EXPECT_STREQ(f.code, "AP");
        const int got[9] = {f.variantKey, f.formClass, f.branchCount, f.whorlCount, f.auxInt,
                            f.stemColor,  f.branchColor, f.foliageColor, f.fourthColor};
        EXPECT_TRUE(std::equal(got, got + 9, ap[i])) << "AP row " << i;
        // Row 1 of the table is key 91 and row 2 is key 92. Those two have their own profile
        // heights, while the other seven share 0.11 and 0.8, so the profile cannot be treated as
        // constant across a west group.
        EXPECT_EQ(f.profileHeight1, i == 1 ? 0.06f : i == 2 ? 0.01f : 0.11f);
        EXPECT_EQ(f.profileHeight2, i == 1 ? 0.7f : i == 2 ? 0.33f : 0.8f);
    }

    int nine = 0;
    for (const Group& g : groups) {
        if (g.rows.size() != 6 && g.rows.size() != 9)
            continue;
        // R6SNAG belongs to the forms compared with the default set above, and there it also uses
        // a sub-key, such as key 98 with sub-key 23, so the rules by key alone are not applied to
        // it.
        if (g.code == "R6SNAG")
            continue;
        SCOPED_TRACE(g.code);
        // The last row is the reference. The others are looked up by key because in a nine-row
        // group such as AP the keys 90 to 92 come first and shift the positions.
        const TreeForm& r99 = *g.rows.back();
        const TreeForm* r98 = row_with(g, 98);
        const TreeForm* r97 = row_with(g, 97);
        const TreeForm* r94 = row_with(g, 94);
        const TreeForm* r96 = row_with(g, 96);
        const TreeForm* r95 = row_with(g, 95);
        // Has to stop the test on a missing row, as the checks below dereference all five
        // pointers.
        ASSERT_TRUE(r94 && r95 && r96 && r97 && r98);
        EXPECT_EQ(row_with(g, 93), nullptr);
        if (g.rows.size() == 9) {
            ++nine;
            for (int k : {90, 91, 92})
                ASSERT_NE(row_with(g, k), nullptr);
            // Branch counts may stay level or fall from key 90 to 92, and key 90 may not exceed
            // key 99. AP has 230, 230 and 75 against 230.
            EXPECT_GE(row_with(g, 90)->branchCount, row_with(g, 91)->branchCount);
            EXPECT_GE(row_with(g, 91)->branchCount, row_with(g, 92)->branchCount);
            EXPECT_LE(row_with(g, 90)->branchCount, r99.branchCount);
        }
        // Chooses between two sets of rules. Classes 1 and 2 take the first, except for the three
        // codes named here; those three and the remaining classes take the second.
        const bool columnA = (r99.formClass == 1 || r99.formClass == 2) && g.code != "BF" && g.code != "MB" &&
                             g.code != "MC";
        EXPECT_EQ(r95->fourthColor, 1);
        EXPECT_EQ(r94->branchCount, 0);
        // A class 0 form becomes class 1 in its 94 row, while classes 1 to 3 keep their own:
        // max(1, 0) is 1 and max(1, 2) is 2.
        EXPECT_EQ(r94->formClass, std::max(1, r99.formClass));
        // Colour 16 in all four fields adds up to 64.
        EXPECT_EQ(r96->stemColor + r96->branchColor + r96->foliageColor + r96->fourthColor, 64);
        EXPECT_EQ(r96->whorlCount, r94->whorlCount);
        EXPECT_EQ(r96->auxInt, r94->auxInt);
        if (columnA) {
            EXPECT_EQ(r94->stemColor, r99.stemColor);
            EXPECT_EQ(r94->fourthColor, r99.stemColor);
            EXPECT_EQ(r97->branchCount, 0);
            EXPECT_EQ(r97->whorlCount, int(std::lround(0.8 * r99.whorlCount)));
            EXPECT_EQ(r98->whorlCount, r99.whorlCount);
            EXPECT_EQ(r98->stemColor, r99.stemColor);
        } else {
            // States that row 97 has four fifths of row 98's branches. Cross-multiplying avoids a
            // division that could round: AP has 72 * 10 = 720 and 90 * 8 = 720.
            EXPECT_EQ(r97->branchCount * 10, r98->branchCount * 8);
            EXPECT_EQ(r97->whorlCount, r98->whorlCount);
            EXPECT_EQ(r97->auxInt, r98->auxInt);
            EXPECT_EQ(r97->branchColor, 9);
            // These two codes have fixed numbers, which still satisfy the ratio above: 152 * 10
            // and 190 * 8 are both 1520.
            if (g.code == "CS" || g.code == "YC") {
                EXPECT_EQ(r94->stemColor, 8);
                EXPECT_EQ(r94->fourthColor, 7);
                EXPECT_EQ(r98->branchCount, 190);
                EXPECT_EQ(r97->branchCount, 152);
            } else {
                // The 94 row takes its fourth colour from the stem of row 98, except in LM, where
                // row 90 supplies it. That lookup needs LM to be a nine-row group.
                EXPECT_EQ(r94->fourthColor, g.code == "LM" ? row_with(g, 90)->stemColor : r98->stemColor);
                EXPECT_LE(r98->branchCount, r99.branchCount);
            }
            EXPECT_EQ(r94->whorlCount, g.code == "RF" ? 10 : 20);
            EXPECT_EQ(r94->auxInt, g.code == "AZ" ? r99.auxInt : 81);
        }
    }
    EXPECT_EQ(nine, 29);
    // LM is another group whose profile changes between its rows: the first has radius 1.0 and the
    // ninth 0.88.
    EXPECT_EQ(group(groups, "LM").rows[0]->profileRadius1, 1.0f);
    EXPECT_EQ(group(groups, "LM").rows[8]->profileRadius1, 0.88f);
    EXPECT_EQ(distinct_value_sets(groups), 78u);
}
