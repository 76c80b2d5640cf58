#pragma once
// Keeps a per-point array in step with a cloud whose points were thinned to a
// subset. Arrays count only while their length equals the point count, so an
// array of another length belongs to some other state and is left alone.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvik {

// `kept` are old point indices in the order the points now have; `oldCount`
// is the point count before thinning. Answers whether the array was reduced.
template <typename T, typename Index>
bool keepPerPointValues(std::vector<T>& values, const std::vector<Index>& kept, std::size_t oldCount)
{
    if (values.size() != oldCount)
        return false;
    std::vector<T> reduced;
    reduced.reserve(kept.size());
    for (const Index i : kept)
        reduced.push_back(values[static_cast<std::size_t>(i)]);
    values = std::move(reduced);
    return true;
}

} // namespace tarvik
