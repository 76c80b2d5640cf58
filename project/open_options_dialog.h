#pragma once
// The dialogs asked before point clouds are opened: "Large LAS/LAZ input"
// for one very large file, and "Open LAS File" with its "Loading",
// "Extended fields", "Tiling" and "Info" tabs. The dialogs show the states of
// open_options.h and hand them back; the step functions decide when they are
// shown and store what the user accepted.

#include <QDialog>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "project/open_options.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QListWidget;
class QSpinBox;

namespace tarvik {

class TarvikMainWindow;

class LargeInputDialog : public QDialog {
public:
    enum class Choice { Cancel, ContinueWithoutTiles, ChooseTileSettings };
    LargeInputDialog(const PointCloudCollectionSummary& summary, QWidget* parent = nullptr);
    Choice choice() const { return choice_; }

private:
    Choice choice_ = Choice::Cancel;
};

enum class LargeInputOutcome { Continue, TilesCreated, Cancelled };

// Shows the large-input dialog when the rule asks for it, again after a tile
// run that created nothing. `showTileTool` opens the tile tool with the paths
// and says whether tiles were created; without it no tiles are made.
LargeInputOutcome tarvikLargeInputStep(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                                       const QStringList& paths, bool interactive,
                                       const std::function<bool(const QStringList&)>& showTileTool = {});

class OpenLasFileDialog : public QDialog {
public:
    OpenLasFileDialog(const PointCloudCollectionSummary& summary, const FullCloudMemoryEstimate& memory,
                      const OpenOptionsState& initial, QWidget* parent = nullptr);

    // The controls' states now.
    OpenOptionsState state() const;
    // Accepted with "Apply all".
    bool applyAll() const { return applyAll_; }

private:
    QWidget* buildLoadingTab();
    QWidget* buildExtendedTab();
    QWidget* buildTilingTab();
    QWidget* buildInfoTab();
    void setAllLoading(bool on);
    void setAllColumns(bool on);

    PointCloudCollectionSummary summary_;
    FullCloudMemoryEstimate memory_;
    OpenOptionsState initial_;
    bool applyAll_ = false;

    // Loading
    QCheckBox* red_ = nullptr;
    QCheckBox* green_ = nullptr;
    QCheckBox* blue_ = nullptr;
    QCheckBox* intensity_ = nullptr;
    QCheckBox* classification_ = nullptr;
    std::array<QCheckBox*, kLoadFieldCount> fields_{};
    QListWidget* columns_ = nullptr;
    QCheckBox* force8bit_ = nullptr;
    // Extended fields
    QSpinBox* budget_ = nullptr;
    QComboBox* threshold_ = nullptr;
    QSpinBox* customThreshold_ = nullptr;
    QComboBox* classFilter_ = nullptr;
    QSpinBox* customClass_ = nullptr;
    QCheckBox* filterByZ_ = nullptr;
    QDoubleSpinBox* minimumZ_ = nullptr;
    QDoubleSpinBox* maximumZ_ = nullptr;
    // Tiling
    QCheckBox* streamed_ = nullptr;
    QCheckBox* displayAfterLoad_ = nullptr;
    QCheckBox* footprints_ = nullptr;
    QCheckBox* lax_ = nullptr;
    QDoubleSpinBox* cellSize_ = nullptr;
    QCheckBox* catalog_ = nullptr;
    QDoubleSpinBox* tileSize_ = nullptr;
    QCheckBox* autoBuffer_ = nullptr;
    QDoubleSpinBox* manualBuffer_ = nullptr;
    QCheckBox* adaptive_ = nullptr;
};

struct OpenOptionsStepResult {
    bool accepted = false;
    bool applyAll = false;
    OpenOptionsState state;
    OpenOptionsOutcome outcome;
};

// Builds the initial states (from the window's values, the stored threshold
// settings and the Catalog panel when there is one), shows "Open LAS File"
// when interactive, and on acceptance stores the choices: the streamed
// decision (with the "Large Point-Cloud Collection" box when a resident load
// does not fit), the window's .lax, Catalog and index values, and the 3D
// threshold in the scene model, the settings and the log.
OpenOptionsStepResult tarvikOpenOptionsStep(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                                            bool interactive,
                                            const std::optional<CatalogPanelValues>& catalogPanel = std::nullopt);

// Builds the load transform of the open from the "Loading" tab and the
// chosen shift, removes "pointCloud/extraClassSuggestion" and logs the Extra
// Bytes selection.
PointCloudLoadTransform tarvikBuildLoadTransform(TarvikMainWindow& window, const LoadingTabState& loading,
                                                 const GlobalShiftChoice& shift);

} // namespace tarvik
