#pragma once
// The four bcts tiles as one collection of 2.8 million points, read once per
// test program, and the progressive TIN densification of the whole collection
// as a Catalog places it, run once: the tiling tests compare a part of the
// collection with it and the quality tests score it against the files' own
// ground class.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/terrain_work_point.h"
#include "runtime/worker_pool.h"
#include "support/test_support.h"
#include "terrain/ground_params.h"
#include "terrain/ptd_fronts.h"

namespace tarvik::test {

struct BctsCollection {
    // In the collection's frame: minus the rounded middle (cx, cy) of the box
    // of the four headers; z as stored.
    std::vector<TerrainWorkPoint> points;
    std::vector<std::uint8_t> classification;
    std::vector<std::uint8_t> source; // the file a point came from, 1 to 4
    double box[4] = {1e300, 1e300, -1e300, -1e300}; // world min x, min y, max x, max y
    double cx = 0.0, cy = 0.0;
};

// Null when the shared data are absent; a tile that cannot be read fails
// every calling test (and null). Test bodies run on one thread.
inline const BctsCollection* shared_bcts_collection()
{
    static std::unique_ptr<BctsCollection> loaded;
    static bool tried = false;
    static std::string failure;
    if (tried) {
        if (!failure.empty())
            ADD_FAILURE() << failure;
        return loaded.get();
    }
    tried = true;
    std::vector<las::LasReader> readers(4);
    auto fresh = std::make_unique<BctsCollection>();
    for (int f = 0; f < 4; ++f) {
        const std::filesystem::path path = shared_data_file("bcts/bcts_" + std::to_string(f + 1) + ".laz");
        if (path.empty())
            return nullptr;
        if (!readers[static_cast<std::size_t>(f)].open_reader(path)) {
            failure = "cannot read " + path.string() + ": " + readers[static_cast<std::size_t>(f)].get_error();
            ADD_FAILURE() << failure;
            return nullptr;
        }
        const las::LasHeader& h = readers[static_cast<std::size_t>(f)].header();
        fresh->box[0] = std::min(fresh->box[0], h.min_x);
        fresh->box[1] = std::min(fresh->box[1], h.min_y);
        fresh->box[2] = std::max(fresh->box[2], h.max_x);
        fresh->box[3] = std::max(fresh->box[3], h.max_y);
    }
    fresh->cx = std::round((fresh->box[0] + fresh->box[2]) * 0.5);
    fresh->cy = std::round((fresh->box[1] + fresh->box[3]) * 0.5);
    for (int f = 0; f < 4; ++f) {
        las::LasReader& reader = readers[static_cast<std::size_t>(f)];
        const las::LasHeader& h = reader.header();
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            if (!reader.read_point()) {
                failure = "cannot read bcts_" + std::to_string(f + 1) + ".laz: " + reader.get_error();
                ADD_FAILURE() << failure;
                return nullptr;
            }
            const las::LasPoint& lp = reader.point();
            fresh->points.push_back({static_cast<float>(lp.x * h.scale_x + h.offset_x - fresh->cx),
                                     static_cast<float>(lp.y * h.scale_y + h.offset_y - fresh->cy),
                                     static_cast<float>(lp.z * h.scale_z + h.offset_z)});
            fresh->classification.push_back(lp.classification);
            fresh->source.push_back(static_cast<std::uint8_t>(f + 1));
        }
    }
    loaded = std::move(fresh);
    return loaded.get();
}

// The densification's parameters for the collection's frame, as a Catalog
// gives them: the grids on the world lattice, the whole collection's box and
// record count.
inline GroundParams bcts_collection_params(const BctsCollection& c)
{
    GroundParams params;
    place_ground_grids(params, -c.cx, -c.cy, 1.0);
    place_ground_collection(params, c.box[0], c.box[1], c.box[2], c.box[3], c.points.size(), -c.cx, -c.cy, 1.0);
    return params;
}

// The whole collection's run: the tiled run (the single-engine switch unset)
// on two workers, with its closing message.
struct BctsCollectionRun {
    GroundResult result;
    std::string closing;
};

// Null when the shared data are absent. Test bodies run on one thread.
inline const BctsCollectionRun* shared_bcts_collection_run()
{
    static std::unique_ptr<BctsCollectionRun> run;
    if (run)
        return run.get();
    const BctsCollection* c = shared_bcts_collection();
    if (!c)
        return nullptr;
    const char* single = std::getenv("TARVIK_PTD_SINGLE");
    const std::string saved_single = single ? single : "";
    unsetenv("TARVIK_PTD_SINGLE");
    const int saved_workers = thread_worker_override;
    thread_worker_override = 2;
    auto fresh = std::make_unique<BctsCollectionRun>();
    fresh->result = run_ptd_mask(c->points, bcts_collection_params(*c),
                                 [&fresh](int, const std::string& message) { fresh->closing = message; });
    thread_worker_override = saved_workers;
    if (single)
        setenv("TARVIK_PTD_SINGLE", saved_single.c_str(), 1);
    run = std::move(fresh);
    return run.get();
}

} // namespace tarvik::test
