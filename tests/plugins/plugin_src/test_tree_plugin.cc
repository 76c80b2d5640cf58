// A tree-segmentation plug-in for the loader tests: every point of tree 7.
// With heights that are not normalised it fails with a message that fills
// the whole error buffer, without a terminator.

#include <cstdint>
#include <cstring>
#include <vector>

#include "canopy/segmentation_types.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

#if PLUGIN_VARIANT == 1
#define PLUGIN_METADATA "{\"abi\":1,\"id\":\"org.example.tree\",\"name\":\"Test trees\",\"version\":\"2.0\"}"
#elif PLUGIN_VARIANT == 2 // the same id as the first
#define PLUGIN_METADATA "{\"abi\":1,\"id\":\"org.example.tree\",\"name\":\"Second trees\",\"version\":\"3.0\"}"
#else // no version
#define PLUGIN_METADATA "{\"abi\":1,\"id\":\"org.example.bare\",\"name\":\"Bare trees\"}"
#endif

extern "C" __attribute__((visibility("default"))) const char* tarvik_tree_plugin_metadata_v1()
{
    return PLUGIN_METADATA;
}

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
