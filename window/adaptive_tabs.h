#pragma once
// A tab widget whose size hints follow the current page rather than the
// largest one, so a panel holding a short page does not claim the height of
// its tallest page.

#include <QTabWidget>

namespace tarvik {

class AbaAdaptiveTabs : public QTabWidget {
public:
    explicit AbaAdaptiveTabs(QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// Adds the page, refreshes the tab widget's geometry and returns the new index.
int abaAddAdaptiveTab(QTabWidget* tabs, QWidget* page, const QString& title);

// Lets only the current page take part in the vertical layout (the others get
// an ignored vertical policy) and asks the layouts to measure again.
void abaUpdateAdaptiveTabs(QTabWidget* tabs);

} // namespace tarvik
