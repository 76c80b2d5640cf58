#include "properties/property_sections.h"

#include <QDockWidget>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidgetItem>

#include "properties/properties_frame.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The editors of these kinds are not built yet; the panel says so plainly
// instead of showing an empty section.
void addPendingSection(const PropertiesSectionContext& context, const QString& what)
{
    QLabel* note = tarvikAddPropertiesNote(
        context.form, QStringLiteral("The %1 editors are not available in this version.").arg(what));
    note->setObjectName(QStringLiteral("PropertiesSectionPlaceholder"));
}

bool validIndex(int index, std::size_t count)
{
    return index >= 0 && static_cast<std::size_t>(index) < count;
}

} // namespace

void tarvikAddVectorSection(const PropertiesSectionContext& context)
{
    if (!validIndex(context.index, context.window.sceneModel->vectors.size()))
        return;
    addPendingSection(context, QStringLiteral("vector style"));
}

void tarvikAddVirtualForestSection(const PropertiesSectionContext& context)
{
    addPendingSection(context, QStringLiteral("Virtual Forest"));
    auto* ok = new QPushButton(QStringLiteral("OK"), context.content);
    QDockWidget* dock = context.window.propertiesDock;
    QObject::connect(ok, &QPushButton::clicked, dock, [dock] { dock->hide(); });
    context.form->addRow(ok);
}

} // namespace tarvik
