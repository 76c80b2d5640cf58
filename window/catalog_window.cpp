/*
 * Builds one long scrolling form in the constructor and exposes its controls through public
 * pointers, so the values set here are the defaults a run starts from. Control flows through the
 * widgets: this code connects just two checkboxes, which grey out fields that no longer apply, and
 * leaves each button's click unconnected. The order of creation matters in places, because a spin
 * box clamps its value to the range it has at that moment and rows appear in the order they are
 * added. Qt's parent tree owns the widgets, so nothing here needs deleting by hand.
 */
#include "window/catalog_window.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "window/named_icons.h"

namespace tarvik {

namespace {

// Sets the tick before the caller can connect anything to the box, so a start value of true never
// fires a toggled handler. A control that depends on a box created ticked must therefore be put in
// its matching state by hand. Leaving out the tip gives a box without a tooltip.
QCheckBox* check(QWidget* parent, const QString& text, bool on, const QString& tip = QString())
{
    auto* box = new QCheckBox(text, parent);
    box->setChecked(on);
    if (!tip.isEmpty())
        box->setToolTip(tip);
    return box;
}

} // namespace

// The two tile counts reach tilesAtOnceBox alone; the other defaults are fixed below. The
// constructor reads no saved settings, so a caller that restores earlier choices has to write them
// into the widgets afterwards.
CatalogWindow::CatalogWindow(QWidget* parent, int tilesAtOnceMax, int tilesAtOnce) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("LAS Catalog / Tiling"));
    setObjectName(QStringLiteral("CatalogWindow"));
    // Modeless, so the main window stays usable while this form is open.
    setModal(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The form scrolls rather than squeezing its wrapped hint and status
    // lines into each other when the window is shorter than the form.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, which is what lets the wrapped labels break
    // their lines again when the window is resized. With this off the content would keep its own
    // size, and the hidden horizontal bar would leave the overflow out of reach.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    // The scroll area takes ownership of the content widget. The layout is set on the content, not
    // on the dialog, so later rows must be added to the content's layout in order to scroll with
    // the rest.
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(5);
    // In a window taller than the form, the spare height collects at the bottom instead of
    // spreading the rows apart.
    layout->setAlignment(Qt::AlignTop);

    auto* first = new QFormLayout();
    auto* workspaceRow = new QHBoxLayout();
    workspaceEdit = new QLineEdit(content);
    workspaceEdit->setPlaceholderText(QStringLiteral("Project workspace folder"));
    browseButton = new QPushButton(QStringLiteral("Browse..."), content);
    // The stretch factor of 1 gives the extra width to the path field, while the button keeps its
    // natural size.
    workspaceRow->addWidget(workspaceEdit, 1);
    workspaceRow->addWidget(browseButton);
    first->addRow(QStringLiteral("Workspace"), workspaceRow);
    runNameEdit = new QLineEdit(QStringLiteral("Run"), content);
    first->addRow(QStringLiteral("Run name"), runNameEdit);
    autoLoadCheck = check(content, QStringLiteral("Automatically load final products after successful run"), true);
    // A row added without a label spans both columns of the form, which leaves room for the long
    // checkbox text.
    first->addRow(autoLoadCheck);
    progressiveCheck = check(content, QStringLiteral("Display tile products progressively while processing"), false);
    first->addRow(progressiveCheck);
    layout->addLayout(first);

    auto* second = new QFormLayout();
    tileSizeBox = new QDoubleSpinBox(content);
    // The range has to come before the value: a new QDoubleSpinBox ends at 99.99, so setting 500
    // first would be clamped to 99.99 and stay there after the range was widened. The lower bound
    // of 1 keeps a zero or negative tile size from being entered.
    tileSizeBox->setRange(1.0, 10000.0);
    tileSizeBox->setDecimals(1);
    tileSizeBox->setSuffix(QStringLiteral(" m"));
    tileSizeBox->setValue(500.0);
    second->addRow(QStringLiteral("Tile size"), tileSizeBox);

    // The hint and its button share one container, so the pair can be shown or hidden with a
    // single call on tileSizeHintRow.
    tileSizeHintRow = new QWidget(content);
    auto* hintLayout = new QHBoxLayout(tileSizeHintRow);
    hintLayout->setContentsMargins(0, 0, 0, 0);
    tileSizeHint = new QLabel(tileSizeHintRow);
    tileSizeHint->setObjectName(QStringLiteral("CatalogTileSizeHint"));
    tileSizeHint->setWordWrap(true);
    tileSizeHint->setStyleSheet(QStringLiteral("color:#e39b2d"));
    tileSizeUse = new QPushButton(tileSizeHintRow);
    tileSizeUse->setObjectName(QStringLiteral("CatalogTileSizeUse"));
    hintLayout->addWidget(tileSizeHint, 1);
    hintLayout->addWidget(tileSizeUse);
    // Both the label and the button are still without text. An explicit hide also survives the
    // showing of the dialog, so the row stays away until some code shows it.
    tileSizeHintRow->hide();
    second->addRow(tileSizeHintRow);

    // Starts unticked, in step with tileSizeBox and adaptiveCheck being enabled. A ticked start
    // would also need those two disabled here, because the handler at the end of the constructor
    // runs on a change and not for the initial state.
    ownTilesCheck = check(
        content, QStringLiteral("Use my own tiles (input files are already pre-cut, buffered tiles)"), false,
        QStringLiteral("Skip internal tiling and use each selected input file directly as one Catalog tile, for "
                       "collections that already arrive as pre-cut, buffered tiles from a data provider. The overlap "
                       "buffer already baked into your files is auto-detected from how much neighboring files' "
                       "bounding boxes overlap; if none is detected, the standard recommended analysis buffer is used "
                       "instead so edge algorithms still get real cross-file context. Leave unchecked to tile the "
                       "merged dataset yourself using Tile size / Adaptive tile size below."));
    second->addRow(ownTilesCheck);
    // Starts off although its label recommends it, so the manual buffer applies until the user
    // ticks this box. The same rule holds as for ownTilesCheck: a different start state needs
    // manualBufferBox adjusted with it.
    autoBufferCheck = check(
        content, QStringLiteral("Automatic analysis buffer (recommended)"), false,
        QStringLiteral("When enabled, created tiles use the processing-neighborhood recommendation. Existing source "
                       "tiles reuse a reliably detected overlap; tiny coordinate-edge overlaps are ignored and the "
                       "recommendation is used instead."));
    second->addRow(autoBufferCheck);
    manualBufferBox = new QDoubleSpinBox(content);
    // Zero is a valid entry and means no context around a tile. Two decimals are kept, so an entry
    // of 12.345 cannot be held exactly.
    manualBufferBox->setRange(0.0, 1000.0);
    manualBufferBox->setDecimals(2);
    manualBufferBox->setSuffix(QStringLiteral(" m"));
    manualBufferBox->setValue(25.0);
    manualBufferBox->setToolTip(QStringLiteral("Analysis context around each tile. The user-entered value is used "
                                               "exactly when Automatic analysis buffer is off; the default is 25 m."));
    second->addRow(QStringLiteral("Manual buffer"), manualBufferBox);
    adaptiveCheck = check(content, QStringLiteral("Adaptive tile size"), false);
    second->addRow(adaptiveCheck);
    resumeCheck = check(content, QStringLiteral("Resume successful unchanged stages"), true,
                        QStringLiteral("Reuse valid per-tile intermediates whose input, parameters, and upstream "
                                       "signatures have not changed. Changed nodes and their downstream dependents "
                                       "are recomputed."));
    second->addRow(resumeCheck);
    // The tooltip points to the Tile size hint "just above", so this row must stay below
    // tileSizeHintRow if the form is rearranged.
    retryCheck = check(
        content, QStringLiteral("Retry failed tiles one at a time"), true,
        QStringLiteral("When a run ends with failed tiles, discard the cached stages and the stale products of those "
                       "tiles and run once more with the tiles taken one at a time, so only the tiles that failed are "
                       "computed again and the successful tiles come from the cache.\n\nA tile that failed while this "
                       "computer was holding several tiles at once usually succeeds on its own. If it fails again the "
                       "run says so, and the tile is genuinely too large for the memory this computer has: run again "
                       "with a smaller tile size (the Tile size hint just above suggests one that fits)."));
    retryCheck->setObjectName(QStringLiteral("CatalogRetryFailedTiles"));
    second->addRow(retryCheck);

    auto* tilesRow = new QHBoxLayout();
    tilesAtOnceBox = new QSpinBox(content);
    // The inner maximum keeps the range valid when the core count is reported as 0: the range is
    // then 1 to 1 rather than 1 to 0.
    tilesAtOnceBox->setRange(1, std::max(tilesAtOnceMax, 1));
    tilesAtOnceBox->setSuffix(QStringLiteral(" tile(s)"));
    // Clamped to the range set above: with a maximum of 8, a start value of 12 becomes 8, and a
    // start value of 0 becomes 1. The suffix is display text and does not take part in value().
    tilesAtOnceBox->setValue(tilesAtOnce);
    tilesAtOnceBox->setToolTip(QStringLiteral(
        "How many tiles are processed at the same time.\n\nWith more than one, the ground filtering, DTM, height "
        "normalization and CHM of that many tiles run together on worker threads, and the next tiles are read ahead; "
        "the other stages and the merge still run one tile at a time. The products are the same as with 1, which keeps "
        "the single-threaded behaviour.\n\nMemory is the limit as much as cores: each tile at work holds its points "
        "and working state, about 450 bytes a point. The highest value is the number of processor cores of this "
        "computer: more tiles than cores would only take turns. The suggested value leaves one core for the window, "
        "fits the free memory and is never more than the number of tiles."));
    useSuggestedButton = new QPushButton(QStringLiteral("Use suggested"), content);
    useSuggestedButton->setObjectName(QStringLiteral("CatalogUseSuggestedTiles"));
    useSuggestedButton->setToolTip(QStringLiteral("Sets Tiles at a time to the suggested value."));
    setUpCoresButton = new QPushButton(QStringLiteral("Set up..."), content);
    setUpCoresButton->setObjectName(QStringLiteral("CatalogSetUpCores"));
    setUpCoresButton->setToolTip(QStringLiteral(
        "Choose the cores processing may use and the tiles run at a time, with the cores and memory each tile then "
        "gets."));
    tilesRow->addWidget(tilesAtOnceBox);
    tilesRow->addWidget(useSuggestedButton);
    tilesRow->addWidget(setUpCoresButton);
    // The stretch takes up the leftover width, so the spin box and its two buttons stay together
    // at the left.
    tilesRow->addStretch(1);
    second->addRow(QStringLiteral("Tiles at a time"), tilesRow);
    // Starts empty; word wrap lets a longer hint grow downwards instead of widening the form.
    tilesHint = new QLabel(content);
    tilesHint->setObjectName(QStringLiteral("CatalogTilesHint"));
    tilesHint->setWordWrap(true);
    tilesHint->setStyleSheet(QStringLiteral("color:#8fa3b0"));
    second->addRow(tilesHint);

    auto* displayRow = new QHBoxLayout();
    displayRow->setContentsMargins(0, 0, 0, 0);
    displayRow->setSpacing(14);
    // The three overlay boxes start ticked. Their tooltips describe the colours and line styles of
    // the overlays in words, so a change to how the boundaries are drawn must be repeated in these
    // texts.
    showSourceCheck = check(content, QStringLiteral("Source files"), true,
                            QStringLiteral("Original LAS/LAZ file footprints (teal dotted lines)."));
    showSourceCheck->setObjectName(QStringLiteral("CatalogShowSourceBoundaries"));
    showTilesCheck = check(content, QStringLiteral("Computed tiles"), true,
                           QStringLiteral("Catalog-computed tile cores (solid black lines, filled with processing "
                                          "status colours)."));
    showTilesCheck->setObjectName(QStringLiteral("CatalogShowTileBoundaries"));
    showBuffersCheck = check(content, QStringLiteral("Buffers"), true,
                             QStringLiteral("Processing buffer extents (white dashed lines)."));
    showBuffersCheck->setObjectName(QStringLiteral("CatalogShowBufferBoundaries"));
    displayRow->addWidget(showSourceCheck);
    displayRow->addWidget(showTilesCheck);
    displayRow->addWidget(showBuffersCheck);
    displayRow->addStretch(1);
    second->addRow(QStringLiteral("2D display"), displayRow);
    layout->addLayout(second);

    auto* planRow = new QHBoxLayout();
    selectInputsButton = new QPushButton(QStringLiteral("Select Input Files..."), content);
    selectInputsButton->setToolTip(
        QStringLiteral("Choose which loaded LAS/LAZ files participate in TarvikFlow/Catalog runs."));
    buildButton = new QPushButton(QStringLiteral("Build / Rebuild"), content);
    planRow->addWidget(selectInputsButton);
    planRow->addWidget(buildButton);
    layout->addLayout(planRow);

    auto* runRow = new QHBoxLayout();
    openFlowButton = new QPushButton(tarvikIcon(QStringLiteral("tarvikflow")), QStringLiteral("Open TarvikFlow"), content);
    openFlowButton->setObjectName(QStringLiteral("CatalogOpenTarvikFlow"));
    openFlowButton->setToolTip(
        QStringLiteral("Open the TarvikFlow editor to build or change the workflow Catalog runs on every tile."));
    runButton = new QPushButton(QStringLiteral("Run TarvikFlow"), content);
    stopButton = new QToolButton(content);
    stopButton->setIcon(tarvikIcon(QStringLiteral("stop")));
    stopButton->setToolTip(QStringLiteral("Stop the currently running Catalog operation"));
    stopButton->setFixedWidth(36);
    // Nothing runs when the window opens, so there is nothing to stop. Code that starts an
    // operation has to enable the button, and disable it again when the operation ends.
    stopButton->setEnabled(false);
    runRow->addWidget(openFlowButton);
    runRow->addWidget(runButton);
    runRow->addWidget(stopButton);
    layout->addLayout(runRow);

    statusLabel = new QLabel(QStringLiteral("Open a point cloud, then build the catalog."), content);
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);
    productsLabel = new QLabel(QStringLiteral("Products: not generated yet"), content);
    productsLabel->setWordWrap(true);
    // Lets the user select the product text with the mouse and copy it.
    productsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(productsLabel);

    // A QGraphicsView does not take ownership of its scene, so the dialog is made the parent to
    // have the scene freed with the window.
    planScene = new QGraphicsScene(this);
    planView = new QGraphicsView(planScene, content);
    // The view takes no room in the form: it is hidden, and its height is also capped at 0.
    // Showing the plan here would need both undone, since show() alone would leave it without
    // height.
    planView->setMaximumHeight(0);
    planView->setRenderHint(QPainter::Antialiasing, false);
    planView->hide();
    layout->addWidget(planView);

    processingTree = new QTreeWidget(content);
    processingTree->setHeaderHidden(true);
    // The height stays between 150 and 220 pixels, so a long list of tiles scrolls inside the tree
    // instead of pushing the form ever longer.
    processingTree->setMinimumHeight(150);
    processingTree->setMaximumHeight(220);
    layout->addWidget(processingTree);

    // Applied on toggling only: at start every box is unticked, so all three
    // controls start enabled.
    connect(autoBufferCheck, &QCheckBox::toggled, manualBufferBox, [this](bool on) { manualBufferBox->setEnabled(!on); });
    // Pre-cut files bring their own tile extents, so the two tile size controls stop applying. As
    // with the manual buffer, disabling blocks editing but keeps the value: a tile size of 750 is
    // still there after ticking and unticking. Code that reads these fields must therefore look at
    // the checkbox as well, not at the value alone.
    connect(ownTilesCheck, &QCheckBox::toggled, tileSizeBox, [this](bool on) {
        tileSizeBox->setEnabled(!on);
        adaptiveCheck->setEnabled(!on);
    });
}

} // namespace tarvik
