/*
 * Registers the two animation windows as commands and holds the helpers they share. The output
 * folder travels as a property on the dialog: an export stores it there and the folder button
 * reads it back. Exports pass through here so that the 3D view gets its earlier camera back
 * whether or not the export succeeded.
 */
#include "animation/animation_install.h"

#include <QDialog>
#include <QPushButton>

#include <filesystem>

#include "animation/flight_dialog.h"
#include "animation/frame_export.h"
#include "animation/spin_dialog.h"
#include "runtime/process.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

QObject* tarvikAnimationContext(TarvikMainWindow& window)
{
    static const QString name = QStringLiteral("AnimationWindowsContext");
    // Looks at direct children only, under the same name that is set below, so repeated calls
    // return one object.
    if (auto* existing = window.findChild<QObject*>(name, Qt::FindDirectChildrenOnly))
        return existing;
    auto* context = new QObject(&window);
    context->setObjectName(name);
    return context;
}

bool tarvikRaiseAnimationWindow(QWidget* window)
{
    if (!window)
        return false;
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

void tarvikSetAnimationOutputFolder(QDialog* dialog, const QString& folder)
{
    if (!dialog)
        return;
    dialog->setProperty("outputFolder", folder);
    // The button is found by its visible caption, so a dialog that words it differently keeps it
    // as it was.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Open Output Folder"))
            button->setEnabled(!folder.isEmpty());
}

bool tarvikExportFromAnimationWindow(TarvikMainWindow& window, QDialog* dialog, const QString& title,
                                     const QString& path, int frames, int fps,
                                     const std::function<void(int, int)>& placeCamera, const CameraView& before,
                                     bool interactive)
{
    QString folder;
    QWidget* parent = dialog ? static_cast<QWidget*>(dialog) : &window;
    const bool ok =
        tarvikExportCameraAnimation(window, parent, title, path, frames, fps, placeCamera, &folder, interactive);
    if (window.cloudView) {
        window.cloudView->setCameraState(before, false);
        window.cloudView->update();
    }
    tarvikSetAnimationOutputFolder(dialog, folder);
    return ok;
}

void tarvikOpenAnimationOutputFolder(const QDialog* dialog)
{
    const QString folder = dialog ? dialog->property("outputFolder").toString() : QString();
    // A dialog without an export yet has no such property, which reads as an empty string and
    // opens nothing.
    if (!folder.isEmpty())
        open_path_in_shell(std::filesystem::path(folder.toStdString()), nullptr);
}

void tarvikInstallAnimationCommands(TarvikMainWindow& window)
{
    // Called for its effect: the context is created now, and later calls find it.
    tarvikAnimationContext(window);
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("openFlightThroughDialog"), [w] { tarvikOpenFlightThroughDialog(*w); });
    window.windowCommands.insert(QStringLiteral("openSpinDialog"), [w] { tarvikOpenSpinDialog(*w); });
}

} // namespace tarvik
