/*
 * Builds one form page per tree detection method in a stacked widget and copies the edited values
 * back into a parameter record. A local builder per method uses PageForm to create each field from
 * the initial record and to append a closure that writes that field back. The closures of all
 * pages collect in one list, which readBack replays, so the widgets must still exist at that
 * moment. The Silva builder also sorts its mode-dependent rows into a DetectionWindowControls
 * record, and the constructor uses copies of that record to refresh the rows when one of two combo
 * boxes changes.
 */
#include "tools/tree_detection_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QWidget>

#include <type_traits>

#include "tools/dialog_fields.h"

namespace tarvik {

namespace {

using Readers = std::vector<std::function<void(TreeDetectionParams&)>>;

// One page's form: each field is bound by (group, member) of the record, so
// filling and reading back cannot drift apart.
struct PageForm {
    // Both references are needed only while a page is being built. The closures stored in readers
    // capture the widget pointer and not this struct, so a PageForm can be a local variable of its
    // builder.
    const TreeDetectionParams& initial;
    Readers& readers;
    // Must stay declared before form: members are initialised in declaration order, and the
    // layout's constructor takes page as its parent.
    QWidget* page = nullptr;
    QFormLayout* form = nullptr;
    // Number of places for the decimal boxes of this page. A QDoubleSpinBox rounds its value to
    // its decimals, so with 3 places a stored 0.12345 is shown as 0.123 and also read back as
    // 0.123, even if the user never touched it.
    int decimals = 3;

    // The page becomes a child of the stack and the fields become children of the page, so Qt's
    // parent ownership deletes them and nothing here has to.
    PageForm(QStackedWidget* stack, const TreeDetectionParams& init, Readers& r, int decimalPlaces)
        : initial(init), readers(r), page(new QWidget(stack)), form(new QFormLayout(page)), decimals(decimalPlaces)
    {
        // addWidget appends, so the index of a page in the stack is decided by the order in which
        // the builders run.
        stack->addWidget(page);
    }

    // Wrapped: on one line a description would widen the page beyond the
    // dialog and be cut at its edge.
    QLabel* description(const QString& text)
    {
        QLabel* label = toolWrappedLabel(text, page);
        // A row added without a label spans both columns of the form.
        form->addRow(label);
        // Returned so that a caller can treat the text as one of its switchable rows. The Silva
        // page does this with its formula text; elsewhere the result is ignored.
        return label;
    }

    // Group selects the method's sub-record and Field the value inside it, both as compile-time
    // member pointers, so the box and its closure share one binding. The member is cast to int for
    // display and back to its own type when read.
    template <auto Group, auto Field>
    QSpinBox* integer(const QString& label, int low, int high, int step = 1)
    {
        // A spin box holds only values inside its range. An initial 0 in a field from 1 to 31
        // therefore appears as 1 and is written back as 1.
        QSpinBox* box = toolIntegerBox(low, high, static_cast<int>((initial.*Group).*Field), label, page);
        // The step affects the arrows and the wheel only. From 1 with step 2 they go to 3, 5 and
        // so on, but a typed 4 is accepted and stored as 4.
        box->setSingleStep(step);
        form->addRow(label, box);
        // The box is read when the closure runs, not when it is made. The reference has to be
        // stripped because decltype of this expression gives a reference type, which cannot be the
        // target of the cast from int.
        readers.push_back([box](TreeDetectionParams& p) {
            using T = std::remove_reference_t<decltype((p.*Group).*Field)>;
            (p.*Group).*Field = static_cast<T>(box->value());
        });
        return box;
    }

    // The decimal counterpart of integer, with the page's number of places. The suffix is only
    // shown in the box; value() returns the bare number.
    template <auto Group, auto Field>
    QDoubleSpinBox* real(const QString& label, double low, double high, const QString& suffix = {})
    {
        QDoubleSpinBox* box = toolDecimalBox(low, high, static_cast<double>((initial.*Group).*Field), decimals,
                                             suffix, label, page);
        form->addRow(label, box);
        // The box works in double, so the cast narrows the value to whatever type the member has.
        readers.push_back([box](TreeDetectionParams& p) {
            using T = std::remove_reference_t<decltype((p.*Group).*Field)>;
            (p.*Group).*Field = static_cast<T>(box->value());
        });
        return box;
    }

    // The checked state is assigned without a cast, so this is meant for boolean members.
    template <auto Group, auto Field>
    QCheckBox* check(const QString& label)
    {
        QCheckBox* box = toolCheckBox({}, (initial.*Group).*Field, label, page);
        form->addRow(label, box);
        readers.push_back([box](TreeDetectionParams& p) { (p.*Group).*Field = box->isChecked(); });
        return box;
    }
};

// Besides building the form, this sorts the rows that depend on the detection-window mode or the
// height model into the lists of window. A new field of that kind must be pushed into the matching
// list as well; if it is only added to the form, the row update never learns of it.
void buildSilvaPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers,
                    DetectionWindowControls& window)
{
    // constexpr is required because the member pointer is passed on as a template argument.
    constexpr auto G = &TreeDetectionParams::silva2016;
    using S = Silva2016Params;
    // Five places here and three on the other pages, because the quadratic coefficient is small
    // but multiplied by the squared height. With three places 0.00425 would become 0.004, and at H
    // = 30 the term c H² would drop from 3.825 to 3.6.
    PageForm f(stack, initial, readers, 5);
    const Silva2016Params& s = initial.silva2016;
    f.description(QStringLiteral("Silva et al. (2016) crown delineation with selectable fixed, canopy-adaptive, or "
                                 "Popescu-style height-variable local-maximum windows."));
    QSpinBox* smoothing =
        f.integer<G, &S::silva_smoothing_window>(QStringLiteral("CHM mean smoothing window (pixels)"), 1, 31, 2);
    smoothing->setToolTip(QStringLiteral("Mean-smoothing window in CHM pixels. Odd sizes are used internally."));

    // Two stored flags become one index: 2 for height-variable, 1 for adaptive, 0 for neither.
    // Height-variable is tested first, so a record with both flags set opens at index 2.
    QComboBox* mode = toolComboBox(toolChoiceEntries(ToolChoiceList::DetectionWindowMode),
                                   s.silva_height_variable_window ? 2 : (s.silva_adaptive_window ? 1 : 0),
                                   QStringLiteral("detectionWindowMode"), f.page);
    f.form->addRow(QStringLiteral("Detection-window mode"), mode);
    // The inverse of the index choice above: at most one of the two flags is true after reading
    // back. Both places rely on the entry order of the DetectionWindowMode list, so they must
    // change together with it.
    readers.push_back([mode](TreeDetectionParams& p) {
        p.silva2016.silva_adaptive_window = mode->currentIndex() == 1;
        p.silva2016.silva_height_variable_window = mode->currentIndex() == 2;
        // The cover always comes from the CHM; no area-wide percentage is kept.
        p.silva2016.silva_canopy_cover_percent = -1.0f;
    });

    QSpinBox* fixed =
        f.integer<G, &S::silva_treetop_window>(QStringLiteral("Fixed detection window / TWS (pixels)"), 1, 51, 2);
    fixed->setToolTip(QStringLiteral("Local-maximum detection window in CHM pixels. Used when adaptive detection is "
                                     "disabled."));
    // window holds plain pointers to widgets owned by the page. Copies of the record, such as
    // those made in the constructor, therefore act on the same widgets.
    window.mode = mode;
    window.fixedWindow = fixed;
    window.coverRows.push_back(f.integer<G, &S::silva_treetop_window_low_cover>(
        QStringLiteral("Low-cover detection window (pixels)"), 1, 51, 2));
    window.coverRows.push_back(f.integer<G, &S::silva_treetop_window_high_cover>(
        QStringLiteral("High-cover detection window (pixels)"), 1, 51, 2));
    window.coverRows.push_back(f.real<G, &S::silva_canopy_cover_threshold>(
        QStringLiteral("Canopy-cover switch threshold"), 0, 100, QStringLiteral(" %")));
    window.coverRows.push_back(f.real<G, &S::silva_canopy_height_threshold>(QStringLiteral("Canopy height threshold"),
                                                                            0, 100, QStringLiteral(" m")));
    // An information row without a reader. The mode closure above already writes -1 as the cover
    // percentage, so there is nothing to read from here.
    auto* coverSource = new QLabel(QStringLiteral("Auto from CHM (valid cells only)"), f.page);
    coverSource->setToolTip(QStringLiteral("Canopy cover is always calculated from the current CHM; no manual "
                                           "area-wide percentage is applied."));
    f.form->addRow(QStringLiteral("Canopy cover source"), coverSource);
    window.coverRows.push_back(coverSource);

    // The index is stored as the model code, so the order of the entries is part of the data: 0
    // deciduous, 1 pine, 2 combined, 3 custom. Inserting an entry before the last would change the
    // meaning of existing records.
    QComboBox* model = toolComboBox({QStringLiteral("Deciduous preset (Popescu & Wynne 2004)"),
                                     QStringLiteral("Pine preset (Popescu & Wynne 2004)"),
                                     QStringLiteral("Combined preset (Popescu & Wynne 2004)"),
                                     QStringLiteral("Custom height-crown model")},
                                    s.silva_height_window_model, QStringLiteral("heightWindowModel"), f.page);
    f.form->addRow(QStringLiteral("Height-window model"), model);
    readers.push_back(
        [model](TreeDetectionParams& p) { p.silva2016.silva_height_window_model = model->currentIndex(); });
    window.heightModel = model;
    window.heightRows.push_back(model);
    // The coefficients of the formula shown further down. With a = 2, b = 0.1 and c = 0.01 a tree
    // of 20 m gets 2 + 2 + 4 = 8 m.
    window.customRows.push_back(f.real<G, &S::silva_vws_a>(QStringLiteral("Custom intercept a (m)"), -100, 100));
    window.customRows.push_back(f.real<G, &S::silva_vws_b>(QStringLiteral("Custom linear b"), -10, 10));
    window.customRows.push_back(f.real<G, &S::silva_vws_c>(QStringLiteral("Custom quadratic c"), -1, 1));
    window.heightRows.push_back(
        f.integer<G, &S::silva_vws_min_window>(QStringLiteral("Variable-window minimum (pixels)"), 1, 101, 2));
    window.heightRows.push_back(
        f.integer<G, &S::silva_vws_max_window>(QStringLiteral("Variable-window maximum (pixels)"), 1, 201, 2));
    window.heightRows.push_back(f.check<G, &S::silva_vws_circular>(QStringLiteral("Circular variable window")));
    // The text joins heightRows so that it follows the same update as the fields it explains.
    window.heightRows.push_back(f.description(
        QStringLiteral("Popescu model: crown/window diameter = a + b H + c H². Presets reproduce the published "
                       "deciduous, pine, and combined relationships; custom coefficients support local calibration.")));

    // The remaining fields apply in every mode and go into none of the row lists.
    f.real<G, &S::silva_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 200, QStringLiteral(" m"));
    // A ratio, hence no unit suffix: going by the label, 0.6 on a tree with an HMAX of 20 m stands
    // for 12 m.
    f.real<G, &S::silva_max_cr_factor>(QStringLiteral("Crown-radius factor × HMAX"), 0.01, 5);
    f.real<G, &S::silva_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0.1, 100, QStringLiteral(" m"));
    f.real<G, &S::silva_exclusion>(QStringLiteral("Crown exclusion fraction × HMAX"), 0, 1);
    // The constructor uses this page as the context object of its connections, so they end when
    // the page is destroyed.
    window.page = f.page;
}

// The decimal fields start at 0, so a negative value in the record would open as 0 and be written
// back as 0.
void buildLiPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::li2012;
    using L = Li2012Params;
    PageForm f(stack, initial, readers, 3);
    f.real<G, &L::li_dt1>(QStringLiteral("dt1"), 0, 1000);
    f.real<G, &L::li_dt2>(QStringLiteral("dt2"), 0, 1000);
    f.real<G, &L::li_search_radius>(QStringLiteral("Search radius"), 0, 1000);
    f.real<G, &L::li_upper_height>(QStringLiteral("Upper height"), 0, 1000);
    f.real<G, &L::li_min_height>(QStringLiteral("Minimum seed height"), 0, 1000);
    f.real<G, &L::li_optimization_voxel>(QStringLiteral("Optimization voxel"), 0, 1000);
    f.check<G, &L::li_vegetation_only>(QStringLiteral("Vegetation classes only"));
}

// The window fields step by one here, so the arrows reach even sizes too, unlike on the Silva
// page.
void buildDalpontePage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::dalponte2016;
    using D = DalponteParams;
    PageForm f(stack, initial, readers, 3);
    f.integer<G, &D::dalponte_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
    f.integer<G, &D::dalponte_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
    f.real<G, &D::dalponte_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
    f.real<G, &D::dalponte_th_seed>(QStringLiteral("Seed height fraction (th_seed)"), 0, 1000);
    f.real<G, &D::dalponte_th_cr>(QStringLiteral("Crown mean fraction (th_cr)"), 0, 1000);
    f.real<G, &D::dalponte_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
}

// The fourth page, index 3, edits the sub-record that the run uses for method code 3. The same
// match holds for the other pages and must survive any reordering.
void buildWatershedPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::watershed;
    using W = WatershedParams;
    PageForm f(stack, initial, readers, 3);
    f.integer<G, &W::watershed_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
    f.integer<G, &W::watershed_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
    // Heights and lengths are typed in metres. They are converted to the cloud's own units on a
    // copy just before the run, so the record keeps what the user entered.
    f.real<G, &W::watershed_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
    f.real<G, &W::watershed_min_prominence>(QStringLiteral("Minimum prominence"), 0, 1000);
    f.real<G, &W::watershed_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
}

void buildRegionGrowingPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::regiongrow;
    using R = RegionGrowParams;
    PageForm f(stack, initial, readers, 3);
    f.integer<G, &R::regiongrow_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
    f.integer<G, &R::regiongrow_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
    f.real<G, &R::regiongrow_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
    // A fraction holds in any unit and is left alone by the length conversion of the run, in
    // contrast to the height drop and the crown radius below.
    f.real<G, &R::regiongrow_min_seed_fraction>(QStringLiteral("Minimum seed fraction"), 0, 1000);
    f.real<G, &R::regiongrow_max_local_drop>(QStringLiteral("Maximum local height drop"), 0, 1000);
    f.real<G, &R::regiongrow_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
}

// The decimal ranges reach down to -1000 here, so a negative value in the record, say -1, survives
// opening and reading back instead of being raised to 0. The two integer fields still start at 1.
void buildFalkowskiPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::falkowski2006;
    using F = FalkowskiParams;
    PageForm f(stack, initial, readers, 3);
    f.description(QStringLiteral("Multi-scale 2D Mexican-hat spatial wavelet analysis after Falkowski et al. (2006)."));
    f.integer<G, &F::falkowski_smoothing_window>(QStringLiteral("CHM smoothing window"), 1, 31);
    f.real<G, &F::falkowski_min_tree_height>(QStringLiteral("Minimum tree height"), -1000, 1000);
    f.real<G, &F::falkowski_min_crown_diameter>(QStringLiteral("Minimum crown diameter"), -1000, 1000);
    f.real<G, &F::falkowski_max_crown_diameter>(QStringLiteral("Maximum crown diameter"), -1000, 1000);
    f.real<G, &F::falkowski_crown_diameter_step>(QStringLiteral("Wavelet scale step"), -1000, 1000);
    f.real<G, &F::falkowski_response_threshold>(QStringLiteral("Response threshold"), -1000, 1000);
    f.real<G, &F::falkowski_nms_radius_factor>(QStringLiteral("Scale-aware NMS factor"), -1000, 1000);
    f.real<G, &F::falkowski_crown_height_fraction>(QStringLiteral("Crown height fraction"), -1000, 1000);
    f.integer<G, &F::falkowski_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
}

// These values serve two runs: method 6 and the AMS3D plug-in, which is started for codes beyond
// the eight built-in methods. A change of range or meaning affects both.
void buildFerrazPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::ferraz2016;
    using A = FerrazParams;
    PageForm f(stack, initial, readers, 3);
    f.description(QStringLiteral("Adaptive Mean Shift 3D after Ferraz et al. (2016): an independent implementation "
                                 "informed by the published method and the behaviour of open-source reference code."));
    f.real<G, &A::ferraz_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
    f.real<G, &A::ferraz_crown_diameter_to_tree_height>(QStringLiteral("Crown diameter / tree height"), 0, 1000);
    f.real<G, &A::ferraz_crown_length_to_tree_height>(QStringLiteral("Crown length / tree height"), 0, 1000);
    f.real<G, &A::ferraz_crown_diameter_constant>(QStringLiteral("Crown diameter constant"), 0, 1000);
    f.real<G, &A::ferraz_crown_length_constant>(QStringLiteral("Crown length constant"), 0, 1000);
    f.real<G, &A::ferraz_min_horizontal_bandwidth>(QStringLiteral("Minimum horizontal bandwidth"), 0, 1000);
    f.real<G, &A::ferraz_max_horizontal_bandwidth>(QStringLiteral("Maximum horizontal bandwidth"), 0, 1000);
    f.real<G, &A::ferraz_min_vertical_bandwidth>(QStringLiteral("Minimum vertical bandwidth"), 0, 1000);
    f.real<G, &A::ferraz_max_vertical_bandwidth>(QStringLiteral("Maximum vertical bandwidth"), 0, 1000);
    f.real<G, &A::ferraz_voxel_size>(QStringLiteral("Voxel preprocessing"), 0, 1000);
    f.integer<G, &A::ferraz_max_iterations>(QStringLiteral("Maximum iterations"), 1, 500);
    // With three places the smallest tolerance above zero is 0.001; a stored 0.0004 would be shown
    // and read back as 0.
    f.real<G, &A::ferraz_convergence_tolerance>(QStringLiteral("Convergence tolerance"), 0, 1000);
    f.real<G, &A::ferraz_mode_merge_distance>(QStringLiteral("Mode merge XY distance"), 0, 1000);
    f.real<G, &A::ferraz_mode_merge_vertical>(QStringLiteral("Mode merge Z distance"), 0, 1000);
    f.integer<G, &A::ferraz_min_points_per_tree>(QStringLiteral("Minimum points/tree"), 1, 100000);
    f.check<G, &A::ferraz_gaussian_kernel>(QStringLiteral("Gaussian kernel weighting"));
}

// The decimal fields start at 0.001, the smallest step of three places, which keeps sigma, the bin
// width, the angle step and the other values above zero. A stored 0 is raised to 0.001.
void buildYangPage(QStackedWidget* stack, const TreeDetectionParams& initial, Readers& readers)
{
    constexpr auto G = &TreeDetectionParams::forestseg;
    using Y = ForestSegParams;
    PageForm f(stack, initial, readers, 3);
    f.description(QStringLiteral("Yang et al. (2020): 5x5 Gaussian CHM, 7x7 markers, watershed, PCA multidirectional "
                                 "profiles, cubic peak refinement, and seeded 3D k-means."));
    f.integer<G, &Y::yang_gaussian_window>(QStringLiteral("Gaussian window"), 1, 31, 2);
    f.real<G, &Y::yang_sigma>(QStringLiteral("Sigma"), 0.001, 1000);
    f.integer<G, &Y::yang_local_max_window>(QStringLiteral("Local-max window"), 1, 51, 2);
    f.real<G, &Y::yang_min_tree_height>(QStringLiteral("Minimum tree height"), 0.001, 1000);
    f.real<G, &Y::yang_profile_angle_step_deg>(QStringLiteral("Profile angle step"), 0.001, 1000);
    f.real<G, &Y::yang_profile_half_width>(QStringLiteral("Profile half width"), 0.001, 1000);
    f.real<G, &Y::yang_profile_bin>(QStringLiteral("Profile bin"), 0.001, 1000);
    f.real<G, &Y::yang_apex_snap_radius>(QStringLiteral("Apex snap radius"), 0.001, 1000);
    f.real<G, &Y::yang_apex_merge_distance>(QStringLiteral("Apex merge distance"), 0.001, 1000);
    f.real<G, &Y::yang_apex_min_height_difference>(QStringLiteral("Apex height difference"), 0.001, 1000);
    f.real<G, &Y::yang_z_scale>(QStringLiteral("K-means Z scale"), 0.001, 1000);
    f.integer<G, &Y::yang_kmeans_max_iter>(QStringLiteral("K-means max iterations"), 1, 1000);
}

} // namespace

// After the pages are built, three variants of the control record are passed to the row update:
// one without a dialog for the first layout, the full one for mode changes and one without resize
// targets for changes of the height model.
TreeDetectionPages::TreeDetectionPages(QStackedWidget* stack, const TreeDetectionParams& initial, QDialog* dialog,
                                       QWidget* pageArea)
{
    // The call order fixes the page indices, and these must equal the method codes 0 to 7 of the
    // run. A new method therefore belongs at the end.
    buildSilvaPage(stack, initial, readers_, window_);
    buildLiPage(stack, initial, readers_);
    buildDalpontePage(stack, initial, readers_);
    buildWatershedPage(stack, initial, readers_);
    buildRegionGrowingPage(stack, initial, readers_);
    buildFalkowskiPage(stack, initial, readers_);
    buildFerrazPage(stack, initial, readers_);
    buildYangPage(stack, initial, readers_);

    // Both targets must be set before the copies below are taken, because a later change of
    // window_ does not reach them.
    window_.pageArea = pageArea;
    window_.dialog = dialog;
    // Rows are placed before the dialog exists on screen; sizing follows at
    // the first change.
    DetectionWindowControls first = window_;
    first.dialog = nullptr;
    updateDetectionWindowRows(first);
    // Captured by value, so the connected function does not depend on this object's lifetime, only
    // on the widgets.
    const DetectionWindowControls controls = window_;
    QObject::connect(window_.mode, &QComboBox::currentIndexChanged, window_.page,
                     [controls](int) { updateDetectionWindowRows(controls); });
    DetectionWindowControls rowsOnly = window_;
    // With both pointers null the update has nothing to resize, so choosing another height model
    // leaves the dialog at its size.
    rowsOnly.pageArea = nullptr;
    rowsOnly.dialog = nullptr;
    QObject::connect(window_.heightModel, &QComboBox::currentIndexChanged, window_.page,
                     [rowsOnly](int) { updateDetectionWindowRows(rowsOnly); });
}

// Runs the closures in the order the fields were created. Pages the user never opened are written
// too, so their values come back clamped and rounded as their boxes hold them.
void TreeDetectionPages::readBack(TreeDetectionParams& params) const
{
    for (const auto& read : readers_)
        read(params);
}

} // namespace tarvik
