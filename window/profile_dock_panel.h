#pragma once
// The content of the floating "Point Cloud Profile" dock: the control row
// (create, clear, export, corridor width, point size, move, colours,
// figure properties) above the profile view.

#include <QColor>
#include <QWidget>

#include <memory>
#include <vector>

#include "views/profile_view.h"

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace tarvik {

class ProfileDockPanel : public QWidget {
public:
    // The two colours are the map's current transect and buffer colours.
    ProfileDockPanel(QWidget* parent, std::shared_ptr<QtSceneModel> model, const QColor& transectColor,
                     const QColor& bufferColor);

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
    QtProfileView* view = nullptr;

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
