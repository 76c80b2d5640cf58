#pragma once
// A main window with the Properties panel opened for one layer-tree item.

#include <QApplication>
#include <QDockWidget>
#include <QScrollArea>
#include <QTreeWidgetItem>

#include "properties/properties_frame.h"
#include "window/main_window.h"

namespace tarvik::test {

struct PropertiesPanelFixture {
    PropertiesPanelFixture(const QString& kind, int index, const QString& text = QStringLiteral("layer"))
    {
        item.setText(0, text);
        item.setData(0, Qt::UserRole, kind);
        item.setData(0, Qt::UserRole + 1, index);
    }
    // Builds the panel and lets the replaced one go.
    void open()
    {
        tarvikUpdateProperties(window, &item);
        settle();
    }
    static void settle()
    {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QWidget& panel()
    {
        return *window.propertiesDock->findChild<QScrollArea*>(QStringLiteral("LayerPropertiesScroll"))->widget();
    }
    template <typename T>
    T* named(const QString& name)
    {
        return panel().findChild<T*>(name);
    }
    TarvikMainWindow window;
    QTreeWidgetItem item;
};

} // namespace tarvik::test
