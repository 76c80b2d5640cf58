// The method pages of the tool properties page: one stacked page per ground
// filter, DTM interpolator, normalisation method and tree-detection method,
// each row bound to a field of the engine's parameter record, and the
// detection-window rows the Silva page shows by mode.

#include "editor/flow_properties_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>

#include "canopy/tree_detection_params.h"
#include "editor/detail/flow_property_rows.h"
#include "gui/ground_method_table.h"

namespace tarvik {

// Builds the widgets of the method pages and leaves two callbacks per stored value: a loader that
// copies a node's field into its widget and a saver that copies it back. Loaders, savers and pages
// are collected per method family, so the code that opens or commits a node can run a whole list
// without knowing the rows. Ground rows are generated at run time from a table, while DTM,
// normalisation and tree rows are written out with the field fixed as a template argument. The
// Silva page also keeps lists of its rows, and a change of either of its two combos shows or hides
// them. The page widgets, forms and combos must exist before the row update runs, so that call
// comes last in the tree builder.
void FlowPropertiesPage::buildGroundPages()
{
    for (const GroundMethodPage& page : groundMethodPages()) {
        // One PageRows per table entry, so the ground pages follow the order of
        // groundMethodPages(); whatever selects a page by index has to use that same order.
        detail::PageRows rows(groundPages, groundLoaders, groundSavers);
        for (const GroundPageField& f : page.fields) {
            const QString label = QString::fromUtf8(f.label);
            // The switch must leave a widget here, because setObjectName below dereferences it. A
            // new field kind therefore needs its own case that sets it.
            QWidget* made = nullptr;
            switch (f.kind) {
            case GroundFieldKind::Real: {
                // The box holds values only between its bounds. A stored number outside them opens
                // as the nearest bound, and the next save writes that bound back to the node.
                QDoubleSpinBox* box = detail::realBox(f.min, f.max, 3);
                rows.form->addRow(label, box);
                // The pointer to member is copied into both lambdas, as they run long after this
                // loop and must not depend on the table entry or the loop variable.
                const auto member = f.real;
                groundLoaders.push_back([box, member](const WorkflowNode& n) { box->setValue(n.ground.*member); });
                // The box works in double and the value is narrowed to float on saving. A 0.1
                // comes back as roughly 0.1000000015, which the box rounds to its decimals on the
                // next load, so the user still sees 0.1.
                groundSavers.push_back(
                    [box, member](WorkflowNode& n) { n.ground.*member = static_cast<float>(box->value()); });
                made = box;
                break;
            }
            case GroundFieldKind::Whole: {
                // The table's bounds serve real and whole fields alike, hence the casts; a
                // fractional bound such as 2.5 would be cut to 2.
                QSpinBox* box = detail::integerBox(static_cast<int>(f.min), static_cast<int>(f.max));
                rows.form->addRow(label, box);
                const auto member = f.whole;
                groundLoaders.push_back([box, member](const WorkflowNode& n) { box->setValue(n.ground.*member); });
                groundSavers.push_back([box, member](WorkflowNode& n) { n.ground.*member = box->value(); });
                made = box;
                break;
            }
            case GroundFieldKind::Check: {
                auto* box = new QCheckBox(label);
                // The check box carries its own label, so it is added as a single widget spanning
                // the row instead of as a label and field pair.
                rows.form->addRow(box);
                const auto member = f.check;
                groundLoaders.push_back([box, member](const WorkflowNode& n) { box->setChecked(n.ground.*member); });
                groundSavers.push_back([box, member](WorkflowNode& n) { n.ground.*member = box->isChecked(); });
                made = box;
                break;
            }
            case GroundFieldKind::Choice: {
                // The stored number is the position in this list. Reordering the choices in the
                // table changes what already saved nodes mean, so new entries belong at the end.
                QList<QString> items;
                for (const char* entry : f.choices)
                    items << QString::fromUtf8(entry);
                QComboBox* combo = detail::choiceBox(items);
                rows.form->addRow(label, combo);
                // A choice is kept in the same kind of integer field as a whole number; no
                // separate enum field is involved.
                const auto member = f.whole;
                groundLoaders.push_back([combo, member](const WorkflowNode& n) {
                    // Qt deselects a combo that is given an index past its end, and the saver
                    // would then store -1. With three entries, a stored 7 opens on 2 and a stored
                    // -4 opens on 0, and the next save writes that limited index.
                    combo->setCurrentIndex(tarvikFlowClampIndex(n.ground.*member, combo->count()));
                });
                groundSavers.push_back([combo, member](WorkflowNode& n) { n.ground.*member = combo->currentIndex(); });
                made = combo;
                break;
            }
            }
            // The table key becomes the object name, so a generated widget can be found by key,
            // for example with findChild. Changing a key breaks such lookups even though the label
            // stays the same.
            made->setObjectName(QString::fromLatin1(f.key));
        }
    }
}

// Adds the pages in the order TIN, KNN-IDW, Kriging, the same numbering as the items
// tarvikFlowDtmMethodItem returns. Moving a block would put the wrong rows beside a method.
void FlowPropertiesPage::buildDtmPages()
{
    // The template arguments spell a path from the node to the value: D picks the dtm record and
    // the second one its field, so the first row below is bound to n.dtm.tin_max_edge. A misspelt
    // field fails to compile.
    constexpr auto D = &WorkflowNode::dtm;
    using P = DTMParams;
    {
        detail::PageRows tin(dtmPages, dtmLoaders, dtmSavers);
        // Qt shows the special text when a box stands at its minimum, so 0 reads as "Unlimited".
        // The value stored is still 0, and raising the lower bound would move the text to another
        // number.
        tin.real<D, &P::tin_max_edge>(QStringLiteral("Maximum triangle edge"), 0, 10000, 2)
            ->setSpecialValueText(QStringLiteral("Unlimited"));
        // The three rows after this one stay visible and editable when the box is unchecked;
        // nothing on this page ties them to it.
        tin.check<D, &P::tin_extrapolate>(QStringLiteral("Extrapolate outside TIN hull with KNN-IDW"));
        tin.integer<D, &P::tin_extrapolate_k>(QStringLiteral("Extrapolation neighbors (k)"), 1, 64);
        tin.real<D, &P::tin_extrapolate_power>(QStringLiteral("Extrapolation IDW power"), 0.1, 10, 3);
        tin.real<D, &P::tin_extrapolate_rmax>(QStringLiteral("Extrapolation max radius"), 0.1, 10000, 3);
    }
    {
        detail::PageRows idw(dtmPages, dtmLoaders, dtmSavers);
        idw.integer<D, &P::idw_k>(QStringLiteral("Neighbors (k)"), 1, 128);
        idw.real<D, &P::idw_power>(QStringLiteral("Power (p)"), 0.1, 10, 3);
        idw.real<D, &P::idw_rmax>(QStringLiteral("Maximum search radius"), 0.1, 10000, 3);
    }
    {
        detail::PageRows kriging(dtmPages, dtmLoaders, dtmSavers);
        kriging.choice<D, &P::kriging_model>(QStringLiteral("Variogram"), {QStringLiteral("Spherical"),
                                                                           QStringLiteral("Exponential"),
                                                                           QStringLiteral("Gaussian")});
        // The lower bound is 3 here, where the IDW page accepts a single neighbor.
        kriging.integer<D, &P::kriging_k>(QStringLiteral("Neighbors (k)"), 3, 64);
        // The Kriging real rows ask for six decimals instead of two or three, so small variogram
        // values are not rounded away when a node is loaded and saved.
        kriging.real<D, &P::kriging_rmax>(QStringLiteral("Maximum search radius"), 0, 100000, 6);
        kriging.real<D, &P::kriging_sill>(QStringLiteral("Sill"), 0, 100000, 6);
        kriging.real<D, &P::kriging_range>(QStringLiteral("Range"), 0, 100000, 6);
        kriging.real<D, &P::kriging_nugget>(QStringLiteral("Nugget"), 0, 100000, 6);
        kriging.real<D, &P::kriging_regularization>(QStringLiteral("Regularization"), 0, 100000, 6);
    }
}

// Adds four pages in the order direct TIN, IDW, DTM raster and continuous TIN. The first and last
// edit the same tin_max_edge field and have to be kept in step.
void FlowPropertiesPage::buildNormPages()
{
    constexpr auto N = &WorkflowNode::normalization;
    using P = HeightNormalizationParams;
    {
        detail::PageRows direct(normPages, normLoaders, normSavers);
        // Kept in a member because the connections at the end need both edge boxes. Its range and
        // decimals must match those of its twin on the continuous page; otherwise one box would
        // limit or round what the other passes on.
        normTinEdgeDirect = direct.real<N, &P::tin_max_edge>(QStringLiteral("TIN maximum edge"), 0, 10000, 2);
        // The fallback rows below stay visible for each of these choices, including "No
        // extrapolation". The stored value is the index, 0 to 2 in the order listed.
        direct.choice<N, &P::edge_fallback>(QStringLiteral("Outside TIN"), {QStringLiteral("No extrapolation"),
                                                                           QStringLiteral("Nearest ground"),
                                                                           QStringLiteral("IDW edge fallback")});
        direct.integer<N, &P::fallback_k>(QStringLiteral("Fallback neighbors"), 1, 64);
        direct.real<N, &P::fallback_power>(QStringLiteral("Fallback power"), 0.1, 10, 3);
        direct.real<N, &P::fallback_radius>(QStringLiteral("Fallback radius"), 0.1, 1000, 3);
    }
    {
        detail::PageRows idw(normPages, normLoaders, normSavers);
        // These neighbors, power and radius are fields of their own, apart from the fallback ones
        // on the direct page, so editing one set leaves the other unchanged.
        idw.integer<N, &P::idw_k>(QStringLiteral("IDW neighbors (k)"), 1, 128);
        idw.real<N, &P::idw_power>(QStringLiteral("IDW power (p)"), 0.1, 10, 3);
        idw.real<N, &P::idw_radius>(QStringLiteral("IDW radius"), 0.1, 1000, 3);
    }
    {
        detail::PageRows dtm(normPages, normLoaders, normSavers);
        dtm.choice<N, &P::raster_sampling>(QStringLiteral("DTM sampling"),
                                           {QStringLiteral("Bilinear"), QStringLiteral("Nearest")});
    }
    {
        detail::PageRows continuous(normPages, normLoaders, normSavers);
        // Second editor of the field already bound on the direct page. Both loaders read the same
        // value, so the two boxes agree after a load.
        normTinEdgeContinuous =
            continuous.real<N, &P::tin_max_edge>(QStringLiteral("TIN maximum edge"), 0, 10000, 2);
    }
    // Two rows for one field: a value typed into either is the value both
    // hold, so whichever saver runs last stores what the user typed.
    QObject::connect(normTinEdgeDirect, &QDoubleSpinBox::valueChanged, normTinEdgeContinuous,
                     &QDoubleSpinBox::setValue);
    // The pair of connections does not loop, because setValue emits valueChanged only on a real
    // change. Typing 12.5 in one box sets the other to 12.5, which calls back with 12.5, finds
    // nothing to change and stops.
    QObject::connect(normTinEdgeContinuous, &QDoubleSpinBox::valueChanged, normTinEdgeDirect,
                     &QDoubleSpinBox::setValue);
}

// Adds the eight tree-detection pages, Silva first, then sets the initial visibility of the Silva
// rows. Block order is page order, so the list that selects a tree method has to follow it.
void FlowPropertiesPage::buildTreePages()
{
    // Tree values lie one level deeper than DTM ones, so each row takes three steps: R to
    // tree_detection, the block's G to the method's record, then the field, as in
    // n.tree_detection.silva2016.silva_smoothing_window.
    constexpr auto R = &WorkflowNode::tree_detection;
    {
        constexpr auto G = &TreeDetectionParams::silva2016;
        using S = Silva2016Params;
        detail::PageRows silva(treePages, treeLoaders, treeSavers);
        // The form outlives this block's row helper and is kept because updateDetectionWindowRows
        // hides rows through it later.
        silvaForm = silva.form;
        silva.integer<R, G, &S::silva_smoothing_window>(QStringLiteral("CHM mean smoothing window (pixels)"), 1, 31);
        // Built by hand instead of through the row helper, since one combo stands for two flags
        // and not for a single field. The item order fixes the indices 0, 1 and 2 used by the
        // loader, the saver and the row update.
        detectionWindowMode =
            detail::choiceBox({QStringLiteral("Fixed TWS"), QStringLiteral("Canopy-cover adaptive (Silva 2016)"),
                       QStringLiteral("Height-variable TWS (Popescu-style)")});
        detectionWindowMode->setObjectName(QStringLiteral("tarvikFlowDetectionWindowMode"));
        silva.form->addRow(QStringLiteral("Detection-window mode"), detectionWindowMode);
        QComboBox* mode = detectionWindowMode;
        treeLoaders.push_back([mode](const WorkflowNode& n) {
            const Silva2016Params& s = n.tree_detection.silva2016;
            // The height-variable flag wins. A node with both flags set opens on 2, and the next
            // save clears the adaptive flag; with neither set it opens on 0, the fixed window.
            mode->setCurrentIndex(s.silva_height_variable_window ? 2 : (s.silva_adaptive_window ? 1 : 0));
        });
        // Writes both flags on every save, so at most one is true afterwards: index 0 gives false
        // and false, 1 gives true and false, 2 gives false and true.
        treeSavers.push_back([mode](WorkflowNode& n) {
            n.tree_detection.silva2016.silva_adaptive_window = mode->currentIndex() == 1;
            n.tree_detection.silva2016.silva_height_variable_window = mode->currentIndex() == 2;
        });
        // Each row goes into the list of the mode that uses it. A mode-dependent row left out of
        // these lists would stay visible in every mode.
        fixedWindowRows.push_back(
            silva.integer<R, G, &S::silva_treetop_window>(QStringLiteral("Fixed detection window / TWS (pixels)"), 1, 51));
        coverRows.push_back(silva.integer<R, G, &S::silva_treetop_window_low_cover>(
            QStringLiteral("Low-cover detection window (pixels)"), 1, 51));
        coverRows.push_back(silva.integer<R, G, &S::silva_treetop_window_high_cover>(
            QStringLiteral("High-cover detection window (pixels)"), 1, 51));
        QDoubleSpinBox* cover =
            silva.real<R, G, &S::silva_canopy_cover_threshold>(QStringLiteral("Canopy-cover switch threshold"), 0, 100);
        // The suffix is display only: value() still returns the plain number, so 70 % is stored as
        // 70 and not as 0.7.
        cover->setSuffix(QStringLiteral(" %"));
        coverRows.push_back(cover);
        QDoubleSpinBox* canopyHeight =
            silva.real<R, G, &S::silva_canopy_height_threshold>(QStringLiteral("Canopy height threshold"), 0, 100);
        canopyHeight->setSuffix(QStringLiteral(" m"));
        coverRows.push_back(canopyHeight);
        // A plain label with no loader or saver, as there is nothing to store. It joins coverRows
        // so that it disappears with the other cover rows.
        auto* coverSource = new QLabel(QStringLiteral("Auto from CHM (valid cells only)"));
        coverSource->setObjectName(QStringLiteral("tarvikFlowCanopyCoverSource"));
        coverSource->setToolTip(QStringLiteral("Canopy cover is always calculated from the current CHM; no manual "
                                               "area-wide percentage is applied."));
        silva.form->addRow(QStringLiteral("Canopy cover source"), coverSource);
        coverRows.push_back(coverSource);
        // Index 3, the custom model, is tested by number in updateDetectionWindowRows. Inserting a
        // preset before it means changing that test, and it also shifts the meaning of stored
        // indices.
        heightWindowModel = silva.choice<R, G, &S::silva_height_window_model>(
            QStringLiteral("Height-window model"),
            {QStringLiteral("Deciduous preset (Popescu & Wynne 2004)"), QStringLiteral("Pine preset (Popescu & Wynne 2004)"),
             QStringLiteral("Combined preset (Popescu & Wynne 2004)"), QStringLiteral("Custom height-crown model")});
        heightWindowModel->setObjectName(QStringLiteral("tarvikFlowHeightWindowModel"));
        heightRows.push_back(heightWindowModel);
        // The three coefficients have a list of their own because they need two conditions: the
        // height-variable mode and the custom model. They accept negative numbers, and five
        // decimals keep a small quadratic term from being rounded to 0.
        customRows.push_back(silva.real<R, G, &S::silva_vws_a>(QStringLiteral("Custom intercept a (m)"), -100, 100, 5));
        customRows.push_back(silva.real<R, G, &S::silva_vws_b>(QStringLiteral("Custom linear b"), -10, 10, 5));
        customRows.push_back(silva.real<R, G, &S::silva_vws_c>(QStringLiteral("Custom quadratic c"), -1, 1, 5));
        // The minimum and maximum are independent boxes; changing one does not move the other.
        heightRows.push_back(
            silva.integer<R, G, &S::silva_vws_min_window>(QStringLiteral("Variable-window minimum (pixels)"), 1, 101));
        heightRows.push_back(
            silva.integer<R, G, &S::silva_vws_max_window>(QStringLiteral("Variable-window maximum (pixels)"), 1, 201));
        heightRows.push_back(silva.check<R, G, &S::silva_vws_circular>(QStringLiteral("Circular variable window")));
        // From here on the rows are in none of the lists and so show in all three window modes.
        silva.real<R, G, &S::silva_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 200);
        silva.real<R, G, &S::silva_max_cr_factor>(QStringLiteral("Crown-radius factor x HMAX"), 0.01, 5);
        silva.real<R, G, &S::silva_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0.1, 100);
        silva.real<R, G, &S::silva_exclusion>(QStringLiteral("Crown exclusion fraction x HMAX"), 0, 1);
        // With window as the context object, Qt drops the connection when window is destroyed, so
        // the lambda, which captures this, is not called after that.
        QObject::connect(detectionWindowMode, &QComboBox::currentIndexChanged, window,
                         [this] { updateDetectionWindowRows(); });
        // On a load the mode may change first and refresh the rows with the previous node's model.
        // If the new node's model differs, this second signal refreshes them again, so the rows
        // end up right.
        QObject::connect(heightWindowModel, &QComboBox::currentIndexChanged, window,
                         [this] { updateDetectionWindowRows(); });
    }
    {
        // The letters G and the parameter alias are redefined in each block, so a row copied to
        // another block binds to that block's record or fails to compile.
        constexpr auto G = &TreeDetectionParams::li2012;
        using L = Li2012Params;
        detail::PageRows li(treePages, treeLoaders, treeSavers);
        li.real<R, G, &L::li_dt1>(QStringLiteral("dt1"), 0, 1000);
        li.real<R, G, &L::li_dt2>(QStringLiteral("dt2"), 0, 1000);
        li.real<R, G, &L::li_search_radius>(QStringLiteral("Search radius"), 0, 1000);
        li.real<R, G, &L::li_upper_height>(QStringLiteral("Upper height"), 0, 1000);
        li.real<R, G, &L::li_min_height>(QStringLiteral("Minimum seed height"), 0, 1000);
        li.real<R, G, &L::li_optimization_voxel>(QStringLiteral("Optimization voxel"), 0, 1000);
        li.check<R, G, &L::li_vegetation_only>(QStringLiteral("Vegetation classes only"));
        li.check<R, G, &L::li_include_lower_points>(QStringLiteral("Include lower points (attach to existing tree)"));
        // Stays editable whether or not lower points are included.
        li.real<R, G, &L::li_lower_attach_radius>(QStringLiteral("Lower-point attach radius"), 0, 1000);
        li.check<R, G, &L::li_include_class6_stems>(QStringLiteral("Include class 6 as possible stem"));
    }
    {
        // D is the parameter alias in this block, unlike in buildDtmPages, where it is the pointer
        // to the node's dtm record.
        constexpr auto G = &TreeDetectionParams::dalponte2016;
        using D = DalponteParams;
        detail::PageRows d(treePages, treeLoaders, treeSavers);
        d.integer<R, G, &D::dalponte_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
        d.integer<R, G, &D::dalponte_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
        d.real<R, G, &D::dalponte_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        // The two fraction rows accept values up to 1000; the page does not hold them to 0 to 1.
        d.real<R, G, &D::dalponte_th_seed>(QStringLiteral("Seed height fraction (th_seed)"), 0, 1000);
        d.real<R, G, &D::dalponte_th_cr>(QStringLiteral("Crown mean fraction (th_cr)"), 0, 1000);
        d.real<R, G, &D::dalponte_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
        d.integer<R, G, &D::dalponte_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
    }
    {
        // Smoothing window, treetop window and minimum height recur on several raster pages, but
        // each method stores its own copy, so a value set here does not carry over when the user
        // picks another method.
        constexpr auto G = &TreeDetectionParams::watershed;
        using W = WatershedParams;
        detail::PageRows w(treePages, treeLoaders, treeSavers);
        w.integer<R, G, &W::watershed_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
        w.integer<R, G, &W::watershed_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
        w.real<R, G, &W::watershed_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        w.real<R, G, &W::watershed_min_prominence>(QStringLiteral("Minimum prominence"), 0, 1000);
        w.real<R, G, &W::watershed_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
        w.integer<R, G, &W::watershed_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
    }
    {
        // The alias is G2 because G already names the pointer to this method's record.
        constexpr auto G = &TreeDetectionParams::regiongrow;
        using G2 = RegionGrowParams;
        detail::PageRows g(treePages, treeLoaders, treeSavers);
        g.integer<R, G, &G2::regiongrow_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
        g.integer<R, G, &G2::regiongrow_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
        g.real<R, G, &G2::regiongrow_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        g.real<R, G, &G2::regiongrow_min_seed_fraction>(QStringLiteral("Minimum seed fraction"), 0, 1000);
        g.real<R, G, &G2::regiongrow_max_local_drop>(QStringLiteral("Maximum local height drop"), 0, 1000);
        g.real<R, G, &G2::regiongrow_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
    }
    {
        constexpr auto G = &TreeDetectionParams::falkowski2006;
        using F = FalkowskiParams;
        detail::PageRows f(treePages, treeLoaders, treeSavers);
        f.integer<R, G, &F::falkowski_smoothing_window>(QStringLiteral("CHM smoothing window"), 1, 31);
        // The real rows of this page run from -1000 to 1000, so a negative number stays as typed
        // instead of being raised to 0 as on the neighbouring pages.
        f.real<R, G, &F::falkowski_min_tree_height>(QStringLiteral("Minimum tree height"), -1000, 1000);
        f.real<R, G, &F::falkowski_min_crown_diameter>(QStringLiteral("Minimum crown diameter"), -1000, 1000);
        f.real<R, G, &F::falkowski_max_crown_diameter>(QStringLiteral("Maximum crown diameter"), -1000, 1000);
        f.real<R, G, &F::falkowski_crown_diameter_step>(QStringLiteral("Wavelet scale step"), -1000, 1000);
        f.real<R, G, &F::falkowski_response_threshold>(QStringLiteral("Response threshold"), -1000, 1000);
        f.real<R, G, &F::falkowski_nms_radius_factor>(QStringLiteral("Scale-aware NMS factor"), -1000, 1000);
        f.real<R, G, &F::falkowski_crown_height_fraction>(QStringLiteral("Crown height fraction"), -1000, 1000);
        f.integer<R, G, &F::falkowski_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
    }
    {
        constexpr auto G = &TreeDetectionParams::ferraz2016;
        using A = FerrazParams;
        detail::PageRows a(treePages, treeLoaders, treeSavers);
        a.real<R, G, &A::ferraz_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_diameter_to_tree_height>(QStringLiteral("Crown diameter / tree height"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_length_to_tree_height>(QStringLiteral("Crown length / tree height"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_diameter_constant>(QStringLiteral("Crown diameter constant"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_length_constant>(QStringLiteral("Crown length constant"), 0, 1000);
        // Each bandwidth limit is a separate field, and the page does not compare the minimum with
        // the maximum.
        a.real<R, G, &A::ferraz_min_horizontal_bandwidth>(QStringLiteral("Minimum horizontal bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_max_horizontal_bandwidth>(QStringLiteral("Maximum horizontal bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_min_vertical_bandwidth>(QStringLiteral("Minimum vertical bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_max_vertical_bandwidth>(QStringLiteral("Maximum vertical bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_voxel_size>(QStringLiteral("Voxel preprocessing"), 0, 1000);
        a.integer<R, G, &A::ferraz_max_iterations>(QStringLiteral("Maximum iterations"), 1, 500);
        a.real<R, G, &A::ferraz_convergence_tolerance>(QStringLiteral("Convergence tolerance"), 0, 1000);
        a.real<R, G, &A::ferraz_mode_merge_distance>(QStringLiteral("Mode merge XY distance"), 0, 1000);
        a.real<R, G, &A::ferraz_mode_merge_vertical>(QStringLiteral("Mode merge Z distance"), 0, 1000);
        a.integer<R, G, &A::ferraz_min_points_per_tree>(QStringLiteral("Minimum points/tree"), 1, 100000);
        a.check<R, G, &A::ferraz_gaussian_kernel>(QStringLiteral("Gaussian kernel weighting"));
    }
    {
        // The record is forestseg while its fields start with yang_; both belong to this one page.
        constexpr auto G = &TreeDetectionParams::forestseg;
        using Y = ForestSegParams;
        detail::PageRows y(treePages, treeLoaders, treeSavers);
        y.integer<R, G, &Y::yang_gaussian_window>(QStringLiteral("Gaussian window"), 1, 31);
        // The real rows here pass 0.001 as their lower bound, not 0. Qt rounds a box's bounds to
        // its decimals, so with fewer than three decimals the bound would become 0 and zero could
        // be entered.
        y.real<R, G, &Y::yang_sigma>(QStringLiteral("Sigma"), 0.001, 1000);
        y.integer<R, G, &Y::yang_local_max_window>(QStringLiteral("Local-max window"), 1, 51);
        y.real<R, G, &Y::yang_min_tree_height>(QStringLiteral("Minimum tree height"), 0.001, 1000);
        y.real<R, G, &Y::yang_profile_angle_step_deg>(QStringLiteral("Profile angle step"), 0.001, 1000);
        y.real<R, G, &Y::yang_profile_half_width>(QStringLiteral("Profile half width"), 0.001, 1000);
        y.real<R, G, &Y::yang_profile_bin>(QStringLiteral("Profile bin"), 0.001, 1000);
        y.real<R, G, &Y::yang_apex_snap_radius>(QStringLiteral("Apex snap radius"), 0.001, 1000);
        y.real<R, G, &Y::yang_apex_merge_distance>(QStringLiteral("Apex merge distance"), 0.001, 1000);
        y.real<R, G, &Y::yang_apex_min_height_difference>(QStringLiteral("Apex height difference"), 0.001, 1000);
        y.real<R, G, &Y::yang_z_scale>(QStringLiteral("K-means Z scale"), 0.001, 1000);
        y.integer<R, G, &Y::yang_kmeans_max_iter>(QStringLiteral("K-means max iterations"), 1, 1000);
    }
    // The combos signal only when their index changes, and both start at 0. Without this call a
    // node in fixed mode would open with the rows of all modes showing. It reads both combos and
    // silvaForm, so it must follow the Silva block.
    updateDetectionWindowRows();
}

// Shows the rows that fit the two combos by going through all four lists each time, so the result
// does not depend on what was visible before. Hidden widgets keep their values, and a user who
// switches mode and back finds the earlier numbers.
void FlowPropertiesPage::updateDetectionWindowRows()
{
    const int mode = detectionWindowMode->currentIndex();
    // Position of "Custom height-crown model" in the model list; 0 to 2 are presets.
    const bool custom = heightWindowModel->currentIndex() == 3;
    // QFormLayout hides a row together with its label, so the lists need only the field widgets.
    for (QWidget* row : fixedWindowRows)
        silvaForm->setRowVisible(row, mode == 0);
    for (QWidget* row : coverRows)
        silvaForm->setRowVisible(row, mode == 1);
    for (QWidget* row : heightRows)
        silvaForm->setRowVisible(row, mode == 2);
    // The mode is tested as well because the model combo keeps its index while hidden. With mode 1
    // and model 3 the coefficients stay hidden; with mode 2 and model 3 they appear.
    for (QWidget* row : customRows)
        silvaForm->setRowVisible(row, mode == 2 && custom);
}

} // namespace tarvik
