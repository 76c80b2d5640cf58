#include "animation/animation_install.h"

#include "animation/flight_dialog.h"
#include "animation/spin_dialog.h"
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

void tarvikInstallAnimationCommands(TarvikMainWindow& window)
{
    tarvikAnimationContext(window);
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("openFlightThroughDialog"), [w] { tarvikOpenFlightThroughDialog(*w); });
    window.windowCommands.insert(QStringLiteral("openSpinDialog"), [w] { tarvikOpenSpinDialog(*w); });
}

} // namespace tarvik
