#include "selfcheck/colorize_gui_test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <string>

#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "tools/colorize_tool.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr int kDriverIntervalMs = 300;
constexpr qint64 kWaitLimitMs = 600000;
constexpr qint64 kSettleMs = 5000;
constexpr qint64 kMinimumCopyBytes = 1000;

const char* const kStartButton = "Colorize point cloud";

// Fills the dialog as a user would for one file from the computer, one
// imagery file and an output folder, and asks for the copy on disk.
void fillColorizeDialog(QWidget& dialog, const QString& cloud, const QString& imagery, const QString& outputFolder,
                        const QString& editText)
{
    for (QComboBox* combo : dialog.findChildren<QComboBox*>()) {
        int index = combo->findText(QStringLiteral("LAS/LAZ files from computer"));
        if (index < 0)
            index = combo->findText(QStringLiteral("Raster file from computer"));
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
    for (QListWidget* list : dialog.findChildren<QListWidget*>()) {
        if (list->count() != 0)
            continue;
        auto* item = new QListWidgetItem(QFileInfo(cloud).fileName(), list);
        item->setData(Qt::UserRole, QFileInfo(cloud).absoluteFilePath());
        break;
    }
    for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
        if (edit->placeholderText().startsWith(QLatin1String("Select a GeoTIFF"))) {
            edit->setText(imagery);
            // Leaving the field is what makes the dialog read the file's bands.
            Q_EMIT edit->editingFinished();
        } else if (edit->text().contains(QLatin1String("ColorizedPointCloud"))) {
            edit->setText(outputFolder);
        }
    }
    static const char* const kKept[] = {"Choose",   "LAS", "LAZ", "Nearest", "Bilinear", "Stretch each band to 16-bit RGB",
                                        "LAZ — compressed"};
    for (QComboBox* combo : dialog.findChildren<QComboBox*>()) {
        if (combo->count() > 0 && combo->itemText(0).startsWith(QLatin1String("Auto from each LAS/LAZ"))) {
            // The point cloud keeps the CRS its file declares: the entry after
            // "Auto" is only the first of the known CRS list when no data are
            // loaded, and would misplace every point.
            combo->setEditable(true);
            continue;
        }
        if (!combo->isEditable() || combo->count() <= 1 || combo->itemText(0).isEmpty())
            continue;
        bool kept = false;
        for (const char* text : kKept)
            kept = kept || combo->findText(QString::fromUtf8(text)) >= 0;
        if (!kept)
            combo->setEditText(editText);
    }
    if (auto* copy = dialog.findChild<QCheckBox*>(QStringLiteral("ColorizeWriteCopy")))
        copy->setChecked(true);
}

// The button that starts the run: one labelled as the start button, else the
// dialog's accept button.
QAbstractButton* startButton(QWidget& dialog)
{
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == QLatin1String(kStartButton))
            return button;
    for (QDialogButtonBox* box : dialog.findChildren<QDialogButtonBox*>())
        for (QAbstractButton* button : box->buttons())
            if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
                return button;
    return nullptr;
}

} // namespace

bool tarvikClearColorizeGuiOutput(const QString& expected, const QStringList& inputs)
{
    const QFileInfo target(expected);
    if (!target.exists() && !target.isSymLink())
        return true;
    for (const QString& input : inputs)
        if (QFileInfo(input).absoluteFilePath() == target.absoluteFilePath())
            return false;
    if (!target.isFile() && !target.isSymLink())
        return false;
    return QFile::remove(expected);
}

bool tarvikRunColorizeGuiTest(TarvikMainWindow& window, const QString& cloud, const QString& imagery,
                              const QString& outputFolder, const QString& editText, const QString& resultFile)
{
    QStringList lines;
    QStringList messages;
    bool configured = false;
    bool clicked = false;
    bool toolReturned = false;
    qint64 clickedAt = 0;

    window.resize(1600, 900);
    window.show();
    QApplication::processEvents();

    // The output folder may hold the user's own files, the input cloud and
    // imagery among them: only the copy this check writes is cleared, so that
    // a copy left by an earlier run cannot pass for this one.
    QDir().mkpath(outputFolder);
    const QString expected = QDir(outputFolder).filePath(QFileInfo(cloud).completeBaseName() +
                                                         QStringLiteral("_colorized.laz"));
    const bool cleared = tarvikClearColorizeGuiOutput(expected, {cloud, imagery});
    if (!cleared)
        lines << QStringLiteral("the earlier copy %1 could not be cleared").arg(QDir::toNativeSeparators(expected));

    QElapsedTimer clock;
    QTimer driver(&window);
    QObject::connect(&driver, &QTimer::timeout, &window, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                messages << box->windowTitle() + QStringLiteral(": ") + box->text();
                if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                    yes->click();
                else
                    box->accept();
                continue;
            }
            if (widget->objectName() != QLatin1String("PointCloudColorizeDialog"))
                continue;
            if (!configured) {
                fillColorizeDialog(*widget, cloud, imagery, outputFolder, editText);
                configured = true;
                lines << QStringLiteral("dialog configured");
                return;
            }
            if (!clicked) {
                if (QAbstractButton* button = startButton(*widget)) {
                    // Queued: a refusal the dialog shows from the click runs
                    // its own event loop, which must not sit inside this tick.
                    QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
                    clicked = true;
                    clickedAt = clock.elapsed();
                    lines << QStringLiteral("clicked ") + button->text();
                }
                return;
            }
            if (clock.elapsed() - clickedAt > kColorizeGuiDialogBoundMs) {
                // The dialog refused to start; closing it ends the check.
                lines << QStringLiteral("dialog closed: the run did not start within %1 ms of the click")
                             .arg(kColorizeGuiDialogBoundMs);
                QMetaObject::invokeMethod(qobject_cast<QDialog*>(widget), &QDialog::reject, Qt::QueuedConnection);
                return;
            }
        }
    });
    driver.start(kDriverIntervalMs);
    QTimer::singleShot(0, &window, [&window, &toolReturned] {
        tarvikShowPointCloudColorizeTool(window);
        toolReturned = true;
    });
    clock.start();

    const auto copySize = [&expected] {
        const QFileInfo info(expected);
        return info.exists() ? info.size() : qint64(0);
    };
    while (clock.elapsed() < kWaitLimitMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 40);
        QThread::msleep(20);
        const bool written = clicked && copySize() > kMinimumCopyBytes;
        // The run is synchronous: once the tool has returned no copy follows.
        if ((written || toolReturned) && clock.elapsed() > kSettleMs) {
            QApplication::processEvents();
            break;
        }
    }
    driver.stop();

    const qint64 size = copySize();
    const bool created = size > kMinimumCopyBytes;
    lines << QStringLiteral("output %1: %2 (%3 bytes) after %4 ms")
                 .arg(created ? QStringLiteral("created") : QStringLiteral("MISSING"),
                      QDir::toNativeSeparators(expected))
                 .arg(created ? size : 0)
                 .arg(clock.elapsed());
    for (const QString& message : messages)
        lines << QStringLiteral("message box: ") + message;

    // The result file is what the check is run for: one that cannot be
    // written fails it.
    std::string error;
    const bool saved = QDir().mkpath(QFileInfo(resultFile).absolutePath()) &&
                       write_file_atomically(tarvikFsPath(resultFile), lines.join(QLatin1Char('\n')).toStdString(),
                                             &error);
    if (!saved)
        write_log_line("ERROR", "The colorize dialog test could not write " + resultFile.toStdString() +
                                    (error.empty() ? std::string() : ": " + error));
    return cleared && created && messages.isEmpty() && saved;
}

} // namespace tarvik
