/*
 * Builds the option and crown-base rows on a form and stores each widget's pointer in the row
 * structs that the caller passes in. Every row goes through addFormRow(), which hands back the
 * widget with its own type, so it can be created, placed and stored in one statement. The two
 * structs are filled in turn, because the crown-base rows stand in the middle of the form. Ranges,
 * values and signal connections are left to the caller.
 */
#pragma once
// The option and crown-base rows of the Virtual Forest dialog with its
// labels, for tests that build a stand-in of that dialog.

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>

#include "forest_ui/forest_colour_rules.h"

namespace tarvik::test {

// A row with its label; an empty label gives a row of the widget alone.
template <class W>
W* addFormRow(QFormLayout* form, const QString& label, W* w)
{
    // Adding the widget alone lets it span both columns of the form. The check boxes use this, as
    // they carry their own text.
    if (label.isEmpty())
        form->addRow(w);
    else
        form->addRow(label, w);
    return w;
}

// Adds every option and crown-base row; `colourRules` becomes the "Colour
// rules" row.
inline void addForestOptionRows(QFormLayout* form, ForestOptionRows& o, ForestCrownBaseRows& crownBase,
                                QPushButton* colourRules)
{
    // The generic parameter keeps the concrete widget type, so each result can be assigned to its
    // typed field without a cast.
    const auto row = [form](const QString& label, auto* w) { return addFormRow(form, label, w); };
    o.family = row(QStringLiteral("Rendering family"), new QComboBox);
    // The item data is separate from the row number: the second entry is row 1 but carries 2. Code
    // that reads the family has to use the data.
    o.family->addItem(QStringLiteral("Simple geometric trees"), 0);
    o.family->addItem(QStringLiteral("Realistic 3D models"), 2);
    // The spin boxes start with Qt's default range, 0 to 99 for this kind. A larger value set
    // before the range is widened would be cut to 99.
    o.crownSides = row(QStringLiteral("Vertical crown lines / surface sides"), new QSpinBox);
    o.crownBands = row(QStringLiteral("Horizontal crown rings / surface bands"), new QSpinBox);
    o.shading = row(QString(), new QCheckBox(QStringLiteral("Directional tree shading")));
    o.sunAzimuth = row(QStringLiteral("Sun azimuth"), new QDoubleSpinBox);
    o.sunElevation = row(QStringLiteral("Sun angle above horizon"), new QDoubleSpinBox);
    o.shadeStrength = row(QStringLiteral("Shade strength"), new QDoubleSpinBox);
    o.castShadows = row(QString(), new QCheckBox(QStringLiteral("Cast crown shadows on the DTM")));
    o.colourBy = row(QStringLiteral("Colour trees by"), new QComboBox);
    // The entries carry no item data, so they can be told apart only by position or text; changing
    // their order changes what a row number means.
    o.colourBy->addItems({"Natural green variation", "Tree height", "Crown diameter", "Crown area",
                          "Crown-base height", "Tree ID"});
    // The button is the only widget not created here. It joins the form at this place, so its
    // position among the rows is fixed.
    o.colourRules = row(QStringLiteral("Colour rules"), colourRules);
    crownBase.crownBase = row(QStringLiteral("Crown base height"), new QComboBox);
    crownBase.crownBase->addItems({"Use crown base from tree list", "Estimate from segmented-point heights",
                                   "Set crown base as percentage of tree height"});
    crownBase.percentile = row(QStringLiteral("Height percentile"), new QDoubleSpinBox);
    crownBase.fraction = row(QStringLiteral("Crown-base fraction / sparse-data fallback"), new QDoubleSpinBox);
    o.crownShape = row(QStringLiteral("Simple crown shape"), new QComboBox);
    o.simpleRendering = row(QStringLiteral("Simple rendering"), new QComboBox);
    o.hybrid = row(QString(), new QCheckBox(QStringLiteral(
                                  "Hybrid LOD: realistic models near + procedural trees far (optional)")));
    o.lodDistance = row(QStringLiteral("Realistic-model LOD distance (scene fraction)"), new QDoubleSpinBox);
    o.wireframe = row(QString(), new QCheckBox(QStringLiteral("Wireframe realistic models")));
    o.opacity = row(QStringLiteral("Realistic-model opacity"), new QDoubleSpinBox);
    o.scaleToHeight = row(QString(), new QCheckBox(QStringLiteral("Scale each realistic model to Tree List height")));
    o.fitWidth = row(QString(), new QCheckBox(QStringLiteral("Also fit model width to detected crown radius")));
    o.scaleMultiplier = row(QStringLiteral("Realistic model scale multiplier"), new QDoubleSpinBox);
    o.verticalOffset = row(QStringLiteral("Realistic model vertical offset"), new QDoubleSpinBox);
}

} // namespace tarvik::test
