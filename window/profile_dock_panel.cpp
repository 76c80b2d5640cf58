/*
 * Builds the profile dock and keeps its figure settings in step across the Properties menu, the
 * dialog and the view. Hidden check boxes, spin boxes and line edits hold most of these settings,
 * and their change signals copy the values into the view and repaint it. The menu entries toggle
 * the check boxes, and the dialog writes its grid and title values through the hidden widgets, so
 * the same signal path serves both. Colours and the colour mode bypass the widgets and live in the
 * view alone.
 */
#include "window/profile_dock_panel.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik {

void tarvikSetTabUnderlineColor(QPushButton* button, const QColor& color)
{
    // HexRgb drops the alpha channel, so pure red becomes "#ff0000". The call replaces the
    // button's whole style sheet, including rules set earlier.
    if (button)
        button->setStyleSheet(QStringLiteral("QPushButton{border-bottom:3px solid %1;}").arg(color.name(QColor::HexRgb)));
}

// Without a selector the rule also reaches child widgets, unlike the underline above, which names
// QPushButton.
void tarvikSetColorButtonStyle(QWidget* widget, const QColor& color)
{
    if (widget)
        widget->setStyleSheet(QStringLiteral("background:%1;").arg(color.name(QColor::HexRgb)));
}

ProfileDockPanel::ProfileDockPanel(QWidget* parent, std::shared_ptr<QtSceneModel> model, const QColor& transectColor,
                                   const QColor& bufferColor)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    layout->addLayout(row);
    view = new QtProfileView(std::move(model), this);
    // The stretch factor gives spare height to the view, and the control row keeps its natural
    // height.
    layout->addWidget(view, 1);

    createButton = new QPushButton(QStringLiteral("Create profile"), this);
    clearButton = new QPushButton(QStringLiteral("Clear"), this);
    exportButton = new QToolButton(this);
    exportButton->setText(QStringLiteral("Export"));
    // InstantPopup opens the menu on a press, so the button needs no action of its own.
    exportButton->setPopupMode(QToolButton::InstantPopup);
    exportMenu = new QMenu(exportButton);
    exportButton->setMenu(exportMenu);
    widthBox = new QDoubleSpinBox(this);
    // The range is set before the value because setValue clamps to the range in force at that
    // moment.
    widthBox->setRange(0.1, 200.0);
    widthBox->setValue(4.0);
    widthBox->setSuffix(QStringLiteral(" m width"));
    pointSizeBox = new QSpinBox(this);
    pointSizeBox->setRange(1, 12);
    pointSizeBox->setValue(2);
    pointSizeBox->setPrefix(QStringLiteral("Point size "));
    pointSizeBox->setSuffix(QStringLiteral(" px"));
    // The signal is connected further down, so the starting size has to be handed to the view
    // here.
    view->setPointSize(pointSizeBox->value());
    const QString moveTip =
        QStringLiteral("Move the transect perpendicular to its current direction and update the profile live");
    moveMinusButton = new QPushButton(QStringLiteral("Move -"), this);
    moveMinusButton->setToolTip(moveTip);
    movePlusButton = new QPushButton(QStringLiteral("Move +"), this);
    movePlusButton->setToolTip(moveTip);
    stepBox = new QDoubleSpinBox(this);
    stepBox->setRange(0.1, 1000.0);
    stepBox->setDecimals(2);
    stepBox->setValue(5.0);
    stepBox->setSuffix(QStringLiteral(" m step"));
    transectColorButton = new QPushButton(QStringLiteral("Transect color"), this);
    bufferColorButton = new QPushButton(QStringLiteral("Buffer color"), this);
    tarvikSetTabUnderlineColor(transectColorButton, transectColor);
    tarvikSetTabUnderlineColor(bufferColorButton, bufferColor);
    propertiesButton = new QToolButton(this);
    propertiesButton->setText(QStringLiteral("Properties"));
    propertiesButton->setMinimumWidth(92);
    propertiesButton->setPopupMode(QToolButton::InstantPopup);
    propertiesMenu = new QMenu(propertiesButton);
    propertiesButton->setMenu(propertiesMenu);
    // The list type is spelled out because the pointers have different classes and no common type
    // would be deduced. Its order is the left-to-right order of the row.
    for (QWidget* w : std::initializer_list<QWidget*>{createButton, clearButton, exportButton, widthBox, pointSizeBox,
                                                      moveMinusButton, movePlusButton, stepBox, transectColorButton,
                                                      bufferColorButton, propertiesButton})
        row->addWidget(w);
    // Takes up the spare width at the end, which keeps the controls packed to the left.
    row->addStretch(1);

    connect(pointSizeBox, &QSpinBox::valueChanged, this, [this](int size) {
        view->setPointSize(size);
        view->update();
    });

    // Figure state: widgets created in the dock, never shown or laid out.
    const auto hiddenCheck = [this](const QString& text, bool on) {
        auto* box = new QCheckBox(text, this);
        box->setChecked(on);
        // A child outside any layout would otherwise appear at the panel's top left corner when
        // the panel is shown. An explicit hide keeps it hidden when its parent appears.
        box->hide();
        return box;
    };
    // These start values are set before the signals are connected, so they do not reach the view.
    // A changed default here needs the matching change in the view's own initial value.
    matchColorsCheck = hiddenCheck(QStringLiteral("Match 3D colors"), true);
    followFilterCheck = hiddenCheck(QStringLiteral("Follow layer filter"), true);
    gridCheck = hiddenCheck(QStringLiteral("Grid"), false);
    scaleBarCheck = hiddenCheck(QStringLiteral("Scale bar"), true);
    legendCheck = hiddenCheck(QStringLiteral("Color bar / legend"), false);
    const auto hiddenBox = [this](const QString& prefix) {
        auto* box = new QSpinBox(this);
        // The dialog's spin boxes use the same range of 1 to 20; a wider range there would be
        // clamped on the way back.
        box->setRange(1, 20);
        box->setValue(5);
        box->setPrefix(prefix);
        box->hide();
        return box;
    };
    gridXBox = hiddenBox(QStringLiteral("X grid "));
    gridYBox = hiddenBox(QStringLiteral("Y grid "));
    xTitleEdit = new QLineEdit(QStringLiteral("Distance (m)"), this);
    xTitleEdit->setMaximumWidth(125);
    xTitleEdit->hide();
    yTitleEdit = new QLineEdit(QStringLiteral("Elevation / height (m)"), this);
    yTitleEdit->setMaximumWidth(155);
    yTitleEdit->hide();

    connect(matchColorsCheck, &QCheckBox::toggled, this, [this](bool on) {
        view->followSceneColours = on;
        view->update();
    });
    connect(gridCheck, &QCheckBox::toggled, this, [this](bool on) {
        view->showGrid = on;
        view->update();
    });
    connect(scaleBarCheck, &QCheckBox::toggled, this, [this](bool on) {
        view->showScaleBar = on;
        view->update();
    });
    connect(legendCheck, &QCheckBox::toggled, this, [this](bool on) {
        view->showLegend = on;
        view->update();
    });
    // valueChanged fires only on a real change, so setting the same number again causes no
    // repaint.
    connect(gridXBox, &QSpinBox::valueChanged, this, [this] { applyGridDivisions(); });
    connect(gridYBox, &QSpinBox::valueChanged, this, [this] { applyGridDivisions(); });
    connect(xTitleEdit, &QLineEdit::textChanged, this, [this] { applyAxisTitles(); });
    connect(yTitleEdit, &QLineEdit::textChanged, this, [this] { applyAxisTitles(); });

    // Each menu entry and its hidden check box mirror each other.
    for (QCheckBox* box : {matchColorsCheck, followFilterCheck, gridCheck, scaleBarCheck, legendCheck}) {
        QAction* action = propertiesMenu->addAction(box->text());
        action->setCheckable(true);
        // The state is copied before the two connections exist, so building the menu triggers
        // nothing.
        action->setChecked(box->isChecked());
        // Ticking "Grid" in the menu sets the box, the box's signal sets the view's showGrid, and
        // the connection back finds the action already ticked and stops. The comparisons keep the
        // two from bouncing signals. Each connection has its target as context, so it ends when
        // that object is deleted.
        connect(action, &QAction::toggled, box, [box](bool on) {
            if (box->isChecked() != on)
                box->setChecked(on);
        });
        connect(box, &QCheckBox::toggled, action, [action](bool on) {
            if (action->isChecked() != on)
                action->setChecked(on);
        });
    }
    propertiesMenu->addSeparator();
    propertiesMenu->addAction(QStringLiteral("Figure properties..."), this, [this] { showFigureProperties(); });
}

void ProfileDockPanel::applyGridDivisions()
{
    // Both counts are written whichever box changed. The lower bound of 1 repeats the boxes' own
    // minimum, so the view gets at least one division even if that range changes.
    view->gridColumns = std::max(gridXBox->value(), 1);
    view->gridRows = std::max(gridYBox->value(), 1);
    view->update();
}

void ProfileDockPanel::applyAxisTitles()
{
    // Runs on each text change, so setting both titles in turn calls it twice; the repaints Qt has
    // pending are merged.
    view->xAxisTitle = xTitleEdit->text();
    view->yAxisTitle = yTitleEdit->text();
    view->update();
}

void ProfileDockPanel::showFigureProperties()
{
    // The dialog lives on the stack and owns its child widgets, so both go when this method
    // returns, on OK and on Cancel alike.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Profile Figure Properties"));
    dialog.setMinimumWidth(390);
    auto* form = new QFormLayout(&dialog);
    // The choosers edit these local copies, which is what lets Cancel leave the view untouched.
    QColor background = view->backgroundColour;
    QColor grid = view->gridColour;
    QColor axes = view->textColour;
    // The reference parameter binds to one of the three locals above, and these outlive the modal
    // loop, so the click handler may keep a reference to it. The button pointer and the title are
    // copied, as they end with this call.
    const auto colorRow = [&](const QString& label, QColor& color, const QString& title) {
        auto* button = new QPushButton(QStringLiteral("Choose..."), &dialog);
        tarvikSetColorButtonStyle(button, color);
        connect(button, &QPushButton::clicked, &dialog, [&dialog, button, &color, title] {
            // A cancelled colour dialog returns an invalid colour, and the earlier choice is then
            // kept.
            const QColor chosen = QColorDialog::getColor(color, &dialog, title);
            if (!chosen.isValid())
                return;
            color = chosen;
            tarvikSetColorButtonStyle(button, chosen);
        });
        form->addRow(label, button);
    };
    colorRow(QStringLiteral("Background color"), background, QStringLiteral("Profile background color"));
    colorRow(QStringLiteral("Grid color"), grid, QStringLiteral("Profile grid color"));
    colorRow(QStringLiteral("Axes / text color"), axes, QStringLiteral("Profile axes/text color"));
    auto* xBox = new QSpinBox(&dialog);
    xBox->setRange(1, 20);
    xBox->setValue(gridXBox->value());
    form->addRow(QStringLiteral("X grid divisions"), xBox);
    auto* yBox = new QSpinBox(&dialog);
    yBox->setRange(1, 20);
    yBox->setValue(gridYBox->value());
    form->addRow(QStringLiteral("Y grid divisions"), yBox);
    auto* xTitle = new QLineEdit(xTitleEdit->text(), &dialog);
    form->addRow(QStringLiteral("X-axis label"), xTitle);
    auto* yTitle = new QLineEdit(yTitleEdit->text(), &dialog);
    form->addRow(QStringLiteral("Y-axis label"), yTitle);
    auto* mode = new QComboBox(&dialog);
    // The position in this list is the view's colour mode number, so entries must not be reordered
    // on their own.
    mode->addItems({QStringLiteral("RGB"), QStringLiteral("Elevation / height"), QStringLiteral("Intensity"),
                    QStringLiteral("Classification"), QStringLiteral("Tree ID")});
    // Keeps an out-of-range mode selectable: 7 shows as entry 4, "Tree ID", and -1 as entry 0,
    // "RGB".
    mode->setCurrentIndex(std::clamp(view->colourMode, 0, 4));
    form->addRow(QStringLiteral("Profile color mode"), mode);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Colours have no hidden widget and go straight to the view; the final update repaints them.
    view->backgroundColour = background;
    view->gridColour = grid;
    view->textColour = axes;
    // Writing to the hidden widgets lets their signals update the view, so the dialog and the
    // widgets cannot drift apart.
    gridXBox->setValue(xBox->value());
    gridYBox->setValue(yBox->value());
    xTitleEdit->setText(xTitle->text());
    yTitleEdit->setText(yTitle->text());
    view->colourMode = mode->currentIndex();
    view->update();
}

} // namespace tarvik
