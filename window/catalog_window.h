#pragma once
// The floating "LAS Catalog / Tiling" window: the form where tiled runs over
// large collections are set up (workspace, run name, tile size, buffer, tiles
// at a time, the 2D overlays) and the buttons that build the plan, open the
// workflow editor, run and stop. The Catalog itself reads these widgets and
// writes the hints, labels and the processing tree; the main window connects
// the controls to its operations (dock_layout.cpp).

#include <QDialog>

class QCheckBox;
class QDoubleSpinBox;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;

namespace tarvik {

class CatalogWindow : public QDialog {
public:
    // `tilesAtOnceMax` bounds "Tiles at a time" (the hardware threads, at
    // least 1); `tilesAtOnce` is its start value.
    CatalogWindow(QWidget* parent, int tilesAtOnceMax, int tilesAtOnce);

    QLineEdit* workspaceEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QLineEdit* runNameEdit = nullptr;
    QCheckBox* autoLoadCheck = nullptr;
    QCheckBox* progressiveCheck = nullptr;
    QDoubleSpinBox* tileSizeBox = nullptr;
    QWidget* tileSizeHintRow = nullptr;
    QLabel* tileSizeHint = nullptr;      // "CatalogTileSizeHint"
    QPushButton* tileSizeUse = nullptr;  // "CatalogTileSizeUse"
    QCheckBox* ownTilesCheck = nullptr;
    QCheckBox* autoBufferCheck = nullptr;
    QDoubleSpinBox* manualBufferBox = nullptr;
    QCheckBox* adaptiveCheck = nullptr;
    QCheckBox* resumeCheck = nullptr;
    QCheckBox* retryCheck = nullptr;     // "CatalogRetryFailedTiles"
    QSpinBox* tilesAtOnceBox = nullptr;
    QPushButton* useSuggestedButton = nullptr; // "CatalogUseSuggestedTiles"
    QPushButton* setUpCoresButton = nullptr;   // "CatalogSetUpCores"
    QLabel* tilesHint = nullptr;               // "CatalogTilesHint"
    QCheckBox* showSourceCheck = nullptr;      // "CatalogShowSourceBoundaries"
    QCheckBox* showTilesCheck = nullptr;       // "CatalogShowTileBoundaries"
    QCheckBox* showBuffersCheck = nullptr;     // "CatalogShowBufferBoundaries"
    QPushButton* selectInputsButton = nullptr;
    QPushButton* buildButton = nullptr;
    QPushButton* openFlowButton = nullptr;     // "CatalogOpenTarvikFlow"
    QPushButton* runButton = nullptr;
    QToolButton* stopButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* productsLabel = nullptr;
    QGraphicsScene* planScene = nullptr;
    QGraphicsView* planView = nullptr;
    QTreeWidget* processingTree = nullptr;
};

} // namespace tarvik
