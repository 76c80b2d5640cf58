#pragma once
// Answers the modal dialogs and message boxes that code under test opens, so
// GUI tests never sleep or hang on a box. Queue one answer per expected modal
// widget before calling the code; a short timer polls
// QApplication::activeModalWidget() and applies the answers in order.
//
//   tarvik::test::ModalAnswerer answer;
//   answer.pressButton(QMessageBox::Ok);
//   window.tryOpenProject(path);
//   EXPECT_EQ(answer.seen().at(0).title, "Open Project");

#include <functional>
#include <vector>

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPointer>
#include <QString>

class QTimer;
class QWidget;

namespace tarvik::test {

// What an answered modal widget showed.
struct SeenModal {
    QString className;  // e.g. "QMessageBox", "QInputDialog"
    QString objectName;
    QString title;
    QString text;       // a message box's text or an input dialog's label
    QString buttons;    // the button texts of a message box, joined by "|"
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class ModalAnswerer {
public:
    // `timeoutMs` bounds how long the answerer waits for each expected modal
    // widget while the event loop runs; an unanswered box is then rejected so
    // the test can fail instead of hanging.
    explicit ModalAnswerer(int timeoutMs = 10000);
    ~ModalAnswerer();
    ModalAnswerer(const ModalAnswerer&) = delete;
    ModalAnswerer& operator=(const ModalAnswerer&) = delete;

    // Runs `handler` on the next modal widget; the handler must close it.
    ModalAnswerer& then(std::function<void(QWidget&)> handler);
    // Presses a message box's (or button box's) standard button.
    ModalAnswerer& pressButton(QMessageBox::StandardButton button);
    // Presses the first button of the given role.
    ModalAnswerer& pressRole(QDialogButtonBox::ButtonRole role);
    // Clicks the child button with this object name.
    ModalAnswerer& pressNamed(const QString& objectName);
    // Types `text` into a QInputDialog and accepts it.
    ModalAnswerer& enterText(const QString& text);
    // Rejects the dialog (Escape / Cancel).
    ModalAnswerer& reject();
    // Leaves progress dialogs alone: they show only once the work has taken
    // longer than their minimum duration, so on a busy machine they come and
    // go between the boxes a test expects.
    ModalAnswerer& ignoreProgressDialogs();

    // Presses a standard button of a message box or of a dialog's button box;
    // rejects the widget when it has no such button. For custom handlers.
    static void press(QWidget& widget, QDialogButtonBox::StandardButton button);

    // The modal widgets answered so far, in order.
    const std::vector<SeenModal>& seen() const { return seen_; }
    // Answers still waiting for their modal widget.
    std::size_t pending() const { return queue_.size(); }

private:
    void poll();

    std::vector<std::function<void(QWidget&)>> queue_;
    std::vector<SeenModal> seen_;
    QTimer* timer_ = nullptr;
    int timeoutMs_;
    int waitedMs_ = 0;
    bool ignoreProgress_ = false;
};

// Runs the event loop until `done` returns true or `timeoutMs` passes; true
// when `done` became true. For waiting on queued work: between events the
// thread waits for the next one instead of a fixed sleep.
bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000);

} // namespace tarvik::test
