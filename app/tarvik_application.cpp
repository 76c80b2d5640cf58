#include "app/tarvik_application.h"

#include <QColorDialog>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "app/slow_event_sink.h"

namespace tarvik {

namespace {

constexpr const char* kStandardWidthProperty = "tarvikStandardWidth";

QString className(const QObject* object)
{
    return QString::fromLatin1(object->metaObject()->className());
}

// Keeps the depth right even when a delivery leaves by an exception.
struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    int& depth_;
};

bool untouchedDialog(const QObject* object)
{
    return qobject_cast<const QFileDialog*>(object) || qobject_cast<const QColorDialog*>(object) ||
           qobject_cast<const QFontDialog*>(object);
}

} // namespace

QString tarvikSlowEventReport(qint64 elapsedMs, int depth, int eventType, const QString& description)
{
    if (elapsedMs < kSlowEventMs)
        return {};
    return QStringLiteral("Slow event | %1 ms | depth %2 | event type %3 | %4")
        .arg(QString::number(elapsedMs), QString::number(depth), QString::number(eventType), description);
}

QString tarvikSlowEventReceiver(const QObject* receiver)
{
    if (!receiver)
        return QStringLiteral("?");
    QString text = className(receiver);
    if (!receiver->objectName().isEmpty())
        text += QStringLiteral(" '") + receiver->objectName() + QLatin1Char('\'');
    if (const auto* timer = qobject_cast<const QTimer*>(receiver)) {
        const QObject* parent = timer->parent();
        text += QStringLiteral(" (interval %1 ms, parent %2)")
                    .arg(QString::number(timer->interval()),
                         parent ? className(parent) : QStringLiteral("none"));
    }
    return text;
}

bool tarvikSlowEventTraceRequested()
{
    // qEnvironmentVariableIsSet counts an empty value as set.
    return qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE");
}

TarvikApplication::TarvikApplication(int& argc, char** argv)
    : QApplication(argc, argv), trace_(tarvikSlowEventTraceRequested())
{
}

TarvikApplication::~TarvikApplication() = default;

bool TarvikApplication::notify(QObject* receiver, QEvent* event)
{
    if (!trace_ || QThread::currentThread() != thread())
        return QApplication::notify(receiver, event);

    QElapsedTimer timer;
    timer.start();
    const int type = event ? static_cast<int>(event->type()) : 0;
    bool result = false;
    // A single-shot timer deletes itself at once after its timeout, so the
    // receiver may be gone when the delivery returns.
    const QPointer<QObject> alive(receiver);
    {
        DepthGuard guard(depth_);
        result = QApplication::notify(receiver, event);
    }
    const qint64 elapsed = timer.elapsed();
    if (elapsed >= kSlowEventMs) {
        auto& sink = tarvikSlowEventSink();
        if (sink)
            sink(tarvikSlowEventReport(elapsed, depth_, type,
                                       alive ? tarvikSlowEventReceiver(receiver)
                                             : QStringLiteral("(deleted while handling the event)")));
    }
    return result;
}

int tarvikDialogWidthBudget(int availableWidth)
{
    return availableWidth > 0 ? availableWidth - 40 : 1200;
}

int tarvikStandardDialogWidth(int currentWidth, bool progressDialog, int budget)
{
    const int wanted = std::max(currentWidth, progressDialog ? 480 : 600);
    return std::min(wanted, budget);
}

int tarvikMessageLabelMinimumWidth(int budget)
{
    return std::min(budget / 2, 380);
}

StandardDialogButtonsFilter::StandardDialogButtonsFilter(QObject* parent) : QObject(parent) {}

StandardDialogButtonsFilter::~StandardDialogButtonsFilter() = default;

void tarvikFitMessageBox(QMessageBox& box)
{
    QLayout* layout = box.layout();
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!layout || !label)
        return;
    layout->activate();
    QSize size = box.size();
    // The box measures its text against the label's minimum width when that
    // is set: a text wider than the minimum but narrower than the box's own
    // wrapping limit stays on one line and is cut at the box's edge.
    if (!label->wordWrap() && label->sizeHint().width() > label->width()) {
        label->setWordWrap(true);
        QSizePolicy policy = label->sizePolicy();
        policy.setHeightForWidth(true);
        label->setSizePolicy(policy);
        layout->invalidate();
        layout->activate();
    }
    if (layout->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
    // The fitted size shows the whole text; a smaller box would cut it again.
    box.setMinimumSize(size);
    box.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    box.resize(size);
    layout->activate();
    // What this changed asks for a new layout, and the box would answer by
    // fixing its size again.
    QCoreApplication::removePostedEvents(&box, QEvent::LayoutRequest);
}

bool StandardDialogButtonsFilter::eventFilter(QObject* watched, QEvent* event)
{
    // A message box sizes itself, fixed, when it is shown and on every layout
    // request; it is fitted after that.
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::LayoutRequest) {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || !box->isVisible())
            return QObject::eventFilter(watched, event);
        if (event->type() != QEvent::LayoutRequest) {
            tarvikFitMessageBox(*box);
            return false;
        }
        // A size the user gave the box outlasts the box's own sizing.
        const QSize before = box->size();
        static_cast<QObject*>(box)->event(event);
        tarvikFitMessageBox(*box);
        if (before.width() >= box->width() && before.height() >= box->height())
            box->resize(before);
        return true;
    }
    if (event->type() != QEvent::Show)
        return QObject::eventFilter(watched, event);
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (!dialog || untouchedDialog(dialog))
        return QObject::eventFilter(watched, event);

    const Qt::WindowFlags flags = dialog->windowFlags();
    const Qt::WindowType type = dialog->windowType();
    if (!(flags & Qt::FramelessWindowHint) && type != Qt::Popup && type != Qt::Tool) {
        if (QLayout* layout = dialog->layout())
            layout->setSizeConstraint(QLayout::SetDefaultConstraint);
        dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        dialog->setSizeGripEnabled(false);
        const bool noMinimize = dialog->property(kNoMinimizeButtonProperty).toBool();
        const Qt::WindowFlags hints =
            noMinimize ? Qt::WindowFlags(Qt::WindowMaximizeButtonHint)
                       : Qt::WindowFlags(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
        const bool strayMinimize = noMinimize && (flags & Qt::WindowMinimizeButtonHint);
        if ((flags & hints) != hints || strayMinimize) {
            // setWindowFlags would hide the dialog in the middle of its own
            // show (and end a running exec()), so the hints go to the widget
            // and to its native window directly; both accept a change while
            // the window is shown.
            Qt::WindowFlags withHints = flags | hints;
            if (noMinimize)
                withHints &= ~Qt::WindowFlags(Qt::WindowMinimizeButtonHint);
            dialog->overrideWindowFlags(withHints);
            if (QWindow* window = dialog->windowHandle())
                window->setFlags(withHints);
        }
    }

    if (!dialog->property(kStandardWidthProperty).toBool()) {
        dialog->setProperty(kStandardWidthProperty, true);
        QScreen* screen = dialog->screen();
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        const int budget = tarvikDialogWidthBudget(screen ? screen->availableGeometry().width() : 0);
        if (qobject_cast<QMessageBox*>(dialog)) {
            if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                label->setMinimumWidth(tarvikMessageLabelMinimumWidth(budget));
        } else {
            const bool progress = qobject_cast<QProgressDialog*>(dialog) != nullptr;
            const int target = tarvikStandardDialogWidth(dialog->width(), progress, budget);
            if (dialog->width() < target) {
                dialog->setMinimumWidth(target);
                dialog->resize(target, dialog->height());
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tarvik
