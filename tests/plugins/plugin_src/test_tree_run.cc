// The run of the tree-segmentation plug-in the loader tests load (its
// metadata: test_tree_plugin.cc): every point of tree 7.
// With heights that are not normalised it fails with a message that fills
// the whole error buffer, without a terminator.

#include <cstdint>
#include <cstring>
#include <vector>

#include "canopy/segmentation_types.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

extern "C" __attribute__((visibility("default"))) bool
tarvik_tree_plugin_run_v1(const std::vector<tarvik::Point>* points, const tarvik::DTMGrid*, bool heightsNormalized,
                          const void*, tarvik::TreeDetectionOutput* output, char* error, std::uint64_t errorSize)
{
    if (!heightsNormalized) {
        std::memset(error, 'e', static_cast<std::size_t>(errorSize));
        return false;
    }
    output->labels.assign(points->size(), 7);
    return true;
}
