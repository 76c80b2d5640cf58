#pragma once
// The content of the floating "Point Cloud Profile" dock: the control row
// (create, clear, export, corridor width, point size, move, colours,
// figure properties) above the profile view. The profile view itself arrives
// with the map tools; until then `ProfileViewPlaceholder` keeps the figure
// state the dock sets and holds no profile.

#include <QColor>
#include <QWidget>

#include <vector>

#include "pointcloud/point.h"

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace tarvik {

class ProfileViewPlaceholder : public QWidget {
public:
    explicit ProfileViewPlaceholder(QWidget* parent);

    double corridorWidth = 4.0;
    int pointSize = 2;
    bool matchColors = true;
    bool showGrid = false;
    bool showScaleBar = true;
    bool showLegend = false;
    int gridDivisionsX = 5;
    int gridDivisionsY = 5;
    QString xAxisTitle = QStringLiteral("Distance (m)");
    QString yAxisTitle = QStringLiteral("Elevation / height (m)");
    QColor backgroundColor{18, 22, 27};
    QColor gridColor{70, 78, 88};
    QColor axesColor{220, 224, 228};
    int colorMode = 1; // 0 RGB, 1 elevation / height, 2 intensity, 3 classification, 4 tree ID

    void setCorridorWidth(double width) { corridorWidth = width; }
    void setPointSize(int size);
    bool hasProfile() const { return false; }
    void clearProfile() {}
    void extractProfile() {}
    // The sampled points of the current profile; none without a profile view.
    std::vector<Point> profilePoints() const { return {}; }
    bool exportCsv(const QString&) const { return false; }
    bool exportText(const QString&) const { return false; }
    bool savePng(const QString&) const { return false; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ProfileDockPanel : public QWidget {
public:
    // The two colours are the map's current transect and buffer colours.
    ProfileDockPanel(QWidget* parent, const QColor& transectColor, const QColor& bufferColor);

    QPushButton* createButton = nullptr;
    QPushButton* clearButton = nullptr;
    QToolButton* exportButton = nullptr;
    QMenu* exportMenu = nullptr;
    QDoubleSpinBox* widthBox = nullptr;
    QSpinBox* pointSizeBox = nullptr;
    QPushButton* moveMinusButton = nullptr;
    QPushButton* movePlusButton = nullptr;
    QDoubleSpinBox* stepBox = nullptr;
    QPushButton* transectColorButton = nullptr;
    QPushButton* bufferColorButton = nullptr;
    QToolButton* propertiesButton = nullptr;
    QMenu* propertiesMenu = nullptr;
    ProfileViewPlaceholder* view = nullptr;

    // The figure state, held by widgets that are never shown.
    QCheckBox* matchColorsCheck = nullptr;
    QCheckBox* followFilterCheck = nullptr;
    QCheckBox* gridCheck = nullptr;
    QCheckBox* scaleBarCheck = nullptr;
    QCheckBox* legendCheck = nullptr;
    QSpinBox* gridXBox = nullptr;
    QSpinBox* gridYBox = nullptr;
    QLineEdit* xTitleEdit = nullptr;
    QLineEdit* yTitleEdit = nullptr;

    // Sets the view's grid divisions and axis titles from the hidden widgets.
    void applyGridDivisions();
    void applyAxisTitles();
    // The modal "Profile Figure Properties" dialog; changes apply on OK.
    void showFigureProperties();
};

void tarvikSetTabUnderlineColor(QPushButton* button, const QColor& color);
void tarvikSetColorButtonStyle(QWidget* widget, const QColor& color);

} // namespace tarvik
