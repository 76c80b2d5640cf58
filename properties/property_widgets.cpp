/*
 * Builds the small editors that panels put into their forms: ramp pictures, colour buttons, a
 * palette combo and the rows of a colour stretch. The functions keep no state between calls;
 * current values come in as arguments. Edits of the stretch rows and the combo are left for the
 * caller to connect, while the colour button runs its own dialog, passes the result to a callback
 * and then refreshes the views.
 */
#include "properties/property_widgets.h"

#include <algorithm>
#include <memory>

#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "scene/display_colors.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

QIcon rampIcon(int palette)
{
    return QIcon(tarvikRampPixmap(palette, QSize(92, 16)));
}

void styleSwatch(QPushButton* button, const QColor& colour)
{
    // QColor::name() gives the colour without its alpha, so a translucent colour still appears as
    // an opaque swatch.
    button->setStyleSheet(QStringLiteral("background:%1;color:%2").arg(colour.name(), tarvikSwatchTextColor(colour)));
}

} // namespace

QPixmap tarvikRampPixmap(int palette, const QSize& size)
{
    QPixmap ramp(size);
    QPainter painter(&ramp);
    const int width = ramp.width();
    for (int column = 0; column < width; ++column) {
        // Dividing by width - 1 makes the last column reach exactly 1.0: at width 92, column 91
        // gives 91 / 91. The max keeps a one-pixel ramp from dividing by zero.
        painter.setPen(tarvikRampColor(static_cast<double>(column) / std::max(1, width - 1), palette, false));
        painter.drawLine(column, 0, column, ramp.height() - 1);
    }
    painter.end();
    return ramp;
}

void tarvikRepaint3DView(TarvikMainWindow& window)
{
    if (window.cloudView)
        window.cloudView->update();
}

StretchRows tarvikAddStretchRows(QFormLayout* form, QWidget* parent, const StretchRowsSpec& spec)
{
    const auto spin = [&](const char* suffix, double low, double high, int decimals, double value) {
        auto* box = new QDoubleSpinBox(parent);
        box->setObjectName(spec.namePrefix + QLatin1String(suffix));
        box->setRange(low, high);
        box->setDecimals(decimals);
        box->setValue(value);
        return box;
    };
    StretchRows rows;
    // The ranges stop at 49 and start at 51, so the low percentile can never meet or pass the high
    // one.
    rows.lowPercent = spin("Low", 0.0, 49.0, 1, spec.lowPercent);
    rows.highPercent = spin("High", 51.0, 100.0, 1, spec.highPercent);
    rows.stdDevs = spin("Sd", 0.1, 10.0, spec.stdDevsDecimals, spec.stdDevs);
    rows.userMin = spin("Min", -1e12, 1e12, spec.rangeDecimals, spec.userMin);
    rows.userMax = spin("Max", -1e12, 1e12, spec.rangeDecimals, spec.userMax);
    form->addRow(QStringLiteral("Low percentile"), rows.lowPercent);
    form->addRow(QStringLiteral("High percentile"), rows.highPercent);
    form->addRow(spec.stdDevsLabel, rows.stdDevs);
    form->addRow(QStringLiteral("Display minimum"), rows.userMin);
    form->addRow(QStringLiteral("Display maximum"), rows.userMax);
    return rows;
}

// A mode other than 1, 2 or 3 hides all five rows. Hiding the whole form row takes its label along
// with the editor.
void tarvikShowStretchRows(QFormLayout* form, const StretchRows& rows, int mode)
{
    form->setRowVisible(rows.lowPercent, mode == 1);
    form->setRowVisible(rows.highPercent, mode == 1);
    form->setRowVisible(rows.stdDevs, mode == 2);
    form->setRowVisible(rows.userMin, mode == 3);
    form->setRowVisible(rows.userMax, mode == 3);
}

QString tarvikSwatchTextColor(const QColor& colour)
{
    // Lightness is the mean of the largest and smallest channel: (200, 40, 40) gives 120 and so
    // white text.
    return colour.lightness() < 128 ? QStringLiteral("white") : QStringLiteral("black");
}

QPushButton* tarvikMakeColorButton(TarvikMainWindow& window, QWidget* parent, const QString& text, const QColor& colour,
                                   std::function<void(const QColor&)> apply)
{
    auto* button = new QPushButton(text, parent);
    styleSwatch(button, colour);
    TarvikMainWindow* w = &window;
    QObject::connect(button, &QPushButton::clicked, button, [w, button, colour, apply = std::move(apply)] {
        const QColor picked =
            QColorDialog::getColor(colour, button, QStringLiteral("Select color"), QColorDialog::ShowAlphaChannel);
        // A cancelled dialog returns an invalid colour; nothing is applied and the swatch stays.
        // Otherwise apply runs before the refresh, so the repaint can already use the new colour.
        if (!picked.isValid())
            return;
        apply(picked);
        styleSwatch(button, picked);
        w->refreshViews(0);
    });
    return button;
}

QComboBox* tarvikMakePaletteCombo(int palette, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setIconSize(QSize(92, 16));
    const std::vector<QString>& names = tarvikPaletteNames();
    for (int i = 0; i < static_cast<int>(names.size()); ++i)
        combo->addItem(rampIcon(i), names[static_cast<std::size_t>(i)]);
    // The combo index doubles as the palette number, so this entry must land at
    // kTarvikCustomPalette, which holds only while the list has exactly that many names. Clamping
    // turns -1 into 0 and 45 into the custom entry.
    combo->addItem(rampIcon(kTarvikCustomPalette), QStringLiteral("Customize..."));
    combo->setCurrentIndex(std::clamp(palette, 0, kTarvikCustomPalette));
    return combo;
}

} // namespace tarvik
