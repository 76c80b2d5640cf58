#pragma once
// The tool palette of the workflow editor: a list whose items are the tools
// that can be placed on the canvas. Dragging items onto the canvas makes
// nodes; the drag payload is the only contract between the two.

#include <memory>
#include <vector>

#include <QListWidget>
#include <QString>

class QMimeData;

namespace tarvik {

inline constexpr const char* kFlowTasksMime = "application/x-tarvikflow-tasks";
inline constexpr const char* kFlowTaskMime = "application/x-tarvikflow-task";
inline constexpr const char* kFlowPluginIdMime = "application/x-tarvikflow-plugin-id";
inline constexpr const char* kFlowPluginNameMime = "application/x-tarvikflow-plugin-name";

// Item data roles of a palette entry: its task type and its plug-in id (empty
// for the built-in tools).
inline constexpr int kFlowTaskRole = Qt::UserRole + 41;
inline constexpr int kFlowPluginIdRole = Qt::UserRole + 42;

// One dragged palette entry.
struct TarvikFlowPaletteEntry {
    int row = 0;
    int task = 0;
    QString name;
    QString pluginId;
};

// The drag payload of palette entries, sorted by row: the JSON array of all of
// them and the single-item formats of the top one. Null for no entries.
std::unique_ptr<QMimeData> tarvikFlowDragPayload(std::vector<TarvikFlowPaletteEntry> entries);

class ToolListWidget : public QListWidget {
public:
    explicit ToolListWidget(QWidget* parent = nullptr);

    // The payload of a drag starting now: the selected items, else the
    // current item; null when there is neither.
    std::unique_ptr<QMimeData> dragPayload() const;

    // Gives every entry the colours of its task for the applied theme (light
    // or dark); done when the list is filled and whenever the application's
    // style sheet changes.
    void applyThemeColours();

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void changeEvent(QEvent* event) override;
};

} // namespace tarvik
