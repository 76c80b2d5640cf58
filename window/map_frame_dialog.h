#pragma once
// The modal "2D Map Frame / Grid" dialog. It edits a copy of the map's frame
// settings; the caller takes the result only when the dialog was accepted.

#include <QDialog>

#include "views/map_frame_settings.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace tarvik {

class MapFrameDialog : public QDialog {
public:
    MapFrameDialog(const MapFrameSettings& settings, QWidget* parent);

    // Every field as the controls show it now.
    MapFrameSettings settings() const;

private:
    QCheckBox* frame_ = nullptr;
    QCheckBox* grid_ = nullptr;
    QCheckBox* ticks_ = nullptr;
    QCheckBox* labels_ = nullptr;
    QComboBox* format_ = nullptr;
    QSpinBox* decimals_ = nullptr;
    QCheckBox* autoSpacing_ = nullptr;
    QDoubleSpinBox* xSpacing_ = nullptr;
    QDoubleSpinBox* ySpacing_ = nullptr;
    QCheckBox* axisTitles_ = nullptr;
    QLineEdit* xLabel_ = nullptr;
    QLineEdit* yLabel_ = nullptr;
    QSpinBox* margin_ = nullptr;
    QCheckBox* showTitle_ = nullptr;
    QLineEdit* title_ = nullptr;
    QCheckBox* showSubtitle_ = nullptr;
    QLineEdit* subtitle_ = nullptr;
};

// Runs the dialog modally on `settings`; true (and `settings` replaced) when
// the user pressed OK.
bool tarvikEditMapFrameSettings(QWidget* parent, MapFrameSettings& settings);

} // namespace tarvik
