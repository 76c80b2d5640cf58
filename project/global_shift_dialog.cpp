/*
 * Turns the large coordinates of opened point clouds into a local frame: a shift is added and a
 * scale applied, and the result is kept in the scene. tarvikGlobalShiftStep proposes values, asks
 * through the dialog or decides alone, and returns a choice without touching the scene.
 * tarvikConfirmFrameFit tests that choice against the files' resolution, and
 * tarvikRecordGlobalShift moves existing layers and stores the frame once loading has worked.
 * Inside the dialog the four number boxes are the shared state: presets write to them, while
 * choice() and the preview read from them.
 */
#include "project/global_shift_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QStyle>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "pointcloud/point_cloud_collection.h"
#include "project/project_frame.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Six decimals; a value that rounds to zero shows no sign ("-0.000000" is
// what a centre shifted to the origin leaves otherwise).
QString fixed6(double v)
{
    // The sign is tested on the rounded text, not on the number: -0.0000004 prints as "-0.000000"
    // and loses its sign, while -0.000001 keeps it.
    QString text = QLocale::c().toString(v, 'f', 6);
    if (text.startsWith(QLatin1Char('-')) && text.mid(1) == QLatin1String("0.000000"))
        text.remove(0, 1);
    return text;
}

// The box is returned without a parent; it gets one, and so an owner, when the caller adds it to a
// form row.
QDoubleSpinBox* numberBox(double low, double high, int decimals, const QString& objectName) {
    auto* box = new QDoubleSpinBox;
    // The C locale, so that the boxes read and show the same digits everywhere.
    box->setLocale(QLocale::c());
    // The decimals must be set before the range, because Qt rounds the limits to the current
    // number of decimals. With the default of two, a lower limit of 1e-9 would become 0.
    box->setDecimals(decimals);
    box->setRange(low, high);
    box->setObjectName(objectName);
    return box;
}

// Builds one column of three selectable value labels. The group owns the labels through its form,
// and `labels` only receives pointers so that the caller can fill in the texts. Object names end
// in the upper-case axis, for example "globalShiftSourceX".
QGroupBox* pointGroup(const QString& title, std::array<QLabel*, 3>& labels, const QString& namePrefix) {
    auto* group = new QGroupBox(title);
    auto* form = new QFormLayout(group);
    const char* axes[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        labels[static_cast<std::size_t>(i)] = new QLabel;
        labels[static_cast<std::size_t>(i)]->setObjectName(namePrefix + QString::fromLatin1(axes[i]).toUpper());
        labels[static_cast<std::size_t>(i)]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QStringLiteral("%1 =").arg(QLatin1String(axes[i])), labels[static_cast<std::size_t>(i)]);
    }
    return group;
}

} // namespace

// Builds all widgets first, then connects the signals, and applies the first preset last.
// updatePreview() reads every box and writes every preview label, so none of them may be null when
// the first signal arrives.
GlobalShiftDialog::GlobalShiftDialog(const std::array<double, 3>& center, const GlobalShiftChoice* remembered,
                                     QWidget* parent)
    : QDialog(parent), center_(center), hasRemembered_(remembered != nullptr) {
    // Copied, so the pointer need not outlive the constructor; hasRemembered_ keeps the difference
    // between no remembered shift and a default one.
    if (remembered)
        remembered_ = *remembered;
    setObjectName(QStringLiteral("globalShiftDialog"));
    setWindowTitle(QStringLiteral("Global shift/scale"));
    resize(760, 500);

    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        QStringLiteral("<i>Shift/scale information is stored and used to restore original coordinates at export time.</i>"));
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);

    auto* row = new QHBoxLayout;
    std::array<QLabel*, 3> sourceLabels{};
    QGroupBox* source =
        pointGroup(QStringLiteral("Point in original coordinate system (on disk)"), sourceLabels, QStringLiteral("globalShiftSource"));
    for (int i = 0; i < 3; ++i)
        sourceLabels[static_cast<std::size_t>(i)]->setText(fixed6(center_[static_cast<std::size_t>(i)]));
    row->addWidget(source, 1);

    auto* middle = new QWidget;
    auto* form = new QFormLayout(middle);
    preset_ = new QComboBox;
    preset_->setObjectName(QStringLiteral("globalShiftPreset"));
    for (const char* label : kGlobalShiftPresetLabels)
        preset_->addItem(QString::fromLatin1(label));
    // The three columns share the width; the preset names must stay whole.
    // The theme's frame is not in the box's own size hint at this point, so
    // the width is taken from the names, the arrow and the frame's padding.
    int widest = 0;
    for (int i = 0; i < preset_->count(); ++i)
        widest = std::max(widest, preset_->fontMetrics().horizontalAdvance(preset_->itemText(i)));
    preset_->setMinimumWidth(widest + preset_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 24);
    form->addRow(QStringLiteral("Preset"), preset_);
    const char* names[3] = {"globalShiftX", "globalShiftY", "globalShiftZ"};
    const char* rows[3] = {"Shift X", "Shift Y", "Shift Z"};
    for (int i = 0; i < 3; ++i) {
        shift_[static_cast<std::size_t>(i)] = numberBox(-1e9, 1e9, 6, QString::fromLatin1(names[i]));
        form->addRow(QString::fromLatin1(rows[i]), shift_[static_cast<std::size_t>(i)]);
    }
    // The lower limit keeps the scale above zero, whatever is typed.
    scale_ = numberBox(1e-9, 1e9, 9, QStringLiteral("globalShiftScale"));
    scale_->setValue(1.0);
    form->addRow(QStringLiteral("Scale"), scale_);
    row->addWidget(middle, 1);

    row->addWidget(pointGroup(QStringLiteral("Point in local coordinate system"), preview_,
                              QStringLiteral("globalShiftLocal")),
                   1);
    layout->addLayout(row, 1);

    preserve_ = new QCheckBox(QStringLiteral("Preserve global shift on save / export"));
    preserve_->setObjectName(QStringLiteral("globalShiftPreserve"));
    preserve_->setChecked(true);
    layout->addWidget(preserve_);

    auto* buttons = new QDialogButtonBox;
    auto* yes = buttons->addButton(QStringLiteral("Yes"), QDialogButtonBox::AcceptRole);
    auto* yesToAll = buttons->addButton(QStringLiteral("Yes to All"), QDialogButtonBox::AcceptRole);
    auto* no = buttons->addButton(QStringLiteral("No"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    yes->setObjectName(QStringLiteral("globalShiftYes"));
    yesToAll->setObjectName(QStringLiteral("globalShiftYesToAll"));
    no->setObjectName(QStringLiteral("globalShiftNo"));
    layout->addWidget(buttons);
    // The answer is stored before accept() closes the dialog, so it is in place when exec()
    // returns. Yes, Yes to All and No share the accept role, which could not tell them apart,
    // hence one clicked handler for each.
    const auto answerWith = [this](Answer a) {
        answer_ = a;
        accept();
    };
    connect(yes, &QPushButton::clicked, this, [answerWith] { answerWith(Answer::Yes); });
    connect(yesToAll, &QPushButton::clicked, this, [answerWith] { answerWith(Answer::YesToAll); });
    connect(no, &QPushButton::clicked, this, [answerWith] { answerWith(Answer::No); });
    // Cancelling leaves answer_ at its initial Cancelled.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    for (QDoubleSpinBox* box : {shift_[0], shift_[1], shift_[2], scale_})
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] { updatePreview(); });
    // The list index is cast straight to the enum, so the order of kGlobalShiftPresetLabels must
    // match the values of GlobalShiftPreset, counted from 0.
    connect(preset_, &QComboBox::currentIndexChanged, this,
            [this](int index) { setPreset(static_cast<GlobalShiftPreset>(index)); });

    // Called directly because selecting an index that is already current emits no signal, and the
    // boxes would then keep their initial values.
    setPreset(GlobalShiftPreset::SuggestedCenter);
    updatePreview();
}

// Selects the preset, computes its values and writes them to the boxes. applyingPreset_ stops the
// nested call that setCurrentIndex() causes through currentIndexChanged; without it the preset
// would be applied twice.
void GlobalShiftDialog::setPreset(GlobalShiftPreset preset) {
    if (applyingPreset_)
        return;
    applyingPreset_ = true;
    preset_->setCurrentIndex(static_cast<int>(preset));
    // The current box contents go in as the starting values, so whatever apply_shift_preset leaves
    // alone stays as it was.
    GlobalShiftChoice values = choice();
    apply_shift_preset(preset, center_, hasRemembered_ ? &remembered_ : nullptr, values);
    setValues(values);
    applyingPreset_ = false;
    updatePreview();
}

// The boxes round shifts to six decimals and hold them within ±1e9, so choice() may return
// slightly different numbers from those passed in. The list selection is not touched.
void GlobalShiftDialog::setValues(const GlobalShiftChoice& values) {
    shift_[0]->setValue(values.shift_x);
    shift_[1]->setValue(values.shift_y);
    shift_[2]->setValue(values.shift_z);
    scale_->setValue(values.scale);
    updatePreview();
}

// After "No" the numbers in the boxes are still returned and only no_shift is set. Code that needs
// the frame to apply passes the result through effective_shift first.
GlobalShiftChoice GlobalShiftDialog::choice() const {
    GlobalShiftChoice c;
    c.shift_x = shift_[0]->value();
    c.shift_y = shift_[1]->value();
    c.shift_z = shift_[2]->value();
    c.scale = scale_->value();
    c.no_shift = answer_ == Answer::No;
    c.preserve_on_export = preserve_->isChecked();
    return c;
}

// An axis out of range is clamped: -1 reads x and 5 reads z.
QString GlobalShiftDialog::previewText(int axis) const {
    return preview_[static_cast<std::size_t>(std::clamp(axis, 0, 2))]->text();
}

// While the dialog is open answer_ is still Cancelled, so no_shift is false and the preview
// follows the boxes.
void GlobalShiftDialog::updatePreview() {
    const std::array<double, 3> local = local_preview(center_, choice());
    for (std::size_t i = 0; i < 3; ++i)
        preview_[i]->setText(fixed6(local[i]));
}

namespace {

GlobalShiftChoice sceneRecord(const QtSceneModel& scene) {
    GlobalShiftChoice c;
    c.shift_x = scene.shiftX;
    c.shift_y = scene.shiftY;
    c.shift_z = scene.shiftZ;
    c.scale = scene.scale;
    c.preserve_on_export = scene.preserveShiftOnExport;
    return c;
}

} // namespace

// Leaves the scene unchanged; the only state written is the window's remembered shift.
GlobalShiftStepResult tarvikGlobalShiftStep(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                                            bool interactive, bool applyAllChosen) {
    GlobalShiftStepResult result;
    const QtSceneModel& scene = *window.sceneModel;
    const std::array<double, 3> center = collection_center(summary);
    // The frame in force is offered (or reused) only when it keeps the new
    // files' coordinates; otherwise they get a frame centred on them.
    ProjectFrameState project = tarvikProjectFrameState(scene, QString());
    project.joining = false; // the files replace the clouds
    const bool reuseFrame = tarvikDecideProjectFrame(project, {tarvikFrameFileOfSummary(summary)}).reuseFrame;
    bool yesToAll = false;
    if (interactive) {
        GlobalShiftChoice remembered;
        remembered.shift_x = window.rememberedShift.shiftX;
        remembered.shift_y = window.rememberedShift.shiftY;
        remembered.shift_z = window.rememberedShift.shiftZ;
        remembered.scale = window.rememberedShift.scale;
        GlobalShiftDialog dialog(center, window.rememberedShift.remembered ? &remembered : nullptr, &window);
        // setPreset() comes first because it fills the boxes itself and would overwrite the
        // scene's values if it ran after setValues().
        if (reuseFrame && tarvikSceneHoldsFramedLayers(scene)) {
            dialog.setPreset(GlobalShiftPreset::Input);
            dialog.setValues(sceneRecord(scene));
        }
        // A cancelled step returns before the remembered shift is written, so an earlier one
        // survives.
        if (dialog.exec() != QDialog::Accepted || dialog.answer() == GlobalShiftDialog::Answer::Cancelled) {
            result.cancelled = true;
            return result;
        }
        result.choice = dialog.choice();
        yesToAll = dialog.answer() == GlobalShiftDialog::Answer::YesToAll;
    } else if (reuseFrame) {
        result.choice = sceneRecord(scene);
    } else {
        result.choice = suggested_center_shift(center);
    }
    // Runs with or without the dialog; only shift and scale are remembered, not the preserve
    // setting.
    if (yesToAll || applyAllChosen) {
        window.rememberedShift.remembered = true;
        window.rememberedShift.shiftX = result.choice.shift_x;
        window.rememberedShift.shiftY = result.choice.shift_y;
        window.rememberedShift.shiftZ = result.choice.shift_z;
        window.rememberedShift.scale = result.choice.scale;
    }
    return result;
}

// Returns false only when the user is asked and does not press Yes. Without interaction a coarse
// frame is logged and accepted.
bool tarvikConfirmFrameFit(TarvikMainWindow& window, const PointCloudCollectionSummary& summary,
                           const GlobalShiftChoice& choice, bool interactive) {
    const GlobalShiftChoice c = effective_shift(choice);
    const FrameFit fit =
        tarvikFrameFit(ProjectFrame{c.shift_x, c.shift_y, c.shift_z, c.scale}, tarvikFrameFileOfSummary(summary));
    if (fit.kept)
        return true;
    const QString step = QString::number(fit.step, 'g', 3);
    const QString resolution = QString::number(fit.resolution, 'g', 3);
    // The short circuit keeps the message box out of non-interactive runs. An interactive Yes
    // falls through to the log line too.
    if (interactive &&
        QMessageBox::warning(&window, QStringLiteral("Global shift/scale"),
                             QStringLiteral("With this shift the points keep their coordinates only in steps of %1, "
                                            "coarser than the files' own resolution of %2: the points and every "
                                            "product made from them would no longer match the files.\n\nLoad anyway?")
                                 .arg(step, resolution),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return false;
    window.appendLog(QStringLiteral("Global transform warning: the points keep their coordinates only in steps of %1, "
                                    "coarser than the files' resolution of %2.")
                         .arg(step, resolution));
    return true;
}

// The offset is the negated shift: a shift of -500000 gives an offset of 500000.
void tarvikSetSceneFrame(QtSceneModel& scene, double shiftX, double shiftY, double shiftZ, double scale) {
    scene.shiftX = shiftX;
    scene.shiftY = shiftY;
    scene.shiftZ = shiftZ;
    scene.scale = scale;
    // Subtracting from 0.0 gives +0.0 for a zero shift, where a plain minus sign would give -0.0.
    scene.worldOffsetX = 0.0 - shiftX;
    scene.worldOffsetY = 0.0 - shiftY;
    scene.worldOffsetZ = 0.0 - shiftZ;
    scene.worldOffsetValid = true;
}

// Must run once per load, after it has succeeded, since it replaces the frame that existing layers
// are expressed in.
void tarvikRecordGlobalShift(TarvikMainWindow& window, const GlobalShiftChoice& choice) {
    QtSceneModel& scene = *window.sceneModel;
    const GlobalShiftChoice c = effective_shift(choice);
    // Layers added before any frame was recorded hold source coordinates.
    const bool framed = scene.worldOffsetValid;
    // The old frame has to be read here, before tarvikSetSceneFrame overwrites it; in the reverse
    // order old and new would be equal and the layers would stay in the wrong place. With no
    // recorded frame, shift 0 and scale 1 stand for source coordinates.
    scene.rebaseLayers(framed ? scene.shiftX : 0.0, framed ? scene.shiftY : 0.0, framed ? scene.shiftZ : 0.0,
                       framed ? scene.scale : 1.0, c.shift_x, c.shift_y, c.shift_z, c.scale);
    tarvikSetSceneFrame(scene, c.shift_x, c.shift_y, c.shift_z, c.scale);
    // Taken from the user's own choice rather than from the effective frame, so the tick box
    // counts as it was set.
    scene.preserveShiftOnExport = choice.preserve_on_export;
    window.appendLog(QString::fromStdString(global_transform_log_text(c)));
}

} // namespace tarvik
