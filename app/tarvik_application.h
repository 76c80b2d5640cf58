#pragma once
// The desktop program's application object and its application-wide dialog
// filter. The application object can time every event delivered on the GUI
// thread and report the slow ones (a diagnostic for freezes during long runs,
// switched on by "TARVIK_CATALOG_TRACE"); the filter gives every dialog,
// ours and Qt's standard boxes, resizable decorations and a sensible width
// the first time it is shown.

#include <QApplication>
#include <QObject>
#include <QString>

class QMessageBox;

namespace tarvik {

// Deliveries taking this long or longer are reported.
inline constexpr qint64 kSlowEventMs = 500;

// The report line of a slow delivery, or an empty text when `elapsedMs` is
// below kSlowEventMs. `description` names the receiver (tarvikSlowEventReceiver).
QString tarvikSlowEventReport(qint64 elapsedMs, int depth, int eventType, const QString& description);

// What a slow-event report says about its receiver: the class name, the
// object name in quotes when it has one, and for a timer its interval and its
// parent's class. "?" without a receiver.
QString tarvikSlowEventReceiver(const QObject* receiver);

// The trace switch: set, even to an empty value, turns the trace on.
bool tarvikSlowEventTraceRequested();

class TarvikApplication : public QApplication {
public:
    TarvikApplication(int& argc, char** argv);
    ~TarvikApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    bool traceEnabled() const { return trace_; }

private:
    bool trace_ = false;
    int depth_ = 0;
};

// The width a dialog may take at most: the available width of its screen less
// 40 pixels, or 1200 without a screen (`availableWidth` <= 0).
int tarvikDialogWidthBudget(int availableWidth);
// The width a dialog gets when first shown: at least 480 (progress dialogs)
// or 600, never narrower than it is, never wider than the budget.
int tarvikStandardDialogWidth(int currentWidth, bool progressDialog, int budget);
// The minimum width of a message box's text: half the budget, at most 380.
int tarvikMessageLabelMinimumWidth(int budget);

// Run after a message box has sized itself for its text: a text that does not
// fit its label on one line is wrapped, the box takes the height the wrapped
// text needs and becomes resizable, never smaller than the size that shows
// the whole text.
void tarvikFitMessageBox(QMessageBox& box);

// A dialog whose property of this name is true keeps without a minimise
// button: the filter below gives it only the maximise button (and takes a
// minimise button away). For windows that live only as long as their owner
// is on screen, such as a larger view of the owner's own lists.
inline constexpr const char* kNoMinimizeButtonProperty = "tarvikNoMinimizeButton";

// Installed on the application object; acts on the show events of dialogs
// other than file, colour and font dialogs.
class StandardDialogButtonsFilter : public QObject {
public:
    explicit StandardDialogButtonsFilter(QObject* parent = nullptr);
    ~StandardDialogButtonsFilter() override;

    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace tarvik
