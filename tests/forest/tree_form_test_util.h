/*
 * Compares tree forms by value and splits a set into groups of neighbouring rows with the same
 * code, for rules that tie those rows together. Groups point into the set they came from, so that
 * set must outlive them and must not be resized.
 */
#pragma once
// Helpers shared by the tree-form tests.

#include "forest/tree_form.h"

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tarvik::test {

// A new numeric field must be added here, or same_values and the helpers built on it will not
// notice differences in it.
inline auto values_of(const TreeForm& f)
{
    return std::make_tuple(f.variantKey, f.variantSubKey, f.formClass, f.branchCount, f.whorlCount,
                           f.auxFloat1, f.auxInt, f.profileRadius1, f.profileHeight1, f.profileRadius2,
                           f.profileHeight2, f.branchAngleBase, f.branchAngleTop, f.stemColor,
                           f.branchColor, f.foliageColor, f.fourthColor, f.auxFloat2, f.auxFloat3,
                           f.auxFloat4, f.auxFloat5);
}

// Equal in every field but the code.
inline bool same_values(const TreeForm& a, const TreeForm& b) { return values_of(a) == values_of(b); }

struct Group {
    std::string code;
    // Index in the set of the group's first row.
    std::size_t first = 0;
    std::vector<const TreeForm*> rows;
};

// Runs of equal codes in set order.
inline std::vector<Group> groups_of(const std::vector<TreeForm>& set)
{
    std::vector<Group> out;
    for (std::size_t i = 0; i < set.size(); ++i) {
        // Looks at the previous group alone, so a code that returns after another one opens a
        // second group.
        if (out.empty() || out.back().code != set[i].code)
            out.push_back({set[i].code, i, {}});
        out.back().rows.push_back(&set[i]);
    }
    return out;
}

inline const Group& group(const std::vector<Group>& groups, const std::string& code)
{
    for (const auto& g : groups)
        if (g.code == code)
            return g;
    // Static, so the reference returned for an unknown code stays valid; that group has no rows.
    static const Group none;
    return none;
}

inline bool same_group(const Group& a, const Group& b)
{
    // Sizes must match first, as the loop indexes both groups by the length of a.
    if (a.rows.size() != b.rows.size())
        return false;
    for (std::size_t i = 0; i < a.rows.size(); ++i)
        if (!same_values(*a.rows[i], *b.rows[i]))
            return false;
    return true;
}

// Number of distinct value sets over the codes of a set.
inline std::size_t distinct_value_sets(const std::vector<Group>& groups)
{
    std::vector<const Group*> reps;
    for (const auto& g : groups) {
        bool found = false;
        // Each group is compared with one representative per value set found so far, which makes
        // the count independent of the codes.
        for (const Group* r : reps)
            found = found || same_group(*r, g);
        if (!found)
            reps.push_back(&g);
    }
    return reps.size();
}

inline const TreeForm* row_with(const Group& g, int key)
{
    // Returns the first match, or null if the group lacks the key; callers must check before using
    // it.
    for (const TreeForm* r : g.rows)
        if (r->variantKey == key)
            return r;
    return nullptr;
}

} // namespace tarvik::test
