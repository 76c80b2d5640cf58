// The run-wide class and contour products of a Catalog run: the class
// census text, the classified copies of the sources written from the tiles'
// class records, and the contour pieces of the tiles joined into lines that
// run on across the tile borders, on the synthetic 2 x 2 plane catalog
// (a plane rising 1 cm per metre eastwards, so every contour is a straight
// north-south line crossing the border between the two rows of tiles).

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <gdal.h>
#include <ogr_api.h>
#include <gtest/gtest.h>

#include "catalog/catalog_class_products.h"
#include "catalog/catalog_pipeline.h"
#include "catalog_pipeline_fixture.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "support/test_support.h"
#include "terrain/contour_output.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CatalogClassProducts, CensusListsThePresentClassesInAscendingCodeWithTheirShare)
{
    struct Case {
        std::vector<std::pair<int, std::uint64_t>> counts;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{2, 1}, {1, 2}}, "class,count,pct\n1,2,66.6667\n2,1,33.3333\n"},
        {{{255, 4}}, "class,count,pct\n255,4,100\n"},
        {{{7, 1}, {0, 99999}}, "class,count,pct\n0,99999,99.999\n7,1,0.001\n"},
        {{{5, 1}, {6, 3999999}}, "class,count,pct\n5,1,2.5e-05\n6,3999999,100\n"},
    };
    for (const Case& c : cases) {
        CatalogClassHistogram h{};
        for (const auto& [code, count] : c.counts)
            h[static_cast<std::size_t>(code)] = count;
        EXPECT_EQ(catalog_class_census_csv(h), c.text);
    }
    // Two nodes' histograms add up; with no count the file is not written.
    CatalogClassHistogram a{}, b{};
    a[2] = 3;
    b[2] = 1;
    b[5] = 4;
    std::uint64_t total = 0;
    const CatalogClassHistogram sum = catalog_sum_class_histograms({a, b}, total);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(sum[2], 4u);
    EXPECT_EQ(sum[5], 4u);
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(write_catalog_class_census(dir / "Empty", CatalogClassHistogram{}, error));
    EXPECT_FALSE(fs::exists(dir / "Empty" / "class_counts.csv"));
    ASSERT_TRUE(write_catalog_class_census(dir / "Classification", sum, error)) << error;
    EXPECT_EQ(read_text(dir / "Classification" / "class_counts.csv"),
              "class,count,pct\n2,4,50\n5,4,50\n");
}

ContourSegment segment(float x0, float y0, float x1, float y1, float level)
{
    return {x0, y0, level, x1, y1, level, level};
}

// Hand-made pieces of two tiles, one above the other with a gap of 0.2
// between their cores: a line crossing the border with its two ends 0.3
// apart meets at their midpoint; a line that only touches the border on the
// lower tile's side is closed along it; an end on the catalog's outer edge
// and an end of another level stay as they are.
TEST(CatalogClassProducts, LineEndsAtATileBorderMeetOrCloseAlongIt)
{
    const std::vector<ContourSegment> below = {
        segment(2.0f, 5.0f, 2.0f, 9.9f, 1.0f),  // crosses the border at x 2
        segment(6.0f, 9.9f, 6.5f, 8.0f, 1.0f),  // touches the border at 6 and 7
        segment(6.5f, 8.0f, 7.0f, 9.9f, 1.0f),
        segment(9.0f, 0.0f, 9.0f, 9.9f, 2.0f),  // level 2 only below
    };
    const std::vector<ContourSegment> above = {
        segment(2.3f, 10.1f, 2.5f, 15.0f, 1.0f),
        segment(9.0f, 10.1f, 9.0f, 12.0f, 3.0f), // another level: no partner
    };
    const std::vector<CatalogContourTile> tiles = {{&below, CatalogRect{0.0, 0.0, 10.0, 9.9}},
                                                   {&above, CatalogRect{0.0, 10.1, 10.0, 20.0}}};
    CatalogContourMergeStats stats;
    const std::vector<ContourSegment> merged = merge_catalog_contour_tiles(tiles, 1.0, &stats);
    EXPECT_EQ(stats.joined, 2u);
    EXPECT_EQ(stats.unmatched, 2u);
    EXPECT_EQ(stats.duplicates, 0u);
    ASSERT_EQ(merged.size(), 7u);
    EXPECT_NEAR(merged[0].x1, 2.15f, 1e-5f);
    EXPECT_FLOAT_EQ(merged[0].y1, 10.0f);
    EXPECT_EQ(merged[4].x0, merged[0].x1);
    EXPECT_EQ(merged[4].y0, merged[0].y1);
    // Level 1: one line through both tiles and one closed along the border.
    std::size_t level1 = 0, closed = 0;
    for (const ContourPolyline& line : join_contour_segments(merged, 1e-4f)) {
        level1 += line.elevation == 1.0f;
        closed += line.closed;
    }
    EXPECT_EQ(level1, 2u);
    EXPECT_EQ(closed, 1u);
    // Nothing to join within a tolerance smaller than the gap.
    merge_catalog_contour_tiles(tiles, 0.1, &stats);
    EXPECT_EQ(stats.joined, 0u);
}

CatalogTerrainPipelineOptions plane_options(const fs::path& input, const fs::path& output)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = input;
    o.output_dir = output;
    o.buffer = 10.0;
    o.threads = 2;
    o.workers = 2;
    o.use_existing_ground = true;
    return o;
}

void run_plane(CatalogPipelineRun& run, const CatalogTerrainPipelineOptions& o)
{
    run.options = o;
    run.hardware_threads = 2;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
}

// The classes of the tiles' records reach every point of the classified
// copies, and nothing else of a record changes: the copies' class counts are
// the census of the run, point for point.
TEST(CatalogClassProducts, ClassifiedCopiesCarryTheClassOfEveryRecordOfTheTiles)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.steps.classifications.push_back({1, R"({"cell":2,"height":2,"area":12,"points":3})"});
    CatalogPipelineRun run;
    // Each tile tells when it classifies and when it is back at its heights.
    std::mutex lock;
    std::map<std::uint64_t, std::vector<CatalogPipelineStage>> stages;
    run.stage_event = [&](std::uint64_t tile, CatalogPipelineStage stage) {
        std::lock_guard<std::mutex> guard(lock);
        stages[tile].push_back(stage);
    };
    run_plane(run, o);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(stages.size(), 4u);
    for (const auto& [tile, seen] : stages) {
        const auto at = std::find(seen.begin(), seen.end(), CatalogPipelineStage::Classification);
        ASSERT_NE(at, seen.end()) << tile;
        ASSERT_NE(at + 1, seen.end()) << tile;
        EXPECT_EQ(at[1], CatalogPipelineStage::Normalize) << tile;
    }
    std::vector<CatalogClassHistogram> histograms;
    std::vector<std::vector<CatalogClassRecord>*> records;
    std::uint64_t points = 0;
    for (CatalogPipelineTileResult& r : run.results) {
        histograms.push_back(r.steps.classes.at(0).histogram);
        records.push_back(&r.steps.classes.at(0).records);
        points += r.core_points;
    }
    std::uint64_t total = 0;
    const CatalogClassHistogram census = catalog_sum_class_histograms(histograms, total);
    EXPECT_EQ(total, points) << "every point of every source once";
    EXPECT_GT(census[6], 0u) << "the boxes' roofs are buildings";
    const PointClassMap map = catalog_class_map(records, run.transform);
    EXPECT_EQ(map.size(), total);
    for (const std::vector<CatalogClassRecord>* list : records)
        EXPECT_TRUE(list->empty()) << "released once entered";

    const std::vector<fs::path> written =
        write_classified_las(run.inputs, dir / "classified", run.transform, map, {}, false);
    ASSERT_EQ(written.size(), run.inputs.size());
    CatalogClassHistogram copies{};
    for (std::size_t i = 0; i < written.size(); ++i) {
        las::LasReader copy, source;
        ASSERT_TRUE(copy.open_reader(written[i]));
        ASSERT_TRUE(source.open_reader(run.inputs[i]));
        EXPECT_EQ(copy.header().scale_x, source.header().scale_x);
        EXPECT_EQ(copy.header().offset_y, source.header().offset_y);
        ASSERT_EQ(copy.point_count(), source.point_count());
        for (std::uint64_t k = 0; k < copy.point_count(); ++k) {
            ASSERT_TRUE(copy.read_point());
            ASSERT_TRUE(source.read_point());
            const las::LasPoint& p = copy.point();
            ASSERT_EQ(p.x, source.point().x);
            ASSERT_EQ(p.z, source.point().z);
            ++copies[p.classification];
        }
    }
    EXPECT_EQ(copies, census);
}

// A source holding points twice at one position, once as ground and once
// not: the copies find a class by position, so both points carry one class,
// and the census counts them by that class as well.
TEST(CatalogClassProducts, CensusCountsPointsSharingAPositionByTheClassTheCopiesGiveThem)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    const fs::path tile = dir / "in" / "tile_0.las";
    const fs::path twice = dir / "twice.las";
    std::uint64_t doubled = 0;
    {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(tile));
        las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(reader.header()));
        ASSERT_TRUE(writer.open_writer(twice, false));
        for (std::uint64_t k = 0; k < reader.point_count(); ++k) {
            ASSERT_TRUE(reader.read_point());
            writer.point() = reader.point();
            ASSERT_TRUE(writer.write_point());
            if (reader.point().classification == 2 && k % 5 == 0) {
                writer.point() = reader.point();
                writer.point().classification = 1;
                ASSERT_TRUE(writer.write_point());
                ++doubled;
            }
        }
        ASSERT_TRUE(writer.close_writer());
    }
    fs::rename(twice, tile);
    ASSERT_GT(doubled, 100u);

    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.steps.classifications.push_back({1, R"({"cell":2,"height":2,"area":12,"points":3})"});
    CatalogPipelineRun run;
    run_plane(run, o);
    if (HasFatalFailure())
        return;
    std::vector<CatalogClassHistogram> histograms;
    std::vector<std::vector<CatalogClassRecord>*> records;
    std::uint64_t points = 0;
    for (CatalogPipelineTileResult& r : run.results) {
        histograms.push_back(r.steps.classes.at(0).histogram);
        records.push_back(&r.steps.classes.at(0).records);
        points += r.core_points;
    }
    std::uint64_t total = 0;
    const CatalogClassHistogram census = catalog_sum_class_histograms(histograms, total);
    EXPECT_EQ(total, points) << "every point of every source once";
    const PointClassMap map = catalog_class_map(records, run.transform);
    EXPECT_EQ(map.size(), total - doubled) << "one key per position";
    const std::vector<fs::path> written =
        write_classified_las(run.inputs, dir / "classified", run.transform, map, {}, false);
    ASSERT_EQ(written.size(), run.inputs.size());
    CatalogClassHistogram copies{};
    for (const fs::path& path : written) {
        las::LasReader copy;
        ASSERT_TRUE(copy.open_reader(path));
        for (std::uint64_t k = 0; k < copy.point_count(); ++k) {
            ASSERT_TRUE(copy.read_point());
            ++copies[copy.point().classification];
        }
    }
    EXPECT_EQ(copies, census);
}

// The noise census: every point of every source once, by the class the noise
// removal leaves it (the roofs above 105 m are noise, the rest keep their
// classes from the files).
TEST(CatalogClassProducts, NoiseCensusCountsEveryPointByItsClassAfterTheNoiseRemoval)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.terrain_cache = false;
    o.noise = true;
    o.noise_params.use_spatial = false;
    o.noise_params.use_max_z = true;
    o.noise_params.max_z = 105.0;
    o.noise_params.noise_class = 18;
    CatalogPipelineRun run;
    run_plane(run, o);
    if (HasFatalFailure())
        return;
    std::vector<CatalogClassHistogram> tiles;
    for (const CatalogPipelineTileResult& r : run.results) {
        EXPECT_TRUE(r.steps.noise_counted);
        tiles.push_back(r.steps.noise_histogram);
    }
    std::uint64_t total = 0;
    const CatalogClassHistogram census = catalog_sum_class_histograms(tiles, total);
    CatalogClassHistogram expected{};
    for (const fs::path& source : run.inputs) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(source));
        for (std::uint64_t k = 0; k < reader.point_count(); ++k) {
            ASSERT_TRUE(reader.read_point());
            const double z = reader.point().z * reader.header().scale_z + reader.header().offset_z;
            ++expected[z > 105.0 ? 18 : reader.point().classification];
        }
    }
    EXPECT_GT(expected[18], 0u);
    EXPECT_EQ(census, expected);
}

// Contour pieces of the tiles meet at the border between the rows of tiles
// (the sources' extents leave a gap of about 0.7 m there): each line is one
// polyline from the catalog's south edge to its north edge, none is kept
// twice, and the GeoPackage holds them as the layer "Contours" with their
// levels.
TEST(CatalogClassProducts, ContourPiecesOfTheTilesJoinIntoWholeLines)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    CatalogContourStep step;
    step.node_id = 4;
    step.interval = 0.3; // lines at 20, 50, 80, 110, 140 and 170 m east of the catalog's west edge
    o.steps.contours.push_back(step);
    CatalogPipelineRun run;
    run_plane(run, o);
    if (HasFatalFailure())
        return;
    std::vector<CatalogContourTile> tiles;
    std::vector<ContourSegment> doubled;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        ASSERT_EQ(run.results[t].steps.contours.size(), 1u);
        CatalogRect core = run.extents[t];
        core.min_x += run.transform.shift_x;
        core.max_x += run.transform.shift_x;
        core.min_y += run.transform.shift_y;
        core.max_y += run.transform.shift_y;
        tiles.push_back({&run.results[t].steps.contours[0], core});
    }
    // The same pieces handed over twice are kept once.
    std::vector<CatalogContourTile> twice = tiles;
    twice.insert(twice.end(), tiles.begin(), tiles.end());
    CatalogContourMergeStats stats, twiceStats;
    const std::vector<ContourSegment> merged = merge_catalog_contour_tiles(tiles, 2.0, &stats);
    const std::vector<ContourSegment> again = merge_catalog_contour_tiles(twice, 2.0, &twiceStats);
    EXPECT_EQ(again.size(), merged.size());
    EXPECT_EQ(twiceStats.duplicates, merged.size());
    EXPECT_EQ(stats.duplicates, 0u);
    EXPECT_EQ(stats.joined, 6u);
    EXPECT_EQ(stats.unmatched, 0u);
    // Without a tolerance that bridges the gap the lines stay broken.
    CatalogContourMergeStats tight;
    merge_catalog_contour_tiles(tiles, 0.1, &tight);
    EXPECT_EQ(tight.joined, 0u);

    const std::vector<ContourPolyline> lines = join_contour_segments(merged, 1e-4f);
    ASSERT_EQ(lines.size(), 6u);
    const double south = std::min(run.extents[0].min_y, run.extents[1].min_y) + run.transform.shift_y;
    const double north = std::max(run.extents[2].max_y, run.extents[3].max_y) + run.transform.shift_y;
    for (const ContourPolyline& line : lines) {
        const auto [low, high] = std::minmax_element(line.points.begin(), line.points.end(),
                                                     [](const ContourPoint& a, const ContourPoint& b) {
                                                         return a[1] < b[1];
                                                     });
        EXPECT_NEAR((*low)[1], south, 0.6);
        EXPECT_NEAR((*high)[1], north, 0.6);
    }

    const fs::path path = dir / "Contours" / "4" / "final_Contours.gpkg";
    std::string error;
    ASSERT_TRUE(write_catalog_final_contours(path, merged, run.transform, run.inputs[0], error)) << error;
    GDALDatasetH gpkg = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(gpkg, nullptr);
    OGRLayerH layer = GDALDatasetGetLayerByName(gpkg, "Contours");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(OGR_L_GetFeatureCount(layer, TRUE), 6);
    OGR_L_ResetReading(layer);
    for (OGRFeatureH f = OGR_L_GetNextFeature(layer); f != nullptr; f = OGR_L_GetNextFeature(layer)) {
        const double level = OGR_F_GetFieldAsDouble(f, OGR_F_GetFieldIndex(f, "elevation"));
        EXPECT_NEAR(std::fmod(level + 1e-6, 0.3), 0.0, 1e-4) << level;
        OGR_F_Destroy(f);
    }
    GDALClose(gpkg);
    for (const fs::directory_entry& e : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename(), "final_Contours.gpkg") << "no temporary file stays";
}

} // namespace
