#include "window/adaptive_tabs.h"

#include <QTabBar>

namespace tarvik {

namespace {

// The tab bar's share of a hint, when it is shown.
QSize withTabBar(const QTabWidget& tabs, QSize page)
{
    const QTabBar* bar = tabs.tabBar();
    if (bar && !bar->isHidden())
        page.rheight() += bar->sizeHint().height();
    return page;
}

} // namespace

AbaAdaptiveTabs::AbaAdaptiveTabs(QWidget* parent) : QTabWidget(parent)
{
    connect(this, &QTabWidget::currentChanged, this, [this](int) { updateGeometry(); });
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

void abaAddAdaptiveTab(QTabWidget* tabs, QWidget* page, const QString& title)
{
    if (!tabs || !page)
        return;
    tabs->addTab(page, title);
    tabs->updateGeometry();
}

} // namespace tarvik
