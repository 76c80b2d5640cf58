/*
 * Holds the rules that make tool dialogs react: which rows show, which fields are enabled, what OK
 * checks, and how choices reach the parameters. Most dialogs follow one pattern: a plain function
 * computes the state, an update function applies it to the controls, and a wire function connects
 * the signals and calls the update once for the start state. The control structs carry plain
 * widget pointers, copied into the handlers, and the helpers at the top accept null for many of
 * them. Combo entries are told apart by index, so the lists in toolChoiceEntries and the index
 * tests below belong together. The end of the code clips a canopy height grid to a polygon.
 */
#include "tools/tool_dialog_behaviour.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "metrics/cloud_metrics_params.h"
#include "metrics/metric_groups.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "terrain/height_normalization.h"
#include "tools/chm_series_list.h"
#include "tools/custom_metric_designer.h"
#include "tools/metric_groups_dialog.h"
#include "tools/terrain_classes.h"
#include "window/main_window.h"
#include "window/processing_files.h"

namespace tarvik {

namespace {

const QString kGeoTiffFilter = QStringLiteral("GeoTIFF (*.tif *.tiff)");

// Accepts null, so a dialog that lacks a control can leave its pointer empty and still use the
// shared update functions.
void setEnabled(QWidget* w, bool on)
{
    if (w)
        w->setEnabled(on);
}

void setEnabled(const std::vector<QWidget*>& widgets, bool on)
{
    for (QWidget* w : widgets)
        setEnabled(w, on);
}

void setRowsVisible(const std::vector<QWidget*>& widgets, bool on)
{
    for (QWidget* w : widgets)
        tarvikSetRowVisible(w, on);
}

// A missing combo counts as its first entry. An existing combo without a selection gives -1, which
// callers that store the index have to catch.
int comboIndex(const QComboBox* combo) { return combo ? combo->currentIndex() : 0; }

// OK of a dialog goes through `check`; a failed check keeps it open.
void routeOk(QDialog* dialog, QDialogButtonBox* buttons, std::function<bool()> check)
{
    if (!buttons)
        return;
    // Drops what was connected to accepted before, such as a direct link to accept(), which would
    // close the dialog whatever the check says.
    QObject::disconnect(buttons, &QDialogButtonBox::accepted, nullptr, nullptr);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, check = std::move(check)] {
        if (check())
            dialog->accept();
    });
    // The dialog may already have this connection; the unique flag keeps Cancel from being
    // connected twice.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject, Qt::UniqueConnection);
}

// Finds the form layout that has the widget as a row item and returns the row through the
// parameter. Qt sets the row to -1 when the layout does not hold the widget, so the search goes on
// to the next form below the same parent.
QFormLayout* formHolding(QWidget* widget, int& row)
{
    QWidget* parent = widget->parentWidget();
    if (!parent)
        return nullptr;
    for (QFormLayout* form : parent->findChildren<QFormLayout*>()) {
        QFormLayout::ItemRole role;
        form->getWidgetPosition(widget, &row, &role);
        if (row >= 0)
            return form;
    }
    return nullptr;
}

// These readers return the fallback for a missing control, so a caller that passes the current
// parameter keeps it unchanged.
double spinValue(const QDoubleSpinBox* box, double fallback) { return box ? box->value() : fallback; }
int spinValue(const QSpinBox* box, int fallback) { return box ? box->value() : fallback; }
bool checked(const QCheckBox* box, bool fallback) { return box ? box->isChecked() : fallback; }

} // namespace

// --- Shared pieces ---------------------------------------------------------------------------------------

void tarvikSetRowVisible(QWidget* control, bool visible)
{
    if (!control)
        return;
    // A field is often packed with a button into a container, and the container is what sits in
    // the form. The climb goes up to the nearest ancestor that is a form row and hides that whole
    // row, label included. A control outside any form is hidden by itself.
    for (QWidget* w = control; w; w = w->parentWidget()) {
        int row = -1;
        if (QFormLayout* form = formHolding(w, row)) {
            form->setRowVisible(row, visible);
            return;
        }
    }
    control->setVisible(visible);
}

// One shared set of file pickers, handed out by non-const reference, so replacing a member changes
// the picker for the handlers that go through it. An empty result means that the user cancelled.
// The folder picker ignores its filter argument, which is there to give it the same signature.
ToolFileDialogs& toolFileDialogs()
{
    static ToolFileDialogs dialogs{
        [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
            return QFileDialog::getSaveFileName(parent, title, start, filter);
        },
        [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
            return QFileDialog::getOpenFileName(parent, title, start, filter);
        },
        [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
            return QFileDialog::getOpenFileNames(parent, title, start, filter);
        },
        [](QWidget* parent, const QString& title, const QString& start, const QString&) {
            return QFileDialog::getExistingDirectory(parent, title, start);
        },
    };
    return dialogs;
}

// The page is created without a parent and the stack takes ownership. Pages are numbered in the
// order of these calls, and dtmMethodPage and treeDetectionMethodChanged rely on those numbers.
QFormLayout* addMethodPage(QStackedWidget* stack)
{
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    stack->addWidget(page);
    return form;
}

void wireGroundFilteringSaveRow(QWidget* dialog, QCheckBox* save, QLineEdit* path, QPushButton* browse)
{
    const auto apply = [save, path, browse] {
        setEnabled(path, save->isChecked());
        setEnabled(browse, save->isChecked());
    };
    QObject::connect(save, &QCheckBox::toggled, dialog, apply);
    // toggled fires on a change and not for the state the box starts with, so the first state is
    // applied by hand.
    apply();
    QObject::connect(browse, &QPushButton::clicked, dialog, [dialog, path] {
        const QString chosen = toolFileDialogs().saveFile(dialog, QStringLiteral("Save classified point cloud"),
                                                          path->text(), QStringLiteral("LAS/LAZ (*.las *.laz)"));
        if (!chosen.isEmpty())
            path->setText(chosen);
    });
}

// sourceIndex and dtmPath are captured by reference and written while the dialog is open, so both
// must live as long as it does. The first apply() also overwrites sourceIndex with the entry the
// combo shows.
void wireDtmInputGroup(QWidget* dialog, const DtmInputControls& c, int& sourceIndex, QString& dtmPath)
{
    const auto apply = [c, &sourceIndex] {
        sourceIndex = c.source->currentIndex();
        setEnabled(c.path, sourceIndex == 1);
    };
    QObject::connect(c.source, &QComboBox::currentIndexChanged, dialog, apply);
    apply();
    QObject::connect(c.browse, &QPushButton::clicked, dialog, [dialog, c, &dtmPath] {
        const QString chosen =
            toolFileDialogs().openFile(dialog, QStringLiteral("Select DTM input"), c.path->text(), kGeoTiffFilter);
        if (chosen.isEmpty())
            return;
        dtmPath = chosen;
        c.path->setText(chosen);
    });
}

// Copies the ticks once at the start, then rereads the whole list on each item change. The string
// list is held by reference and has to outlive the checklist widget.
void wireInputChecklist(ProcessingFiles* files, QStringList& selected)
{
    selected = files->checkedFiles();
    QObject::connect(files->fileList(), &QListWidget::itemChanged, files,
                     [files, &selected] { selected = files->checkedFiles(); });
}

void removeSelectedListItems(QListWidget* list)
{
    // takeItem hands the item over to the caller, hence the delete. The row is looked up anew for
    // each item because earlier removals shift the rows below them.
    for (QListWidgetItem* item : list->selectedItems())
        delete list->takeItem(list->row(item));
}

void wireOutputFolderBrowse(QWidget* dialog, QPushButton* browse, QLineEdit* folder, const QString& title)
{
    QObject::connect(browse, &QPushButton::clicked, dialog, [dialog, folder, title] {
        const QString chosen = toolFileDialogs().folder(dialog, title, folder->text(), QString());
        if (!chosen.isEmpty())
            folder->setText(chosen);
    });
}

// The position of an entry is its meaning: code below tests, for example, DtmSmoothing for 3
// (bilateral), OutsideTin for 2 (IDW) and RasterCrs for 1 and 2. New entries in the middle would
// shift those tests. A list without a row here makes at() throw std::out_of_range.
const QStringList& toolChoiceEntries(ToolChoiceList list)
{
    static const std::map<ToolChoiceList, QStringList> table{
        {ToolChoiceList::DtmMethod, {"TIN / Delaunay (recommended)", "KNN-IDW", "Kriging"}},
        {ToolChoiceList::NormalizationMethod, {"Direct TIN", "Direct KNN-IDW", "Existing DTM", "DTM + continuous TIN"}},
        {ToolChoiceList::TerrainSource, {"Current ground-filter result", "LAS classification classes"}},
        {ToolChoiceList::OutsideTin, {"No extrapolation", "Nearest ground", "IDW edge fallback"}},
        {ToolChoiceList::DtmSampling, {"Bilinear", "Nearest"}},
        {ToolChoiceList::DetectionWindowMode,
         {"Fixed TWS", "Canopy-cover adaptive (Silva 2016)", "Height-variable TWS (Popescu-style)"}},
        {ToolChoiceList::TreeMetricsMode, {"Fast", "Balanced", "Detailed"}},
        {ToolChoiceList::CrownVolumeMethod, {"AlphaShape3D", "3D convex hull"}},
        {ToolChoiceList::MetricsClassFilter,
         {"All classes", "Ground (class 2)", "Vegetation (classes 3, 4, 5)", "Buildings (class 6)", "Water (class 9)",
          "Custom classes"}},
        {ToolChoiceList::RasterCrs, {"Auto from input LAS/LAZ", "EPSG code", "Custom CRS / WKT", "No CRS"}},
        {ToolChoiceList::BoundaryMethod, {"Grid Concave - fast sparse occupancy", "Convex Hull"}},
        {ToolChoiceList::BoundaryPurpose,
         {"Outer survey footprint (recommended)", "Detailed footprint with holes / disjoint areas"}},
        {ToolChoiceList::CanopyGapAnalysis, {"Single-date gap detection", "Multitemporal CHM series"}},
        {ToolChoiceList::CanopyGapChmSource, {"Current project CHM", "Raster layer in project", "CHM GeoTIFF file..."}},
        {ToolChoiceList::DtmSmoothing, {"Mean", "Gaussian", "Median", "Bilateral (edge preserving)"}},
    };
    return table.at(list);
}

// Clearing first keeps a second call from doubling the entries. Filling changes the current index,
// so handlers connected earlier would fire during it.
void fillToolChoiceCombo(QComboBox* combo, ToolChoiceList list)
{
    combo->clear();
    combo->addItems(toolChoiceEntries(list));
}

// --- Noise Removal -----------------------------------------------------------------------------------------

QString noiseRemovalInputError(bool spatial, bool minimum, bool maximum, double minValue, double maxValue)
{
    if (!spatial && !minimum && !maximum)
        return QStringLiteral("Enable at least one noise criterion.");
    // Compared only when both limits are on. The negated form also refuses equal values, so 5 and
    // 5 fails just as 6 and 5 does, and so does a NaN.
    if (minimum && maximum && !(minValue < maxValue))
        return QStringLiteral("Minimum threshold must be lower than maximum threshold.");
    return {};
}

// The fields of a criterion are enabled only while its box is ticked; a missing box counts as
// unticked.
void updateNoiseCriteria(const NoiseRemovalControls& c)
{
    setEnabled(c.spatialFields, checked(c.spatial, false));
    setEnabled(c.minValue, checked(c.minimum, false));
    setEnabled(c.maxValue, checked(c.maximum, false));
}

void wireNoiseRemovalDialog(QDialog* dialog, QDialogButtonBox* buttons, const NoiseRemovalControls& c)
{
    for (QCheckBox* box : {c.spatial, c.minimum, c.maximum})
        if (box)
            QObject::connect(box, &QCheckBox::toggled, dialog, [c] { updateNoiseCriteria(c); });
    updateNoiseCriteria(c);
    // The error text decides: an empty one lets the dialog close, another is shown and the dialog
    // stays open with its values.
    routeOk(dialog, buttons, [dialog, c] {
        const QString error = noiseRemovalInputError(checked(c.spatial, false), checked(c.minimum, false),
                                                     checked(c.maximum, false), spinValue(c.minValue, 0.0),
                                                     spinValue(c.maxValue, 0.0));
        if (error.isEmpty())
            return true;
        QMessageBox::warning(dialog, QStringLiteral("Noise Removal"), error);
        return false;
    });
}

std::array<std::int64_t, 3> noiseSearchKey(double x, double y, double z, double searchRadius)
{
    const double k = 1.0 / std::max(0.05, searchRadius);
    // floor and not a bare cast: with radius 1, x = -0.2 belongs to cube -1, while a cast would
    // give 0 and make the cube at the origin twice as wide.
    return {static_cast<std::int64_t>(std::floor(x * k)), static_cast<std::int64_t>(std::floor(y * k)),
            static_cast<std::int64_t>(std::floor(z * k))};
}

// --- DTM ----------------------------------------------------------------------------------------------------

int dtmMethodComboIndex(int methodCode)
{
    // Translates a stored method code to an entry of the DtmMethod list: 2 is KNN-IDW, 7 is
    // Kriging, and other codes fall back to TIN.
    if (methodCode == 2)
        return 1;
    if (methodCode == 7)
        return 2;
    return 0;
}

// Combo entries and stack pages are numbered differently: the third entry, Kriging, has its form
// on page 4. An entry out of range, such as -1 for no selection, shows page 0.
int dtmMethodPage(int comboEntry)
{
    static const int pages[] = {0, 1, 4};
    return comboEntry >= 0 && comboEntry < 3 ? pages[comboEntry] : 0;
}

void wireDtmMethodCombo(QComboBox* method, QStackedWidget* pages, int methodCode)
{
    const auto show = [pages](int entry) {
        const int page = dtmMethodPage(entry);
        // A stack with fewer pages keeps the page it shows.
        if (page < pages->count())
            pages->setCurrentIndex(page);
    };
    QObject::connect(method, &QComboBox::currentIndexChanged, pages, show);
    method->setCurrentIndex(dtmMethodComboIndex(methodCode));
    // setCurrentIndex emits nothing when the index is already right, as with a TIN code on a fresh
    // combo, so the page is shown explicitly.
    show(method->currentIndex());
}

void buildDtmSmoothingForm(QFormLayout* form, QWidget* dialog, QCheckBox* smooth, QComboBox* algorithm,
                           QSpinBox* window, QSpinBox* passes, QDoubleSpinBox* sigma)
{
    smooth->setText(QStringLiteral("Smooth input DTM for this product"));
    fillToolChoiceCombo(algorithm, ToolChoiceList::DtmSmoothing);
    // Entry 1 of the smoothing list is Gaussian.
    algorithm->setCurrentIndex(1);
    window->setRange(1, 31);
    // From the start value 3 the arrows step through odd sizes, 1, 3, 5 up to 31, which have a
    // cell in their centre.
    window->setSingleStep(2);
    window->setValue(3);
    passes->setRange(1, 10);
    passes->setValue(1);
    // The decimals come before the range because the box rounds its limits to them: with the
    // default of two, the minimum of 0.001 would become 0.
    sigma->setDecimals(3);
    sigma->setRange(0.001, 10000.0);
    sigma->setValue(0.5);
    sigma->setSuffix(QStringLiteral(" m"));
    form->addRow(smooth);
    form->addRow(QStringLiteral("Smoothing algorithm"), algorithm);
    form->addRow(QStringLiteral("Smoothing window (cells)"), window);
    form->addRow(QStringLiteral("Smoothing passes"), passes);
    form->addRow(QStringLiteral("Bilateral elevation sigma"), sigma);
    // The sigma belongs to the bilateral filter, entry 3, so it needs both the ticked box and that
    // entry. The handler therefore listens to the box and to the combo.
    const auto apply = [smooth, algorithm, window, passes, sigma] {
        const bool on = smooth->isChecked();
        algorithm->setEnabled(on);
        window->setEnabled(on);
        passes->setEnabled(on);
        sigma->setEnabled(on && algorithm->currentIndex() == 3);
    };
    QObject::connect(smooth, &QCheckBox::toggled, dialog, apply);
    QObject::connect(algorithm, &QComboBox::currentIndexChanged, dialog, apply);
    apply();
}

// A usable grid has at least two columns and two rows, a value and a valid flag for each cell, and
// a finite, positive cell size.
bool isUsableDtm(const DTMGrid& dtm)
{
    if (dtm.cols <= 1 || dtm.rows <= 1)
        return false;
    // Multiplied as size_t because the product can leave the range of int: 50000 by 50000 cells
    // are 2.5 billion.
    const std::size_t cells = static_cast<std::size_t>(dtm.cols) * static_cast<std::size_t>(dtm.rows);
    return dtm.values.size() >= cells && dtm.valid.size() >= cells && std::isfinite(dtm.cell_size) &&
           dtm.cell_size > 0.0f;
}

// --- Height Normalization ------------------------------------------------------------------------------------

NormalizationRows normalizationRowVisibility(int method, int terrainSource, int outsideTin)
{
    // The numbers are entries of the lists in toolChoiceEntries: method 0 is direct TIN, 1 direct
    // KNN-IDW, 2 an existing DTM, 3 DTM with a continuous TIN. Example: method 0, source 1 and
    // outside 1 show the classes, the edge limit and the fallback's neighbours and radius, but not
    // its power, which needs outside 2 (IDW).
    NormalizationRows rows;
    rows.terrainSource = method == 0 || method == 1;
    rows.terrainClasses = rows.terrainSource && terrainSource == 1;
    rows.tinMaxEdge = method == 0 || method == 3;
    rows.outsideTin = method == 0;
    rows.fallbackNeighbors = method == 0 && outsideTin != 0;
    rows.fallbackPower = method == 0 && outsideTin == 2;
    rows.fallbackRadius = method == 0 && outsideTin != 0;
    rows.idw = method == 1;
    rows.dtmSampling = method == 2;
    return rows;
}

// Reads three combos and applies the result row by row. It changes visibility alone, so hidden
// fields keep their values and are still read on OK.
void updateNormalizationRows(const HeightNormalizationControls& c)
{
    const NormalizationRows rows =
        normalizationRowVisibility(comboIndex(c.method), comboIndex(c.terrainSource), comboIndex(c.outsideTin));
    tarvikSetRowVisible(c.terrainSource, rows.terrainSource);
    tarvikSetRowVisible(c.classes, rows.terrainClasses);
    tarvikSetRowVisible(c.tinMaxEdge, rows.tinMaxEdge);
    tarvikSetRowVisible(c.outsideTin, rows.outsideTin);
    tarvikSetRowVisible(c.fallbackNeighbors, rows.fallbackNeighbors);
    tarvikSetRowVisible(c.fallbackPower, rows.fallbackPower);
    tarvikSetRowVisible(c.fallbackRadius, rows.fallbackRadius);
    setRowsVisible({c.idwNeighbors, c.idwPower, c.idwRadius}, rows.idw);
    tarvikSetRowVisible(c.dtmSampling, rows.dtmSampling);
}

void captureNormalizationParameters(TarvikMainWindow& window, QDialog* dialog, const HeightNormalizationControls& c,
                                    HeightNormalizationParams& params)
{
    window.appendLog(
        QStringLiteral("Height Normalization OK: capturing parameters while dialog controls are active."));
    // Works on a copy and assigns it in one go at the end. Missing spin and check boxes keep the
    // former value through the fallback; a missing combo is read as entry 0 and a missing class
    // field as empty text.
    HeightNormalizationParams p = params;
    // A combo without a selection gives -1, which the cast to an unsigned byte would turn into
    // 255.
    p.method = static_cast<std::uint8_t>(std::max(0, comboIndex(c.method)));
    // Entry 0 of the terrain sources is the current ground-filter result, entry 1 the LAS classes.
    p.use_ground_mask = comboIndex(c.terrainSource) == 0;
    p.terrain_classes = tarvikHeightNormalizationClasses(c.classes ? c.classes->text() : QString());
    p.tin_max_edge = static_cast<float>(spinValue(c.tinMaxEdge, p.tin_max_edge));
    p.edge_fallback = static_cast<std::uint8_t>(std::max(0, comboIndex(c.outsideTin)));
    p.fallback_k = spinValue(c.fallbackNeighbors, p.fallback_k);
    p.fallback_power = static_cast<float>(spinValue(c.fallbackPower, p.fallback_power));
    p.fallback_radius = static_cast<float>(spinValue(c.fallbackRadius, p.fallback_radius));
    p.idw_k = spinValue(c.idwNeighbors, p.idw_k);
    p.idw_power = static_cast<float>(spinValue(c.idwPower, p.idw_power));
    p.idw_radius = static_cast<float>(spinValue(c.idwRadius, p.idw_radius));
    p.raster_sampling = static_cast<std::uint8_t>(std::max(0, comboIndex(c.dtmSampling)));
    p.clamp_tiny_negative = checked(c.clampTinyNegative, p.clamp_tiny_negative);
    p.tiny_negative_tolerance = static_cast<float>(spinValue(c.negativeTolerance, p.tiny_negative_tolerance));
    p.clamp_all_negative = checked(c.clampAllNegative, p.clamp_all_negative);
    p.limit_maximum_height = checked(c.limitMaximumHeight, p.limit_maximum_height);
    p.maximum_height = static_cast<float>(spinValue(c.maximumHeight, p.maximum_height));
    params = p;

    std::vector<int> codes(p.terrain_classes.begin(), p.terrain_classes.end());
    // The scene remembers the classes and the method beyond this dialog, so both are written
    // before it closes.
    window.sceneModel->terrainClasses = tarvikJoinTerrainClasses(codes);
    window.sceneModel->normalizationMethod = p.method;
    window.appendLog(QStringLiteral("Height Normalization OK: parameter capture complete; accepting dialog."));
    // Comes last because it ends the dialog, and by then the caller's parameters have to be
    // complete.
    dialog->accept();
}

void wireHeightNormalizationDialog(TarvikMainWindow& window, QDialog* dialog, QDialogButtonBox* buttons,
                                   const HeightNormalizationControls& c, HeightNormalizationParams& params)
{
    // These three combos are the inputs of normalizationRowVisibility; another control that starts
    // to decide about rows has to be added here.
    for (QComboBox* combo : {c.method, c.terrainSource, c.outsideTin})
        if (combo)
            QObject::connect(combo, &QComboBox::currentIndexChanged, dialog, [c] { updateNormalizationRows(c); });
    updateNormalizationRows(c);
    if (c.selectClasses && c.classes)
        QObject::connect(c.selectClasses, &QPushButton::clicked, dialog,
                         [dialog, c] { chooseTerrainClasses(dialog, c.classes); });
    // The OK handler runs after this function has returned, so it keeps pointers to the window and
    // to the caller's parameters; both must live until the dialog ends.
    TarvikMainWindow* w = &window;
    HeightNormalizationParams* target = &params;
    routeOk(dialog, buttons, [w, dialog, c, target] {
        captureNormalizationParameters(*w, dialog, c, *target);
        return false; // the capture accepts the dialog itself
    });
}

// --- CHM ----------------------------------------------------------------------------------------------------------

const QStringList& chmMethodKeys()
{
    // The order is that of the combo filled by fillChmMethodCombo, and chmMethodHelp falls back on
    // it to turn an index into a key.
    static const QStringList keys{
        QStringLiteral("p2r"),          QStringLiteral("p2r-subcircle"),    QStringLiteral("pitfree"),
        QStringLiteral("spikefree"),    QStringLiteral("tin"),              QStringLiteral("p2r-tin-fill"),
        QStringLiteral("p2r-knn-idw-fill"), QStringLiteral("idw"),          QStringLiteral("streaming-p2r"),
        QStringLiteral("gpu-p2r")};
    return keys;
}

QString chmMethodLabel(const QString& key)
{
    static const std::map<QString, QString> labels{
        {"p2r", "P2R maximum (recommended, fast)"},
        {"p2r-subcircle", "P2R + Subcircle"},
        {"pitfree", "Pit-free (Khosravipour et al. 2014)"},
        {"spikefree", "Spike-free (Khosravipour et al. 2016)"},
        {"tin", "TIN"},
        {"p2r-tin-fill", "P2R + TIN NA fill"},
        {"p2r-knn-idw-fill", "P2R + kNN-IDW NA fill"},
        {"idw", "IDW"},
        {"streaming-p2r", "Streaming P2R"},
        {"gpu-p2r", "GPU P2R"},
    };
    // A key without a label is shown as it is, so a new method appears in the combo even before it
    // has one.
    const auto it = labels.find(key);
    return it == labels.end() ? key : it->second;
}

void fillChmMethodCombo(QComboBox* combo)
{
    combo->clear();
    // The key travels as item data, so code can read the method from the combo without depending
    // on the label's wording.
    for (const QString& key : chmMethodKeys())
        combo->addItem(chmMethodLabel(key), key);
}

QString chmMethodHelpText(const QString& key)
{
    if (key == QStringLiteral("p2r"))
        return QStringLiteral("Reference P2R: maximum canopy height per output pixel. Empty cells are preserved.");
    if (key == QStringLiteral("pitfree"))
        return QStringLiteral("Reference pit-free flow: first returns, optional 8-point subcircle, highest/output-"
                              "pixel, thresholded Delaunay surfaces, max-edge trimming, pixelwise maximum. No final "
                              "IDW fill.");
    if (key == QStringLiteral("spikefree"))
        return QStringLiteral("Spike-free: incremental all-return Delaunay triangulation with local TIN freezing. "
                              "Freeze distance should be about three times pulse spacing; keep the height buffer "
                              "near 0.5 m.");
    if (key == QStringLiteral("tin"))
        return QStringLiteral("First-return Delaunay TIN with linear interpolation at raster-cell centers.");
    // Shared by the methods without a text of their own, among them the NA-fill variants, IDW,
    // streaming and GPU P2R, and by an unknown key.
    return QStringLiteral("The CHM plug-in parameters are passed directly to the plug-in's compiled back end.");
}

// Lists for each group of rows the methods that use it. Example: "pitfree" shows the subcircle,
// the pit-free rows and retain-highest, while "p2r" shows none of them.
ChmRows chmMethodRows(const QString& key)
{
    const auto is = [&key](std::initializer_list<const char*> keys) {
        for (const char* k : keys)
            if (key == QLatin1String(k))
                return true;
        return false;
    };
    ChmRows rows;
    rows.subcircle = is({"pitfree", "p2r-subcircle"});
    rows.tinMaxEdge = is({"tin", "p2r-tin-fill"});
    rows.pitFree = is({"pitfree"});
    rows.idw = is({"idw", "p2r-knn-idw-fill"});
    rows.spikeFree = is({"spikefree"});
    rows.retainHighest = is({"pitfree", "tin", "p2r-tin-fill"});
    return rows;
}

void chmMethodHelp(const ChmMethodControls& c)
{
    if (!c.method)
        return;
    // The key comes from the item data; a combo filled without data is read by position instead.
    // If the index is out of range too, value() gives an empty key, which hides the method rows
    // and shows the general help.
    QString key = c.method->currentData().toString();
    if (key.isEmpty())
        key = chmMethodKeys().value(c.method->currentIndex());
    const ChmRows rows = chmMethodRows(key);
    tarvikSetRowVisible(c.subcircle, rows.subcircle);
    tarvikSetRowVisible(c.tinMaxEdge, rows.tinMaxEdge);
    setRowsVisible(c.pitFree, rows.pitFree);
    setRowsVisible(c.idw, rows.idw);
    setRowsVisible(c.spikeFree, rows.spikeFree);
    tarvikSetRowVisible(c.retainHighest, rows.retainHighest);
    if (c.help)
        c.help->setText(chmMethodHelpText(key));
}

// Returns true when the canopy height may be computed. The question is asked only while the box is
// unticked, and No is the default button, so pressing Enter does not accept raw elevations by
// accident.
bool confirmChmInputHeight(QWidget* dialog, QCheckBox* normalized)
{
    if (normalized->isChecked())
        return true;
    const auto answer = QMessageBox::question(
        dialog, QStringLiteral("CHM input height"),
        QStringLiteral("CHM needs height-above-ground Z, which is what a canopy height is measured from.\n\nThe point "
                       "cloud in the view is not marked as normalized. Run Height Normalization first for a "
                       "measured canopy height, or continue now and use the current Z values as canopy height (do "
                       "this only when the source Z already is height above ground)."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    // The answer is kept in the box: the Z values now count as heights, and the next call does not
    // ask again.
    normalized->setChecked(true);
    return true;
}

// --- Individual Tree Detection ------------------------------------------------------------------------------------

QStringList treeDetectionMethodNames(bool ams3dPluginInstalled)
{
    // The position in this list is also the number of the method's page, see
    // treeDetectionMethodChanged. The plugin entry goes to the end, index 8, so the other numbers
    // do not depend on whether it is installed.
    QStringList names{QStringLiteral("Silva et al. 2016"),
                      QStringLiteral("Li et al. 2012 (3D point cloud)"),
                      QStringLiteral("Dalponte & Coomes 2016"),
                      QStringLiteral("Marker-controlled Watershed (generic)"),
                      QStringLiteral("CHM Region Growing (generic)"),
                      QStringLiteral("Falkowski et al. 2006 SWA"),
                      QStringLiteral("Ferraz et al. 2016 AMS3D"),
                      QStringLiteral("Yang et al. 2020 watershed + 3D profiles")};
    if (ams3dPluginInstalled)
        names << QStringLiteral("AMS3D_v2 (installed plugin)");
    return names;
}

// The width never shrinks and is at least 760; the height is the preferred one plus 20, held
// between 520 and 800. Example: a width of 700 and a preferred height of 450 give 760 by 520.
QSize treeDetectionDialogSize(QSize current, int preferredHeight)
{
    return {std::max(760, current.width()), std::clamp(preferredHeight + 20, 520, 800)};
}

int treeDetectionPageAreaHeight(const QWidget& page, int width)
{
    int height = page.sizeHint().height();
    // Wrapped descriptions need more lines on a narrow page than the hint
    // allows for.
    if (width > 0 && page.hasHeightForWidth())
        height = std::max(height, page.heightForWidth(width));
    // Adds a fixed margin of 28 pixels. Example: a hint of 300 and a wrapped height of 340 give
    // 368.
    return height + 28;
}

void treeDetectionMethodChanged(QDialog* dialog, QStackedWidget* pages, QWidget* pageArea, int entry,
                                int pluginEntry, int ferrazPage)
{
    // The plugin has no page of its own and shares the Ferraz page; for the other entries the
    // entry is the page number.
    const int page = entry == pluginEntry ? ferrazPage : entry;
    if (page < 0 || page >= pages->count())
        return;
    // The page is switched first because the height below is measured on the current widget. The
    // dialog's size hint is read last, after the new limit is set.
    pages->setCurrentIndex(page);
    if (pageArea)
        pageArea->setMaximumHeight(treeDetectionPageAreaHeight(*pages->currentWidget(), pageArea->width()));
    if (dialog)
        dialog->resize(treeDetectionDialogSize(dialog->size(), dialog->sizeHint().height()));
}

void updateDetectionWindowRows(const DetectionWindowControls& c)
{
    // Modes are the entries of DetectionWindowMode: 0 fixed, 1 canopy cover, 2 height-variable.
    // The custom rows need mode 2 and entry 3 of the height model. The rows are switched before
    // the page is measured, since hidden rows take no room.
    const int mode = comboIndex(c.mode);
    tarvikSetRowVisible(c.fixedWindow, mode == 0);
    setRowsVisible(c.coverRows, mode == 1);
    setRowsVisible(c.heightRows, mode == 2);
    setRowsVisible(c.customRows, mode == 2 && comboIndex(c.heightModel) == 3);
    if (c.page && c.pageArea)
        c.pageArea->setMaximumHeight(treeDetectionPageAreaHeight(*c.page, c.pageArea->width()));
    // Never narrower: shrinking to the size hint would squeeze the pages
    // below their width and hide rows behind the scroll bars.
    if (c.dialog)
        c.dialog->resize(treeDetectionDialogSize(c.dialog->size(), c.dialog->sizeHint().height()));
}

// Convex hull by Andrew's monotone chain: the lower side from left to right, then the upper side
// back. With y pointing up the result runs counterclockwise and does not repeat its first point.
// Example: the corners of a square from (0,0) to (2,2) plus (1,1) give (0,0), (2,0), (2,2), (0,2).
// Fewer than three distinct points come back as they are, without an area.
std::vector<QPointF> crownHullFromPoints(std::vector<QPointF> points)
{
    if (points.size() < 3)
        return points;
    // The chain needs the points by x, then by y; the sort also brings equal points together,
    // which the removal of duplicates depends on.
    std::sort(points.begin(), points.end(), [](const QPointF& a, const QPointF& b) {
        return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
    });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const QPointF& a, const QPointF& b) { return a.x() == b.x() && a.y() == b.y(); }),
                 points.end());
    if (points.size() < 3)
        return points;
    // Positive when the path from o over a to b turns left, zero when the three are on one line.
    const auto cross = [](const QPointF& o, const QPointF& a, const QPointF& b) {
        return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
    };
    // Room for both sides before any point is dropped; the unused end is cut off below.
    std::vector<QPointF> hull(2 * points.size());
    std::size_t k = 0;
    for (const QPointF& p : points) {
        // Drops the last point as long as it does not make a left turn. With <= instead of <
        // points in the middle of a straight edge go as well.
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0)
            --k;
        hull[k++] = p;
    }
    // The walk back starts at the last but one point, as the last already ends the lower side. The
    // bound `lower` keeps the upper side from removing points of the finished lower side.
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
            --k;
        hull[k++] = points[i];
    }
    // The walk back ends on the first point again, so this last copy is cut off. Points all on one
    // line leave just the two ends.
    hull.resize(k - 1);
    return hull;
}

// --- Individual Tree Metrics ---------------------------------------------------------------------------------------

void updateTreeMetricsVolumeControls(const TreeMetricsVolumeControls& c)
{
    // 0 is Fast, 1 Balanced, 2 Detailed. Example: Balanced with the volume ticked and AlphaShape3D
    // chosen shows the method, alpha radius, further setting, display and opacity rows, but no
    // surface row.
    const int mode = comboIndex(c.mode);
    // Ticks the mode does not offer are removed first, because the lines below read the volume
    // box, and a hidden tick would otherwise still count.
    if (mode == 0 && c.volume)
        c.volume->setChecked(false);
    if (mode <= 1 && c.surface)
        c.surface->setChecked(false);
    setEnabled(c.volume, mode > 0);
    const bool on = mode > 0 && checked(c.volume, false);
    setEnabled(c.method, on);
    tarvikSetRowVisible(c.method, on);
    // The radius belongs to AlphaShape3D, entry 0; the convex hull has no use for it.
    const bool alpha = on && comboIndex(c.method) == 0;
    setEnabled(c.alphaRadius, alpha);
    tarvikSetRowVisible(c.alphaRadius, alpha);
    setEnabled(c.furtherSetting, on);
    tarvikSetRowVisible(c.furtherSetting, on);
    setEnabled(c.surface, mode == 2 && checked(c.volume, false));
    tarvikSetRowVisible(c.surface, mode == 2);
    tarvikSetRowVisible(c.volume, mode > 0);
    // From Balanced on this row is visible but stays disabled until the volume is ticked, whereas
    // the opacity row appears only with the volume.
    tarvikSetRowVisible(c.display, mode > 0);
    setEnabled(c.display, on);
    tarvikSetRowVisible(c.opacity, on);
}

// --- Cloud and Grid Metrics -----------------------------------------------------------------------------------------

void wireClassFilterCombo(QComboBox* filter, QWidget* customClasses)
{
    // Compares the text and not the index, so it also works for a combo with fewer entries, but
    // the wording must match the "Custom classes" entry of the MetricsClassFilter list.
    const auto apply = [filter, customClasses] {
        setEnabled(customClasses, filter->currentText() == QStringLiteral("Custom classes"));
    };
    QObject::connect(filter, &QComboBox::currentIndexChanged, customClasses, apply);
    apply();
}

void wireGridRasterOutput(QWidget* dialog, QCheckBox* createRaster, QLineEdit* folder, QPushButton* browse)
{
    const auto apply = [createRaster, folder, browse] {
        setEnabled(folder, createRaster->isChecked());
        setEnabled(browse, createRaster->isChecked());
    };
    QObject::connect(createRaster, &QCheckBox::toggled, dialog, apply);
    apply();
    // The button is optional here; the enabling above copes with null, but a connection needs a
    // real sender.
    if (browse)
        QObject::connect(browse, &QPushButton::clicked, dialog, [dialog, folder] {
            const QString chosen = toolFileDialogs().folder(
                dialog, QStringLiteral("Grid Metrics Raster Output Folder"), folder->text(), QString());
            if (!chosen.isEmpty())
                folder->setText(QDir::toNativeSeparators(chosen));
        });
}

void updateRasterCrsValue(QComboBox* crs, QLineEdit* value)
{
    // Entries of the RasterCrs list: 1 is an EPSG code and 2 a custom CRS, the two that need a
    // value. The placeholder shows a bare number only for the EPSG entry.
    const int entry = comboIndex(crs);
    value->setEnabled(entry == 1 || entry == 2);
    value->setPlaceholderText(entry == 1 ? QStringLiteral("Example: 32617")
                                         : QStringLiteral("EPSG string, PROJ string, or WKT"));
}

// A folder made of blanks counts as empty, and without raster output the folder does not matter.
QString gridMetricsInputError(bool createRaster, const QString& folder)
{
    if (createRaster && folder.trimmed().isEmpty())
        return QStringLiteral("Choose a raster output folder, or uncheck Create raster output.");
    return {};
}

void wireGridMetricsOk(QDialog* dialog, QDialogButtonBox* buttons, QCheckBox* createRaster, QLineEdit* folder)
{
    // A missing box is read as unticked, so the check passes and OK closes the dialog.
    routeOk(dialog, buttons, [dialog, createRaster, folder] {
        const QString error = gridMetricsInputError(checked(createRaster, false), folder ? folder->text() : QString());
        if (error.isEmpty())
            return true;
        QMessageBox::warning(dialog, QStringLiteral("Grid Metrics"), error);
        return false;
    });
}

void wireCustomMetricDesignerButton(QWidget* dialog, QPushButton* button, const QString& context,
                                    QPlainTextEdit* metricText, ToolMetricValidator validator)
{
    if (!button || !metricText)
        return;
    // Without a validator from the caller, a metric is judged by the same function for all tools,
    // from its name and expression.
    if (!validator)
        validator = [](const std::string& name, const std::string& expression, std::string& error) {
            return validate_custom_metric(MetricDefinition{name, expression}, error);
        };
    QObject::connect(button, &QPushButton::clicked, button, [dialog, context, metricText, validator] {
        const QString text = showCustomMetricDesigner(dialog, context, metricText->toPlainText(), validator);
        // Written back only when it differs, because setPlainText clears the undo history and
        // moves the cursor even for the same text.
        if (text != metricText->toPlainText())
            metricText->setPlainText(text);
    });
}

void wireMetricGroupsButton(QWidget* dialog, QPushButton* button, MetricGroupSettings& groups)
{
    if (!button)
        return;
    // The settings are captured by reference and edited in place, so they have to live as long as
    // the button.
    QObject::connect(button, &QPushButton::clicked, button,
                     [dialog, &groups] { showMetricGroupsDialog(dialog, groups); });
}

// --- Boundary --------------------------------------------------------------------------------------------------------

void updateBoundaryControls(const BoundaryControls& c)
{
    // The cell, gap and component settings belong to the grid method, entry 0. Keeping holes and
    // separate areas also needs the detailed purpose, entry 1. The cell size is free only while
    // the automatic choice is off; without that box it counts as on.
    const bool grid = comboIndex(c.method) == 0;
    const bool detailed = comboIndex(c.purpose) == 1;
    setEnabled(c.automaticCell, grid);
    setEnabled(c.closeGaps, grid);
    setEnabled(c.minimumComponent, grid);
    setEnabled(c.cellSize, grid && !checked(c.automaticCell, true));
    setEnabled(c.preserveHoles, grid && detailed);
    setEnabled(c.preserveDisjoint, grid && detailed);
    if (!detailed) {
        // An outer footprint never keeps holes, and closes the small gaps of
        // sparse strips that would otherwise split it.
        if (c.preserveHoles)
            c.preserveHoles->setChecked(false);
        if (c.preserveDisjoint)
            c.preserveDisjoint->setChecked(false);
        // Only raises the value: 1 becomes 2, while 5 stays. The same holds for the minimum
        // component with its floor of 16.
        if (c.closeGaps && c.closeGaps->value() < 2)
            c.closeGaps->setValue(2);
        if (c.minimumComponent && c.minimumComponent->value() < 16)
            c.minimumComponent->setValue(16);
    }
}

void wireBoundaryDialog(const BoundaryControls& c)
{
    // The update itself changes boxes and spin values, which fires these signals and calls it
    // again. That settles, because the nested call finds the values already set and Qt emits
    // nothing for an unchanged one.
    const auto update = [c] { updateBoundaryControls(c); };
    // The method combo is the context of the connections, so they end when it is destroyed.
    QObject* context = c.method;
    for (QComboBox* combo : {c.method, c.purpose})
        if (combo)
            QObject::connect(combo, &QComboBox::currentIndexChanged, context, update);
    for (QCheckBox* box : {c.automaticCell, c.preserveHoles, c.preserveDisjoint})
        if (box)
            QObject::connect(box, &QCheckBox::toggled, context, update);
    for (QSpinBox* spin : {c.closeGaps, c.minimumComponent})
        if (spin)
            QObject::connect(spin, &QSpinBox::valueChanged, context, update);
    if (c.cellSize)
        QObject::connect(c.cellSize, &QDoubleSpinBox::valueChanged, context, update);
    update();
}

// --- Canopy Gap -------------------------------------------------------------------------------------------------------

void updateCanopyGapRows(const CanopyGapControls& c)
{
    // The extra files belong to the multitemporal series, entry 1. Of the CHM sources, entry 1
    // shows the layer row and entry 2 the file row; entry 0, the project's own CHM, needs neither.
    tarvikSetRowVisible(c.additionalFiles, comboIndex(c.analysisMode) == 1);
    tarvikSetRowVisible(c.rasterLayer, comboIndex(c.chmSource) == 1);
    tarvikSetRowVisible(c.chmFile, comboIndex(c.chmSource) == 2);
}

void wireCanopyGapDialog(QWidget* dialog, const CanopyGapControls& c)
{
    for (QComboBox* combo : {c.analysisMode, c.chmSource})
        if (combo)
            QObject::connect(combo, &QComboBox::currentIndexChanged, dialog, [c] { updateCanopyGapRows(c); });
    updateCanopyGapRows(c);
    // Passes the list and its buttons on to the shared wiring of CHM series rows; the struct
    // carries just the pointers.
    ChmSeriesRow series;
    series.list = c.list;
    series.addFromLayers = c.addFromLayers;
    series.addFiles = c.addFiles;
    series.remove = c.remove;
    series.moveUp = c.moveUp;
    series.moveDown = c.moveDown;
    wireChmSeriesRow(dialog, c.scene, series);
    if (c.chmBrowse && c.chmPath)
        QObject::connect(c.chmBrowse, &QPushButton::clicked, dialog, [dialog, path = c.chmPath] {
            const QString chosen = toolFileDialogs().openFile(dialog, QStringLiteral("Select Canopy Height Model"),
                                                              path->text(), kGeoTiffFilter);
            if (!chosen.isEmpty())
                path->setText(chosen);
        });
    if (c.outputBrowse && c.outputFolder)
        wireOutputFolderBrowse(dialog, c.outputBrowse, c.outputFolder, QStringLiteral("Select Canopy Gap output folder"));
}

// --- CHM clip to the Quick Clip area ----------------------------------------------------------------------------------

void clipChmToQuickClipArea(HeightGrid& chm, const std::vector<QPointF>& ring, bool keepInside)
{
    // Fewer than three corners enclose no area, so the grid stays as it is, even when the outside
    // is to be kept.
    if (ring.size() < 3 || chm.cols <= 0 || chm.rows <= 0)
        return;
    const std::size_t cells = static_cast<std::size_t>(chm.cols) * static_cast<std::size_t>(chm.rows);
    // Brings both arrays to the full cell count so the loops can index them freely; cells added
    // here start as invalid.
    chm.values.resize(cells, std::numeric_limits<float>::quiet_NaN());
    chm.valid.resize(cells, 0);
    int minCol = chm.cols, maxCol = -1, minRow = chm.rows, maxRow = -1;
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    for (int r = 0; r < chm.rows; ++r) {
        // A cell is judged by its centre, so one cut by the border is kept or dropped whole.
        // Example: origin 100, cell size 2 and row 3 give 107.
        const double cy = chm.origin_y + (r + 0.5) * chm.cell_size;
        for (int c = 0; c < chm.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * chm.cols + c;
            bool keep = chm.valid[i] != 0;
            if (keep) {
                const double cx = chm.origin_x + (c + 0.5) * chm.cell_size;
                // Equality covers both directions: with keepInside false, the cells outside the
                // ring are the ones that stay.
                keep = tarvikPolygonContains(cx, cy, ring) == keepInside;
            }
            if (!keep) {
                // Flag and value are cleared together, so code that looks at just one of them also
                // sees an empty cell.
                chm.valid[i] = 0;
                chm.values[i] = std::numeric_limits<float>::quiet_NaN();
                continue;
            }
            minCol = std::min(minCol, c);
            maxCol = std::max(maxCol, c);
            minRow = std::min(minRow, r);
            maxRow = std::max(maxRow, r);
            // A valid cell without a finite value still counts for the kept rectangle, but it must
            // not enter the height range.
            if (std::isfinite(chm.values[i])) {
                low = std::min(low, chm.values[i]);
                high = std::max(high, chm.values[i]);
            }
        }
    }
    // No cell was kept, so there is no rectangle to cut out and the grid is reset to an empty one.
    if (maxCol < 0) {
        chm = HeightGrid{};
        return;
    }
    // Without a finite height among the kept cells the old limits stay, rather than becoming
    // infinite.
    const auto setRange = [&] {
        if (std::isfinite(low))
            chm.min_value = low;
        if (std::isfinite(high))
            chm.max_value = high;
    };
    // The kept cells reach all four edges, so there is nothing to trim and the copy is saved.
    if (minCol == 0 && minRow == 0 && maxCol == chm.cols - 1 && maxRow == chm.rows - 1) {
        setRange();
        return;
    }
    // Both ends are included: columns 2 to 5 make 4 columns.
    const int cols = maxCol - minCol + 1;
    const int rows = maxRow - minRow + 1;
    std::vector<float> values(static_cast<std::size_t>(cols) * rows);
    std::vector<std::uint8_t> valid(values.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Index in the old grid, which needs the old column count; chm.cols may change only
            // after this copy.
            const std::size_t from = static_cast<std::size_t>(r + minRow) * chm.cols + (c + minCol);
            values[static_cast<std::size_t>(r) * cols + c] = chm.values[from];
            valid[static_cast<std::size_t>(r) * cols + c] = chm.valid[from];
        }
    // The origin moves with the cut so that the remaining cells keep their place: 2 columns
    // removed at cell size 0.5 shift it by 1.0.
    chm.origin_x += static_cast<float>(minCol) * chm.cell_size;
    chm.origin_y += static_cast<float>(minRow) * chm.cell_size;
    chm.cols = cols;
    chm.rows = rows;
    chm.values = std::move(values);
    chm.valid = std::move(valid);
    setRange();
}

// Clips the scene's own CHM in place with its region polygon; the cells cut away are gone from the
// scene afterwards.
void clipChmToQuickClipArea(QtSceneModel& scene, bool keepInside)
{
    clipChmToQuickClipArea(scene.chm, scene.roiPolygon, keepInside);
}

} // namespace tarvik
