// The plumbing of tool runs: parameter defaults, terrain classes, the
// vertical-domain guard (fakes and real clouds in metres and US feet), the
// off-window runners with their stop chain, and modal progress tasks.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "canopy/data_footprint.h"
#include "canopy/tree_li2012.h"
#include "pointcloud/crs_units.h"
#include "pointcloud/las/las_reader.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "terrain/cancel_context.h"
#include "terrain/dtm_analysis.h"
#include "terrain/ground_processor.h"
#include "terrain/terrain_derivatives.h"
#include "tools/modal_progress.h"
#include "tools/off_window_calls.h"
#include "tools/terrain_classes.h"
#include "tools/vertical_domain_guard.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// ASSERT_NE returns from this helper alone, so a dialog without a button box records a fatal
// failure and stays open, while the calling handler carries on. The Ok button is looked up by its
// standard role and not by its text, which keeps the helper independent of the label.
void pressOk(QWidget& dialog)
{
    auto* box = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    box->button(QDialogButtonBox::Ok)->click();
}

// One window per test, wired so that its log and its stop flag can be read back. The listener
// captures this, so a fixture must stay where it was constructed: a copy or a move would leave the
// listener writing to the old object.
struct WindowFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    WindowFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
    }
    // Members are destroyed in reverse order of declaration, so stop goes before window. Clearing
    // the pointer here keeps the window's own destructor from reaching an action that no longer
    // exists.
    ~WindowFixture() { window.stopAction = nullptr; }
    QtSceneModel& scene() { return *window.sceneModel; }
    // QStringList::filter matches substrings, so this counts guard entries for whichever tool name
    // follows the prefix. A test that cares about the name looks for the whole line in log as
    // well.
    int guardLines() const
    {
        return static_cast<int>(log.filter(QStringLiteral("VERTICAL DOMAIN GUARD | using original elevation Z for "))
                                    .size());
    }
};

// --- Parameter defaults -------------------------------------------------------------------------------

struct DefaultCase {
    // Both values are widened to double so that int, bool, float and double fields fit one table.
    // The expected literal must therefore have the field's own precision: a float holding 0.3f
    // widens to about 0.30000001192, which EXPECT_DOUBLE_EQ tells apart from 0.3. Values such as
    // 0.25 or 2.5 are exact in both types and need no suffix.
    template <class A, class E>
    DefaultCase(const char* name, A a, E e)
        : field(name), actual(static_cast<double>(a)), expected(static_cast<double>(e))
    {
    }
    // Points at a string literal from the table and is not owned. It serves as the failure label.
    const char* field;
    double actual;
    double expected;
};

// The records are default-constructed and nothing is assigned to them, so the table sees exactly
// what a caller gets who fills in no parameter. Values are copied into the rows as doubles, so the
// result does not depend on these locals after the return.
std::vector<DefaultCase> defaultCases()
{
    const GroundParams g;
    const Silva2016Params s;
    const Li2012Params li;
    const TreeSegParams ts;
    const DalponteParams d;
    const WatershedParams w;
    const RegionGrowParams r;
    const FalkowskiParams f;
    const FerrazParams fz;
    const ForestSegParams fs;
    const TreeAnalysisParams ta;
    const BoundaryOptions b;
    const DtmSmoothingOptions sm;
    const HillshadeParams h;
    // Several records share field names with different defaults, so the labels carry a prefix
    // where a bare name would be ambiguous. For instance silva_smoothing_window is 1 in
    // Silva2016Params but 3 in ForestSegParams, and falkowski_nms_radius_factor is 1.0 against
    // 0.5. A changed default in one record must be changed in its own row here.
    return {
        {"algorithm", g.algorithm, 0}, {"last_and_single_returns_only", g.last_and_single_returns_only, 1},
        {"ptd_seed_resolution", g.ptd_seed_resolution, 20.0}, {"ptd_max_angle_deg", g.ptd_max_angle_deg, 30.0},
        {"ptd_max_distance", g.ptd_max_distance, 2.0}, {"ptd_spacing", g.ptd_spacing, 0.25},
        {"ptd_buffer", g.ptd_buffer, 30.0}, {"ptd_max_iterations", g.ptd_max_iterations, 50},
        {"ptd_remove_low_outliers", g.ptd_remove_low_outliers, 1}, {"mcc_scale", g.mcc_scale, 1.5},
        {"mcc_curvature", g.mcc_curvature, 0.3f}, {"mcc_passes", g.mcc_passes, 100},
        {"csf_slope_smooth", g.csf_slope_smooth, 0}, {"csf_class_threshold", g.csf_class_threshold, 0.5},
        {"csf_cloth_resolution", g.csf_cloth_resolution, 0.5}, {"csf_time_step", g.csf_time_step, 0.65f},
        {"csf_rigidness", g.csf_rigidness, 3}, {"csf_iterations", g.csf_iterations, 500},
        {"pmf_cell_size", g.pmf_cell_size, 1.0}, {"pmf_max_window_size", g.pmf_max_window_size, 20.0},
        {"pmf_slope", g.pmf_slope, 0.3f}, {"pmf_initial_distance", g.pmf_initial_distance, 0.15f},
        {"pmf_max_distance", g.pmf_max_distance, 2.0}, {"pmf_base", g.pmf_base, 2.0},
        {"pmf_exponential", g.pmf_exponential, 1}, {"smrf_cell", g.smrf_cell, 1.0},
        {"smrf_slope", g.smrf_slope, 0.15f}, {"smrf_window", g.smrf_window, 12.0},
        {"smrf_scalar", g.smrf_scalar, 1.25}, {"smrf_threshold", g.smrf_threshold, 0.3f},
        {"smrf_low_outlier", g.smrf_low_outlier, 3.0}, {"wls_cell_size", g.wls_cell_size, 5.0},
        {"wls_g", g.wls_g, -2.0}, {"wls_w", g.wls_w, 2.5}, {"wls_a", g.wls_a, 1.0}, {"wls_b", g.wls_b, 4.0},
        {"wls_iterations", g.wls_iterations, 5}, {"wls_use_tolerance", g.wls_use_tolerance, 0},
        {"wls_tolerance", g.wls_tolerance, 0.5}, {"wls_smooth_passes", g.wls_smooth_passes, 1},
        {"mvhcs_cell_size", g.mvhcs_cell_size, 1.0}, {"mvhcs_min_window", g.mvhcs_min_window, 6.0},
        {"mvhcs_max_window", g.mvhcs_max_window, 10.0}, {"mvhcs_window_height", g.mvhcs_window_height, 2.0},
        {"mvhcs_rotation_interval_deg", g.mvhcs_rotation_interval_deg, 2.0},
        {"mvhcs_initial_height", g.mvhcs_initial_height, 0.3f},
        {"mvhcs_height_increment", g.mvhcs_height_increment, 0.2f},
        {"mvhcs_low_outlier_threshold", g.mvhcs_low_outlier_threshold, -1.0},
        {"mvhcs_hierarchies", g.mvhcs_hierarchies, 3}, {"amt_mode", g.amt_mode, 1},
        {"amt_scale0", g.amt_scale0, 20.0}, {"amt_scale1", g.amt_scale1, 10.0}, {"amt_scale2", g.amt_scale2, 5.0},
        {"amt_scale3", g.amt_scale3, 2.5}, {"amt_scale_count", g.amt_scale_count, 4},
        {"amt_seed_percentile", g.amt_seed_percentile, 0.0},
        {"amt_seed_height_tolerance", g.amt_seed_height_tolerance, 0.2f},
        {"amt_min_seed_points", g.amt_min_seed_points, 3}, {"amt_radius_factor", g.amt_radius_factor, 1.75},
        {"amt_min_neighbors", g.amt_min_neighbors, 6}, {"amt_max_neighbors", g.amt_max_neighbors, 24},
        {"amt_up_tolerance", g.amt_up_tolerance, 0.22f}, {"amt_down_tolerance", g.amt_down_tolerance, 0.08f},
        {"amt_max_normal_distance", g.amt_max_normal_distance, 0.3f},
        {"amt_max_insertion_angle", g.amt_max_insertion_angle, 18.0}, {"amt_max_slope", g.amt_max_slope, 50.0},
        {"amt_max_multiscale_sd", g.amt_max_multiscale_sd, 0.45f}, {"amt_final_snap", g.amt_final_snap, 0.12f},
        {"amt_obvious_canopy_height", g.amt_obvious_canopy_height, 12.0}, {"amt_threads", g.amt_threads, 0},
        // Silva et al. 2016.
        {"silva_smoothing_window", s.silva_smoothing_window, 1}, {"silva_smoothing_method", s.silva_smoothing_method, 1},
        {"silva_gaussian_sigma", s.silva_gaussian_sigma, 1.0}, {"silva_treetop_window", s.silva_treetop_window, 5},
        {"silva_min_tree_height", s.silva_min_tree_height, 2.0}, {"silva_max_cr_factor", s.silva_max_cr_factor, 0.6f},
        {"silva_exclusion", s.silva_exclusion, 0.3f}, {"silva_adaptive_window", s.silva_adaptive_window, 0},
        {"silva_canopy_cover_threshold", s.silva_canopy_cover_threshold, 70.0},
        {"silva_treetop_window_low_cover", s.silva_treetop_window_low_cover, 7},
        {"silva_treetop_window_high_cover", s.silva_treetop_window_high_cover, 5},
        {"silva_canopy_height_threshold", s.silva_canopy_height_threshold, 1.37f},
        {"silva_max_crown_radius", s.silva_max_crown_radius, 10.0},
        {"silva_canopy_cover_percent", s.silva_canopy_cover_percent, -1.0},
        {"silva_height_variable_window", s.silva_height_variable_window, 1},
        {"silva_height_window_model", s.silva_height_window_model, 3}, {"silva_vws_a", s.silva_vws_a, 3.0},
        {"silva_vws_b", s.silva_vws_b, 0.06f}, {"silva_vws_c", s.silva_vws_c, 0.0},
        {"silva_vws_min_window", s.silva_vws_min_window, 3}, {"silva_vws_max_window", s.silva_vws_max_window, 31},
        {"silva_vws_circular", s.silva_vws_circular, 1},
        // Li et al. 2012: the dialog record and the engine record agree.
        {"li_dt1", li.li_dt1, 1.3f}, {"li_dt2", li.li_dt2, 1.8f}, {"li_search_radius", li.li_search_radius, 2.2f},
        {"li_upper_height", li.li_upper_height, 15.0}, {"li_min_height", li.li_min_height, 2.0},
        {"li_speed_up", li.li_speed_up, 10.0}, {"li_vegetation_only", li.li_vegetation_only, 1},
        {"li_optimization_voxel", li.li_optimization_voxel, 0.0},
        {"li_include_lower_points", li.li_include_lower_points, 1},
        {"li_lower_attach_radius", li.li_lower_attach_radius, 1.0},
        {"li_include_class6_stems", li.li_include_class6_stems, 1}, {"TreeSegParams dt1", ts.dt1, 1.3f},
        {"TreeSegParams dt2", ts.dt2, 1.8f}, {"TreeSegParams search_radius", ts.search_radius, 2.2f},
        {"TreeSegParams upper_height", ts.upper_height, 15.0}, {"TreeSegParams min_height", ts.min_height, 2.0},
        {"TreeSegParams speed_up", ts.speed_up, 10.0}, {"TreeSegParams lower_attach_radius", ts.lower_attach_radius, 1.0},
        // Dalponte and Coomes 2016, watershed, region growing.
        {"dalponte_smoothing_window", d.dalponte_smoothing_window, 1},
        {"dalponte_treetop_window", d.dalponte_treetop_window, 9},
        {"dalponte_min_tree_height", d.dalponte_min_tree_height, 2.0}, {"dalponte_th_seed", d.dalponte_th_seed, 0.55f},
        {"dalponte_th_cr", d.dalponte_th_cr, 0.6f}, {"dalponte_max_crown_radius", d.dalponte_max_crown_radius, 20.0},
        {"dalponte_min_crown_cells", d.dalponte_min_crown_cells, 3},
        {"watershed_smoothing_window", w.watershed_smoothing_window, 1},
        {"watershed_treetop_window", w.watershed_treetop_window, 9},
        {"watershed_min_tree_height", w.watershed_min_tree_height, 2.0},
        {"watershed_min_prominence", w.watershed_min_prominence, 1.0},
        {"watershed_max_crown_radius", w.watershed_max_crown_radius, 12.0},
        {"watershed_min_crown_cells", w.watershed_min_crown_cells, 3},
        {"regiongrow_smoothing_window", r.regiongrow_smoothing_window, 1},
        {"regiongrow_treetop_window", r.regiongrow_treetop_window, 7},
        {"regiongrow_min_tree_height", r.regiongrow_min_tree_height, 2.0},
        {"regiongrow_min_seed_fraction", r.regiongrow_min_seed_fraction, 0.4f},
        {"regiongrow_max_local_drop", r.regiongrow_max_local_drop, 3.0},
        {"regiongrow_max_crown_radius", r.regiongrow_max_crown_radius, 10.0},
        {"regiongrow_min_crown_cells", r.regiongrow_min_crown_cells, 3},
        // Falkowski et al. 2006, Ferraz et al. 2016.
        {"falkowski_smoothing_window", f.falkowski_smoothing_window, 1},
        {"falkowski_min_tree_height", f.falkowski_min_tree_height, 5.0},
        {"falkowski_min_crown_diameter", f.falkowski_min_crown_diameter, 3.0},
        {"falkowski_max_crown_diameter", f.falkowski_max_crown_diameter, 15.0},
        {"falkowski_crown_diameter_step", f.falkowski_crown_diameter_step, 0.5},
        {"falkowski_response_threshold", f.falkowski_response_threshold, 0.0},
        {"falkowski_nms_radius_factor", f.falkowski_nms_radius_factor, 1.0},
        {"falkowski_crown_height_fraction", f.falkowski_crown_height_fraction, 0.3f},
        {"falkowski_min_crown_cells", f.falkowski_min_crown_cells, 3},
        {"ferraz_min_tree_height", fz.ferraz_min_tree_height, 2.0},
        {"ferraz_crown_diameter_to_tree_height", fz.ferraz_crown_diameter_to_tree_height, 0.25},
        {"ferraz_crown_length_to_tree_height", fz.ferraz_crown_length_to_tree_height, 0.5},
        {"ferraz_crown_diameter_constant", fz.ferraz_crown_diameter_constant, 0.0},
        {"ferraz_crown_length_constant", fz.ferraz_crown_length_constant, 0.0},
        {"ferraz_min_horizontal_bandwidth", fz.ferraz_min_horizontal_bandwidth, 0.75},
        {"ferraz_max_horizontal_bandwidth", fz.ferraz_max_horizontal_bandwidth, 8.0},
        {"ferraz_min_vertical_bandwidth", fz.ferraz_min_vertical_bandwidth, 1.0},
        {"ferraz_max_vertical_bandwidth", fz.ferraz_max_vertical_bandwidth, 20.0},
        {"ferraz_voxel_size", fz.ferraz_voxel_size, 0.2f}, {"ferraz_max_iterations", fz.ferraz_max_iterations, 30},
        {"ferraz_convergence_tolerance", fz.ferraz_convergence_tolerance, 0.05f},
        {"ferraz_mode_merge_distance", fz.ferraz_mode_merge_distance, 0.75},
        {"ferraz_mode_merge_vertical", fz.ferraz_mode_merge_vertical, 2.0},
        {"ferraz_min_points_per_tree", fz.ferraz_min_points_per_tree, 8},
        {"ferraz_gaussian_kernel", fz.ferraz_gaussian_kernel, 1},
        // The forestseg record, in declared order of its groups.
        {"fs treetop window", fs.silva_treetop_window, 5}, {"fs smoothing window", fs.silva_smoothing_window, 3},
        {"fs smoothing method", fs.silva_smoothing_method, 1}, {"fs sigma", fs.silva_gaussian_sigma, 1.0},
        {"fs min height", fs.silva_min_tree_height, 1.37}, {"fs max crown radius", fs.silva_max_crown_radius, 10.0},
        {"fs crown factor", fs.silva_max_cr_factor, 0.6}, {"fs exclusion", fs.silva_exclusion, 0.3},
        {"fs variable window", fs.silva_height_variable_window, 0}, {"fs vws a", fs.silva_vws_a, 0.0},
        {"fs vws b", fs.silva_vws_b, 0.0}, {"fs vws c", fs.silva_vws_c, 0.0},
        {"fs vws min", fs.silva_vws_min_window, 3}, {"fs vws max", fs.silva_vws_max_window, 31},
        {"fs vws circular", fs.silva_vws_circular, 1}, {"fs dalponte smoothing", fs.dalponte_smoothing_window, 3},
        {"fs dalponte min window", fs.dalponte_min_treetop_window, 3},
        {"fs dalponte max window", fs.dalponte_max_treetop_window, 7}, {"fs th seed", fs.dalponte_th_seed, 0.55},
        {"fs th cr", fs.dalponte_th_cr, 0.6}, {"fs max crown diameter", fs.dalponte_max_crown_diameter, 40.0},
        {"fs dalponte min height", fs.dalponte_min_tree_height, 2.0}, {"fs yang window", fs.yang_gaussian_window, 5},
        {"fs yang sigma", fs.yang_sigma, 0.5}, {"fs yang local max", fs.yang_local_max_window, 7},
        {"fs yang min height", fs.yang_min_tree_height, 2.0}, {"fs yang angle", fs.yang_profile_angle_step_deg, 60.0},
        {"fs yang half width", fs.yang_profile_half_width, 0.5}, {"fs yang bin", fs.yang_profile_bin, 0.5},
        {"fs yang snap", fs.yang_apex_snap_radius, 0.75}, {"fs yang merge", fs.yang_apex_merge_distance, 1.0},
        {"fs yang min difference", fs.yang_apex_min_height_difference, 1.0}, {"fs yang z", fs.yang_z_scale, 0.5},
        {"fs yang iterations", fs.yang_kmeans_max_iter, 100},
        {"fs falkowski min diameter", fs.falkowski_min_crown_diameter, 1.0},
        {"fs falkowski max diameter", fs.falkowski_max_crown_diameter, 15.0},
        {"fs falkowski step", fs.falkowski_crown_diameter_step, 0.1},
        {"fs falkowski min height", fs.falkowski_min_tree_height, 2.0},
        {"fs falkowski response", fs.falkowski_response_threshold, 0.0},
        {"fs falkowski nms", fs.falkowski_nms_radius_factor, 0.5},
        {"fs falkowski block", fs.falkowski_block_convolution, 1},
        {"fs ferraz diameter", fs.ferraz_crown_diameter_to_tree_height, 0.25},
        {"fs ferraz length", fs.ferraz_crown_length_to_tree_height, 0.5},
        {"fs ferraz diameter constant", fs.ferraz_crown_diameter_constant, 0.0},
        {"fs ferraz length constant", fs.ferraz_crown_length_constant, 0.0},
        {"fs ferraz offset", fs.ferraz_vertical_offset_factor, 0.5},
        {"fs ferraz min height", fs.ferraz_min_tree_height, 0.0},
        {"fs ferraz tolerance", fs.ferraz_convergence_tolerance, 0.01},
        {"fs ferraz iterations", fs.ferraz_max_iterations, 500},
        {"fs ferraz merge", fs.ferraz_mode_merge_distance, 0.3},
        {"fs ferraz merge vertical", fs.ferraz_mode_merge_vertical, 2.0},
        {"fs ferraz min points", fs.ferraz_min_points_per_tree, 5},
        {"fs ferraz polygons", fs.ferraz_emit_crown_polygons, 1},
        // Tree measurement.
        {"vertical_bins", ta.vertical_bins, 32}, {"min_points", ta.min_points, 30},
        {"stem_search_fraction", ta.stem_search_fraction, 0.62f}, {"minimum_stem_height", ta.minimum_stem_height, 1.3f},
        {"crown_expansion_factor", ta.crown_expansion_factor, 2.75},
        {"crown_base_persistence_bins", ta.crown_base_persistence_bins, 3},
        {"crown_base_method", ta.crown_base_method, 1}, {"crown_geometry_method", ta.crown_geometry_method, 0},
        {"crown_base_height_percentile", ta.crown_base_height_percentile, 0.15f},
        {"crown_radius_percentile", ta.crown_radius_percentile, 0.95f},
        {"crown_outlier_mad_multiplier", ta.crown_outlier_mad_multiplier, 3.5},
        {"compute_height_distribution", ta.compute_height_distribution, 1},
        {"compute_crown_geometry", ta.compute_crown_geometry, 1},
        {"compute_crown_morphology", ta.compute_crown_morphology, 1},
        {"compute_structural_condition", ta.compute_structural_condition, 1},
        {"leaning_threshold_deg", ta.leaning_threshold_deg, 12.0}, {"fallen_threshold_deg", ta.fallen_threshold_deg, 62.0},
        {"snag_crown_ratio", ta.snag_crown_ratio, 0.1f}, {"alpha_radius_v2", ta.alpha_radius_v2, 0.0},
        {"convex_hull_volume", ta.convex_hull_volume, 0}, {"mode", ta.mode, 0},
        {"alpha_max_points", static_cast<double>(ta.alpha_max_points), 2500},
        {"compute_alpha_volume", ta.compute_alpha_volume, 0}, {"generate_alpha_surface", ta.generate_alpha_surface, 0},
        {"alpha_soft_time_limit_seconds", ta.alpha_soft_time_limit_seconds, 30.0},
        // Data footprint.
        {"boundary grid concave", b.method != 0, 1}, {"boundary auto cell", b.auto_cell_size, 1},
        {"boundary cell", b.cell_size, 2.0}, {"boundary gaps", b.close_gaps, 2},
        {"boundary minimum component", static_cast<double>(b.minimum_component), 16},
        {"boundary holes", b.preserve_holes, 0}, {"boundary disjoint", b.preserve_disjoint, 0},
        {"boundary simplify", b.simplify, 1}, {"boundary tolerance", b.simplify_tolerance, 0.25},
        {"boundary max points", static_cast<double>(b.max_points), 0}, {"boundary smoothing", b.smooth, 0},
        {"boundary smoothing iterations", b.smooth_iterations, 1},
        // DTM smoothing and analysis products.
        {"smoothing enabled", sm.enabled, 0}, {"smoothing method", sm.method, 1}, {"smoothing window", sm.window, 3},
        {"smoothing passes", sm.passes, 1}, {"smoothing sigma", sm.sigma_z, 0.5},
        {"hillshade radius", h.radius_cells, 3}, {"hillshade azimuth", h.azimuth, 315.0},
        {"hillshade altitude", h.altitude, 45.0}, {"hillshade z factor", h.z_factor, 1.0},
    };
}

TEST(ToolParameterDefaults, EveryFieldHasItsTableValue)
{
    // EXPECT and not ASSERT, so a single run lists all the fields that moved, each by its label.
    for (const DefaultCase& c : defaultCases())
        EXPECT_DOUBLE_EQ(c.actual, c.expected) << c.field;
    // Result records start empty.
    const HeightNormalizationResult hn;
    // Callers tell "no result" from these empty vectors, so a record that started with content
    // would pass for the output of a run.
    EXPECT_TRUE(hn.terrain_z.empty() && hn.normalized_z.empty() && hn.valid.empty() && hn.method_name.empty());
    const TreeDetectionOutput trees;
    EXPECT_TRUE(trees.labels.empty() && trees.crown_raster.empty() && trees.trees.empty() && trees.crowns.empty());
    const BoundaryResult boundary;
    EXPECT_TRUE(boundary.features.empty());
    EXPECT_EQ(boundary.input_points, 0u);
}

// --- Terrain classes -------------------------------------------------------------------------------------

TEST(TerrainClasses, DialogsPresetsAndSummary)
{
    // The dialog functions below return only after their dialog has closed. The handler for a
    // dialog must therefore be registered before the call that opens it, or nothing would be there
    // to press a button.
    test::ModalAnswerer answers;
    // Class 40 lies outside the 19 rows (0 to 18) that the dialogs list. It shows how each dialog
    // treats a number for which it has no check box.
    QLineEdit text(QStringLiteral("2,9,40"));
    answers.then([](QWidget& w) {
        EXPECT_EQ(w.windowTitle(), QStringLiteral("Select LAS terrain classes"));
        auto* list = w.findChild<QListWidget*>();
        ASSERT_NE(list, nullptr);
        // The rows run from class 0 to class 18, so a row index equals its class code. The
        // item(13) and item(2) lookups rely on that.
        EXPECT_EQ(list->count(), 19);
        EXPECT_EQ(list->item(13)->text(), QStringLiteral("13  Reserved / user-defined"));
        EXPECT_EQ(list->item(2)->checkState(), Qt::Checked);
        pressOk(w);
    });
    chooseTerrainClassesSimple(nullptr, &text);
    // The short dialog rebuilds the text from its checked rows alone, so 2 and 9 survive and 40 is
    // dropped.
    EXPECT_EQ(text.text(), QStringLiteral("2,9"));

    text.setText(QStringLiteral("2,9,40"));
    answers.then([](QWidget& w) {
        auto* list = w.findChild<QListWidget*>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->item(13)->text(), QStringLiteral("13  Wire - guard"));
        pressOk(w);
    });
    chooseTerrainClasses(nullptr, &text);
    // The full dialog given the same input carries the unlisted 40 through to the new text, so
    // accepting without a change loses nothing.
    EXPECT_EQ(text.text(), QStringLiteral("2,9,40"));

    // "Clear" on a text without numbers leaves an empty text; the short
    // dialog with nothing checked keeps its text.
    text.setText(QStringLiteral("abc"));
    // Clear is pressed after the ground and water button, so it has to undo the boxes that button
    // has just checked. The order matters: the other way round the text would end as a class list.
    answers.then([](QWidget& w) {
        w.findChild<QPushButton*>(QStringLiteral("groundWaterButton"))->click();
        w.findChild<QPushButton*>(QStringLiteral("clearClassesButton"))->click();
        pressOk(w);
    });
    chooseTerrainClasses(nullptr, &text);
    EXPECT_EQ(text.text(), QString());
    text.setText(QStringLiteral("40"));
    answers.then([](QWidget& w) { pressOk(w); });
    chooseTerrainClassesSimple(nullptr, &text);
    // In the short dialog 40 checks no row, and accepting an empty selection leaves the old text
    // in place instead of writing an empty one.
    EXPECT_EQ(text.text(), QStringLiteral("40"));
    text.setText(QStringLiteral("5"));
    // The button changes the check boxes before the dialog is rejected. The text must still be 5
    // afterwards, so selections may reach the line edit on acceptance and not while boxes are
    // being changed.
    answers.then([](QWidget& w) {
        w.findChild<QPushButton*>(QStringLiteral("groundWaterButton"))->click();
        static_cast<QDialog&>(w).reject();
    });
    chooseTerrainClasses(nullptr, &text);
    EXPECT_EQ(text.text(), QStringLiteral("5")); // Cancel changes nothing

    QComboBox preset;
    tarvikFillClassPresetCombo(&preset);
    // Matching works on the text and is stricter than the parser. Outer spaces are ignored and
    // both orders of 2 and 9 are accepted, but "2, 9" with an inner space falls to Custom although
    // it parses to the same two classes.
    const struct {
        const char* text;
        const char* preset;
    } presets[] = {{"2", "Ground only (2)"},       {" 2 ", "Ground only (2)"},    {"2,9", "Ground + Water (2,9)"},
                   {"9,2", "Ground + Water (2,9)"}, {"2,9,5", "Custom"},           {"2, 9", "Custom"},
                   {"", "Custom"}};
    for (const auto& c : presets) {
        terrainClassPresetIndex(&preset, QString::fromLatin1(c.text));
        EXPECT_EQ(preset.currentText(), QString::fromLatin1(c.preset)) << c.text;
    }

    // Pieces are trimmed before conversion, so " 2", "9 " and " 18" count. The letter, the empty
    // piece, 300, -1 and the fraction 7.5 are skipped one by one without rejecting the rest of the
    // list.
    EXPECT_EQ(tarvikParseTerrainClassText(QStringLiteral(" 2, x,,9 ,300,-1,7.5, 18")), (std::vector<int>{2, 9, 18}));
    // A text without a usable number gives ground and water for height normalisation, so that tool
    // is not left with an empty class list.
    EXPECT_EQ(tarvikHeightNormalizationClasses(QStringLiteral("x")), (std::vector<std::uint8_t>{2, 9}));

    QtSceneModel scene;
    QLabel label;
    groundResultSummary(scene, &label);
    EXPECT_EQ(label.text(), QStringLiteral("No current ground-filter result is available. Select LAS classification "
                                           "classes or run Ground Filtering first."));
    scene.points.resize(1300);
    // The mask is all zeros while the stored count is 1234. The summary below still reports 1234,
    // so it takes the number from groundPointCount and uses the mask only to decide whether a
    // result belongs to this cloud.
    scene.groundMask.assign(1300, 0);
    scene.groundPointCount = 1234;
    scene.groundMethod = QStringLiteral("PTD");
    groundResultSummary(scene, &label);
    EXPECT_EQ(label.text(), QStringLiteral("Current ground-filter result: 1234 points, method PTD. Class 2 has been "
                                           "updated in memory."));
    // The mask now has 1299 entries for 1300 points. A size mismatch alone is enough to disown the
    // result, even though the count and method are still set.
    scene.groundMask.pop_back(); // a mask of another cloud is no result
    EXPECT_TRUE(tarvikGroundResultSummaryText(scene).startsWith(QStringLiteral("No current")));
}

TEST(TerrainClasses, DtmDialogSupportControls)
{
    // The parent is declared before its stack-allocated children so that they are destroyed first
    // and unregister themselves. In the opposite order the parent's destructor would try to delete
    // objects that live on the stack.
    QWidget dialog;
    QComboBox source(&dialog), preset(&dialog);
    QLineEdit classes(QStringLiteral("2"), &dialog);
    QPushButton select(&dialog);
    QtSceneModel scene;
    scene.points.resize(10);
    // The stored source code is 0 in both halves of this test. What changes the preselected source
    // further down is the presence of a full mask, so a remembered choice of the ground-filter
    // result is honoured only when there is one.
    scene.groundCode = 0;
    // No ground-filter result: the classes are the source.
    tarvikSetUpDtmTerrainSupport(&dialog, {&source, &preset, &classes, &select}, scene);
    EXPECT_EQ(source.currentText(), QStringLiteral("LAS classification classes"));
    EXPECT_TRUE(preset.isEnabled() && classes.isEnabled() && select.isEnabled());
    EXPECT_EQ(preset.currentText(), QStringLiteral("Ground only (2)"));
    // Preset and text are linked both ways. This is the direction from preset to text: choosing an
    // entry writes its class list.
    preset.setCurrentIndex(kClassPresetGroundWater);
    EXPECT_EQ(classes.text(), QStringLiteral("2,9"));
    // The other direction: typing selects the matching preset. The text must stay "9,2"; if the
    // preset change wrote back its own "2,9", the user's input would be replaced while being
    // typed.
    classes.setText(QStringLiteral("9,2"));
    EXPECT_EQ(classes.text(), QStringLiteral("9,2"));
    EXPECT_EQ(preset.currentText(), QStringLiteral("Ground + Water (2,9)"));
    classes.setText(QStringLiteral("2,9,5"));
    EXPECT_EQ(preset.currentText(), QStringLiteral("Custom"));
    preset.setCurrentIndex(kClassPresetCustom);
    EXPECT_EQ(classes.text(), QStringLiteral("2,9,5"));
    // Index 0 is the ground-filter result. The class controls have no effect on that source, so
    // they are disabled together.
    source.setCurrentIndex(0);
    EXPECT_FALSE(preset.isEnabled() || classes.isEnabled() || select.isEnabled());

    // A result for every point: the source of the last DTM run.
    scene.groundMask.assign(10, 1);
    // Ten mask entries for ten points make the result usable, which is the condition the first
    // half of the test lacked.
    scene.groundPointCount = 10;
    QComboBox source2, preset2;
    QLineEdit classes2(QStringLiteral("2"));
    // The select button may be absent: a null pointer in its place is accepted and the other
    // controls are still set up.
    tarvikSetUpDtmTerrainSupport(&dialog, {&source2, &preset2, &classes2, nullptr}, scene);
    EXPECT_EQ(source2.currentText(), QStringLiteral("Current ground-filter result"));
    EXPECT_FALSE(classes2.isEnabled());
}

TEST(TerrainClasses, CompactsOnlyArraysOfThePointCount)
{
    // The kept list holds source indices in the order wanted for the output, not a sorted set.
    // Entry k of the result is old entry kept[k], so {4, 0, 2} turns the labels 10..14 into 14,
    // 10, 12.
    const std::vector<std::size_t> kept = {4, 0, 2};
    std::vector<float> z = {0, 1, 2, 3, 4};
    std::vector<std::int32_t> labels = {10, 11, 12, 13, 14};
    std::vector<std::uint8_t> mask = {1, 0, 1, 0, 0};
    std::vector<float> empty;
    // Two entries for five points: this array does not describe the cloud. Indexing it with kept
    // index 4 would read past its end, so arrays whose size differs from the point count are
    // passed over, the empty one included.
    std::vector<std::uint8_t> shorter = {1, 1};
    compactPointArrayToKept(5, kept, z);
    compactPointArrayToKept(5, kept, labels);
    compactPointArrayToKept(5, kept, mask);
    compactPointArrayToKept(5, kept, empty);
    compactPointArrayToKept(5, kept, shorter);
    EXPECT_EQ(z, (std::vector<float>{4, 0, 2}));
    EXPECT_EQ(labels, (std::vector<std::int32_t>{14, 10, 12}));
    EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 1, 1}));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(shorter, (std::vector<std::uint8_t>{1, 1}));

    QtSceneModel scene;
    scene.pointElevations = {0, 1, 2, 3, 4};
    scene.groundMask = {1, 1, 0, 1, 0};
    scene.groundPointCount = 3;
    scene.pointTreeIds = {7, 8, 9, 7, 8};
    // The ground count has to be recomputed with the mask. Points 1 and 2 carry mask values 1 and
    // 0, so the count falls from 3 to 1; the old value would describe points that are gone.
    tarvikCompactSceneArraysToKept(scene, 5, {1, 2});
    EXPECT_EQ(scene.pointElevations, (std::vector<float>{1, 2}));
    EXPECT_EQ(scene.groundPointCount, 1u);
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{8, 9}));
}

// --- Vertical-domain guard with fakes ----------------------------------------------------------------------

// A normalised cloud of four points: heights 1..4 over elevations 101..104,
// and a validity mask that clears point 3.
void normalisedCloud(QtSceneModel& scene)
{
    scene.points.assign(4, Point{});
    for (int i = 0; i < 4; ++i)
        scene.points[static_cast<std::size_t>(i)].z = static_cast<float>(i + 1);
    scene.pointElevations = {101, 102, 103, 104};
    scene.set_vertical_domain_hag(true);
    // Validity is packed one bit per point, lowest bit first, in 64-bit words. 0b0111 marks points
    // 0 to 2 as valid.
    scene.visibility_mask = {0b0111};
}

// Returns an independent copy, so a snapshot taken before a guarded run can be compared with the
// cloud afterwards, whatever was swapped in between.
std::vector<float> zOf(const QtSceneModel& scene)
{
    std::vector<float> z;
    for (const Point& p : scene.points)
        z.push_back(p.z);
    return z;
}

TEST(VerticalDomainGuard, EngineSeesElevationsAndEveryExitRestoresHeights)
{
    WindowFixture f;
    QtSceneModel& scene = f.scene();
    normalisedCloud(scene);
    ToolRunContext run(f.window, QStringLiteral("Ground Filtering"));
    std::vector<float> seen;
    {
        // The constructor exchanges Point::z with pointElevations and clears the height flag; the
        // destructor puts both back. The scope must enclose the whole engine call, because an
        // engine still running after the closing brace would read heights again.
        const ElevationDomainScope scope(scene, run.tool, [&](const QString& l) { f.window.appendLog(l); });
        EXPECT_TRUE(scope.swapped());
        EXPECT_FALSE(scene.vertical_domain_hag);
        // The call blocks until the engine has finished, so seen can be read straight away and the
        // references captured by the lambda stay valid throughout.
        seen = callEngineOffWindow<std::vector<float>>(run, [&](const ToolProgress& progress) {
            progress(50, "reading");
            return zOf(scene);
        });
    }
    EXPECT_EQ(seen, (std::vector<float>{101, 102, 103, 104}));
    EXPECT_EQ(zOf(scene), (std::vector<float>{1, 2, 3, 4}));
    // Restoring must return the elevations to their own array as well. If they were lost, the next
    // elevation tool on this cloud would have nothing to swap in.
    EXPECT_EQ(scene.pointElevations, (std::vector<float>{101, 102, 103, 104}));
    EXPECT_TRUE(scene.vertical_domain_hag);
    EXPECT_EQ(scene.visibility_mask, (std::vector<std::uint64_t>{0b0111})); // kept, not emptied
    EXPECT_EQ(f.guardLines(), 1);
    EXPECT_TRUE(f.log.contains(QStringLiteral("VERTICAL DOMAIN GUARD | using original elevation Z for Ground Filtering")));

    // An engine that throws: same exception, cloud as before.
    try {
        // An empty log function is accepted, so a scope can be used without a log. Here the
        // interest lies in the destructor, which runs while the exception passes through.
        const ElevationDomainScope scope(scene, run.tool, {});
        callEngineOffWindow<int>(run, [](const ToolProgress&) -> int { throw std::invalid_argument("bad cell"); });
        // Reached only when the call returns normally. Without it a swallowed exception would let
        // the test pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad cell");
    }
    EXPECT_EQ(zOf(scene), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(scene.vertical_domain_hag);
    EXPECT_EQ(scene.visibility_mask, (std::vector<std::uint64_t>{0b0111}));

    // One original elevation short: refused before anything moves.
    scene.pointElevations.pop_back();
    try {
        // This runner opens the guard itself, so the caller has no scope of its own. With three
        // elevations for four points it throws before the first swap, which is why the heights
        // checked below are still 1 to 4.
        runOnElevationZ(run, GroundParams{});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Original elevation Z is unavailable for an elevation-domain tool.");
    }
    EXPECT_EQ(zOf(scene), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(scene.vertical_domain_hag);

    // A cloud of elevations runs unchanged and logs no guard line.
    scene.set_vertical_domain_hag(false);
    f.log.clear();
    {
        // The elevations are still one short from the step above, yet constructing the scope does
        // not throw. The length matters only when a swap is needed, and a cloud that already holds
        // elevations needs none.
        const ElevationDomainScope scope(scene, QStringLiteral("DTM"), [&](const QString& l) { f.log.append(l); });
        EXPECT_FALSE(scope.swapped());
        EXPECT_EQ(zOf(scene), (std::vector<float>{1, 2, 3, 4}));
    }
    EXPECT_EQ(f.guardLines(), 0);
}

// --- Vertical-domain guard and terrain classes on real clouds ---------------------------------------------

struct RealCase {
    const char* file;
    const char* classes;
    std::size_t supportPoints; // points of those classes by the data README
    float dtmCell;             // in the cloud's units
};

// The assertions return from this helper and not from the test that called it. Callers must check
// HasFatalFailure() right after the call, or they would go on with an empty scene.
void loadCentred(QtSceneModel& scene, const std::filesystem::path& path)
{
    las::LasHeader header;
    ASSERT_TRUE(las::read_las_header_block(path, header, nullptr, nullptr));
    PointCloudLoadTransform transform;
    // Flooring makes the shift a whole number of units, so it moves the cloud near the origin
    // without changing the fractional part of a coordinate. Bounds of 100.4 and 301.0 have their
    // middle at 200.7, give a shift of -200 and become about -99.6 and 101.0.
    transform.shift_x = -std::floor((header.min_x + header.max_x) / 2);
    transform.shift_y = -std::floor((header.min_y + header.max_y) / 2);
    std::string error;
    ASSERT_TRUE(scene.load(path, header.point_count(), transform, error)) << error;
}

TEST(VerticalDomainGuard, RealCloudsInMetresAndUsFeet)
{
    // The cell sizes cover a similar distance on the ground, since 3 US survey feet are about 0.91
    // m. The support counts are what the class mask must find: 8159 ground points plus 3897 water
    // points make 12056 for the first cloud.
    const RealCase cases[] = {
        {"Topography.laz", "2,9", 8159 + 3897, 1.0f},                      // metres, ground and lakes
        {"file_with_both_wkt_and_geotiff_vlrs.las", "2", 9808, 3.0f},     // US survey feet
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = test::shared_data_file(c.file);
        // GTEST_SKIP leaves the whole test function, so the first missing file also skips the
        // clouds after it.
        if (path.empty())
            GTEST_SKIP() << "shared sample data not found";
        WindowFixture f;
        QtSceneModel& scene = f.scene();
        loadCentred(scene, path);
        // An assertion that failed inside loadCentred has ended only that helper; this check ends
        // the test.
        if (HasFatalFailure())
            return;
        las::LasHeader header;
        ASSERT_TRUE(las::read_las_header_block(path, header, nullptr, nullptr));
        const CoordinateUnits units = las_coordinate_units(header);

        const std::vector<int> classes = tarvikParseTerrainClassText(QString::fromLatin1(c.classes));
        const std::vector<std::uint8_t> support = tarvikClassSupportMask(scene.points, classes);
        // The mask holds 1 for a point of a listed class, so counting ones gives the number of
        // support points. A wrong class list or a misread file shows up here, before the
        // comparisons that depend on it.
        EXPECT_EQ(static_cast<std::size_t>(std::count(support.begin(), support.end(), 1)), c.supportPoints);

        // Elevation-domain products before normalisation.
        ToolRunContext dtmRun(f.window, QStringLiteral("DTM"));
        DtmWork work;
        work.params.resolution = c.dtmCell;
        // The support comes from the file's classes and not from a ground mask, so the run before
        // normalisation and the run after it start from the same points and can be compared cell
        // by cell.
        work.useGroundMask = false;
        work.classes = classes;
        // The cloud still holds elevations at this point. This grid is the reference for the
        // guarded run further down.
        const DTMGrid before = runOnElevationZWithClasses(dtmRun, work);
        ASSERT_TRUE(before.usable());
        GroundParams ground;
        ground.algorithm = 4; // SMRF: quick on these sizes
        // The unit factors come from the file header, because the second cloud is in feet and the
        // filter's lengths have to be related to the cloud's coordinates.
        ground.horizontal_unit_m = units.horizontal_m;
        ground.vertical_unit_m = units.vertical_m;
        ToolRunContext groundRun(f.window, QStringLiteral("Ground Filtering"));
        const GroundResult groundBefore = runOnElevationZ(groundRun, ground);
        ASSERT_EQ(groundBefore.mask.size(), scene.points.size());
        // A floor of one point in twenty. Without it two masks that found no ground at all would
        // also compare equal later, and the test would prove nothing.
        EXPECT_GT(groundBefore.ground_count, scene.points.size() / 20);
        EXPECT_EQ(f.guardLines(), 0);

        // Height Normalization through its runner, applied as the tool does.
        ToolRunContext hnRun(f.window, QStringLiteral("Height Normalization"));
        HeightNormalizationWork hn;
        hn.params.use_ground_mask = false;
        hn.params.terrain_classes.assign(classes.begin(), classes.end());
        // The runner delivers its heights in a separate record. The scene is changed by the steps
        // below, which is what lets this test apply the result by hand.
        const HeightNormalizationResult result = runHeightNormalizationOffWindow(hnRun, hn);
        ASSERT_EQ(result.normalized_z.size(), scene.points.size());
        // Must come before the loop, which overwrites z. Done afterwards it would store the
        // heights as the original elevations, and the guard would swap in the wrong values.
        scene.pointElevations = zOf(scene);
        std::vector<std::uint8_t> valid(scene.points.size(), 0);
        for (std::size_t i = 0; i < scene.points.size(); ++i) {
            const float h = result.normalized_z[i];
            // A point without terrain below it has a height that is not finite. It gets z = 0 so
            // that no NaN remains in the cloud, and its cleared validity entry tells that 0 apart
            // from a real height of zero.
            valid[i] = std::isfinite(h) ? 1 : 0;
            scene.points[i].z = std::isfinite(h) ? h : 0.0f;
        }
        valid[0] = 0; // at least one height marked invalid, so the mask is not empty
        scene.set_vertical_domain_hag(true);
        scene.set_visibility_mask(valid);
        const std::vector<float> heights = zOf(scene);
        const std::vector<std::uint64_t> validity = scene.visibility_mask;
        // An empty mask means that all points are valid, so the comparison at the end needs a mask
        // with content to show that validity was really kept.
        ASSERT_FALSE(validity.empty());

        // Guarded runs on the normalised cloud give the elevation products.
        const DTMGrid after = runOnElevationZWithClasses(dtmRun, work);
        ASSERT_EQ(after.values.size(), before.values.size());
        // Equality is exact because the guard brings back the stored floats and does not rebuild
        // them by adding terrain to height. NaN compares unequal to itself, so two NaN cells at
        // the same place are accepted separately as a match.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < after.values.size(); ++i)
            if (!(after.values[i] == before.values[i] || (std::isnan(after.values[i]) && std::isnan(before.values[i]))))
                ++differing;
        EXPECT_EQ(differing, 0u);
        EXPECT_FLOAT_EQ(after.min_value, before.min_value);
        const GroundResult groundAfter = runOnElevationZ(groundRun, ground);
        EXPECT_EQ(groundAfter.mask, groundBefore.mask);
        // One line from the DTM run and one from the ground filter, both on the normalised cloud.
        // The same two runs before normalisation added none.
        EXPECT_EQ(f.guardLines(), 2);
        EXPECT_TRUE(f.log.contains(QStringLiteral("VERTICAL DOMAIN GUARD | using original elevation Z for DTM")));

        // Heights, flag and validity are back.
        EXPECT_EQ(zOf(scene), heights);
        EXPECT_TRUE(scene.vertical_domain_hag);
        EXPECT_EQ(scene.visibility_mask, validity);
        // Heights in the cloud's own unit: the elevations less the terrain.
        EXPECT_LT(*std::max_element(heights.begin(), heights.end()), (header.max_z - header.min_z) + 1.0);
    }
}

// --- Off-window calls ------------------------------------------------------------------------------------

TEST(OffWindowCalls, CountPercentAdaptersAndGeometryTaskProgress)
{
    // The percent is truncated and clamped: 1 of 3 gives 33, 29 of 30 million gives 96 from 96.67,
    // and 7 of 5 is held at 100. A total of zero or less gives 0, so there is no division by zero.
    const struct {
        std::int64_t done, total;
        int percent;
    } counts[] = {{0, 0, 0}, {1, 3, 33}, {3, 3, 100}, {29'000'000, 30'000'000, 96}, {5, -1, 0}, {7, 5, 100}};
    for (const auto& c : counts)
        EXPECT_EQ(tarvikCountPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;

    WindowFixture f;
    ToolRunContext run(f.window, QStringLiteral("Grid Metrics"));
    const CountedToolProgress counted = countedToolProgress(run);
    // 25,000,000 times 100 is 2.5 billion, more than a 32-bit int can hold (2,147,483,647). The
    // product has to be formed in 64 bits to arrive at 83.
    counted(25'000'000, 30'000'000, "cells"); // no overflow into a negative percent
    ASSERT_NE(f.window.statusProgress, nullptr);
    EXPECT_EQ(f.window.statusProgress->value(), 83);
    const ContinuingToolProgress withStop = progressWithStop(run);
    // This adapter reports a stop through its return value: true means carry on, false means stop.
    // It suits engines that poll a result, while the check from cancellationCheck stops its caller
    // by throwing.
    EXPECT_TRUE(withStop(10, "a"));
    f.window.stopRequested.store(true);
    EXPECT_FALSE(withStop(11, "b"));
    EXPECT_THROW(cancellationCheck(run)(), ProcessingCancelled);
    // Lowering the flag makes the check pass again, so the adapters read the window's flag when
    // called and do not remember an earlier stop.
    f.window.stopRequested.store(false);
    EXPECT_NO_THROW(cancellationCheck(run)());

    std::string error;
    EXPECT_FALSE(customMetricCheck()("", "zmean", error));
    // rfind with start position 0 can match only at the beginning, which makes this a starts-with
    // test. The rest of the message is free to change.
    EXPECT_EQ(error.rfind("Metric name is empty", 0), 0u) << error;
    EXPECT_TRUE(customMetricCheck()("zq_ratio", "p95/p50", error)) << error;
    EXPECT_FALSE(voxelMetricCheck()("", "1", error));
    EXPECT_FALSE(error.empty());

    ModalGeometryTask task;
    const ToolProgress progress = modalGeometryTaskProgress(task);
    progress(40, "voxels");
    EXPECT_EQ(task.percent.load(), 40);
    EXPECT_EQ(task.message, "voxels");
    // The argument refers to the very string the callback writes to. The percent moves on to 45
    // while the message must survive being handed to itself.
    progress(45, task.message); // the same object is left alone
    EXPECT_EQ(task.message, "voxels");
    task.cancelled.store(true);
    try {
        progress(50, "later");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled; no in-memory changes committed");
    }
    // The percent is still 45 and not 50, so cancellation is tested before the new values are
    // stored and a cancelled task shows its last accepted state.
    EXPECT_EQ(task.percent.load(), 45);
}

TEST(OffWindowCalls, StopEndsEngineAtNextReportOrCancelCheckWithEmptySlot)
{
    WindowFixture f;
    ToolRunContext run(f.window, QStringLiteral("Individual Tree Detection"));

    // A fake segmentation reporting every 5 ms; the stop raised on the GUI
    // thread ends it at its next report.
    std::optional<TreeDetectionOutput> slot = TreeDetectionOutput{};
    int reports = 0;
    // The timer fires on the GUI thread, so it needs the runner to keep processing events while it
    // waits. A runner that blocked this thread would let the engine finish all its 2000 steps.
    QTimer::singleShot(60, [&] { f.window.stopRequested.store(true); });
    EXPECT_THROW(runEngineOffWindow<TreeDetectionOutput>(run, slot,
                                                         [&](const ToolProgress& progress) {
                                                             for (int i = 0; i < 2000; ++i) {
                                                                 std::this_thread::sleep_for(5ms);
                                                                 progress(i / 20, "segmenting");
                                                                 // Counted after the report returns, so the report
                                                                 // that throws is not included. The counter needs no
                                                                 // lock because this thread reads it only once the
                                                                 // runner has come back.
                                                                 ++reports;
                                                             }
                                                             return TreeDetectionOutput{};
                                                         }),
                 ProcessingCancelled);
    EXPECT_FALSE(slot.has_value());
    EXPECT_LT(reports, 2000);

    // A kernel that only polls the thread's cancel context sees the Stop too.
    f.window.stopRequested.store(false);
    QTimer::singleShot(60, [&] { f.window.stopRequested.store(true); });
    bool polled = false;
    std::optional<int> polledSlot;
    EXPECT_THROW(runEngineOffWindow<int>(run, polledSlot,
                                         [&](const ToolProgress&) {
                                             // The context belongs to the current thread, so it
                                             // must be fetched inside the engine. Fetched outside,
                                             // it would be the GUI thread's context and not the
                                             // one the runner prepared for the worker.
                                             const CancelContext& context = current_cancel_context();
                                             for (int i = 0; i < 4000; ++i) {
                                                 std::this_thread::sleep_for(1ms);
                                                 // Set before the check, so it proves that the engine
                                                 // got as far as polling and that the exception did
                                                 // not come from a run that ended before it started.
                                                 polled = true;
                                                 context.check();
                                             }
                                             return 1;
                                         }),
                 ProcessingCancelled);
    EXPECT_TRUE(polled);
    EXPECT_FALSE(polledSlot.has_value());

    // An engine error reaches the caller unchanged once the loop has ended.
    f.window.stopRequested.store(false);
    try {
        callEngineOffWindow<int>(run, [](const ToolProgress&) -> int { throw std::runtime_error("no CHM cells"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no CHM cells");
    }
    // A normal run fills the slot.
    std::optional<int> value;
    runEngineOffWindow<int>(run, value, [](const ToolProgress& p) {
        p(100, "done");
        return 7;
    });
    EXPECT_EQ(value, 7);
}

// --- Modal progress tasks -----------------------------------------------------------------------------------

QPushButton* cancelButtonOf(QWidget& w)
{
    for (QPushButton* b : w.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Cancel"))
            return b;
    return nullptr;
}

TEST(TreeBackground, ReturnsCancelsAndRethrows)
{
    test::ModalAnswerer answers;
    bool ran = false;
    // No progress callback and no stop query are given, and both may be left empty. The flag is
    // set by the task and read after the call has returned, so no synchronisation is needed in the
    // test.
    tree_background(nullptr, QStringLiteral("Quick"), [&](const TreeTaskProgress&) { ran = true; }, {}, {});
    EXPECT_TRUE(ran);

    // Cancel pressed while the task is in a loop without checks: the call waits
    // for the task, which completes, and still ends as cancelled.
    std::atomic<bool> release{false};
    bool completed = false;
    QString shownLabel;
    answers.then([&](QWidget& w) {
        auto* dialog = qobject_cast<QProgressDialog*>(&w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_GE(dialog->minimumWidth(), 500);
        // Cancel after 200 ms once the worker's report is on the dialog (or
        // after a generous limit, which then fails on the label): on a loaded
        // machine the report may take longer than any fixed moment.
        auto* poll = new QTimer(dialog);
        QElapsedTimer clock;
        clock.start();
        poll->setInterval(20);
        // The handler returns before the timer first fires, so its own locals (dialog, poll and
        // clock) are captured by value. The rest are variables of the test, which outlive the
        // dialog and can be held by reference.
        QObject::connect(poll, &QTimer::timeout, dialog, [&, dialog, poll, clock] {
            const bool reported = dialog->labelText() == QStringLiteral("Mean shift");
            // Waits for at least 200 ms and then for the label, up to 20 s. At 140 ms it returns
            // even if the label is there, at 300 ms it goes on only with the label, and at 20 s it
            // goes on regardless.
            if (clock.elapsed() < 200 || (!reported && clock.elapsed() < 20000))
                return;
            // Stopped first so that the cancel branch runs once, even if the click processes
            // further events.
            poll->stop();
            shownLabel = dialog->labelText();
            QPushButton* cancel = cancelButtonOf(*dialog);
            if (cancel)
                cancel->click();
            // Raised before the assertion and whether or not a button was found. The worker loops
            // until it sees this flag, so a missing button would otherwise hang the test instead
            // of failing it.
            release.store(true);
            ASSERT_NE(cancel, nullptr);
        });
        poll->start();
    });
    EXPECT_THROW(tree_background(
                     nullptr, QStringLiteral("Ferraz tree segmentation"),
                     [&](const TreeTaskProgress& report) {
                         report(40, "Mean shift");
                         while (!release.load())
                             std::this_thread::sleep_for(2ms);
                         completed = true;
                     },
                     {}, {}),
                 forestseg::Cancelled);
    // The worker reaches its last statement without an exception of its own. Cancelled therefore
    // comes from the caller's side, and completed being true shows that the call did not return
    // while the task was still using the test's variables.
    EXPECT_TRUE(completed);
    EXPECT_EQ(shownLabel, QStringLiteral("Mean shift"));

    try {
        tree_background(nullptr, QStringLiteral("Failing"),
                        [](const TreeTaskProgress&) { throw std::runtime_error("x"); }, {}, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The original type and message arrive, so a failure in the task stays distinct from
        // forestseg::Cancelled.
        EXPECT_STREQ(e.what(), "x");
    }

    // A progress callback that throws cancels; the kernels see it through the
    // thread's cancel context.
    std::vector<int> forwarded;
    EXPECT_THROW(tree_background(
                     nullptr, QStringLiteral("Falkowski tree segmentation"),
                     [](const TreeTaskProgress& report) {
                         // Lasts 5 s or more if nothing stops it. The cancel context is polled in
                         // each pass, which is the way out once the callback has thrown.
                         for (int i = 0; i < 5000; ++i) {
                             report(i / 50, "scales");
                             current_cancel_context().check();
                             std::this_thread::sleep_for(1ms);
                         }
                     },
                     [&](int percent, const std::string&) {
                         forwarded.push_back(percent);
                         // The second forwarded report throws. This exception does not reach the
                         // caller as such: it is turned into a cancellation, as the expected type
                         // shows.
                         if (forwarded.size() == 2)
                             throw std::runtime_error("stop");
                     },
                     {}),
                 forestseg::Cancelled);
    // At least two and not exactly two, because another report may come through before the worker
    // notices the cancellation.
    EXPECT_GE(forwarded.size(), 2u);
}

// The window's Stop reaches the segmentation kernel itself (its cancel
// checks ask the stop query on the worker), and a stopped run hands over no
// result. The stop is pressed before the run so that the outcome does not
// depend on how fast the machine segments the plot.
TEST(TreeBackground, StopReachesTheSegmentationKernelAndLeavesNoOutput)
{
    const std::filesystem::path path = test::shared_data_file("MixedConifer.laz");
    if (path.empty())
        GTEST_SKIP() << "shared sample data not found";
    WindowFixture f;
    QtSceneModel& scene = f.scene();
    // The helper's assertions do not end this test, hence the HasFatalFailure() check that
    // follows.
    loadCentred(scene, path);
    if (HasFatalFailure())
        return;
    scene.set_vertical_domain_hag(true); // the file holds heights above ground
    ToolRunContext run(f.window, QStringLiteral("Individual Tree Detection"));
    const TreeTaskProgress status = treeBackgroundStatus(run);

    // Unstopped, the same call makes trees.
    std::optional<TreeDetectionOutput> result;
    // Proves that this plot and these parameters do yield trees. Without it, the missing result of
    // the stopped run could simply mean that there was nothing to find.
    tarvikFerrazTreeBackground(nullptr, QStringLiteral("Ferraz tree segmentation"), scene, scene.points,
                               FerrazParams{}, result, status, treeBackgroundStop(run));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->trees.empty());

    f.window.requestStop();
    // The first run filled the record, so it is emptied here. A value found after the stopped run
    // can then only have been written by that run.
    result.reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(tarvikFerrazTreeBackground(nullptr, QStringLiteral("Ferraz tree segmentation"), scene,
                                            scene.points, FerrazParams{}, result, status, treeBackgroundStop(run)),
                 forestseg::Cancelled);
    EXPECT_FALSE(result.has_value());
    // A generous bound meant to catch a stop that is ignored and not to measure speed. The next
    // check makes sure that the progress dialog did not stay open behind the exception.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(f.log.filter(QStringLiteral("Stop requested by user.")).isEmpty());
}

TEST(TreeBackground, ToolTaskEndsAsStoppedRun)
{
    test::ModalAnswerer answers;
    WindowFixture f;
    ToolRunContext run(f.window, QStringLiteral("Individual Tree Detection"));
    answers.then([](QWidget& w) {
        // The click is delayed so that the task is under way when it comes. The dialog is the
        // timer's context object, so the click is dropped if the dialog has already gone.
        QTimer::singleShot(100, &w, [&w] { cancelButtonOf(w)->click(); });
    });
    // At this level a cancelled task ends as ProcessingCancelled and not as forestseg::Cancelled,
    // so a tool can handle the dialog's Cancel and the window's Stop in the same way.
    EXPECT_THROW(tarvikRunToolTreeTask(run, QStringLiteral("Falkowski tree segmentation"),
                                       [](const TreeTaskProgress& report) {
                                           for (int i = 0; i < 20000; ++i) {
                                               report(i / 200, "wavelets");
                                               current_cancel_context().check();
                                               std::this_thread::sleep_for(1ms);
                                           }
                                       }),
                 ProcessingCancelled);
    // The dialog's Cancel also raises the window's stop flag. It stays up after the call, which is
    // why it is lowered before the second task.
    EXPECT_TRUE(f.window.stopRequested.load());
    f.window.stopRequested.store(false);
    bool ran = false;
    tarvikRunToolTreeTask(run, QStringLiteral("Quick"), [&](const TreeTaskProgress&) { ran = true; });
    EXPECT_TRUE(ran);
}

// --- Helpers around tree and terrain runs ------------------------------------------------------------------

TarvikTreeAttribute treeOf(std::uint32_t id, float height)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.HMAX = height;
    return t;
}

TEST(TreeHelpers, CrownBaseEstimation)
{
    QtSceneModel model;
    model.set_vertical_domain_hag(true);
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    const auto add = [&](std::uint32_t label, float h, std::uint8_t cls = 5) {
        Point p;
        p.z = h;
        p.classification = cls;
        points.push_back(p);
        labels.push_back(label);
    };
    // Tree 1 gets 19 usable points from 3 to 12 m. The two points added next would bring it to 21,
    // but both are filtered out, so the tree stays below the number of points the estimate asks
    // for.
    for (int i = 0; i < 19; ++i)
        add(1, 3.0f + i * 0.5f);
    add(1, 10.0f, 2);  // ground class: skipped
    add(1, 1.0f);      // below 2 m: skipped
    // Tree 2 gets 100 evenly spaced points from 2 to 20 m, enough for the estimate and simple
    // enough to work out its tenth percentile by hand.
    for (int i = 0; i < 100; ++i)
        add(2, 2.0f + 18.0f * i / 99.0f);
    std::vector<TarvikTreeAttribute> trees = {treeOf(1, 20.0f), treeOf(2, 20.0f), treeOf(3, 0.0f)};
    // The return value counts trees estimated from their points, here tree 2 alone. Tree 1 takes
    // the fallback fraction of its height: 0.45 * 20 = 9 m, which leaves a crown length of 20 - 9
    // = 11 m.
    EXPECT_EQ(tarvikEstimateCrownBaseHeights(trees, points, labels, model, 1, 10.0, 0.45), 1u);
    EXPECT_FLOAT_EQ(trees[0].CBH, 9.0f);
    EXPECT_FLOAT_EQ(trees[0].CL, 11.0f);
    // The tenth point of tree 2 lies at 2 + 18 * 9 / 99 = 3.636 m: bin 23.
    EXPECT_FLOAT_EQ(trees[1].CBH, static_cast<float>(23.5 * 20.0 / 128.0));
    EXPECT_FLOAT_EQ(trees[2].CBH, 0.0f); // no height: untouched

    std::vector<TarvikTreeAttribute> clamped = {treeOf(1, 20.0f)};
    // A fraction of 2.0 would put the crown base at 40 m in a 20 m tree. The result is held at 19
    // m, so the crown keeps a positive length.
    EXPECT_EQ(tarvikEstimateCrownBaseHeights(clamped, points, labels, model, 2, 10.0, 2.0), 0u);
    EXPECT_FLOAT_EQ(clamped[0].CBH, 19.0f);
    EXPECT_LE(clamped[0].CBH, 0.99f * 20.0f);
    std::vector<TarvikTreeAttribute> kept = {treeOf(1, 20.0f)};
    // With method 0 a crown base that is already present stays as it is. The fallback would have
    // given 9 m, so the 4 m below shows that nothing was written.
    kept[0].CBH = 4.0f;
    EXPECT_EQ(tarvikEstimateCrownBaseHeights(kept, points, labels, model, 0, 10.0, 0.45), 0u);
    EXPECT_FLOAT_EQ(kept[0].CBH, 4.0f);

    // Heights from the DTM when the cloud holds elevations.
    QtSceneModel elevations;
    // Four cells of 100 units with their origin at -100 reach from -100 to 100 on both axes, so
    // the points lie inside the grid. The terrain is flat at 100.
    elevations.dtm.cols = 2;
    elevations.dtm.rows = 2;
    elevations.dtm.cell_size = 100.0f;
    elevations.dtm.origin_x = -100.0f;
    elevations.dtm.origin_y = -100.0f;
    elevations.dtm.values.assign(4, 100.0f);
    elevations.dtm.valid.assign(4, 1);
    // The same points lifted by the terrain level, so subtracting the DTM must give the heights
    // used above. Bin 23 spans 3.594 to 3.750 m, so float rounding in that subtraction does not
    // push 3.636 m into another bin.
    std::vector<Point> raised = points;
    for (Point& p : raised)
        p.z += 100.0f;
    std::vector<TarvikTreeAttribute> fromDtm = {treeOf(1, 20.0f), treeOf(2, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBaseHeights(fromDtm, raised, labels, elevations, 1, 10.0, 0.45), 1u);
    EXPECT_NEAR(fromDtm[1].CBH, trees[1].CBH, 1e-4);
}

TEST(TreeHelpers, MasksLabelsDtmAndLayers)
{
    QtSceneModel model;
    model.points.assign(3, Point{});
    model.points[0].z = 5.0f;
    model.points[1].z = 6.0f;
    model.points[2].z = 7.0f;
    std::vector<Point> scratch;
    // Addresses are compared because the function returns a reference: to the model's own points
    // when nothing has to be masked, which saves copying the cloud, and to the scratch vector
    // otherwise.
    EXPECT_EQ(&tarvikMaskPointsWithoutHag(true, model, scratch), &model.points); // empty mask: all valid
    model.visibility_mask = {0b101};
    EXPECT_EQ(&tarvikMaskPointsWithoutHag(false, model, scratch), &model.points);
    // The result now refers to scratch, so scratch must outlive it and must not be reused while
    // the masked points are still needed.
    const std::vector<Point>& masked = tarvikMaskPointsWithoutHag(true, model, scratch);
    EXPECT_EQ(&masked, &scratch);
    // A height far below the thresholds used for trees takes the point out of consideration while
    // keeping its index, so label arrays still line up with the model's points.
    EXPECT_FLOAT_EQ(masked[1].z, -1000000.0f);
    EXPECT_FLOAT_EQ(masked[2].z, 7.0f);
    EXPECT_FLOAT_EQ(model.points[1].z, 6.0f);
    // With all three bits set there is nothing to mask, so a mask that is present but complete is
    // treated like an empty one and no copy is made.
    model.visibility_mask = {0b111};
    EXPECT_EQ(&tarvikMaskPointsWithoutHag(true, model, scratch), &model.points);

    model.visibility_mask = {0b101};
    std::vector<std::int32_t> labels = {4, 4, 9, 3}; // the fourth lies beyond the points
    // Label 1 is cleared by its zero bit. The fourth label has no point behind it and is cleared
    // too, so no label is left that refers to nothing.
    tarvikClearLabelsWithoutHag(labels, true, model);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{4, 0, 9, 0}));
    EXPECT_EQ(tarvikCountLabelled(labels), 2u);
    std::vector<std::int32_t> untouched = {1, 1};
    tarvikClearLabelsWithoutHag(untouched, false, model);
    // Counts labelled points and not distinct trees: two points with the same label 1 give 2.
    // Label 0 means unlabelled.
    EXPECT_EQ(tarvikCountLabelled(untouched), 2u);

    DTMGrid grid;
    grid.values = {1, 2, 3, 4};
    // One entry shorter than the values. The mask must be applied up to the shorter length, so
    // value 1 becomes NaN and value 3 is not compared with an entry that does not exist.
    grid.valid = {1, 0, 1};
    tarvikApplyDtmMask(grid);
    EXPECT_FLOAT_EQ(grid.values[0], 1.0f);
    EXPECT_TRUE(std::isnan(grid.values[1]));
    EXPECT_FLOAT_EQ(grid.values[3], 4.0f); // beyond the mask: left alone

    std::vector<RasterLayerRecord> rasters(5);
    const char* names[] = {"DTM", "CHM", "dtm", "DTM", "Slope"};
    for (int i = 0; i < 5; ++i)
        rasters[static_cast<std::size_t>(i)].name = QString::fromLatin1(names[i]);
    // Names are compared exactly, including case, so "dtm" stays. Both "DTM" layers go in one call
    // and the remaining layers keep their order, which the index checks below depend on.
    tarvikRemoveRasterLayersNamed(rasters, QStringLiteral("DTM"));
    ASSERT_EQ(rasters.size(), 3u);
    EXPECT_EQ(rasters[0].name, QStringLiteral("CHM"));
    EXPECT_EQ(rasters[1].name, QStringLiteral("dtm"));
    EXPECT_EQ(rasters[2].name, QStringLiteral("Slope"));
    std::vector<VectorLayerRecord> vectors(3);
    vectors[0].name = QStringLiteral("Crowns");
    vectors[1].name = QStringLiteral("Boundary");
    vectors[2].name = QStringLiteral("Crowns");
    // The same rule for vector layers, with the matches at both ends of the list so that removing
    // the first and the last entry is covered.
    tarvikRemoveVectorLayersNamed(vectors, QStringLiteral("Crowns"));
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(vectors[0].name, QStringLiteral("Boundary"));
}

} // namespace
} // namespace tarvik
