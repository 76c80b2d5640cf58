// The tool properties page itself: its window, the rows it builds for every
// tool in form order, and the showing, labelling and enabling of rows. The
// method pages, the rows of the other tools, the file rows and the loading
// and storing of a node are defined in the flow_properties_*.cpp files
// beside this one.

#include "editor/flow_properties_page.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "canopy/tree_detection_params.h"
#include "editor/detail/flow_property_rows.h"
#include "gui/ground_method_table.h"

namespace tarvik {

namespace {

// A stack as tall as its current page rather than its tallest one, so a
// short method page does not leave a gap above the rows below the stack.
void fitStackToCurrentPage(QStackedWidget* stack)
{
    // Reapplies the size policy of every page for the given index. A stack counts a page with the
    // vertical policy Ignored as zero height in its size hint, so with three pages and index 1
    // only the middle page decides the height. An index of -1, which an empty stack reports,
    // matches no page and does no harm.
    auto fit = [stack](int current) {
        for (int i = 0; i < stack->count(); ++i)
            stack->widget(i)->setSizePolicy(QSizePolicy::Preferred,
                                            i == current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        // Changed page policies do not by themselves make the surrounding form measure the stack
        // again; this asks the parent layout to fetch the new size hint.
        stack->updateGeometry();
    };
    // The stack is both sender and context, so the connection ends with it and the captured
    // pointer cannot outlive the object it points to.
    QObject::connect(stack, &QStackedWidget::currentChanged, stack, fit);
    // The signal reports later changes only, so the page that is current now is fitted by hand.
    // Call this function after the pages have been added: one added later keeps its own policy,
    // and so counts towards the height, until the next page change.
    fit(stack->currentIndex());
}

} // namespace

// Builds each widget once, in the order the user sees, because the form layout shows rows in the
// order of the addRow calls. Moving a block therefore moves its rows on screen. Within a block the
// order matters too: a stack must exist before its pages are built, and the pages before the stack
// is fitted and linked to its method list. No node is read here; the values set are only starting
// values.
FlowPropertiesPage::FlowPropertiesPage(QWidget* owner)
{
    // The Window flag makes this a separate top-level window although it has a parent. The owner
    // still destroys it, and with it the widgets placed inside.
    window = new QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    window->setObjectName(QStringLiteral("TarvikFlowToolProperties"));
    window->setWindowTitle(QStringLiteral("TarvikFlow Tool Properties"));
    // Without this, an open properties window would count as one of the windows that keep the
    // application running after the main window is closed.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setMinimumWidth(640);
    window->setMaximumWidth(16777215);
    window->resize(640, 680);
    window->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* titleRow = new QHBoxLayout;
    title = new QLabel(QStringLiteral("Tool properties"), window);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titleRow->addWidget(title, 1);
    outer->addLayout(titleRow);
    enabledCheck = new QCheckBox(QStringLiteral("Enabled (include this tool when Run TarvikFlow executes)"), window);
    enabledCheck->setChecked(true);
    enabledCheck->setToolTip(QStringLiteral(
        "Uncheck to keep this tool in the workflow without running it again -- its last result, if any, is left "
        "untouched and downstream tools skip past it as if it were not there."));
    outer->addWidget(enabledCheck);
    auto* scroll = new QScrollArea(window);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent: the scroll area takes ownership in setWidget. The row widgets below
    // are created the same way and become children of this widget when addRow puts them into its
    // layout. That parentage is what lets findChildren on the window reach them in
    // autoCommitWidgets and clear.
    auto* content = new QWidget;
    form = new QFormLayout(content);
    // The layout has to be installed on the content widget before this call, otherwise the scroll
    // area would not show the content.
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    // The button box sits below the scroll area rather than in the form, so it stays in view
    // however long the rows of a tool are.
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, window);
    outer->addWidget(buttons);

    // Files a row under the group it is shown with. The widget passed must be the one given to
    // addRow, since setRowShown and setLabel find a row by its field; for a composite row that is
    // the container, not an edit inside it. The CHM rows are not filed here but kept in chmRows_
    // and chmAlways_.
    auto group = [this](FlowRowGroup g, QWidget* field) { groupRows_[detail::groupIndex(g)].push_back(field); };

    // Input LAS/LAZ.
    sourcesPanel = new QWidget;
    auto* sourcesColumn = new QVBoxLayout(sourcesPanel);
    sourcesColumn->setContentsMargins(0, 0, 0, 0);
    sourcesLabel = new QLabel(QStringLiteral("No LAS/LAZ source loaded"));
    sourcesLabel->setWordWrap(true);
    sourcesList = new QListWidget;
    // The choice of sources is carried by the tick of each item, so highlighting rows is switched
    // off to avoid a second, meaningless kind of selection.
    sourcesList->setSelectionMode(QAbstractItemView::NoSelection);
    sourcesList->setMinimumHeight(180);
    auto* sourceButtons = new QHBoxLayout;
    selectAllSources = new QPushButton(QStringLiteral("Select all"));
    selectNoSources = new QPushButton(QStringLiteral("Select none"));
    sourceButtons->addWidget(selectAllSources);
    sourceButtons->addWidget(selectNoSources);
    sourceButtons->addStretch(1);
    sourcesColumn->addWidget(sourcesLabel);
    sourcesColumn->addWidget(sourcesList);
    sourcesColumn->addLayout(sourceButtons);
    form->addRow(QStringLiteral("Input sources"), sourcesPanel);
    group(FlowRowGroup::InputSources, sourcesPanel);
    verticalDomain = detail::choiceBox({QStringLiteral("Elevation Z (not normalized)"),
                                QStringLiteral("Height above ground \u2014 already normalized")});
    verticalDomain->setToolTip(QStringLiteral(
        "Define what the source Z coordinate represents. Choose height above ground only when the LAS/LAZ was "
        "normalized before import. Tarvik does not infer this from the Z range because that is scientifically "
        "ambiguous."));
    form->addRow(QStringLiteral("Vertical domain"), verticalDomain);
    group(FlowRowGroup::VerticalDomain, verticalDomain);

    // The generic rows; each fill gives them the label and range of the tool.
    resolution = detail::realBox(0.01, 10000, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Resolution"), resolution);
    group(FlowRowGroup::Resolution, resolution);
    buffer = detail::realBox(0, 1e12, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Buffer"), buffer);
    group(FlowRowGroup::Buffer, buffer);
    threshold = detail::realBox(-100000, 100000, 4);
    form->addRow(QStringLiteral("Threshold"), threshold);
    group(FlowRowGroup::Threshold, threshold);
    methodNumber = detail::integerBox(0, 999);
    form->addRow(QStringLiteral("Method"), methodNumber);
    group(FlowRowGroup::MethodNumber, methodNumber);

    // CHM rows in form order; the method list selects those in between.
    spikefreeFreeze = detail::realBox(0.01, 100, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Spike-free freeze distance"), spikefreeFreeze);
    spikefreeBuffer = detail::realBox(0, 20, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Spike-free height buffer"), spikefreeBuffer);
    chmMethod = detail::choiceBox(tarvikFlowChmMethodItems());
    form->addRow(QStringLiteral("Method"), chmMethod);
    pitfreeThresholds = new QLineEdit(QStringLiteral("0,2,5,10,15"));
    form->addRow(QStringLiteral("Pit-free thresholds (m)"), pitfreeThresholds);
    subcircleRadius = detail::realBox(0, 10, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Subcircle radius"), subcircleRadius);
    // A spin box shows its special text in place of the number while it stands at its minimum.
    // With the minimum of 0 used here, 0 reads "Unlimited" while value() still returns 0, and 12.5
    // reads as a plain number. Raising the minimum would move the text to the new lowest value.
    auto unlimited = [](QDoubleSpinBox* box) {
        box->setSpecialValueText(QStringLiteral("Unlimited"));
        return box;
    };
    tinMaxEdge = unlimited(detail::realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("TIN maximum edge"), tinMaxEdge);
    pitfreeBaseEdge = unlimited(detail::realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("Pit-free base max edge"), pitfreeBaseEdge);
    pitfreeUpperEdge = unlimited(detail::realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("Pit-free upper max edge"), pitfreeUpperEdge);
    idwK = detail::integerBox(1, 128);
    form->addRow(QStringLiteral("IDW neighbors (k)"), idwK);
    idwPower = detail::realBox(0.1, 10, 2);
    form->addRow(QStringLiteral("IDW power (p)"), idwPower);
    idwMaxRadius = unlimited(detail::realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("IDW maximum radius"), idwMaxRadius);
    retainHighest = new QCheckBox(QStringLiteral("Retain highest first return per output pixel"));
    // Added without a label, the box spans both columns of the form. Such a row has no label
    // widget, so setLabel leaves it unchanged.
    form->addRow(retainHighest);
    clipToSupport = new QCheckBox(QStringLiteral("Clip output to LiDAR support"));
    form->addRow(clipToSupport);
    supportBuffer = detail::realBox(0, 1000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("LiDAR support buffer"), supportBuffer);
    refreshViews = new QCheckBox;
    refreshViews->setVisible(false);
    // The order here is that of FlowChmRow, not of the form: updateChmRows casts the position in
    // this array to that enum. subcircleRadius must stay at 0 and pitfreeThresholds at 1, although
    // the form starts with spikefreeFreeze. Swapping two entries would show the wrong row for a
    // method without any compile error.
    chmRows_ = {subcircleRadius, pitfreeThresholds, pitfreeBaseEdge, pitfreeUpperEdge, spikefreeFreeze,
                spikefreeBuffer, tinMaxEdge, idwK, idwPower, idwMaxRadius, retainHighest};
    // These rows do not depend on the chosen method; updateChmRows shows them whenever the tool
    // has CHM rows.
    chmAlways_ = {chmMethod, clipToSupport, supportBuffer};
    // Every change of the tick, whether by the user or by setChecked, is passed on to the buffer's
    // enabled state. The value in the buffer is kept while it is greyed.
    QObject::connect(clipToSupport, &QCheckBox::toggled, supportBuffer, &QWidget::setEnabled);

    // Ground filtering.
    groundMethod = new QComboBox;
    for (const char* entry : groundMethodTitles())
        groundMethod->addItem(QString::fromUtf8(entry));
    form->addRow(QStringLiteral("Method"), groundMethod);
    groundPages = new QStackedWidget;
    form->addRow(groundPages);
    group(FlowRowGroup::Ground, groundMethod);
    group(FlowRowGroup::Ground, groundPages);
    // Fills the stack, so it needs groundPages to exist already, and it has to come before the
    // fitting below.
    buildGroundPages();
    fitStackToCurrentPage(groundPages);
    // The list index is used directly as the page index. The titles from groundMethodTitles and
    // the pages of the stack must therefore keep the same order; inserting a method in one place
    // only would show the settings of its neighbour. No first call is needed, as a filled list and
    // a filled stack both start at 0.
    QObject::connect(groundMethod, &QComboBox::currentIndexChanged, groundPages, &QStackedWidget::setCurrentIndex);

    // DTM.
    dtmMethod = detail::choiceBox({QStringLiteral("TIN / Delaunay (recommended)"), QStringLiteral("KNN-IDW"),
                           QStringLiteral("Kriging")});
    form->addRow(QStringLiteral("Method"), dtmMethod);
    dtmAlign = new QCheckBox(QStringLiteral("Align raster grid across tiles"));
    form->addRow(dtmAlign);
    dtmClip = new QCheckBox(QStringLiteral("Clip output to LiDAR support"));
    form->addRow(dtmClip);
    dtmSupport = detail::realBox(0, 1000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("LiDAR support buffer"), dtmSupport);
    QObject::connect(dtmClip, &QCheckBox::toggled, dtmSupport, &QWidget::setEnabled);
    dtmPages = new QStackedWidget;
    form->addRow(dtmPages);
    // The element type is spelled out because the widgets have different pointer types, from which
    // a plain braced list could not deduce a common one.
    for (QWidget* row : std::initializer_list<QWidget*>{dtmMethod, dtmAlign, dtmClip, dtmSupport, dtmPages})
        group(FlowRowGroup::Dtm, row);
    buildDtmPages();
    fitStackToCurrentPage(dtmPages);
    // Again list index equals page index: choosing "Kriging", entry 2, brings up page 2 of
    // dtmPages.
    QObject::connect(dtmMethod, &QComboBox::currentIndexChanged, dtmPages, &QStackedWidget::setCurrentIndex);

    // Height normalisation.
    normMethod = detail::choiceBox({QStringLiteral("Direct TIN"), QStringLiteral("Direct KNN-IDW"),
                            QStringLiteral("Existing DTM"), QStringLiteral("DTM + continuous TIN")});
    form->addRow(QStringLiteral("Method"), normMethod);
    terrainSource = detail::choiceBox({QStringLiteral("Upstream ground classification"),
                               QStringLiteral("LAS classification classes")});
    terrainSource->setToolTip(QStringLiteral(
        "Matches the standalone terrain-source choice. An upstream Ground Filtering result is used when selected; "
        "otherwise the listed LAS classes define terrain points."));
    form->addRow(QStringLiteral("Terrain source"), terrainSource);
    terrainClasses = new QLineEdit(QStringLiteral("2,9"));
    terrainClasses->setPlaceholderText(QStringLiteral("2,9"));
    terrainClasses->setToolTip(
        QStringLiteral("Comma-separated LAS terrain classes used when 'LAS classification classes' is selected."));
    form->addRow(QStringLiteral("LAS terrain classes"), terrainClasses);
    // Index 1 is "LAS classification classes", the one choice that takes its classes from this
    // edit. For index 0 the text is greyed but not erased, so switching back restores it.
    QObject::connect(terrainSource, &QComboBox::currentIndexChanged, terrainClasses,
                     [this](int index) { terrainClasses->setEnabled(index == 1); });
    normPages = new QStackedWidget;
    form->addRow(normPages);
    buildNormPages();
    fitStackToCurrentPage(normPages);
    // The four entries map to pages 0 to 3 by position, so "Existing DTM" needs its settings on
    // page 2.
    QObject::connect(normMethod, &QComboBox::currentIndexChanged, normPages, &QStackedWidget::setCurrentIndex);
    clampTiny = new QCheckBox(QStringLiteral("Clamp small negative heights"));
    form->addRow(clampTiny);
    tinyTolerance = detail::realBox(0, 10, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Negative-height tolerance"), tinyTolerance);
    clampAll = new QCheckBox(QStringLiteral("Clamp all negative heights"));
    form->addRow(clampAll);
    limitHeight = new QCheckBox(QStringLiteral("Limit maximum valid height above ground"));
    form->addRow(limitHeight);
    maximumHeight = detail::realBox(0.01, 100000, 2, QStringLiteral(" m"));
    maximumHeight->setToolTip(QStringLiteral("Points above this calculated HAG remain preserved but are marked "
                                             "invalid for downstream normalized-height products."));
    // Matches limitHeight, which starts unticked. The toggled connection further down keeps the
    // two in step from then on.
    maximumHeight->setEnabled(false);
    form->addRow(QStringLiteral("Maximum valid HAG"), maximumHeight);
    storeGroundElevation = new QCheckBox(QStringLiteral("Store ground elevation"));
    // Shown for information only: the box is ticked and cannot be changed by the user.
    // autoCommitWidgets leaves it out for that reason.
    storeGroundElevation->setChecked(true);
    storeGroundElevation->setEnabled(false);
    storeGroundElevation->setToolTip(QStringLiteral("Ground elevation is always retained so downstream tools and "
                                                    "project reloads preserve the normalization provenance."));
    form->addRow(storeGroundElevation);
    QObject::connect(clampTiny, &QCheckBox::toggled, tinyTolerance, &QWidget::setEnabled);
    QObject::connect(limitHeight, &QCheckBox::toggled, maximumHeight, &QWidget::setEnabled);
    for (QWidget* row : std::initializer_list<QWidget*>{normMethod, terrainSource, terrainClasses, normPages,
                                                        clampTiny, tinyTolerance, clampAll, limitHeight,
                                                        maximumHeight, storeGroundElevation})
        group(FlowRowGroup::Normalization, row);

    // Tree detection.
    treeMethod = new QComboBox;
    treeMethod->setObjectName(QStringLiteral("tarvikFlowTreeMethod"));
    // The method list is filled from the shared table, so its order sets the list index, which the
    // connection below also uses as the index into treePages. A change to the table order needs
    // the same change in the pages.
    for (const TreeMethodInfo& method : tree_detection_methods())
        treeMethod->addItem(QString::fromUtf8(method.dialog_text));
    form->addRow(QStringLiteral("Method"), treeMethod);
    crownFromSegments = new QCheckBox(QStringLiteral("Create crown boundaries from segmented tree points"));
    form->addRow(crownFromSegments);
    treePages = new QStackedWidget;
    form->addRow(treePages);
    for (QWidget* row : std::initializer_list<QWidget*>{treeMethod, crownFromSegments, treePages})
        group(FlowRowGroup::Tree, row);
    buildTreePages();
    fitStackToCurrentPage(treePages);
    QObject::connect(treeMethod, &QComboBox::currentIndexChanged, treePages, &QStackedWidget::setCurrentIndex);

    // Terrain derivatives.
    smoothInput = new QCheckBox(QStringLiteral("Smooth input DTM for this product"));
    form->addRow(smoothInput);
    smoothingAlgorithm = detail::choiceBox({QStringLiteral("Mean"), QStringLiteral("Gaussian"), QStringLiteral("Median"),
                                    QStringLiteral("Bilateral (edge preserving)")});
    form->addRow(QStringLiteral("Smoothing algorithm"), smoothingAlgorithm);
    smoothingWindow = detail::integerBox(1, 31);
    // From an odd value the arrows visit only odd sizes: 1, 3, 5 and so on up to 31. The step
    // governs the arrows and the wheel, not what is typed.
    smoothingWindow->setSingleStep(2);
    form->addRow(QStringLiteral("Smoothing window (cells)"), smoothingWindow);
    smoothingPasses = detail::integerBox(1, 10);
    form->addRow(QStringLiteral("Smoothing passes"), smoothingPasses);
    bilateralSigma = detail::realBox(0.001, 10000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Bilateral elevation sigma"), bilateralSigma);
    for (QWidget* row : std::initializer_list<QWidget*>{smoothInput, smoothingAlgorithm, smoothingWindow,
                                                        smoothingPasses, bilateralSigma})
        group(FlowRowGroup::Smoothing, row);
    neighborhoodRadius = detail::integerBox(1, 100);
    form->addRow(QStringLiteral("Neighborhood radius (cells)"), neighborhoodRadius);
    group(FlowRowGroup::TriRadius, neighborhoodRadius);
    sunAzimuth = detail::realBox(0, 360, 2, QStringLiteral(" deg"));
    form->addRow(QStringLiteral("Sun azimuth"), sunAzimuth);
    // The range stops short of 0 and 90 degrees, so the sun is neither on the horizon nor straight
    // overhead.
    sunElevation = detail::realBox(0.1, 89.9, 2, QStringLiteral(" deg"));
    form->addRow(QStringLiteral("Sun elevation"), sunElevation);
    zFactor = detail::realBox(0.01, 100, 2);
    form->addRow(QStringLiteral("Z-factor / vertical exaggeration"), zFactor);
    ambientLight = detail::realBox(0, 0.95, 2);
    form->addRow(QStringLiteral("Ambient light"), ambientLight);
    contrastGamma = detail::realBox(0.25, 3, 2);
    form->addRow(QStringLiteral("Contrast gamma"), contrastGamma);
    multidirectional = new QCheckBox(QStringLiteral("Multidirectional hillshade (visual enhancement)"));
    form->addRow(multidirectional);
    for (QWidget* row :
         std::initializer_list<QWidget*>{sunAzimuth, sunElevation, zFactor, ambientLight, contrastGamma, multidirectional})
        group(FlowRowGroup::Hillshade, row);
    // The state of the sigma row depends on both the tick and the algorithm. Both signals
    // therefore lead to the same function, which reads the two widgets afresh instead of using the
    // signal's argument.
    QObject::connect(smoothInput, &QCheckBox::toggled, window, [this] { updateSmoothingRows(); });
    QObject::connect(smoothingAlgorithm, &QComboBox::currentIndexChanged, window, [this] { updateSmoothingRows(); });
    // Neither signal has fired yet, so the first state is set directly: with the box unticked, the
    // four rows below it start greyed.
    updateSmoothingRows();

    // The tools whose rows are not method-driven.
    buildNoiseRows();
    // Each of these calls adds its rows at the current end of the form, so the order of the calls
    // is the order on screen. They must also run before waitingRows_ is assembled, which copies
    // widget pointers they create.
    buildHomogenizeRows();
    buildCanopyGapRows();
    // One template builds the rows of both metric tools. The pointer to member names the record in
    // the node to which the loaders and savers are bound, so the two sets have separate widgets
    // and separate values.
    buildMetricRows<&WorkflowNode::cloud_metrics>(cloudRows, FlowRowGroup::CloudMetrics);
    buildMetricRows<&WorkflowNode::grid_metrics>(gridRows, FlowRowGroup::GridMetrics);
    buildCustomMetricRows();
    buildTreeMetricRows();

    // Files.
    fileRow = new QWidget;
    // A form row has one field, so the edit and its button share a container. Hiding fileRow hides
    // both, together with the label.
    auto* fileLine = new QHBoxLayout(fileRow);
    fileLine->setContentsMargins(0, 0, 0, 0);
    filePath = new QLineEdit;
    filePath->setMaximumWidth(220);
    fileBrowse = new QPushButton(QStringLiteral("Browse..."));
    fileBrowse->setMaximumWidth(90);
    fileLine->addWidget(filePath, 1);
    fileLine->addWidget(fileBrowse);
    form->addRow(QStringLiteral("Polygon/vector input"), fileRow);
    group(FlowRowGroup::FilePath, fileRow);
    idField = new QComboBox;
    idField->setToolTip(QStringLiteral("Attribute used to name one output file per polygon feature"));
    form->addRow(QStringLiteral("Polygon ID field"), idField);
    group(FlowRowGroup::IdField, idField);

    outputRow = new QWidget;
    auto* outputLine = new QHBoxLayout(outputRow);
    outputLine->setContentsMargins(0, 0, 0, 0);
    outputDirectory = new QLineEdit;
    outputDirectory->setMaximumWidth(220);
    outputBrowse = new QPushButton(QStringLiteral("Browse..."));
    outputBrowse->setMaximumWidth(90);
    outputLine->addWidget(outputDirectory, 1);
    outputLine->addWidget(outputBrowse);
    form->addRow(QStringLiteral("Output directory"), outputRow);
    showTileProducts = new QCheckBox(QStringLiteral("Display tile products as each tile completes"));
    form->addRow(showTileProducts);
    showFinalProduct = new QCheckBox(QStringLiteral("Display final product"));
    form->addRow(showFinalProduct);
    replaceDisplay = new QCheckBox(QStringLiteral("Replace progressive tile display with final product"));
    form->addRow(replaceDisplay);
    for (QWidget* row : std::initializer_list<QWidget*>{outputRow, showTileProducts, showFinalProduct})
        group(FlowRowGroup::Output, row);
    // Filed in a group of its own, apart from the other display boxes, so that it can be shown or
    // hidden independently of them.
    group(FlowRowGroup::ReplaceDisplay, replaceDisplay);

    // Setting a tick counts as an item change, so the summary text follows single clicks as well
    // as the two buttons below.
    QObject::connect(sourcesList, &QListWidget::itemChanged, window, [this] { updateSourcesText(); });
    // Goes through the items one by one, and each tick that really changes triggers
    // updateSourcesText: with two of five sources unticked, "Select all" updates the text twice.
    // An empty list does nothing.
    auto tickAll = [this](bool on) {
        for (int row = 0; row < sourcesList->count(); ++row)
            sourcesList->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    };
    // The helper is captured by copy because it is a local of the constructor and would be gone by
    // the time a button is clicked.
    QObject::connect(selectAllSources, &QPushButton::clicked, window, [tickAll] { tickAll(true); });
    QObject::connect(selectNoSources, &QPushButton::clicked, window, [tickAll] { tickAll(false); });

    // Rows whose changes reach the node at the next commit rather than at
    // once: the terrain-derivative rows and the normalisation terrain rows.
    // So do the class choices of both metric tools, the Cloud Metrics custom
    // classes, the density, canopy-gap and tree-metrics rows; "Returns used"
    // commits through a handler of its own.
    waitingRows_ = {terrainSource, terrainClasses, clampTiny, tinyTolerance, clampAll, smoothInput,
                    smoothingAlgorithm, smoothingWindow, smoothingPasses, bilateralSigma, neighborhoodRadius,
                    sunAzimuth, sunElevation, zFactor, ambientLight, contrastGamma, multidirectional,
                    cloudRows.classes, cloudRows.customClasses, gridRows.classes, cloudRows.returns,
                    gridRows.returns, targetDensity, cellSize};
    // The group lists are filled by the build calls above; read any earlier they would be empty,
    // and these rows would commit at once. The later test compares pointers, so an entry holds
    // back that very widget and not the children of a container.
    for (QWidget* row : groupRows_[detail::groupIndex(FlowRowGroup::CanopyGap)])
        waitingRows_.push_back(row);
    for (QWidget* row : groupRows_[detail::groupIndex(FlowRowGroup::TreeMetrics)])
        waitingRows_.push_back(row);
    // Named explicitly, so it waits whether or not its group already lists it. A double entry
    // changes nothing, since autoCommitWidgets only searches the list.
    waitingRows_.push_back(alphaMaxPoints);
    window->hide();
}

// Shows or hides the whole row, label included, and a hidden row takes up no space. The widget
// keeps its value while hidden.
void FlowPropertiesPage::setRowShown(QWidget* field, bool shown)
{
    form->setRowVisible(field, shown);
}

// Replaces the text of the label that addRow created for the field. A row spanning both columns
// has no label, and the cast then yields null and nothing happens.
void FlowPropertiesPage::setLabel(QWidget* field, const QString& text)
{
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(field)))
        label->setText(text);
}

// Brings the CHM rows in line with two inputs, the tool being shown and the selected CHM method.
// It has to run again after either changes, and shownType_ must be up to date first, or the rows
// of the previous tool would be applied.
void FlowPropertiesPage::updateChmRows()
{
    const bool chm = tarvikFlowShowsRows(tarvikFlowRowGroups(shownType_), FlowRowGroup::Chm);
    const int method = chmMethod->currentIndex();
    // Both conditions must hold: for a tool without CHM rows each of these is hidden, whatever
    // method the list still holds from an earlier node.
    for (int row = 0; row < kFlowChmRowCount; ++row)
        setRowShown(chmRows_[row], chm && tarvikFlowChmRowShown(static_cast<FlowChmRow>(row), method));
    for (QWidget* row : chmAlways_)
        setRowShown(row, chm);
}

// Greys rows without hiding or clearing them. With the box ticked, "Gaussian" (index 1) enables
// algorithm, window and passes but leaves sigma greyed; "Bilateral" (index 3) enables all four.
// Unticked, all four are greyed.
void FlowPropertiesPage::updateSmoothingRows()
{
    const bool smooth = smoothInput->isChecked();
    smoothingAlgorithm->setEnabled(smooth);
    smoothingWindow->setEnabled(smooth);
    smoothingPasses->setEnabled(smooth);
    // The 3 is the position of the bilateral entry in the list made in the constructor. Reordering
    // that list means changing this number too.
    bilateralSigma->setEnabled(smooth && smoothingAlgorithm->currentIndex() == 3);
}

// Collects the widgets by walking the whole window, nested method pages included, so a new row is
// picked up without being registered here. A row that should not commit at once has to be
// excluded, through waitingRows_ or the test below. The result is a snapshot: widgets created
// afterwards are not in it.
std::vector<QWidget*> FlowPropertiesPage::autoCommitWidgets() const
{
    std::vector<QWidget*> widgets;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Only these kinds count as editable. A plain text edit or a list widget is not matched,
        // so customMetricText and sourcesList do not commit through this list.
        const bool editable = qobject_cast<QDoubleSpinBox*>(w) || qobject_cast<QSpinBox*>(w) ||
                              qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
                              qobject_cast<QLineEdit*>(w);
        if (!editable || w == showFinalProduct || w == refreshViews || w == storeGroundElevation ||
            w == chmMethod || w == filePath)
            continue;
        // The line edit inside a spin box belongs to the box.
        if (qobject_cast<QLineEdit*>(w) && (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
                                             qobject_cast<QComboBox*>(w->parentWidget())))
            continue;
        if (std::find(waitingRows_.begin(), waitingRows_.end(), w) != waitingRows_.end())
            continue;
        widgets.push_back(w);
    }
    return widgets;
}

// Disables widgets one by one and leaves their values and row visibility as they were. In Qt a
// child disabled explicitly stays disabled when its parent is enabled again, so each widget has to
// be re-enabled itself before it can be used.
void FlowPropertiesPage::clear()
{
    shownType_ = WorkflowTaskType::InputLas;
    // The window is not among its own children and so stays enabled. Two tests spare the button
    // box, because isAncestorOf is false for the box itself; without the first, the disabled box
    // would grey its buttons as well.
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w != buttons && !buttons->isAncestorOf(w))
            w->setEnabled(false);
    title->setText(QStringLiteral("Tool properties"));
    title->setToolTip(QString());
}

} // namespace tarvik
