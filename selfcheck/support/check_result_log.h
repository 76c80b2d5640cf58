#pragma once
// The result file of a built-in check that is rewritten after every line, so
// that a check that hangs or is killed still leaves every line so far and a
// verdict that reflects them: the lines ("PASS ", "FAIL " or "INFO " and a
// text), a line feed, "RESULT PASS" or "RESULT FAIL" and a line feed.

#include <QString>
#include <QStringList>

#include <functional>

class QMessageBox;

namespace tarvik {

class CheckResultLog {
public:
    // `folder` is created with its parents.
    CheckResultLog(const QString& folder, const QString& fileName);

    // A step that held or did not; a failed one fails the check for good.
    void record(bool ok, const QString& text);
    // A measurement that passes no verdict.
    void info(const QString& text);
    // A detail line written as it stands, without a verdict or an INFO head.
    void detail(const QString& text);
    // Rewrites the whole file; false (and a log line) when it cannot.
    bool write();

    bool passed() const { return passed_; }
    const QStringList& lines() const { return lines_; }
    QString path() const { return path_; }

private:
    QString path_;
    QStringList lines_;
    bool passed_ = true;
};

// Calls `handle` for every visible message box of the application: the
// message-box watchers of the checks answer through it.
void tarvikCheckEachMessageBox(const std::function<void(QMessageBox&)>& handle);
// Answers a box with Ok, else Yes, else accepts it.
void tarvikCheckAnswerOk(QMessageBox& box);
// One tick of the message-box watcher: every visible message box of the
// application becomes an INFO line of `log` and is answered with Ok, else
// Yes, else accepted.
void tarvikCheckAnswerMessageBoxes(CheckResultLog& log);

// The LAS and LAZ files of a folder, by name, as absolute paths.
QStringList tarvikCheckCloudFiles(const QString& folder);

// A copy of an input file in the folder "inputs" of the check's output
// folder, for a check whose steps let the program write beside its source
// (a .lax index, for one): the folder the user named is left as it was. An
// earlier copy is replaced. Empty when the copy could not be made.
QString tarvikCheckInputCopy(const QString& input, const QString& outputFolder);

// Lets the event loop run for `ms`, sleeping while nothing happens.
void tarvikCheckPumpEvents(int ms);
// Lets the event loop run until `done` holds or `ms` have passed; the
// condition's last answer. Between events the thread sleeps (a 5 ms timer
// wakes it to ask the condition, which other threads may change without an
// event), so a wait does not keep a core busy.
bool tarvikCheckPumpUntil(const std::function<bool()>& done, int ms);
// Events for `ms` as they come, sleeping while there are none; unlike
// tarvikCheckPumpEvents no nested event loop runs (objects deleted later stay
// until the caller's loop takes them).
void tarvikCheckPumpFor(int ms);

} // namespace tarvik
