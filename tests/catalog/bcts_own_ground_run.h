#pragma once
// One Catalog run over the four real bcts tiles with the files' own ground,
// shared by the checks of its final products (terrain mosaics, plot metrics,
// class census and contours, clips): a Slope and a TRI node (TRI the lower
// id, listed second), a Classification node and a Contours node every 2 m,
// the buffered grids kept; and the whole cloud's DTM from every record on
// the run's lattice. The suite runs in one process, so the run is made once.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/catalog_whole_cloud.h"
#include "support/test_support.h"
#include "terrain/dtm_interpolation.h"

namespace tarvik::test {

class BctsOwnGroundRun : public ::testing::Test {
public:
    static constexpr double kContourInterval = 2.0;

protected:
    static void SetUpTestSuite()
    {
        namespace fs = std::filesystem;
        const fs::path first = shared_data_file("bcts/bcts_1.laz");
        if (first.empty())
            return;
        dir_ = std::make_unique<TempDir>();
        run_ = std::make_unique<CatalogPipelineRun>();
        CatalogPipelineRun& run = *run_;
        run.options.apply_command_line_defaults();
        run.options.input_dir = first.parent_path();
        run.options.output_dir = dir_->path() / "tiled";
        run.options.products = "terrain";
        run.options.use_existing_ground = true;
        CatalogDtmAnalysisStep slope;
        slope.node_id = 7;
        slope.product = "Slope";
        CatalogDtmAnalysisStep tri;
        tri.node_id = 3;
        tri.product = "Terrain Ruggedness Index (TRI)";
        run.options.steps.analysis = {slope, tri};
        run.options.steps.classifications.push_back({});
        CatalogContourStep contours;
        contours.node_id = 9;
        contours.interval = kContourInterval;
        run.options.steps.contours.push_back(contours);
        run.options.terrain_cache = false;
        run.options.build_index = false; // the shared data folder is read-only: its .lax files serve
        run.options.keep_buffered_grids = true;
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        run_catalog_pipeline_tiles(run);
        const std::size_t failed = first_failed_catalog_tile(run);
        ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;

        std::vector<TerrainWorkPoint> xyz;
        std::vector<std::uint8_t> ground;
        for (const std::unique_ptr<SpatialLasReader>& reader : run.readers)
            ASSERT_TRUE(reader->read_rect_xyz_class(every_record(run.transform), xyz, ground, error)) << error;
        ASSERT_EQ(xyz.size(), 2834350u);
        DTMParams dtm = run.options.dtm;
        dtm.align_grid = true;
        dtm.align_origin_x = run.transform.shift_x;
        dtm.align_origin_y = run.transform.shift_y;
        whole_dtm_ = std::make_unique<DTMGrid>(TerrainSurfaceBuilder().build(xyz, ground, dtm, nullptr));
        ASSERT_TRUE(whole_dtm_->usable());
    }
    static void TearDownTestSuite()
    {
        whole_dtm_.reset();
        run_.reset();
        dir_.reset();
    }
    void SetUp() override
    {
        if (!run_)
            GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
        ASSERT_NE(whole_dtm_, nullptr) << "the shared Catalog run did not finish";
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<CatalogPipelineRun> run_;
    static inline std::unique_ptr<DTMGrid> whole_dtm_;
};

} // namespace tarvik::test
