/*
 * Drives modal widgets from inside their own event loop: the code under test blocks in a modal
 * call, yet a timer created beforehand still fires there and lets poll() act. The queueing methods
 * wrap their action in a closure and pass it through then(), so poll() needs to know only one kind
 * of answer. A property set on the widget marks it as dealt with, which keeps one box from using
 * up two answers. Answers have to be queued before the call that opens the box, because that call
 * does not return until the box closes.
 */
#include "support/gui/modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace tarvik::test {
namespace {

// Also the step by which waitedMs_ grows, so waiting is counted in polls and not by a clock: a
// time-out of 10000 is reached on the 1000th poll in a row.
constexpr int kPollMs = 10;
const char* const kHandledProperty = "tarvikTestModalHandled";

QDialogButtonBox* buttonBoxOf(QWidget& widget)
{
    return widget.findChild<QDialogButtonBox*>();
}

void closeModal(QWidget& widget)
{
    if (auto* dialog = qobject_cast<QDialog*>(&widget))
        dialog->reject();
    else
        widget.close();
}

// Taken before the widget is answered or closed, since it may no longer exist afterwards; the
// record therefore holds copies and no pointer.
SeenModal describe(QWidget& widget)
{
    SeenModal seen;
    seen.className = QString::fromLatin1(widget.metaObject()->className());
    seen.objectName = widget.objectName();
    seen.title = widget.windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(&widget)) {
        seen.text = box->text();
        seen.icon = box->icon();
        QStringList texts;
        for (QAbstractButton* b : box->buttons())
            texts << b->text();
        seen.buttons = texts.join(QLatin1Char('|'));
    } else if (auto* input = qobject_cast<QInputDialog*>(&widget)) {
        seen.text = input->labelText();
    }
    return seen;
}

} // namespace

ModalAnswerer::ModalAnswerer(int timeoutMs) : timeoutMs_(timeoutMs)
{
    // Modal windows already open (say, the window under test) are not answers.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->isModal())
            w->setProperty(kHandledProperty, true);
    }
    timer_ = new QTimer();
    timer_->setInterval(kPollMs);
    // The lambda holds a bare `this`. The connection ends when the timer is deleted, which the
    // destructor does before the members poll() uses are gone.
    QObject::connect(timer_, &QTimer::timeout, [this] { poll(); });
    timer_->start();
}

ModalAnswerer::~ModalAnswerer()
{
    timer_->stop();
    delete timer_;
}

ModalAnswerer& ModalAnswerer::then(std::function<void(QWidget&)> handler)
{
    queue_.push_back(std::move(handler));
    return *this;
}

void ModalAnswerer::press(QWidget& widget, QDialogButtonBox::StandardButton button)
{
    QAbstractButton* target = nullptr;
    // A message box is asked directly and other widgets through their button box. The casts
    // between the two enums work because Qt gives matching standard buttons and roles the same
    // values in both classes.
    if (auto* box = qobject_cast<QMessageBox*>(&widget))
        target = box->button(static_cast<QMessageBox::StandardButton>(button));
    else if (QDialogButtonBox* buttons = buttonBoxOf(widget))
        target = buttons->button(button);
    if (target != nullptr)
        target->click();
    else
        closeModal(widget);
}

ModalAnswerer& ModalAnswerer::pressButton(QMessageBox::StandardButton button)
{
    return then([button](QWidget& w) { press(w, static_cast<QDialogButtonBox::StandardButton>(button)); });
}

ModalAnswerer& ModalAnswerer::pressRole(QDialogButtonBox::ButtonRole role)
{
    return then([role](QWidget& w) {
        QAbstractButton* target = nullptr;
        if (auto* box = qobject_cast<QMessageBox*>(&w)) {
            for (QAbstractButton* b : box->buttons()) {
                if (box->buttonRole(b) == static_cast<QMessageBox::ButtonRole>(role)) {
                    target = b;
                    break;
                }
            }
        } else if (QDialogButtonBox* buttons = buttonBoxOf(w)) {
            for (QAbstractButton* b : buttons->buttons()) {
                if (buttons->buttonRole(b) == role) {
                    target = b;
                    break;
                }
            }
        }
        if (target != nullptr)
            target->click();
        else
            closeModal(w);
    });
}

ModalAnswerer& ModalAnswerer::pressNamed(const QString& objectName)
{
    return then([objectName](QWidget& w) {
        if (auto* b = w.findChild<QAbstractButton*>(objectName))
            b->click();
        else
            closeModal(w);
    });
}

ModalAnswerer& ModalAnswerer::enterText(const QString& text)
{
    return then([text](QWidget& w) {
        if (auto* input = qobject_cast<QInputDialog*>(&w)) {
            input->setTextValue(text);
            input->accept();
        } else {
            closeModal(w);
        }
    });
}

ModalAnswerer& ModalAnswerer::reject()
{
    return then([](QWidget& w) { closeModal(w); });
}

ModalAnswerer& ModalAnswerer::ignoreProgressDialogs()
{
    ignoreProgress_ = true;
    return *this;
}

void ModalAnswerer::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // Each of these cases restarts the wait, so the time-out measures one unbroken stretch with an
    // unexpected box. A skipped progress dialog is neither recorded nor marked, and uses up no
    // answer.
    if (modal == nullptr || !modal->isVisible() || modal->property(kHandledProperty).toBool() ||
        (ignoreProgress_ && qobject_cast<QProgressDialog*>(modal) != nullptr)) {
        waitedMs_ = 0;
        return;
    }
    if (queue_.empty()) {
        // A box nobody expected: close it after the time-out so the test
        // fails on its assertions instead of hanging.
        waitedMs_ += kPollMs;
        if (waitedMs_ >= timeoutMs_) {
            modal->setProperty(kHandledProperty, true);
            SeenModal seen = describe(*modal);
            seen.className = QStringLiteral("unexpected ") + seen.className;
            seen_.push_back(seen);
            waitedMs_ = 0;
            closeModal(*modal);
        }
        return;
    }
    waitedMs_ = 0;
    // Marked before the handler runs, so a later poll that still finds this widget active does not
    // spend the next answer on it.
    modal->setProperty(kHandledProperty, true);
    seen_.push_back(describe(*modal));
    // Moved out and erased before the call: pending() no longer counts it while it runs, and a
    // handler that queues further answers cannot disturb the function being executed.
    std::function<void(QWidget&)> handler = std::move(queue_.front());
    queue_.erase(queue_.begin());
    handler(*modal);
}

bool processEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Between events the thread sleeps; the timer wakes it to ask `done`,
    // which other threads may change without an event.
    QTimer wake;
    wake.start(5);
    while (!done()) {
        // Checked after `done`, so a condition that came true during the last round still counts
        // as success even if the time is up.
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Outside a running event loop processEvents() leaves deleteLater() objects alive; sending
        // these events here lets `done` wait for an object to disappear.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace tarvik::test
