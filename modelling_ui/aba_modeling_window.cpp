/*
 * Assembles the modelling dialog, runs it and hands its report section back to the main window.
 * The header, step rail, page stack and navigation bar are put together in build(), after which a
 * change of rail row selects the page and triggers a step refresh. That refresh turns the shared
 * wizard state and a few page widgets into the button states. Pages reach the refresh through a
 * function held in the state, so it has to be installed only once the navigation bar exists. A
 * nested event loop keeps the opening call waiting until the dialog finishes, is destroyed or the
 * application quits.
 */
#include "modelling_ui/aba_modeling_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/tool_window_shelf.h"
#include "modelling_ui/aba_chart_appearance.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_export.h"
#include "modelling_ui/aba_report_job.h"
#include "modelling_ui/voxel_modeling_wizard.h"
#include "window/main_window.h"
#include "window/named_icons.h"

namespace tarvik {

namespace {

// Both the refresh stamp and the close click take their time from here, so the two values
// abaCloseAccepted compares share one clock and unit.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// QMessageBox::warning runs its own modal loop, so the caller continues only after the user has
// dismissed the box.
void abaWarn(AbaModelingWindow& window, const QString& text)
{
    QMessageBox::warning(&window, QStringLiteral("ALS Area-Based Modeling & Mapping"), text, QMessageBox::Ok);
}

// Hands back two things: the strip as the return value and its layout through row, whose previous
// value is overwritten. The layout belongs to the strip, so callers add controls to row but never
// delete it.
QWidget* abaStrip(QWidget* parent, QHBoxLayout*& row)
{
    auto* widget = new QWidget(parent);
    row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    return widget;
}

// Rules with a # match object names, so renaming a widget such as AbaRail or AbaCard in code
// silently drops its styling. The plain QWidget rule sets the font that more specific rules then
// override.
QString abaBaseStyleSheet()
{
    return QStringLiteral(
        "QWidget { font-family: 'Segoe UI'; font-size: 12px; }"
        "QDialog { background: #12161a; color: #eef3f8; }"
        "QGroupBox { background: #1b2126; border: 1px solid #3a4149; border-radius: 6px; margin-top: 14px;"
        " padding: 12px 10px 10px 10px; font-weight: 600; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 10px; color: #9fa8b2; }"
        "QLabel, QCheckBox { color: #c7cdd3; background: transparent; }"
        "QPushButton { background: #20262c; border: 1px solid #59636d; border-radius: 4px; padding: 6px 14px;"
        " color: #eef3f8; }"
        "QPushButton:hover { background: #2c333c; border-color: #72a6d8; }"
        "QPushButton:pressed { background: #183048; }"
        "QPushButton:disabled { color: #5a626a; border-color: #2c333c; }"
        "QComboBox, QSpinBox, QDoubleSpinBox, QLineEdit, QPlainTextEdit, QListWidget { background: #15191e;"
        " border: 1px solid #3a4149; border-radius: 4px; padding: 3px 6px; selection-background-color: #2c3f52;"
        " color: #eef3f8; }"
        "QComboBox::drop-down { border: none; width: 18px; }"
        "QComboBox QAbstractItemView { background: #181f24; }"
        "QListWidget::item { padding: 2px 4px; }"
        "QListWidget#AbaRail { background: #181f24; border: 1px solid #3a4149; border-radius: 6px; padding: 4px; }"
        "QListWidget#AbaRail::item { padding: 9px 10px; margin: 1px 0px; border-radius: 4px; color: #c7cdd3; }"
        "QListWidget#AbaRail::item:selected { background: #2c3f52; color: #eef3f8; }"
        "QListWidget#AbaRail::item:hover { background: #20262c; }"
        "QFrame#AbaCard { background: #181d21; border: 1px solid #3a4149; border-radius: 8px; }"
        "QFrame#AbaStatTile { background: #20262c; border: 1px solid #3a4149; border-radius: 6px; }"
        "QLabel#AbaStatLabel { color: #9fa8b2; font-size: 10px; font-weight: 600; }"
        "QLabel#AbaStatValue { color: #eef3f8; font-size: 18px; font-weight: 600; font-family: 'Consolas'; }"
        "QScrollBar:vertical { width: 10px; background: #15191e; }"
        "QScrollBar::handle:vertical { background: #3a4149; border-radius: 5px; min-height: 20px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }");
}

// Must come after the base sheet: where both use the same selector, the later value wins and
// properties named only in the first survive. A rail item, for example, goes from 9px 10px padding
// to 16px 12px but keeps the 4px corner radius of the base sheet.
QString abaAppendedStyleSheet()
{
    return QStringLiteral(
        "QWidget#AbaPage { background: #12161a; }"
        "QLabel#AbaTitle { font-size: 25px; font-weight: 600; color: #f1f6fa; }"
        "QLabel#AbaPageTitle { font-size: 21px; font-weight: 600; color: #f1f6fa; }"
        "QLabel#AbaDescription { color: #a4b4c2; padding-bottom: 8px; }"
        "QPushButton[primary=\"true\"] { background: #397d78; border: 1px solid #59a49d; color: white;"
        " font-weight: 600; padding: 9px 18px; }"
        "QPushButton[primary=\"true\"]:hover { background: #46948d; }"
        "QPushButton[primary=\"true\"]:disabled { background: #253b3b; color: #83918f; border-color: #354b4b; }"
        "QPushButton:focus, QComboBox:focus, QLineEdit:focus { border: 1px solid #8fcfc7; }"
        "QListWidget#AbaRail { background: #192126; border: none; padding: 8px; }"
        "QListWidget#AbaRail::item { padding: 16px 12px; margin: 3px 0px; color: #b6c4cd; }"
        "QListWidget#AbaRail::item:selected { background: #284642; color: #d9f5ed; border-left: 3px solid #84c9bc; }"
        "QTabWidget::pane { border: 1px solid #35434e; background: #182026; border-radius: 6px; }"
        "QTabBar::tab { background: #202a32; color: #b6c4cd; padding: 10px 18px;"
        " border-bottom: 2px solid transparent; }"
        "QTabBar::tab:selected { background: #293d42; color: #e9f7f4; border-bottom: 2px solid #84c9bc; }"
        "QTableWidget, QTableView { background: #172026; alternate-background-color: #172026; color: #e3edf4;"
        " gridline-color: #2b3943; border: 1px solid #35434e; selection-background-color: #31524e; }"
        "QHeaderView::section { background: #25333e; color: #bcd0dc; border: none; padding: 9px; font-weight: 600; }"
        "QTableWidget::item, QTableView::item { padding: 6px; }");
}

// Creates no child widgets; the widget pointers stay null until build() runs, which lets the
// caller register the window and set attributes first.
AbaModelingWindow::AbaModelingWindow(TarvikMainWindow& owner) : QDialog(&owner), mainWindow(owner)
{
    abaInstallFontSubstitutes();
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
}

// The null case matters because the normal closing path clears the main window's pointer before
// deleting this object. If the pointer already names another modelling window, the provider is
// left alone, since it may belong to that one.
AbaModelingWindow::~AbaModelingWindow()
{
    // The provider composes from this window's pages; it must not outlive them.
    if (mainWindow.modelingWindow == this || mainWindow.modelingWindow.isNull())
        mainWindow.modelingReportSectionProvider = nullptr;
}

void AbaModelingWindow::buildHeader(QVBoxLayout* layout)
{
    title = new QLabel(QStringLiteral("ALS area-based modeling & mapping"), this);
    title->setObjectName(QStringLiteral("AbaTitle"));
    layout->addWidget(title);

    auto* row = new QHBoxLayout();
    description = new QLabel(
        QStringLiteral("Explore plot data, fit and validate forest attribute models, and map predictions using grid "
                       "metrics."),
        this);
    description->setWordWrap(true);
    row->addWidget(description, 1);

    exportFiguresButton = new QToolButton(this);
    exportFiguresButton->setIcon(tarvikIcon(QStringLiteral("export")));
    exportFiguresButton->setText(QStringLiteral("Export figures"));
    exportFiguresButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // InstantPopup makes a click open the menu directly; the button has no action of its own.
    exportFiguresButton->setPopupMode(QToolButton::InstantPopup);
    exportFiguresButton->setToolTip(
        QStringLiteral("Export modeling graphics without changing the current workspace layout"));
    // Parented to the button because setMenu() does not take ownership.
    exportFiguresMenu = new QMenu(exportFiguresButton);
    connect(exportFiguresMenu->addAction(QStringLiteral("Export current page figures...")), &QAction::triggered, this,
            [this] { abaExportModelingFigures(*this, true); });
    connect(exportFiguresMenu->addAction(QStringLiteral("Export all generated figures...")), &QAction::triggered, this,
            [this] { abaExportModelingFigures(*this, false); });
    connect(exportFiguresMenu->addAction(QStringLiteral("Export current page as PNG...")), &QAction::triggered, this,
            [this] { abaExportModelingPage(*this); });
    exportFiguresButton->setMenu(exportFiguresMenu);
    row->addWidget(exportFiguresButton);

    chartAppearanceButton = new QPushButton(QStringLiteral("Chart appearance\u2026"), this);
    connect(chartAppearanceButton, &QPushButton::clicked, this, [this] { abaChartAppearanceDialog(*this); });
    row->addWidget(chartAppearanceButton);
    layout->addLayout(row);
}

void AbaModelingWindow::buildBody(QVBoxLayout* layout)
{
    body = new QWidget(this);
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    rail = new QListWidget(body);
    rail->setObjectName(QStringLiteral("AbaRail"));
    rail->setFixedWidth(240);
    rail->setSpacing(2);
    for (int i = 0; i < kAbaStepCount; ++i)
        rail->addItem(abaRailText(i));
    // Selected before currentRowChanged is connected, so no handler runs here; build() sets the
    // matching stack page itself later.
    rail->setCurrentRow(0);
    stack = new QStackedWidget(body);
    row->addWidget(rail);
    row->addWidget(stack, 1);
    layout->addWidget(body, 1);
}

// The page must already carry its own layout, passed in as layout, because the title and
// description are inserted above whatever it holds. Ownership moves to the scroll area and from
// there to the stack.
void AbaModelingWindow::addWizardPage(QWidget* page, QVBoxLayout* layout)
{
    // Taken before the page is appended, so it equals the page's future stack index. The order of
    // calls therefore decides the headings: a page added when the stack holds two gets the texts
    // for index 2.
    const int index = stack->count();
    page->setObjectName(QStringLiteral("AbaPage"));
    layout->setContentsMargins(18, 12, 18, 18);
    layout->setSpacing(14);
    auto* pageTitle = new QLabel(abaPageTitle(index), page);
    pageTitle->setObjectName(QStringLiteral("AbaPageTitle"));
    auto* pageDescription = new QLabel(abaPageDescription(index), page);
    pageDescription->setObjectName(QStringLiteral("AbaDescription"));
    pageDescription->setWordWrap(true);
    layout->insertWidget(0, pageTitle);
    layout->insertWidget(1, pageDescription);
    auto* scroll = new QScrollArea(stack);
    // Lets the page grow with the viewport; without it the page would keep its own size and leave
    // the rest of the stack area empty.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(page);
    stack->addWidget(scroll);
}

void AbaModelingWindow::buildNavigationBar(QVBoxLayout* layout)
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    stepLabel = new QLabel(bar);
    backButton = new QPushButton(QStringLiteral("Back"), bar);
    forwardButton = new QPushButton(QStringLiteral("Continue"), bar);
    // Matched by the [primary="true"] rules of the appended sheet. It is set right after creation
    // because Qt does not restyle a widget by itself when a property changes later.
    forwardButton->setProperty("primary", true);
    closeButton = new QPushButton(QStringLiteral("Close modeling window"), bar);
    closeButton->setObjectName(QStringLiteral("CloseModelingWindow"));
    closeButton->setToolTip(QStringLiteral("Close the modeling window. Your results stay in the project and the "
                                           "report can be generated from the Report step."));
    // Hidden until a refresh asks for it. When the forward button is hidden instead, this one
    // moves into the same right-hand end of the bar.
    closeButton->hide();
    row->addWidget(stepLabel);
    row->addStretch(1);
    row->addWidget(backButton);
    row->addWidget(forwardButton);
    row->addWidget(closeButton);
    layout->addWidget(bar);
}

// Reads the widgets afresh on every call, so the gates never work from a stored copy. A missing
// combo counts as an empty response and a missing table as no checked predictor.
AbaGateInputs AbaModelingWindow::gateInputs() const
{
    AbaGateInputs inputs;
    inputs.workingColumns = static_cast<int>(state->workingPlots->columns.size());
    inputs.responseText = responseCombo ? responseCombo->currentText() : QString();
    // Stops at the first checked row, since one is enough; rows without an item in column 0 are
    // skipped.
    if (predictorTable)
        for (int r = 0; r < predictorTable->rowCount() && !inputs.predictorChecked; ++r)
            if (const QTableWidgetItem* item = predictorTable->item(r, 0))
                inputs.predictorChecked = item->checkState() == Qt::Checked;
    inputs.hasFit = state->hasFit();
    return inputs;
}

bool AbaModelingWindow::canLeaveStep(int row) const
{
    return abaCanLeaveStep(row, gateInputs());
}

// The page hooks run first, so the gates below see whatever they change. Needs the rail and the
// navigation bar widgets, which it uses without a null check.
void AbaModelingWindow::refreshSteps()
{
    if (refreshUncertaintyInputs)
        refreshUncertaintyInputs();
    if (refreshMappingReadiness)
        refreshMappingReadiness();
    const AbaStepView view = abaStepView(rail->currentRow(), rail->count(), gateInputs(),
                                         static_cast<int>(state->gridMetrics->columns.size()));
    stepLabel->setText(view.label);
    backButton->setEnabled(view.backEnabled);
    forwardButton->setText(view.forwardText);
    forwardButton->setVisible(view.forwardVisible);
    closeButton->setVisible(view.closeVisible);
    // Stamped on every refresh, not only on a change of step; closeFromButton() measures from
    // here.
    lastRefreshMs = nowMs();
    forwardButton->setEnabled(view.forwardEnabled);
}

// Moving the rail row is enough: its signal switches the page and refreshes the buttons. Going
// back asks no gate.
void AbaModelingWindow::goBack()
{
    if (rail->currentRow() > 0)
        rail->setCurrentRow(rail->currentRow() - 1);
}

// Asks the gate again instead of relying on the button's enabled state, which dates from the last
// refresh.
void AbaModelingWindow::goForward()
{
    const int row = rail->currentRow();
    if (row < rail->count() - 1 && canLeaveStep(row))
        rail->setCurrentRow(row + 1);
}

// A second click of a double click on Continue can land on this button once it takes that place,
// so abaCloseAccepted weighs the time since the last refresh before the dialog is accepted.
void AbaModelingWindow::closeFromButton()
{
    if (abaCloseAccepted(nowMs(), lastRefreshMs))
        accept();
}

void AbaModelingWindow::build()
{
    setWindowTitle(QStringLiteral("ALS Area-Based Modeling & Mapping"));
    resize(1320, 860);
    setMinimumSize(1000, 650);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowSystemMenuHint);
    setSizeGripEnabled(false);
    // Both sheets at once: appending the second after the header exists
    // leaves the header's labels with the fonts the first one gave them.
    setStyleSheet(abaBaseStyleSheet() + abaAppendedStyleSheet());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(14);
    buildHeader(layout);
    buildBody(layout);

    // Pages 0 to 6 in construction order; the report page (7) follows the
    // navigation bar and the first step refresh.
    *state->applySelection = [this] { abaApplySampleSelection(*this); };
    // The pages must come before the connections below, which use responseCombo, a pointer that
    // page construction fills in.
    abaBuildPlotDataPage(*this);
    abaBuildGridMetricsPage(*this);
    abaBuildExplorePage(*this);
    abaBuildFitPage(*this);
    abaBuildValidationPage(*this);
    abaBuildMapPage(*this);
    abaBuildUncertaintyPage(*this);
    buildNavigationBar(layout);
    *state->refreshSteps = [this] { refreshSteps(); };
    // A rail without a current row reports -1; a negative page leaves both the stack and the
    // buttons as they are. Otherwise the page is switched before the refresh runs.
    connect(rail, &QListWidget::currentRowChanged, this, [this](int row) {
        const int page = abaRailToPage(row);
        if (page < 0)
            return;
        stack->setCurrentIndex(page);
        abaRun(state->refreshSteps);
    });
    connect(backButton, &QPushButton::clicked, this, [this] { goBack(); });
    connect(forwardButton, &QPushButton::clicked, this, [this] { goForward(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { closeFromButton(); });
    // The refresh comes last so that the gates read the predictor table as the new response has
    // left it.
    connect(responseCombo, &QComboBox::currentIndexChanged, this, [this](int) {
        abaApplyResponseToPredictors(predictorTable, responseCombo->currentText());
        abaUpdatePredictionFileName(*this);
        abaRun(state->refreshSteps);
    });
    // Stands in for the row change that buildBody() made before anything was connected.
    stack->setCurrentIndex(abaRailToPage(rail->currentRow()));
    abaRun(state->refreshSteps);
    abaBuildReportPage(*this);
}

// mkpath also creates missing parents and accepts an existing folder. Its result is not passed on,
// so the returned path alone does not prove that the folder exists.
QString tarvikAreaBasedModelingFolder(const TarvikMainWindow& window, const QString& subFolder)
{
    const QString path = abaModelingFolderPath(window.projectFolder(), subFolder);
    QDir().mkpath(path);
    return path;
}

void tarvikShowAreaBasedInventoryTool(TarvikMainWindow& main)
{
    // Without a project folder no directories are created, yet the window still opens.
    if (!main.projectFolderPath.isEmpty()) {
        tarvikAreaBasedModelingFolder(main, QString());
        QDir().mkpath(QDir::cleanPath(main.projectFolder() + QStringLiteral("/Modeling/pixel-based-modeling")));
    }
    if (main.modelingWindow) {
        if (main.toolWindowShelf)
            main.toolWindowShelf->restoreWindow(main.modelingWindow);
        return;
    }

    // Both objects can disappear while the nested loop runs; the guarded pointers then turn null
    // and the code after the loop can test them.
    QPointer<TarvikMainWindow> owner(&main);
    QPointer<AbaModelingWindow> window(new AbaModelingWindow(main));
    // Recorded before build(), so a second call arriving from now on takes the restore branch
    // above instead of making another window.
    main.modelingWindow = window.data();
    if (main.toolWindowShelf)
        main.toolWindowShelf->registerToolWindow(window, QStringLiteral("Modeling"));
    // The visual check draws the pages into images; the window itself must
    // never reach the screen.
    if (!qEnvironmentVariableIsEmpty("TARVIK_MODELING_VISUAL_TEST"))
        window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->build();

    const QString job = qEnvironmentVariable("TARVIK_ABA_REPORT_JOB");
    // The timers fire only once events are processed, normally in the loop below. With window as
    // context they are dropped if it dies first, and the lambda checks both pointers again.
    if (!job.isEmpty())
        QTimer::singleShot(400, window, [owner, window, job] {
            if (owner && window && owner->abaReportJobHook)
                owner->abaReportJobHook(*window, job);
        });
    if (!qEnvironmentVariableIsEmpty("TARVIK_MODELING_VISUAL_TEST"))
        QTimer::singleShot(100, window, [owner, window] {
            if (owner && window && owner->modelingVisualCheckHook)
                owner->modelingVisualCheckHook(*window);
        });

    window->setModal(false);
    // The dialog is non-modal, so the main window stays usable while this function waits. Each of
    // the three signals is needed: destruction or application exit can happen without finished
    // being emitted.
    QEventLoop loop;
    QObject::connect(window, &QDialog::finished, &loop, &QEventLoop::quit);
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
    window->show();
    loop.exec();

    // The section is composed while the pages still exist, because the provider reads them. If the
    // window was destroyed early, its destructor has already removed the provider and the last
    // stored section stays.
    if (owner) {
        if (owner->modelingReportSectionProvider) {
            owner->latestModelingReportSection = owner->modelingReportSectionProvider();
            owner->modelingReportSectionProvider = nullptr;
        }
        owner->modelingWindow.clear();
    }
    // Does nothing if the window is already gone, as the guarded pointer is then null.
    delete window.data();
}

void tarvikInstallModelingWindow(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showAreaBasedInventoryTool"),
                                 [w] { tarvikShowAreaBasedInventoryTool(*w); });
    window.windowCommands.insert(QStringLiteral("showVoxelModelingWizard"), [w] { tarvikShowVoxelModelingWizard(*w); });
    // A hook that is already set is kept. The cast is needed because the hook receives a plain
    // QDialog; other dialogs are ignored.
    if (!window.abaReportJobHook)
        window.abaReportJobHook = [](QDialog& dialog, const QString& job) {
            if (auto* modeling = dynamic_cast<AbaModelingWindow*>(&dialog))
                tarvikRunAbaReportJob(*modeling, job);
        };
}

} // namespace tarvik
