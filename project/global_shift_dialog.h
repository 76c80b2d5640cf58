#pragma once
// The "Global shift/scale" dialog of opening point clouds, the step that
// decides whether to show it and with which values, and the recording of the
// chosen frame in the scene model after a successful load.

#include <QDialog>

#include <array>

#include "pointcloud/global_shift.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;
struct PointCloudCollectionSummary;

class GlobalShiftDialog : public QDialog {
public:
    enum class Answer { Cancelled, Yes, YesToAll, No };

    // `remembered` (may be null) feeds the "Previous session shift" preset.
    GlobalShiftDialog(const std::array<double, 3>& center, const GlobalShiftChoice* remembered,
                      QWidget* parent = nullptr);

    // Selects a preset and applies it to the four boxes.
    void setPreset(GlobalShiftPreset preset);
    // Puts shift and scale into the boxes without applying a preset.
    void setValues(const GlobalShiftChoice& values);
    // The boxes, the preserve box and whether "No" was chosen.
    GlobalShiftChoice choice() const;
    Answer answer() const { return answer_; }
    // The local-point preview of one axis (0 x, 1 y, 2 z) as shown.
    QString previewText(int axis) const;

private:
    void updatePreview();

    std::array<double, 3> center_;
    bool hasRemembered_ = false;
    GlobalShiftChoice remembered_;
    QComboBox* preset_ = nullptr;
    std::array<QDoubleSpinBox*, 3> shift_{};
    QDoubleSpinBox* scale_ = nullptr;
    std::array<QLabel*, 3> preview_{};
    QCheckBox* preserve_ = nullptr;
    Answer answer_ = Answer::Cancelled;
    bool applyingPreset_ = false;
};

struct GlobalShiftStepResult {
    bool cancelled = false;
    GlobalShiftChoice choice; // as chosen; "No" is kept in no_shift
};

// Shows the dialog for an interactive open (pre-filled with the scene's frame
// under "Input" while layers, a DTM or a CHM already live in that frame), or
// decides without it; remembers the shift after "Yes to All" or "Apply all".
// The frame in force is offered or reused only when it keeps the files'
// coordinates to their resolution; otherwise the files' centre is proposed.
GlobalShiftStepResult tarvikGlobalShiftStep(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                                            bool interactive, bool applyAllChosen);

// When the chosen frame keeps the collection's coordinates only coarser than
// the files' resolution, asks whether to load anyway (interactive, "No" is
// the default) or logs a warning; true when the load goes on.
bool tarvikConfirmFrameFit(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                           const GlobalShiftChoice& choice, bool interactive);

// Sets the scene's shift and scale and the world offset that undoes the shift.
void tarvikSetSceneFrame(QtSceneModel& scene, double shiftX, double shiftY, double shiftZ, double scale);

// After a successful load: moves existing layers into the new frame, records
// it in the scene model (also after "No") and logs it.
void tarvikRecordGlobalShift(TarvikMainWindow& window, const GlobalShiftChoice& choice);

} // namespace tarvik
