#include "selfcheck/support/check_result_log.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <string>

#include "catalog_ui/catalog_check_probes.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"

namespace tarvik {

CheckResultLog::CheckResultLog(const QString& folder, const QString& fileName)
    : path_(QDir(folder).filePath(fileName))
{
    QDir().mkpath(folder);
}

void CheckResultLog::record(bool ok, const QString& text)
{
    lines_ << (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
    passed_ = passed_ && ok;
    write();
}

void CheckResultLog::info(const QString& text)
{
    lines_ << QStringLiteral("INFO ") + text;
    write();
}

void CheckResultLog::detail(const QString& text)
{
    lines_ << text;
    write();
}

bool CheckResultLog::write()
{
    const QString text = lines_.join(QLatin1Char('\n')) +
                         (passed_ ? QStringLiteral("\nRESULT PASS\n") : QStringLiteral("\nRESULT FAIL\n"));
    std::string error;
    if (write_file_atomically(tarvikFsPath(path_), text.toStdString(), &error))
        return true;
    write_log_line("ERROR", "A check could not write " + path_.toStdString() + ": " + error);
    return false;
}

void tarvikCheckEachMessageBox(const std::function<void(QMessageBox&)>& handle)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            handle(*box);
}

void tarvikCheckAnswerOk(QMessageBox& box)
{
    if (QAbstractButton* ok = box.button(QMessageBox::Ok))
        ok->click();
    else if (QAbstractButton* yes = box.button(QMessageBox::Yes))
        yes->click();
    else
        box.accept();
}

void tarvikCheckAnswerMessageBoxes(CheckResultLog& log)
{
    tarvikCheckEachMessageBox([&log](QMessageBox& box) {
        log.info(tarvikMessageBoxLine(box));
        tarvikCheckAnswerOk(box);
    });
}

void tarvikCheckPumpEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool tarvikCheckPumpUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    QTimer wake;
    wake.start(5);
    while (!done() && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

void tarvikCheckPumpFor(int ms)
{
    tarvikCheckPumpUntil([] { return false; }, ms);
}

QString tarvikCheckInputCopy(const QString& input, const QString& outputFolder)
{
    const QFileInfo source(input);
    const QDir folder(QDir(outputFolder).filePath(QStringLiteral("inputs")));
    if (!source.isFile() || !QDir().mkpath(folder.path()))
        return QString();
    const QString copy = folder.filePath(source.fileName());
    if (QFileInfo(copy).absoluteFilePath() == source.absoluteFilePath())
        return copy;
    QFile::remove(copy);
    return QFile::copy(source.absoluteFilePath(), copy) ? QFileInfo(copy).absoluteFilePath() : QString();
}

QStringList tarvikCheckCloudFiles(const QString& folder)
{
    QStringList files;
    for (const QFileInfo& entry :
         QDir(folder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")}, QDir::Files, QDir::Name))
        files << entry.absoluteFilePath();
    return files;
}

} // namespace tarvik
