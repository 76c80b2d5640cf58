/*
 * Makes a tab widget ask for the room of its current page instead of its largest one. The size
 * hints add frame and tab bar to that page's hint, while abaUpdateAdaptiveTabs sets the other
 * pages to Ignored vertically, so the inner stack leaves their heights out. AbaAdaptiveTabs
 * repeats this on page changes, and abaAddAdaptiveTab after adding a page.
 */
#include "window/adaptive_tabs.h"

#include <QStackedWidget>
#include <QTabBar>

namespace tarvik {

namespace {

// The page's hint plus the frame (8 each way) and the tab bar, when it is
// shown: a hidden bar (the console dock hides it) takes no room.
QSize withTabBar(const QTabWidget& tabs, QSize page)
{
    page += QSize(8, 8);
    const QTabBar* bar = tabs.tabBar();
    if (bar && !bar->isHidden())
        page.rheight() += bar->sizeHint().height();
    return page;
}

} // namespace

AbaAdaptiveTabs::AbaAdaptiveTabs(QWidget* parent) : QTabWidget(parent)
{
    connect(this, &QTabWidget::currentChanged, this, [this](int) { abaUpdateAdaptiveTabs(this); });
}

QSize AbaAdaptiveTabs::sizeHint() const
{
    const QWidget* page = currentWidget();
    return page ? withTabBar(*this, page->sizeHint()) : QTabWidget::sizeHint();
}

QSize AbaAdaptiveTabs::minimumSizeHint() const
{
    const QWidget* page = currentWidget();
    return page ? withTabBar(*this, page->minimumSizeHint()) : QTabWidget::minimumSizeHint();
}

int abaAddAdaptiveTab(QTabWidget* tabs, QWidget* page, const QString& title)
{
    if (!tabs || !page)
        return -1;
    const int index = tabs->addTab(page, title);
    abaUpdateAdaptiveTabs(tabs);
    return index;
}

void abaUpdateAdaptiveTabs(QTabWidget* tabs)
{
    if (!tabs)
        return;
    const QWidget* current = tabs->currentWidget();
    for (int i = 0; i < tabs->count(); ++i) {
        // Policies are reset for every page, since the one that was current before must give up
        // its claim.
        QWidget* page = tabs->widget(i);
        page->setSizePolicy(QSizePolicy::Preferred, page == current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    if (auto* stack = tabs->findChild<QStackedWidget*>())
        stack->updateGeometry();
    tabs->updateGeometry();
}

} // namespace tarvik
