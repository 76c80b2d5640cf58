/*
 * Lets the user edit the map frame settings in a modal dialog. The constructor copies the given
 * settings into widgets, and settings() reads the widgets back into a new value. The function at
 * the end ties the two together and replaces the caller's settings only after OK. A new setting
 * therefore needs a widget filled in the constructor and a matching read in settings().
 */
#include "window/map_frame_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik {

namespace {

// A stored spacing of zero or less shows as 100, while 250 stays 250. Decimals come before the
// range because Qt rounds the limits to the current decimals, and the default of two would turn
// the minimum into 0. The range comes before the value because the default maximum of 99.99 would
// cut it off.
QDoubleSpinBox* spacingBox(double stored, QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setDecimals(6);
    box->setRange(0.000001, 1e9);
    box->setGroupSeparatorShown(true);
    box->setValue(stored > 0.0 ? stored : 100.0);
    return box;
}

} // namespace

MapFrameDialog::MapFrameDialog(const MapFrameSettings& s, QWidget* parent) : QDialog(parent)
{
    setModal(true);
    setWindowTitle(QStringLiteral("2D Map Frame / Grid"));
    resize(520, 600);

    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);

    auto check = [page](const char* text, bool on) {
        auto* box = new QCheckBox(QString::fromUtf8(text), page);
        box->setChecked(on);
        return box;
    };

    frame_ = check("Show bounding-box map frame", s.showFrame);
    form->addRow(frame_);
    grid_ = check("Show coordinate grid", s.showGrid);
    form->addRow(grid_);
    ticks_ = check("Show axis ticks", s.showTicks);
    form->addRow(ticks_);
    labels_ = check("Show coordinate labels", s.showLabels);
    form->addRow(labels_);

    format_ = new QComboBox(page);
    format_->addItems({QStringLiteral("Auto (CRS-aware)"), QStringLiteral("Projected coordinates"),
                       QStringLiteral("Decimal degrees"), QStringLiteral("Degrees / minutes / seconds")});
    // The list position is the stored format number, so the items must keep their order.
    // Out-of-range values are clamped: 7 selects the last entry and -1 the first.
    format_->setCurrentIndex(std::clamp(s.coordinateFormat, 0, 3));
    form->addRow(QStringLiteral("Coordinate format"), format_);

    decimals_ = new QSpinBox(page);
    decimals_->setRange(0, 8);
    decimals_->setValue(s.decimals);
    form->addRow(QStringLiteral("Decimal places"), decimals_);

    autoSpacing_ = check("Automatic grid spacing", s.autoGridSpacing);
    form->addRow(autoSpacing_);
    xSpacing_ = spacingBox(s.xGridSpacing, page);
    form->addRow(QStringLiteral("X grid spacing"), xSpacing_);
    ySpacing_ = spacingBox(s.yGridSpacing, page);
    form->addRow(QStringLiteral("Y grid spacing"), ySpacing_);
    // The initial state is set by hand because toggled fires only on a change, and the box already
    // has its value before the connection is made.
    xSpacing_->setEnabled(!s.autoGridSpacing);
    ySpacing_->setEnabled(!s.autoGridSpacing);
    connect(autoSpacing_, &QCheckBox::toggled, this, [this](bool automatic) {
        xSpacing_->setEnabled(!automatic);
        ySpacing_->setEnabled(!automatic);
    });

    axisTitles_ = check("Show X/Y axis titles", s.showAxisTitles);
    form->addRow(axisTitles_);
    xLabel_ = new QLineEdit(s.xAxisTitle, page);
    form->addRow(QStringLiteral("X axis label"), xLabel_);
    yLabel_ = new QLineEdit(s.yAxisTitle, page);
    form->addRow(QStringLiteral("Y axis label"), yLabel_);

    margin_ = new QSpinBox(page);
    // The range must precede the value, as a spin box starts with a maximum of 99. A stored margin
    // of 10 shows as 28 and is returned as 28 after OK.
    margin_->setRange(28, 100);
    margin_->setSuffix(QStringLiteral(" px"));
    margin_->setValue(s.frameMargin);
    form->addRow(QStringLiteral("Frame margin"), margin_);

    showTitle_ = check("Show title", s.showTitle);
    form->addRow(showTitle_);
    title_ = new QLineEdit(s.title, page);
    form->addRow(QStringLiteral("Map title"), title_);
    showSubtitle_ = check("Show subtitle", s.showSubtitle);
    form->addRow(showSubtitle_);
    subtitle_ = new QLineEdit(s.subtitle, page);
    form->addRow(QStringLiteral("Subtitle"), subtitle_);

    // The page has no parent until here; the scroll area now takes ownership of it and of the
    // widgets on it.
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);

    auto* note = new QLabel(QStringLiteral(
                                "Coordinates are displayed in original/source coordinates when Tarvik uses a "
                                "global shift. Auto format uses longitude/latitude labels when the source values "
                                "are geographic. Grid/frame settings affect visualization only."),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Starts from a default-constructed value, so a field not copied from a widget here would return
// to its default after OK.
MapFrameSettings MapFrameDialog::settings() const
{
    MapFrameSettings s;
    s.showFrame = frame_->isChecked();
    s.showGrid = grid_->isChecked();
    s.showTicks = ticks_->isChecked();
    s.showLabels = labels_->isChecked();
    s.showAxisTitles = axisTitles_->isChecked();
    s.showTitle = showTitle_->isChecked();
    s.showSubtitle = showSubtitle_->isChecked();
    s.autoGridSpacing = autoSpacing_->isChecked();
    // The spacings are read even while their boxes are disabled, so the manual values survive when
    // automatic spacing is switched on.
    s.xGridSpacing = xSpacing_->value();
    s.yGridSpacing = ySpacing_->value();
    s.coordinateFormat = format_->currentIndex();
    s.decimals = decimals_->value();
    s.frameMargin = margin_->value();
    s.xAxisTitle = xLabel_->text();
    s.yAxisTitle = yLabel_->text();
    s.title = title_->text();
    s.subtitle = subtitle_->text();
    return s;
}

bool tarvikEditMapFrameSettings(QWidget* parent, MapFrameSettings& settings)
{
    MapFrameDialog dialog(settings, parent);
    // Cancel, Escape or closing the dialog returns false and leaves the caller's settings
    // untouched.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    settings = dialog.settings();
    return true;
}

} // namespace tarvik
