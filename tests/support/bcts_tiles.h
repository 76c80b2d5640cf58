#pragma once
// The four adjacent bcts tiles of the shared data, copied with their .lax
// sidecars into a temporary folder (the programs write sidecars beside the
// clouds they read) and opened as a streamed collection in a local frame.
// The test programs that include this link the catalog library.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "support/test_support.h"

namespace tarvik::test {

struct BctsTiles {
    TempDir dir;
    std::vector<std::filesystem::path> paths; // empty when the shared data is absent

    BctsTiles()
    {
        namespace fs = std::filesystem;
        for (int i = 1; i <= 4; ++i) {
            const fs::path laz = shared_data_file("bcts/bcts_" + std::to_string(i) + ".laz");
            const fs::path lax = shared_data_file("bcts/bcts_" + std::to_string(i) + ".lax");
            if (laz.empty() || lax.empty()) {
                paths.clear();
                return;
            }
            // Tile first, then its sidecar, so the sidecar is not older.
            for (const fs::path& p : {laz, lax}) {
                fs::copy_file(p, dir.path() / p.filename());
                fs::permissions(dir.path() / p.filename(), fs::perms::owner_read | fs::perms::owner_write);
            }
            paths.push_back(dir.path() / laz.filename());
        }
    }

    // Shifted by (-885000, -629000) so the local coordinates are small.
    std::shared_ptr<StreamingProjectCatalog> open() const
    {
        auto catalog = std::make_shared<StreamingProjectCatalog>();
        PointCloudLoadTransform t;
        t.shift_x = -885000.0;
        t.shift_y = -629000.0;
        t.shift_z = 0.0;
        std::string error;
        if (!catalog->open(paths, t, error))
            return nullptr;
        return catalog;
    }
};

} // namespace tarvik::test
