#pragma once
// "Download USGS 3DEP LiDAR": the area (typed, from the data, the 2D map, a
// drawing, a vector or a layer), Find data for the two sources, the lists of
// found entries and plan tiles, the 3DEP map, and the downloads (whole files,
// whole-area EPT extracts or tiled runs). The state that outlives the dialog
// (entries, area, plan) lives in the main window; the dialog installs the
// main window's 3DEP hooks while it is open.

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <array>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace tarvik {

class TarvikMainWindow;
class Usgs3depMapView;
class Usgs3depFileRun;
class Usgs3depTileRunner;

class Usgs3depDialog : public QDialog {
public:
    explicit Usgs3depDialog(TarvikMainWindow& window);
    ~Usgs3depDialog() override;

    TarvikMainWindow& window;
    Usgs3depMapView* map = nullptr;
    QDoubleSpinBox* west = nullptr;
    QDoubleSpinBox* south = nullptr;
    QDoubleSpinBox* east = nullptr;
    QDoubleSpinBox* north = nullptr;
    QPushButton* fromData = nullptr;
    QPushButton* fromView = nullptr;
    QPushButton* fromDraw = nullptr;
    QPushButton* fromLayer = nullptr;
    QPushButton* coverage = nullptr;
    QPushButton* search = nullptr;
    QLabel* areaNote = nullptr;
    QLabel* largeArea = nullptr;
    QComboBox* source = nullptr;
    QComboBox* density = nullptr;
    QCheckBox* recent = nullptr;
    QCheckBox* tiled = nullptr;
    QSpinBox* tileSize = nullptr;
    QPushButton* suggest = nullptr;
    QSpinBox* buffer = nullptr;
    QSpinBox* tileFill = nullptr;
    QLabel* planLabel = nullptr;
    QComboBox* project = nullptr;
    QPushButton* expandTables = nullptr;
    QTableWidget* datasetTable = nullptr;
    QTableWidget* tileTable = nullptr;
    QLineEdit* folder = nullptr;
    QCheckBox* addLayers = nullptr;
    QLabel* summary = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;
    QPushButton* download = nullptr;
    QPushButton* cancel = nullptr;
    QPointer<QDialog> tablesWindow;
    QPointer<QDialog> mapWindow;

    bool areaUpdating = false;
    bool fromMap = false;
    bool tileTableUpdating = false;
    bool layoutBusy = false;
    bool tileSizeChosen = false;
    std::vector<qint64> indexMap;
    std::shared_ptr<Usgs3depFileRun> fileRun;
    std::shared_ptr<Usgs3depTileRunner> tileRunner;

    // Test seam: what "Open folder" hands to the desktop.
    static inline std::function<void(const QString&)> openFolderHook;

    // The actions, in the order the dialog's controls reach them.
    void findData();
    void refreshPlan();
    void relayTiles();
    void fillProjectChoice();
    void fillDatasetTable();
    void updateSummary();
    void fillTileTable();
    void updateTileRow(std::size_t index);
    void updatePlanSummary();
    void setPlanTileSelected(std::size_t index, bool ticked);
    void datasetsClicked(const QList<QString>& names);
    void polygonDrawn(const std::vector<QPointF>& corners);
    void showCoverage();
    void showArea(double minX, double minY, double maxX, double maxY, const QString& what);
    void setBox(const std::array<double, 4>& box);
    void clearMapDrawing();
    void openFilesWindow();
    void toggleMapWindow();
    void loadCoverageMap();
    void startDownload();
    void setRunning(bool running);
    void offerDownloadedFiles(const QStringList& files, const QString& name);
    void highlightSearch();
    std::array<double, 4> box() const;
    // The free bytes of the download folder's volume (else the project's); -1 when unknown.
    double freeBytes() const;

private:
    void buildWidgets();
    void connectHandlers();
    void installHooks();
    void installTicks(QTableWidget* table, std::shared_ptr<bool> propagating);
    void layoutTilesLater();
    QVBoxLayout* mainLayout = nullptr;
    QHBoxLayout* listRow = nullptr;
};

// Opens the dialog, or brings the open one back.
void tarvikShowUsgs3depDialog(TarvikMainWindow& window);
// Registers "show3depDialog" with the main window's commands.
void tarvikInstallUsgs3depDialog(TarvikMainWindow& window);

} // namespace tarvik
