/*
 * Edits the process-wide custom palette through five rows of position and colour, using the
 * palette itself for the preview. The rows' widgets and working colours sit in one shared record;
 * an edit collects the stops from it, writes them to the palette and paints the strip from there.
 * The palette must be copied before the first preview, which already overwrites it, because Cancel
 * restores that copy.
 */
#include "properties/palette_editor.h"

#include <algorithm>
#include <array>
#include <memory>

#include <QColorDialog>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "properties/property_widgets.h"

namespace tarvik {
namespace {

constexpr int kStopCount = 5;

// Colours live in `working`, while positions are read back from the spin boxes; the positions in
// `working` only fill the boxes at the start. The dialog owns the widgets, so the pointers hold
// only as long as it does.
struct PaletteRows {
    std::array<QDoubleSpinBox*, kStopCount> positions{};
    std::array<QPushButton*, kStopCount> buttons{};
    std::vector<TarvikPaletteStop> working;
    QLabel* preview = nullptr;
};

std::vector<TarvikPaletteStop> editedStops(const PaletteRows& rows)
{
    std::vector<TarvikPaletteStop> stops;
    // Percent becomes a fraction, so 25.0 gives 0.25. Stops leave in row order, whatever their
    // positions.
    for (int i = 0; i < kStopCount; ++i)
        stops.emplace_back(rows.positions[static_cast<std::size_t>(i)]->value() / 100.0,
                           rows.working[static_cast<std::size_t>(i)].second);
    return stops;
}

// The edit is live: the palette takes the rows before the strip is painted.
void tarvikDrawPalettePreview(const PaletteRows& rows)
{
    tarvikSetCustomPaletteStops(editedStops(rows));
    rows.preview->setPixmap(tarvikRampPixmap(kTarvikCustomPalette, QSize(390, 28)));
}

} // namespace

std::vector<TarvikPaletteStop> tarvikPaletteEditorStops(const std::vector<TarvikPaletteStop>& stored)
{
    if (stored.size() < static_cast<std::size_t>(kStopCount))
        return tarvikDefaultCustomPaletteStops();
    // Further stops are dropped from the edit: of seven stored stops, OK keeps the first five,
    // while Cancel brings all seven back.
    return {stored.begin(), stored.begin() + kStopCount};
}

QString tarvikColorButtonTextColor(const QColor& colour)
{
    // Pure blue has lightness 127, so it gets white text.
    return colour.lightness() < 135 ? QStringLiteral("white") : QStringLiteral("black");
}

void tarvikStyleColorButton(QPushButton* button, const QColor& colour)
{
    button->setText(colour.name().toUpper());
    button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:1px solid #7a7f85;padding:5px;}")
                              .arg(colour.name(), tarvikColorButtonTextColor(colour)));
}

bool tarvikCustomizePaletteDialog(QWidget* parent)
{
    const std::vector<TarvikPaletteStop> saved = tarvikCustomPaletteCopy();

    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("CustomizePaletteDialog"));
    dialog.setWindowTitle(QStringLiteral("Customize color palette"));
    dialog.setMinimumWidth(430);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Create a color ramp for point clouds and numeric rasters. Choose each "
                                            "color and its position along the 0-100% range."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    // Shared because the handlers below keep it by value; it lives until the last of them is gone.
    auto rows = std::make_shared<PaletteRows>();
    rows->working = tarvikPaletteEditorStops(saved);
    auto* form = new QFormLayout;
    for (int i = 0; i < kStopCount; ++i) {
        const auto at = static_cast<std::size_t>(i);
        auto* row = new QWidget(&dialog);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* position = new QDoubleSpinBox(row);
        position->setObjectName(QStringLiteral("PaletteStopPosition%1").arg(i + 1));
        position->setRange(0.0, 100.0);
        // One decimal means a stored 0.3333 shows as 33.3 and is written back as 0.333.
        position->setDecimals(1);
        position->setSuffix(QStringLiteral("%"));
        position->setValue(rows->working[at].first * 100.0);
        auto* button = new QPushButton(row);
        button->setObjectName(QStringLiteral("PaletteStopColor%1").arg(i + 1));
        tarvikStyleColorButton(button, rows->working[at].second);
        rowLayout->addWidget(position, 0);
        rowLayout->addWidget(button, 1);
        rows->positions[at] = position;
        rows->buttons[at] = button;
        form->addRow(QStringLiteral("Stop %1").arg(i + 1), row);
    }
    layout->addLayout(form);
    rows->preview = new QLabel(&dialog);
    rows->preview->setObjectName(QStringLiteral("PalettePreview"));
    rows->preview->setMinimumHeight(34);
    layout->addWidget(rows->preview);

    // Connected only once all rows and the preview label exist, because each handler reads all
    // five positions and paints the label.
    for (int i = 0; i < kStopCount; ++i) {
        const auto at = static_cast<std::size_t>(i);
        QObject::connect(rows->positions[at], &QDoubleSpinBox::valueChanged, &dialog,
                         [rows] { tarvikDrawPalettePreview(*rows); });
        QObject::connect(rows->buttons[at], &QPushButton::clicked, &dialog, [rows, at, &dialog] {
            const QColor picked = QColorDialog::getColor(rows->working[at].second, &dialog,
                                                         QStringLiteral("Palette color %1").arg(at + 1));
            // A cancelled chooser returns an invalid colour and leaves the stop as it was.
            if (picked.isValid()) {
                rows->working[at].second = picked;
                tarvikStyleColorButton(rows->buttons[at], picked);
            }
            // After the chooser has gone, so the strip is painted in the dialog.
            QTimer::singleShot(0, &dialog, [rows] { tarvikDrawPalettePreview(*rows); });
        });
    }

    // Besides painting the strip, this already puts the five working stops into the palette,
    // before the user has edited anything.
    tarvikDrawPalettePreview(*rows);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (dialog.exec() == QDialog::Accepted) {
        // Written once more so the palette matches the final rows even if a queued preview has not
        // run yet.
        tarvikSetCustomPaletteStops(editedStops(*rows));
        return true;
    }
    // Also reached when the dialog is closed with Escape or its window button, which count as
    // rejection.
    tarvikSetCustomPaletteStops(saved);
    return false;
}

} // namespace tarvik
