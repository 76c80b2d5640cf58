#pragma once
// The colour rules of simple virtual-forest trees and the option rows of the
// Virtual Forest dialog.
//
// The "Virtual Forest Colour Rules" dialog edits the Virtual Forest dialog's
// working copy of the rules (palette, class count, value range, one colour
// and one upper break per class); the copy changes only when the colour
// dialog is accepted, and reaches the scene model only when the Virtual
// Forest dialog is accepted in turn. The two row functions show and hide the
// Virtual Forest dialog's rows as its choices change.

#include <QColor>
#include <QString>

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QWidget;

namespace tarvik {

// --- Colour rules dialog -----------------------------------------------------------------------------

// The platform colour dialog the class table opens; tests replace it.
// (initial colour, parent, title) -> chosen colour, invalid when cancelled.
using ForestColourChooser = std::function<QColor(const QColor&, QWidget*, const QString&)>;
ForestColourChooser& tarvikForestColourChooser();

// Caption of the "Colour rules" button after an accepted dialog, for
// example "5 classes — Viridis".
QString tarvikForestColourRulesCaption(int classCount, int palette);

// The widgets and working colours of one open colour rules dialog.
struct ForestColourRulesDialog {
    QDialog* dialog = nullptr;
    QComboBox* palette = nullptr;      // "Palette preset"
    QSpinBox* classCount = nullptr;    // "Number of classes"
    QCheckBox* useTreeListRange = nullptr;
    QDoubleSpinBox* minimum = nullptr; // "Minimum value"
    QDoubleSpinBox* maximum = nullptr; // "Maximum value"
    QTableWidget* table = nullptr;     // "Class", "From", "To", "Colour"
    std::vector<QColor> colours;       // the working colours, one per class after a refresh
    // True while the working colours belong to the current classes (the
    // caller's list had one colour per class, or the ramp has filled them
    // since); a refresh then keeps them, picked colours included.
    bool coloursMatchClasses = false;
};

// Refreshes the class table and the working colours from the widgets.
// `takeRampColours` is set when the palette or the class count changed: every
// class then gets its ramp colour anew.
void tarvikForestColourRuleRows(ForestColourRulesDialog& rules, bool takeRampColours);

// Double-click handler of the class table: in the "Colour" column of an
// existing row, asks for the class's colour ("Colour for class %1") and
// shows it; anything else, or a cancelled chooser, changes nothing.
void tarvikForestPickClassColour(ForestColourRulesDialog& rules, int row, int column);

// Runs the dialog modally with `parent` as parent. On OK it writes all seven
// values (one colour per class; the "To" cells as breaks unless the tree-list
// range is used) and captions `button`; Cancel changes nothing. Returns true
// when accepted.
bool tarvikForestColourRules(QWidget* parent, int& palette, int& classCount, bool& useTreeListRange, double& minimum,
                             double& maximum, std::vector<QColor>& classColours, std::vector<double>& classBreaks,
                             QPushButton* button);

// --- Option rows of the Virtual Forest dialog ------------------------------------------------------------

// The rows whose visibility follows the rendering family (item data 0 simple
// geometric trees, 1 tree forms, 2 realistic models), the shading box, the
// colour-by choice, the hybrid box and the per-tree form box. A row may be
// given by its field or by a widget inside it; null rows are skipped.
struct ForestOptionRows {
    QComboBox* family = nullptr; // "Rendering family"
    // Simple trees only.
    QWidget* crownShape = nullptr;     // "Simple crown shape"
    QWidget* simpleRendering = nullptr; // "Simple rendering"
    QCheckBox* shading = nullptr;      // "Directional tree shading"
    QComboBox* colourBy = nullptr;     // "Colour trees by"
    QWidget* crownSides = nullptr;     // "Vertical crown lines / surface sides"
    QWidget* crownBands = nullptr;     // "Horizontal crown rings / surface bands"
    // Simple trees with shading.
    QWidget* sunAzimuth = nullptr;     // "Sun azimuth"
    QWidget* sunElevation = nullptr;   // "Sun angle above horizon"
    QWidget* shadeStrength = nullptr;  // "Shade strength"
    QWidget* castShadows = nullptr;    // "Cast crown shadows on the DTM"
    // Simple trees coloured by a metric.
    QWidget* colourRules = nullptr;    // "Colour rules"
    // Realistic models only.
    QWidget* wireframe = nullptr;      // "Wireframe realistic models"
    QWidget* scaleToHeight = nullptr;  // "Scale each realistic model to Tree List height"
    QWidget* fitWidth = nullptr;       // "Also fit model width to detected crown radius"
    QCheckBox* hybrid = nullptr;       // "Hybrid LOD: realistic models near + procedural trees far (optional)"
    QWidget* opacity = nullptr;        // "Realistic-model opacity"
    QWidget* scaleMultiplier = nullptr; // "Realistic model scale multiplier"
    QWidget* verticalOffset = nullptr; // "Realistic model vertical offset"
    // Realistic models with the hybrid level of detail.
    QWidget* lodDistance = nullptr;    // "Realistic-model LOD distance (scene fraction)"
    // Tree forms only; the fixed form when forms do not vary by tree. The
    // fixed form's range follows the chosen set's size.
    QComboBox* treeFormSet = nullptr;     // "Tree-form set"
    QCheckBox* treeFormPerTree = nullptr; // "Vary the form by tree ID"
    QSpinBox* treeFormIndex = nullptr;    // "Fixed tree form"
    QWidget* treeFormOutline = nullptr;   // "Draw the crown outline"
};
void tarvikForestUpdateOptionRows(const ForestOptionRows& rows);

// The crown-base rows: "Height percentile" for "Estimate from segmented-point
// heights" (entry 1) only; "Crown-base fraction / sparse-data fallback" for
// entries 1 and 2.
struct ForestCrownBaseRows {
    QComboBox* crownBase = nullptr; // "Crown base height"
    QWidget* percentile = nullptr;
    QWidget* fraction = nullptr;
};
void tarvikForestUpdateRuleRows(const ForestCrownBaseRows& rows);

} // namespace tarvik
