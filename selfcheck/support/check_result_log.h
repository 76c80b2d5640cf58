#pragma once
// The result file of a built-in check that is rewritten after every line, so
// that a check that hangs or is killed still leaves every line so far and a
// verdict that reflects them: the lines ("PASS ", "FAIL " or "INFO " and a
// text), a line feed, "RESULT PASS" or "RESULT FAIL" and a line feed.

#include <QString>
#include <QStringList>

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

// The same kind of line in a list of lines a check writes at its end:
// appends "PASS " or "FAIL " and `text` to `lines`; `passed` stays true only
// while every step has passed.
void tarvikCheckResultLine(QStringList& lines, bool& passed, bool ok, const QString& text);

} // namespace tarvik
