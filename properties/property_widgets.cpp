#include "properties/property_widgets.h"

#include <algorithm>
#include <memory>

#include <QColorDialog>
#include <QComboBox>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "scene/display_colors.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

QIcon rampIcon(int palette)
{
    QPixmap ramp(92, 16);
    QPainter painter(&ramp);
    const int width = ramp.width();
    for (int column = 0; column < width; ++column) {
        painter.setPen(tarvikRampColor(static_cast<double>(column) / std::max(1, width - 1), palette, false));
        painter.drawLine(column, 0, column, ramp.height() - 1);
    }
    painter.end();
    return QIcon(ramp);
}

void styleSwatch(QPushButton* button, const QColor& colour)
{
    button->setStyleSheet(QStringLiteral("background:%1;color:%2").arg(colour.name(), tarvikSwatchTextColor(colour)));
}

} // namespace

QString tarvikSwatchTextColor(const QColor& colour)
{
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
    combo->addItem(rampIcon(kTarvikCustomPalette), QStringLiteral("Customize..."));
    combo->setCurrentIndex(std::clamp(palette, 0, kTarvikCustomPalette));
    return combo;
}

} // namespace tarvik
