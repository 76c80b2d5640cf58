/*
 * Holds a check's lines and running verdict in memory and writes both out in full after each added
 * line. A log without steps counts as passed.
 */
#include "selfcheck/support/check_result_log.h"

#include <QDir>
#include <QFile>

#include <string>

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
    // One failure sticks, as later passes cannot turn the value back to true.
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
    // The verdict is added here and not kept in lines_, so the file has just one: "PASS a", "FAIL
    // b", "RESULT FAIL".
    const QString text = lines_.join(QLatin1Char('\n')) +
                         (passed_ ? QStringLiteral("\nRESULT PASS\n") : QStringLiteral("\nRESULT FAIL\n"));
    std::string error;
    // A failed write goes to the program's log and leaves the check's verdict as it was.
    if (write_file_atomically(tarvikFsPath(path_), text.toStdString(), &error))
        return true;
    write_log_line("ERROR", "A check could not write " + path_.toStdString() + ": " + error);
    return false;
}

void tarvikCheckResultLine(QStringList& lines, bool& passed, bool ok, const QString& text)
{
    lines.append((ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text);
    passed = passed && ok;
}

} // namespace tarvik
