#pragma once
// The area-based modelling window: a non-modal tool window over the main
// window with a step rail of eight steps, a stack of eight pages and a
// navigation bar whose forward button is gated by the wizard state. The
// window owns that state for exactly as long as it is open. GUI thread only.

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

#include "modelling_ui/aba_explore_page.h"
#include "modelling_ui/aba_fit_page.h"
#include "modelling_ui/aba_grid_metrics_page.h"
#include "modelling_ui/aba_map_page.h"
#include "modelling_ui/aba_plot_data_page.h"
#include "modelling_ui/aba_report.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "modelling_ui/aba_validation_page.h"
#include "modelling_ui/aba_wizard_state.h"
#include "modelling_ui/aba_wizard_steps.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QToolButton;
class QVBoxLayout;

namespace tarvik {

class TarvikMainWindow;

class AbaModelingWindow : public QDialog {
public:
    explicit AbaModelingWindow(TarvikMainWindow& mainWindow);
    ~AbaModelingWindow() override;

    TarvikMainWindow& mainWindow;
    std::shared_ptr<AbaWizardState> state = std::make_shared<AbaWizardState>();

    // Header.
    QLabel* title = nullptr;            // "AbaTitle"
    QLabel* description = nullptr;
    QToolButton* exportFiguresButton = nullptr;
    QMenu* exportFiguresMenu = nullptr;
    QPushButton* chartAppearanceButton = nullptr;
    // Body: the rail and the page stack; "Export current page as PNG..." captures the body.
    QWidget* body = nullptr;
    QListWidget* rail = nullptr;        // "AbaRail"
    QStackedWidget* stack = nullptr;
    // Navigation bar.
    QLabel* stepLabel = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* forwardButton = nullptr;
    QPushButton* closeButton = nullptr; // "CloseModelingWindow"

    // Page 01, page 05 and page 02.
    AbaPlotDataPage plotPage;
    AbaGridMetricsPage gridPage;
    AbaExplorePage explorePage;
    AbaFitPage fitPage;
    AbaValidationPage validationPage;
    AbaMapPage mapPage;
    AbaUncertaintyPage uncertaintyPage;
    AbaReportPage reportPage;
    // The output CRS field of page 06 and its note label, and the discarding
    // of page 07's uncertainty results.
    QLineEdit* outputCrsEdit = nullptr;
    QLabel* crsStatusLabel = nullptr;
    std::function<void()> invalidateUncertainty;
    // What the validation page does with a newly retained fit (its entry and
    // text report).
    std::function<void(const AbaFitHistoryEntry&, const QString&)> recordFit;
    // Page 06's list of fits offered for mapping ("AbaMappingModel"), item
    // data the fit's number.
    QComboBox* mappingModelCombo = nullptr;
    // The widgets the gates read; the plot-data and exploration pages set them.
    QComboBox* responseCombo = nullptr;
    QTableWidget* predictorTable = nullptr;
    // Page 02's "Group PCA & distributions by".
    QComboBox* groupingCombo = nullptr;
    // Parts of the step refresh that belong to the uncertainty and mapping
    // pages; empty until those pages are built.
    std::function<void()> refreshUncertaintyInputs;
    std::function<void()> refreshMappingReadiness;

    // Milliseconds since the epoch of the last step refresh.
    qint64 lastRefreshMs = 0;

    // Opening steps 5 to 8: look, header, body, pages, navigation bar and the
    // first step refresh.
    void build();
    // Decorates a page (title, description, margins) and appends it to the stack.
    void addWizardPage(QWidget* page, QVBoxLayout* layout);
    bool canLeaveStep(int row) const;
    AbaGateInputs gateInputs() const;
    void refreshSteps();
    // The navigation handlers, as the buttons run them.
    void goBack();
    void goForward();
    void closeFromButton();

private:
    void buildHeader(QVBoxLayout* layout);
    void buildBody(QVBoxLayout* layout);
    void buildNavigationBar(QVBoxLayout* layout);
};

// The warning box of the pages: the window's title, the text and an OK button.
void abaWarn(AbaModelingWindow& window, const QString& text);

// A borderless strip holding one row of controls.
QWidget* abaStrip(QWidget* parent, QHBoxLayout*& row);

// The window's two style sheets; the second is appended to the first.
QString abaBaseStyleSheet();
QString abaAppendedStyleSheet();

// The default output folder "Modeling/area-based-modeling" (and an optional
// sub-folder) under the project folder, created on every call.
QString tarvikAreaBasedModelingFolder(const TarvikMainWindow& window, const QString& subFolder);

// Builds, shows and runs the modelling window until it closes; returns at
// once, after restoring it, when one is already open.
void tarvikShowAreaBasedInventoryTool(TarvikMainWindow& window);

// Registers "showAreaBasedInventoryTool" and "showVoxelModelingWizard" with
// the main window.
void tarvikInstallModelingWindow(TarvikMainWindow& window);

} // namespace tarvik
