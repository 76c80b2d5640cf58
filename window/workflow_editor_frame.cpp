#include "window/workflow_editor_frame.h"

#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

namespace tarvik {

WorkflowEditorPlaceholder::WorkflowEditorPlaceholder(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TarvikFlowEditorPlaceholder"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("TarvikFlow workflow editor (not available in this build yet)"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

} // namespace tarvik
