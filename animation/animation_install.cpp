#include "animation/animation_install.h"

#include <QDialog>
#include <QPushButton>

#include <filesystem>

#include "animation/flight_dialog.h"
#include "animation/spin_dialog.h"
#include "runtime/process.h"
#include "window/main_window.h"

namespace tarvik {

QObject* tarvikAnimationContext(TarvikMainWindow& window)
{
    static const QString name = QStringLiteral("AnimationWindowsContext");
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
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Open Output Folder"))
            button->setEnabled(!folder.isEmpty());
}

void tarvikOpenAnimationOutputFolder(const QDialog* dialog)
{
    const QString folder = dialog ? dialog->property("outputFolder").toString() : QString();
    if (!folder.isEmpty())
        open_path_in_shell(std::filesystem::path(folder.toStdString()), nullptr);
}

void tarvikInstallAnimationCommands(TarvikMainWindow& window)
{
    tarvikAnimationContext(window);
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("openFlightThroughDialog"), [w] { tarvikOpenFlightThroughDialog(*w); });
    window.windowCommands.insert(QStringLiteral("openSpinDialog"), [w] { tarvikOpenSpinDialog(*w); });
}

} // namespace tarvik
