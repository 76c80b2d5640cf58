#pragma once
// A merge sort on the process worker pool.
//
// libstdc++'s parallel algorithms need TBB and otherwise run serially, so the
// level-of-detail builds sort with this instead. Callers give a strict total
// order (every key ends with the point index), which makes the result one
// fixed permutation whatever the thread count or the split.

#include "runtime/worker_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::lod {

// Ranges below this size are sorted on the calling thread: splitting them costs
// more than it saves.
inline constexpr std::size_t kParallelSortMinimum = std::size_t(1) << 16;

namespace detail {

// Position in a where the merge of a and b has emitted `diagonal` elements
// (the merge-path split); the first `result` elements of a and the first
// diagonal - result elements of b come first.
template <class T, class Less>
std::size_t merge_path_split(const T* a, std::size_t na, const T* b, std::size_t nb,
                             std::size_t diagonal, Less less)
{
    std::size_t lo = diagonal > nb ? diagonal - nb : 0;
    std::size_t hi = std::min(diagonal, na);
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo) / 2;
        // Take a[i] before b[diagonal - i - 1] unless b's element is smaller;
        // equal elements come from a first, which keeps the merge stable.
        if (!less(b[diagonal - i - 1], a[i]))
            lo = i + 1;
        else
            hi = i;
    }
    return lo;
}

} // namespace detail

// Sorts data[0, n) by `less`; stable for equal elements. workers <= 0 asks the
// worker-count rule.
template <class T, class Less>
void parallel_sort(T* data, std::size_t n, Less less, int workers = 0)
{
    if (workers <= 0)
        workers = worker_count();
    if (n < kParallelSortMinimum || workers <= 1 || is_pool_thread) {
        std::stable_sort(data, data + n, less);
        return;
    }
    // Runs of at least half the serial minimum; a power of two count so the
    // merge rounds pair up evenly.
    std::size_t runs = 1;
    while (runs < static_cast<std::size_t>(workers) * 2 && n / (runs * 2) >= kParallelSortMinimum / 2)
        runs *= 2;
    if (runs == 1) {
        std::stable_sort(data, data + n, less);
        return;
    }
    auto run_begin = [n, runs](std::size_t r) { return n * r / runs; };

    parallel_for(runs, workers, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r)
            std::stable_sort(data + run_begin(r), data + run_begin(r + 1), less);
    });

    std::vector<T> buffer(n);
    T* src = data;
    T* dst = buffer.data();
    // Each round merges neighbouring runs; the output of every merge is cut into
    // pieces by merge path so that even the last round keeps all workers busy.
    const std::size_t pieces_per_round = static_cast<std::size_t>(workers) * 4;
    for (std::size_t width = 1; width < runs; width *= 2) {
        const std::size_t merges = runs / (width * 2);
        const std::size_t pieces_per_merge = std::max<std::size_t>(1, pieces_per_round / merges);
        parallel_for(merges * pieces_per_merge, workers, [&](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t job = b; job < e; ++job) {
                const std::size_t m = job / pieces_per_merge;
                const std::size_t piece = job % pieces_per_merge;
                const std::size_t begin = run_begin(m * width * 2);
                const std::size_t middle = run_begin(m * width * 2 + width);
                const std::size_t end = run_begin(m * width * 2 + width * 2);
                const T* a = src + begin;
                const T* bb = src + middle;
                const std::size_t na = middle - begin;
                const std::size_t nb = end - middle;
                const std::size_t total = na + nb;
                const std::size_t d0 = total * piece / pieces_per_merge;
                const std::size_t d1 = total * (piece + 1) / pieces_per_merge;
                const std::size_t i0 = detail::merge_path_split(a, na, bb, nb, d0, less);
                const std::size_t i1 = detail::merge_path_split(a, na, bb, nb, d1, less);
                std::merge(a + i0, a + i1, bb + (d0 - i0), bb + (d1 - i1), dst + begin + d0, less);
            }
        });
        std::swap(src, dst);
    }
    if (src != data)
        std::copy(src, src + n, data);
}

template <class T, class Less>
void parallel_sort(std::vector<T>& values, Less less, int workers = 0)
{
    parallel_sort(values.data(), values.size(), less, workers);
}

} // namespace tarvik::lod
