#pragma once
// The message boxes that come up while a built-in check runs: found and
// answered without a user, each noted in the check's result file.

#include <functional>

class QMessageBox;

namespace tarvik {

class CheckResultLog;

// Calls `handle` for every visible message box of the application: the
// message-box watchers of the checks answer through it.
void tarvikCheckEachMessageBox(const std::function<void(QMessageBox&)>& handle);
// Answers a box with Ok, else Yes, else accepts it.
void tarvikCheckAnswerOk(QMessageBox& box);
// One tick of the message-box watcher: every visible message box of the
// application becomes an INFO line of `log` and is answered with Ok, else
// Yes, else accepted.
void tarvikCheckAnswerMessageBoxes(CheckResultLog& log);

} // namespace tarvik
