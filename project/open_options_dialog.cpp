/*
 * Asks the user how to open LAS/LAZ files and stores the answers. tarvikLargeInputStep shows the
 * large-input choices until the user continues, cancels or has tiles created.
 * tarvikOpenOptionsStep computes an initial state, lets OpenLasFileDialog edit it when the open is
 * interactive, and writes the accepted result to the window, the scene and the settings. The
 * dialog builds its widgets from initial_ and reads them back in state(), so a new control has to
 * be handled in both places. tarvikBuildLoadTransform then turns the loading choices into the
 * transform for the load.
 */
#include "project/open_options_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "scene/scene_model.h"
#include "window/adaptive_tabs.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Follows the user's locale, with its digit grouping, for counts meant to be read; the Info tab
// and the GiB texts are locale-free instead.
QString localeCount(std::uint64_t n) { return QLocale().toString(static_cast<qulonglong>(n)); }

constexpr const char* kThresholdTip =
    "Maximum number of resident/display points rendered at full resolution in 3D. Larger clouds use display-only "
    "LOD. Source LAS/LAZ data and processing are never reduced. Auto uses the recommended 15M fallback.";

// A field that is checked but not enabled is shown unticked. Since state() reads the widgets back,
// such a field also comes out as unchecked, so an attribute absent from the source cannot be
// requested by a leftover tick.
QCheckBox* checkBox(const QString& text, const LoadingCheck& state, const QString& objectName) {
    auto* box = new QCheckBox(text);
    box->setObjectName(objectName);
    box->setChecked(state.checked && state.enabled);
    box->setEnabled(state.enabled);
    return box;
}

// isEnabled() stays true for a hidden widget, so this still gives the right answer after the
// dialog has closed. It does depend on the parents: disabling a whole tab page would report its
// boxes as disabled.
LoadingCheck checkState(const QCheckBox* box) { return LoadingCheck{box->isChecked(), box->isEnabled()}; }

QDoubleSpinBox* metresBox(double low, double high, double value, const QString& objectName) {
    auto* box = new QDoubleSpinBox;
    // The range has to come before the value. A new QDoubleSpinBox ends at 99.99 and setValue()
    // clamps, so a tile size of 500 set first would turn into 99.99.
    box->setRange(low, high);
    box->setSuffix(QStringLiteral(" m"));
    box->setValue(value);
    box->setObjectName(objectName);
    return box;
}

} // namespace

// --- Large LAS/LAZ input -----------------------------------------------------------------

LargeInputDialog::LargeInputDialog(const PointCloudCollectionSummary& summary, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("largeInputDialog"));
    setWindowTitle(QStringLiteral("Large LAS/LAZ input"));
    setMinimumSize(760, 390);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;

    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(52, 52));
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* middle = new QVBoxLayout;
    auto* heading = new QLabel(QStringLiteral("Continue with streamed data, or create separate tiles?"));
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 1);
    heading->setFont(bold);
    middle->addWidget(heading);
    auto* text = new QLabel(QStringLiteral(
        "<b>Continue without tiles</b> is the recommended choice for Catalog processing. Tarvik keeps the source points "
        "on disk and reads only the area needed for a Catalog tile. A very large source cannot be displayed in full at "
        "once, but individual areas can still be displayed on demand.<br/><br/><b>Create tiles</b> is optional. It "
        "creates separate LAS/LAZ files with overlap for external reuse and may add substantial preparation time and "
        "disk use before processing begins."));
    text->setWordWrap(true);
    middle->addWidget(text);
    // The two texts go through one arg() call, which fills %1 and %2 in a single pass; the file
    // count then takes the remaining %3.
    auto* data = new QLabel(QStringLiteral("<b>Data summary</b><br/>Points: %1<br/>Source size: %2 GiB<br/>Input files: %3")
                                .arg(localeCount(summary.total_points), tarvikGibText(summary.disk_bytes))
                                .arg(static_cast<qulonglong>(summary.file_count)));
    data->setObjectName(QStringLiteral("largeInputSummary"));
    data->setStyleSheet(QStringLiteral("QLabel{padding:8px;border:1px solid #4d5966;background:#202a33;}"));
    middle->addWidget(data);
    middle->addStretch(1);
    row->addLayout(middle, 1);

    // The picture is a fixed illustration. Its 15 m and 200 m are literal texts and do not follow
    // the tile settings or the summary.
    auto* frame = new QFrame;
    frame->setFixedSize(210, 210);
    frame->setStyleSheet(QStringLiteral(
        "QFrame{border:2px dashed #58c7c4;background:#173a3b;} QLabel{border:0;color:#eef7f8;}"));
    auto* frameLayout = new QVBoxLayout(frame);
    auto* buffer = new QLabel(QStringLiteral("15 m buffer"));
    buffer->setAlignment(Qt::AlignCenter);
    frameLayout->addWidget(buffer);
    auto* core = new QLabel(QStringLiteral("200 m\ntile core\n\nFinal products are\ncropped to this square"));
    core->setAlignment(Qt::AlignCenter);
    core->setStyleSheet(
        QStringLiteral("QLabel{border:2px solid #ffb54a;background:#2d2820;color:#fff;font-weight:bold;}"));
    frameLayout->addWidget(core, 1);
    row->addWidget(frame, 0, Qt::AlignTop);
    layout->addLayout(row, 1);

    auto* buttons = new QHBoxLayout;
    auto* proceed = new QPushButton(QStringLiteral("Continue without tiles"));
    proceed->setObjectName(QStringLiteral("largeInputContinue"));
    // Enter therefore picks the way on without tiles, the choice the text above recommends.
    proceed->setDefault(true);
    auto* tiles = new QPushButton(QStringLiteral("Choose tile settings..."));
    tiles->setObjectName(QStringLiteral("largeInputTiles"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("largeInputCancel"));
    buttons->addWidget(proceed);
    buttons->addWidget(tiles);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(proceed, &QPushButton::clicked, this, [this] {
        // Must be set before accept(), which ends exec(); the caller looks at the choice right
        // after that.
        choice_ = Choice::ContinueWithoutTiles;
        accept();
    });
    connect(tiles, &QPushButton::clicked, this, [this] {
        choice_ = Choice::ChooseTileSettings;
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

LargeInputOutcome tarvikLargeInputStep(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                                       const QStringList& paths, bool interactive,
                                       const std::function<bool(const QStringList&)>& showTileTool) {
    // A non-interactive open leaves here at once, so no modal dialog can hold up an unattended
    // run.
    if (!tarvikShowsLargeInputDialog(interactive, summary.file_count, summary.total_points))
        return LargeInputOutcome::Continue;
    // Backing out of the tile tool leads to the choices again instead of ending the import. The
    // loop ends through the returns; the break below leaves just the switch.
    for (;;) {
        // Built anew in each round, so a choice made in the previous round cannot leak into this
        // one. The result of exec() is not needed because choice() tells the three cases apart.
        LargeInputDialog dialog(summary, &window);
        dialog.exec();
        switch (dialog.choice()) {
        case LargeInputDialog::Choice::ContinueWithoutTiles:
            return LargeInputOutcome::Continue;
        case LargeInputDialog::Choice::ChooseTileSettings:
            // An empty function counts like a canceled tile tool: the log line is written and the
            // choices come back.
            if (showTileTool && showTileTool(paths))
                return LargeInputOutcome::TilesCreated;
            window.appendLog(QStringLiteral("Tile creation was canceled; returning to the large-input choices."));
            break;
        case LargeInputDialog::Choice::Cancel:
            window.appendLog(QStringLiteral("Large LAS/LAZ import canceled by user."));
            return LargeInputOutcome::Cancelled;
        }
    }
}

// --- Open LAS File ---------------------------------------------------------------------------

OpenLasFileDialog::OpenLasFileDialog(const PointCloudCollectionSummary& summary, const FullCloudMemoryEstimate& memory,
                                     const OpenOptionsState& initial, QWidget* parent)
    : QDialog(parent), summary_(summary), memory_(memory), initial_(initial) {
    setObjectName(QStringLiteral("openLasFileDialog"));
    setWindowTitle(QStringLiteral("Open LAS File"));
    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(QStringLiteral("LAS %1.%2  |  Point format %3  |  %4 points  |  %5 file(s)")
                                  .arg(summary.version_major)
                                  .arg(summary.version_minor)
                                  .arg(summary.point_format)
                                  .arg(localeCount(summary.total_points))
                                  .arg(static_cast<qulonglong>(summary.file_count)));
    header->setObjectName(QStringLiteral("openLasHeader"));
    layout->addWidget(header);
    auto* tabs = new AbaAdaptiveTabs(this);
    tabs->setObjectName(QStringLiteral("openLasTabs"));
    tabs->addTab(buildLoadingTab(), QStringLiteral("Loading"));
    tabs->addTab(buildExtendedTab(), QStringLiteral("Extended fields"));
    tabs->addTab(buildTilingTab(), QStringLiteral("Tiling"));
    tabs->addTab(buildInfoTab(), QStringLiteral("Info"));
    layout->addWidget(tabs, 1);

    // Apply and Apply all both carry the accept role, so the box's accepted signal could not tell
    // them apart. Each button's own click sets applyAll_ and then accepts; connecting accepted as
    // well would call accept() twice.
    auto* buttons = new QDialogButtonBox;
    auto* apply = buttons->addButton(QStringLiteral("Apply"), QDialogButtonBox::AcceptRole);
    auto* applyAll = buttons->addButton(QStringLiteral("Apply all"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    apply->setObjectName(QStringLiteral("openLasApply"));
    applyAll->setObjectName(QStringLiteral("openLasApplyAll"));
    layout->addWidget(buttons);
    connect(apply, &QPushButton::clicked, this, [this] {
        applyAll_ = false;
        accept();
    });
    connect(applyAll, &QPushButton::clicked, this, [this] {
        applyAll_ = true;
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // As tall as the field lists need (LAS 1.4 files show every row), within
    // the screen; on a small screen the tabs scroll instead of squeezing rows.
    tarvikMakeDialogScrollable(*this, 570, 1000);
}

// Boxes for attributes the source lacks are still shown, disabled and with a tooltip giving the
// reason, so the page has the same rows for each source. Widgets are created without a parent and
// get one when their layout is installed on the page.
QWidget* OpenLasFileDialog::buildLoadingTab() {
    const LoadingTabState& s = initial_.loading;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("openLasLoadingTab"));
    auto* layout = new QVBoxLayout(page);

    auto* selectRow = new QHBoxLayout;
    selectRow->addStretch(1);
    auto* selectAll = new QPushButton(QStringLiteral("Select all"));
    auto* unselectAll = new QPushButton(QStringLiteral("Unselect all"));
    selectAll->setObjectName(QStringLiteral("loadingSelectAll"));
    unselectAll->setObjectName(QStringLiteral("loadingUnselectAll"));
    selectRow->addWidget(selectAll);
    selectRow->addWidget(unselectAll);
    layout->addLayout(selectRow);
    connect(selectAll, &QPushButton::clicked, this, [this] { setAllLoading(true); });
    connect(unselectAll, &QPushButton::clicked, this, [this] { setAllLoading(false); });

    auto* colourRow = new QHBoxLayout;
    red_ = checkBox(QStringLiteral("R"), s.red, QStringLiteral("loadRed"));
    green_ = checkBox(QStringLiteral("G"), s.green, QStringLiteral("loadGreen"));
    blue_ = checkBox(QStringLiteral("B"), s.blue, QStringLiteral("loadBlue"));
    // The tooltip depends on the enabled state, which checkBox() has already set from the
    // summary's loading state.
    for (QCheckBox* box : {red_, green_, blue_}) {
        box->setToolTip(box->isEnabled() ? QStringLiteral("Load this RGB channel from the source.")
                                         : QStringLiteral("No selected LAS point format contains RGB."));
        colourRow->addWidget(box);
    }
    colourRow->addStretch(1);
    layout->addLayout(colourRow);

    intensity_ = checkBox(QStringLiteral("Intensity"), s.intensity, QStringLiteral("loadIntensity"));
    classification_ = checkBox(QStringLiteral("Classification"), s.classification, QStringLiteral("loadClassification"));
    layout->addWidget(intensity_);
    layout->addWidget(classification_);

    auto* fieldsGroup = new QGroupBox(QStringLiteral("Standard LAS fields"));
    auto* grid = new QGridLayout(fieldsGroup);
    // One index serves three arrays: the display order, the state's fields and fields_. state()
    // relies on this pairing when it writes the ticks back, so reordering one of them alone would
    // attach ticks to the wrong attributes.
    for (std::size_t i = 0; i < kLoadFieldCount; ++i) {
        // The object name is built from the field's bit and not from its position, so a lookup by
        // name keeps working when the display order changes.
        const std::uint32_t bit = kLoadFieldDisplayOrder[i];
        QCheckBox* box = checkBox(QString::fromLatin1(load_field_label(bit)), s.fields[i],
                                  QStringLiteral("loadField%1").arg(bit));
        box->setToolTip(box->isEnabled() ? QStringLiteral("Load this attribute with the point records.")
                                         : QStringLiteral("Not present in the selected LAS point formats."));
        fields_[i] = box;
        // Fills two columns row by row: index 4 goes to row 2, column 0 and index 5 to row 2,
        // column 1.
        grid->addWidget(box, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    layout->addWidget(fieldsGroup);

    auto* extraGroup = new QGroupBox(QStringLiteral("LAS Extra Bytes / custom scalar fields"));
    auto* extraLayout = new QVBoxLayout(extraGroup);
    auto* extraHeader = new QHBoxLayout;
    extraHeader->addWidget(new QLabel(QStringLiteral("Columns to import")));
    extraHeader->addStretch(1);
    auto* columnsAll = new QPushButton(QStringLiteral("Select all"));
    auto* columnsNone = new QPushButton(QStringLiteral("Unselect all"));
    columnsAll->setObjectName(QStringLiteral("extraBytesSelectAll"));
    columnsNone->setObjectName(QStringLiteral("extraBytesUnselectAll"));
    extraHeader->addWidget(columnsAll);
    extraHeader->addWidget(columnsNone);
    extraLayout->addLayout(extraHeader);
    connect(columnsAll, &QPushButton::clicked, this, [this] { setAllColumns(true); });
    connect(columnsNone, &QPushButton::clicked, this, [this] { setAllColumns(false); });
    columns_ = new QListWidget;
    columns_->setObjectName(QStringLiteral("extraBytesList"));
    columns_->setMinimumHeight(76);
    columns_->setMaximumHeight(125);
    columns_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    for (const LoadingExtraColumn& c : s.extra_columns) {
        // Passing the list to the constructor appends the item and gives the list ownership of it.
        auto* item = new QListWidgetItem(QString::fromStdString(c.name), columns_);
        // The user-checkable flag does double duty: setAllColumns() and state() use it to tell
        // real columns from the placeholder row below.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(c.checked ? Qt::Checked : Qt::Unchecked);
        // The name is kept as data apart from the visible text. state() reads it from here, so a
        // change to how rows are labelled would not alter the column names handed to the loader.
        item->setData(Qt::UserRole, QString::fromStdString(c.name));
        item->setToolTip(c.description.empty()
                             ? QStringLiteral("Numeric LAS Extra Bytes dimension '%1'.").arg(QString::fromStdString(c.name))
                             : QString::fromStdString(c.description));
    }
    // The placeholder has no flags at all, so it cannot be ticked, and the loops over the list
    // skip it. Without that, its text would be returned as the name of a column.
    if (s.extra_columns.empty()) {
        auto* item = new QListWidgetItem(QStringLiteral("No scalar Extra Bytes columns found"), columns_);
        item->setFlags(Qt::NoItemFlags);
        columns_->setEnabled(false);
    }
    extraLayout->addWidget(columns_);
    auto* extraNote = new QLabel(
        s.extra_columns.empty()
            ? QStringLiteral("No scalar LAS Extra Bytes dimensions were found in the selected file(s).")
            : QStringLiteral("Every column stored in the file is selected and read by default. Each one is kept at full "
                             "precision and is available in the layer Properties, the LiDAR tools and plugins, and on "
                             "export. Untick a column only if you do not need it."));
    extraNote->setWordWrap(true);
    extraLayout->addWidget(extraNote);
    layout->addWidget(extraGroup);

    // Describes how stored colours are to be read and is not an attribute to load, so "Select all"
    // and "Unselect all" leave it alone.
    force8bit_ = checkBox(QStringLiteral("Force 8-bit colors (source values are 0-255)"), s.force8bit,
                          QStringLiteral("loadForce8bit"));
    force8bit_->setToolTip(QStringLiteral(
        "Normally LAS RGB uses 16-bit values. Enable only for files storing 8-bit values in LAS color fields."));
    layout->addWidget(force8bit_);
    auto* note = new QLabel(QStringLiteral(
        "XYZ coordinates are always loaded. GPS time is retained in double precision without changing its original "
        "value. Elevation/height is the initial display for both single files and collections; when valid RGB is "
        "loaded, the user can select RGB afterward. Fields missing from an individual file are not fabricated. "
        "Original source files are never changed."));
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);
    return page;
}

// Disabled boxes are passed over, since ticking one would ask for an attribute the source does not
// have. The Extra Bytes columns follow too, so these buttons cover more than the pair inside the
// columns group.
void OpenLasFileDialog::setAllLoading(bool on) {
    for (QCheckBox* box : {red_, green_, blue_, intensity_, classification_})
        if (box->isEnabled())
            box->setChecked(on);
    for (QCheckBox* box : fields_)
        if (box->isEnabled())
            box->setChecked(on);
    setAllColumns(on);
}

void OpenLasFileDialog::setAllColumns(bool on) {
    for (int i = 0; i < columns_->count(); ++i) {
        QListWidgetItem* item = columns_->item(i);
        // Skips the placeholder row; giving it a check state would draw a tick box beside a plain
        // message.
        if (item->flags() & Qt::ItemIsUserCheckable)
            item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
}

// Builds the display limits and filters. The two "custom" boxes are enabled just while their list
// stands on the custom entry, but they keep their number when disabled, and state() returns that
// number either way.
QWidget* OpenLasFileDialog::buildExtendedTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("openLasExtendedTab"));
    auto* form = new QFormLayout(page);

    budget_ = new QSpinBox;
    budget_->setObjectName(QStringLiteral("displayBudget"));
    // Set before the value, as a new QSpinBox ends at 99 and would cut a budget of 3,000,000 down
    // to that.
    budget_->setRange(100'000, 20'000'000);
    budget_->setSingleStep(500'000);
    budget_->setSuffix(QStringLiteral(" display points"));
    budget_->setValue(initial_.displayBudget);
    form->addRow(QStringLiteral("Display cache budget"), budget_);

    threshold_ = new QComboBox;
    threshold_->setObjectName(QStringLiteral("full3DThreshold"));
    // Items are added in array order, so the row number equals the index into
    // kFull3DThresholdItems. tarvikThresholdFromChoice depends on that; sorting the list or
    // inserting a row here alone would select other thresholds.
    for (const Full3DThresholdItem& item : kFull3DThresholdItems)
        threshold_->addItem(QString::fromLatin1(item.label));
    threshold_->setToolTip(QString::fromLatin1(kThresholdTip));
    customThreshold_ = new QSpinBox;
    customThreshold_->setObjectName(QStringLiteral("customFull3DThreshold"));
    customThreshold_->setRange(1, 100);
    customThreshold_->setSuffix(QStringLiteral(" million points"));
    customThreshold_->setValue(initial_.threshold.customMillions);
    customThreshold_->setToolTip(QString::fromLatin1(kThresholdTip));
    threshold_->setCurrentIndex(initial_.threshold.index);
    // The signal is connected after the row is set, so the starting enabled state has to be set by
    // hand here.
    customThreshold_->setEnabled(initial_.threshold.index == kFull3DThresholdCustomIndex);
    connect(threshold_, &QComboBox::currentIndexChanged, this,
            [this](int index) { customThreshold_->setEnabled(index == kFull3DThresholdCustomIndex); });
    form->addRow(QStringLiteral("Full-resolution 3D threshold"), threshold_);
    form->addRow(QStringLiteral("Custom 3D threshold"), customThreshold_);

    classFilter_ = new QComboBox;
    classFilter_->setObjectName(QStringLiteral("classificationFilter"));
    // The position is the stored meaning of classFilter. "Custom class" is row 4, and both enable
    // checks below test for that number, so a row inserted before it means changing them too.
    classFilter_->addItems({QStringLiteral("All classes"), QStringLiteral("Ground only (class 2)"),
                            QStringLiteral("Vegetation (classes 3-5)"), QStringLiteral("Unclassified (classes 0-1)"),
                            QStringLiteral("Custom class")});
    classFilter_->setCurrentIndex(initial_.classFilter);
    customClass_ = new QSpinBox;
    customClass_->setObjectName(QStringLiteral("customClass"));
    customClass_->setRange(0, 255);
    customClass_->setValue(initial_.customClass);
    customClass_->setEnabled(initial_.classFilter == 4);
    connect(classFilter_, &QComboBox::currentIndexChanged, this,
            [this](int index) { customClass_->setEnabled(index == 4); });
    form->addRow(QStringLiteral("Classification filter"), classFilter_);
    form->addRow(QStringLiteral("Custom class"), customClass_);

    filterByZ_ = new QCheckBox(QStringLiteral("Filter display cache by source elevation"));
    filterByZ_->setObjectName(QStringLiteral("filterByElevation"));
    filterByZ_->setChecked(initial_.filterByElevation);
    form->addRow(filterByZ_);
    // Prefilled with the header's Z range. Both boxes stay editable while the filter is off, and
    // state() returns their values regardless, so filterByElevation has to be consulted before
    // they are used.
    minimumZ_ = metresBox(-100'000, 100'000, initial_.minimumZ, QStringLiteral("minimumSourceZ"));
    maximumZ_ = metresBox(-100'000, 100'000, initial_.maximumZ, QStringLiteral("maximumSourceZ"));
    form->addRow(QStringLiteral("Minimum source Z"), minimumZ_);
    form->addRow(QStringLiteral("Maximum source Z"), maximumZ_);
    return page;
}

// Builds the streaming, index and catalog controls. Starting values and enabled states come
// straight from initial_, where the rules were already applied; the connections made here just
// keep dependent boxes in step after a user's change.
QWidget* OpenLasFileDialog::buildTilingTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("openLasTilingTab"));
    auto* form = new QFormLayout(page);
    const QString recommendation =
        initial_.streamingRecommended ? QStringLiteral("Spatial streaming") : QStringLiteral("Full resident");

    streamed_ = new QCheckBox(QStringLiteral("Register as streamed collection (boundaries first)"));
    streamed_->setObjectName(QStringLiteral("registerStreamed"));
    // Done before the toggled connection exists, so the starting tick does not run the handler,
    // and the .lax box keeps the state computed for it.
    streamed_->setChecked(initial_.streamed);
    streamed_->setEnabled(initial_.streamedEnabled);
    // The file count takes %1 on its own. The four texts then go in through one arg() call, which
    // replaces %2 to %5 in a single pass.
    streamed_->setToolTip(
        QStringLiteral("Viewer mode only, independent from Catalog processing. The original LAS/LAZ files stay separate on "
                       "disk and the 2D/3D viewer requests only spatially relevant point subsets.\n\nFiles: %1\nDisk size: "
                       "%2 GiB\nEstimated full-resident working set: %3 GiB\nAvailable physical RAM: %4 GiB\nAutomatic "
                       "recommendation: %5\n\nIn streamed mode Tarvik registers the source files and footprints first. No "
                       "point records are read for visualization until you explicitly display the point-cloud layer.")
            .arg(static_cast<qulonglong>(summary_.file_count))
            .arg(tarvikGibText(summary_.disk_bytes), tarvikGibText(memory_.neededBytes),
                 tarvikGibText(memory_.availableBytes), recommendation));
    form->addRow(streamed_);

    displayAfterLoad_ = new QCheckBox(QStringLiteral("Display the point cloud after loading (overview; detail as you zoom)"));
    displayAfterLoad_->setObjectName(QStringLiteral("displayAfterLoading"));
    displayAfterLoad_->setChecked(initial_.displayAfterLoad);
    // Follows the streaming box. The tick itself is kept while disabled, so switching streaming
    // off and on again brings the user's earlier choice back.
    displayAfterLoad_->setEnabled(initial_.streamed);
    displayAfterLoad_->setToolTip(QStringLiteral(
        "Streamed data is shown as an overview: Tarvik reads only the area in view and adds detail as you zoom in. This "
        "is not the whole file at once, so a very large source stays responsive.\n\nClear it to register the files with "
        "the display off, exactly as before: tick a source under Layers > Properties to show it later."));
    form->addRow(displayAfterLoad_);

    footprints_ = new QCheckBox(QStringLiteral("Show source tile footprints before/behind streamed points"));
    footprints_->setObjectName(QStringLiteral("showSourceFootprints"));
    footprints_->setChecked(initial_.showFootprints);
    form->addRow(footprints_);

    lax_ = new QCheckBox(QStringLiteral("Create / reuse persistent spatial index (.lax)"));
    lax_->setObjectName(QStringLiteral("createLaxIndex"));
    lax_->setChecked(initial_.createLax);
    lax_->setEnabled(initial_.createLaxEnabled);
    // Several files and a single file get different texts because the .lax box is locked for a
    // collection and offered for a single file that is not streamed.
    lax_->setToolTip(initial_.fileCount > 1
                         ? QStringLiteral("Multi-file collections open immediately from header metadata. Existing .lax "
                                          "files and COPC hierarchies are reused, but missing indexes are deferred until "
                                          "processing requires them.")
                         : QStringLiteral("Create a standard .lax spatial index after loading. Existing valid .lax files "
                                          "and COPC hierarchies are reused automatically."));
    form->addRow(lax_);
    // Lets tarvikSetStreamedChoice decide, so the rule is not written twice. The copy of initial_
    // supplies the file count, the current .lax state is put in, and just those two values are
    // taken back out. For one file with .lax ticked, switching streaming on clears and disables
    // the box; switching it off enables it again, still unticked.
    connect(streamed_, &QCheckBox::toggled, this, [this](bool on) {
        displayAfterLoad_->setEnabled(on);
        OpenOptionsState s = initial_;
        s.createLax = lax_->isChecked();
        s.createLaxEnabled = lax_->isEnabled();
        tarvikSetStreamedChoice(s, on);
        lax_->setChecked(s.createLax);
        lax_->setEnabled(s.createLaxEnabled);
    });

    cellSize_ = metresBox(1, 1000, initial_.indexCellSize, QStringLiteral("indexCellSize"));
    form->addRow(QStringLiteral("Index cell size"), cellSize_);
    catalog_ = new QCheckBox(QStringLiteral("Enable LAS Catalog / tiled processing"));
    catalog_->setObjectName(QStringLiteral("enableCatalog"));
    catalog_->setChecked(initial_.catalogEnabled);
    form->addRow(catalog_);
    tileSize_ = metresBox(1, 10'000, initial_.catalogTileSize, QStringLiteral("catalogTileSize"));
    form->addRow(QStringLiteral("Catalog tile size"), tileSize_);
    autoBuffer_ = new QCheckBox(QStringLiteral("Automatic analysis buffer (recommended)"));
    autoBuffer_->setObjectName(QStringLiteral("automaticBuffer"));
    autoBuffer_->setChecked(initial_.autoBuffer);
    form->addRow(autoBuffer_);
    manualBuffer_ = metresBox(0, 1000, initial_.manualBuffer, QStringLiteral("manualCatalogBuffer"));
    // The inverse of the automatic box, here for the start and in the handler below for later
    // changes. The metres survive while the box is disabled.
    manualBuffer_->setEnabled(!initial_.autoBuffer);
    connect(autoBuffer_, &QCheckBox::toggled, this, [this](bool on) { manualBuffer_->setEnabled(!on); });
    form->addRow(QStringLiteral("Manual catalog buffer"), manualBuffer_);
    adaptive_ = new QCheckBox(QStringLiteral("Adaptive catalog tile size"));
    adaptive_->setObjectName(QStringLiteral("adaptiveTileSize"));
    adaptive_->setChecked(initial_.adaptiveTiles);
    form->addRow(adaptive_);
    return page;
}

// Read-only facts from the header summary. None of these labels is stored in a member, because
// state() has nothing to read from them.
QWidget* OpenLasFileDialog::buildInfoTab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("openLasInfoTab"));
    auto* form = new QFormLayout(page);
    // The C locale gives a decimal point and no digit grouping on any system, so the copied
    // numbers can be pasted into other tools.
    const QLocale c = QLocale::c();
    const auto range = [&c](double low, double high) {
        return QStringLiteral("%1 to %2").arg(c.toString(low, 'f', 3), c.toString(high, 'f', 3));
    };
    const auto add = [form](const QString& label, const QString& value, const QString& objectName) {
        auto* field = new QLabel(value);
        field->setObjectName(objectName);
        // Lets the user select and copy a value; a QLabel's text is otherwise not selectable.
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, field);
    };
    add(QStringLiteral("Files"), QString::number(summary_.file_count), QStringLiteral("infoFiles"));
    add(QStringLiteral("Disk size"), QStringLiteral("%1 GiB").arg(tarvikGibText(summary_.disk_bytes)),
        QStringLiteral("infoDiskSize"));
    add(QStringLiteral("Points"), QString::number(summary_.total_points), QStringLiteral("infoPoints"));
    add(QStringLiteral("Recommended viewer mode"),
        initial_.streamingRecommended ? QStringLiteral("Spatial streaming (source files remain separate)")
                                      : QStringLiteral("Full resident"),
        QStringLiteral("infoViewerMode"));
    add(QStringLiteral("Point format"), QString::number(summary_.point_format), QStringLiteral("infoPointFormat"));
    add(QStringLiteral("Compression"),
        summary_.any_compressed ? QStringLiteral("LAZ / compressed") : QStringLiteral("LAS / uncompressed"),
        QStringLiteral("infoCompression"));
    add(QStringLiteral("X range"), range(summary_.min_x, summary_.max_x), QStringLiteral("infoXRange"));
    add(QStringLiteral("Y range"), range(summary_.min_y, summary_.max_y), QStringLiteral("infoYRange"));
    add(QStringLiteral("Z range"), range(summary_.min_z, summary_.max_z), QStringLiteral("infoZRange"));
    // Format 'g' with 8 significant digits drops trailing zeros: a scale of 0.001 is shown as
    // 0.001, where three fixed decimals would turn 0.0001 into 0.000.
    add(QStringLiteral("LAS scale"),
        QStringLiteral("%1, %2, %3")
            .arg(c.toString(summary_.scale_x, 'g', 8), c.toString(summary_.scale_y, 'g', 8),
                 c.toString(summary_.scale_z, 'g', 8)),
        QStringLiteral("infoLasScale"));
    return page;
}

// Starts from a copy of initial_ so that values without a widget, such as fileCount and
// streamingRecommended, are carried through. tarvikAcceptOpenOptions needs fileCount to decide on
// streaming. The dialog itself is not changed, so the call can be repeated.
OpenOptionsState OpenLasFileDialog::state() const {
    OpenOptionsState s = initial_;
    s.loading.red = checkState(red_);
    s.loading.green = checkState(green_);
    s.loading.blue = checkState(blue_);
    s.loading.intensity = checkState(intensity_);
    s.loading.classification = checkState(classification_);
    for (std::size_t i = 0; i < kLoadFieldCount; ++i)
        s.loading.fields[i] = checkState(fields_[i]);
    s.loading.force8bit = checkState(force8bit_);
    // The copy already contains the starting columns; without clearing, each would appear twice,
    // once with its old tick and once with the new one.
    s.loading.extra_columns.clear();
    for (int i = 0; i < columns_->count(); ++i) {
        const QListWidgetItem* item = columns_->item(i);
        if (!(item->flags() & Qt::ItemIsUserCheckable))
            continue;
        const std::string name = item->data(Qt::UserRole).toString().toStdString();
        std::string description;
        // The list shows the description just as a tooltip, with a generic text in place of an
        // empty one, so the original is looked up by name. If two columns share a name, the later
        // one's description is used for both.
        for (const LoadingExtraColumn& c : initial_.loading.extra_columns)
            if (c.name == name)
                description = c.description;
        s.loading.extra_columns.push_back({name, description, item->checkState() == Qt::Checked});
    }
    s.displayBudget = budget_->value();
    s.threshold.index = threshold_->currentIndex();
    s.threshold.customMillions = customThreshold_->value();
    s.classFilter = classFilter_->currentIndex();
    s.customClass = customClass_->value();
    s.filterByElevation = filterByZ_->isChecked();
    s.minimumZ = minimumZ_->value();
    s.maximumZ = maximumZ_->value();
    s.streamed = streamed_->isChecked();
    s.streamedEnabled = streamed_->isEnabled();
    s.displayAfterLoad = displayAfterLoad_->isChecked();
    s.showFootprints = footprints_->isChecked();
    s.createLax = lax_->isChecked();
    s.createLaxEnabled = lax_->isEnabled();
    s.indexCellSize = cellSize_->value();
    s.catalogEnabled = catalog_->isChecked();
    s.catalogTileSize = tileSize_->value();
    s.autoBuffer = autoBuffer_->isChecked();
    s.manualBuffer = manualBuffer_->value();
    s.adaptiveTiles = adaptive_->isChecked();
    return s;
}

// --- The steps ---------------------------------------------------------------------------------

OpenOptionsStepResult tarvikOpenOptionsStep(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                                            bool interactive, const std::optional<CatalogPanelValues>& catalogPanel) {
    OpenOptionsStepResult result;
    QtSceneModel& scene = *window.sceneModel;
    // Estimated once and used for the recommendation, the dialog's tooltip, the acceptance and the
    // message box, so they agree even if free memory changes while the dialog is open.
    const FullCloudMemoryEstimate memory = tarvikEstimateFullCloud(summary.total_points);
    QSettings settings;
    // The scene's current values serve as defaults and apply when the settings hold no entry yet,
    // such as before the first accepted open.
    const bool storedAutomatic =
        settings.value(QStringLiteral("display/full3DThresholdAuto"), scene.full3DThresholdAuto).toBool();
    const std::uint64_t storedPoints =
        settings.value(QStringLiteral("display/full3DThresholdPoints"), static_cast<qulonglong>(scene.full3DThresholdPoints))
            .toULongLong();
    result.state = tarvikInitialOpenOptions(summary, memory, window.pointCloudOpenValues, catalogPanel, storedAutomatic,
                                            storedPoints);
    if (interactive) {
        OpenLasFileDialog dialog(summary, memory, result.state, &window);
        // Leaves before anything is stored: canceling keeps the window's values, the scene's
        // threshold and the settings as they were. The returned state is the initial one, without
        // the user's edits.
        if (dialog.exec() != QDialog::Accepted)
            return result;
        result.state = dialog.state();
        result.applyAll = dialog.applyAll();
    }
    result.accepted = true;
    // May switch result.state to streamed, so the state must not be used for the load before this
    // call.
    result.outcome = tarvikAcceptOpenOptions(result.state, memory);
    // The box informs and offers no choice; the open is already set to streaming. It is left out
    // of non-interactive opens, where nobody could close it.
    if (result.outcome.forcedStreaming && interactive) {
        QMessageBox::information(
            &window, QStringLiteral("Large Point-Cloud Collection"),
            QStringLiteral("A full-resident load is not safe with the currently available RAM.\n\nEstimated working set: "
                           "%1 GiB\nAvailable RAM: %2 GiB\n\nTarvik will open the original LAS/LAZ files as a spatially "
                           "streamed collection instead. Catalog processing is not required for visualization.")
                .arg(tarvikGibText(memory.neededBytes), tarvikGibText(memory.availableBytes)));
    }
    // From here the answers become the starting values of the next open. The threshold goes both
    // to the scene, for the running session, and to the settings, for later ones. With Auto
    // chosen, the stored count is 15,000,000.
    window.pointCloudOpenValues = result.outcome.window;
    scene.full3DThresholdAuto = result.outcome.threshold.automatic;
    scene.full3DThresholdPoints = result.outcome.threshold.points;
    settings.setValue(QStringLiteral("display/full3DThresholdAuto"), result.outcome.threshold.automatic);
    settings.setValue(QStringLiteral("display/full3DThresholdPoints"),
                      static_cast<qulonglong>(result.outcome.threshold.points));
    window.appendLog(tarvikThresholdLogText(result.outcome.threshold));
    return result;
}

// Uses the loading state as accepted, so it belongs after tarvikOpenOptionsStep. Besides building
// the transform it removes a settings key and logs the column selection.
PointCloudLoadTransform tarvikBuildLoadTransform(TarvikMainWindow& window, const LoadingTabState& loading,
                                                 const GlobalShiftChoice& shift) {
    PointCloudLoadTransform t = build_load_transform(loading, shift);
    // Removing a key that does not exist has no effect in QSettings, so no check is needed. A
    // value stored under it earlier is gone after this call.
    QSettings().remove(QStringLiteral("pointCloud/extraClassSuggestion"));
    window.appendLog(QString::fromStdString(extra_bytes_selection_log_text(loading)));
    return t;
}

} // namespace tarvik
