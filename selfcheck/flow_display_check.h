#pragma once
// The "--tarvikflow-display-check" self-check: a workflow with tree detection
// run twice on an opened cloud, without and with the processing report, and
// what the window shows after each run (tree ids, the tree-id colouring, the
// tree layers, the report message).

#include <QString>
#include <QStringList>

class QMessageBox;

namespace tarvik {

class TarvikMainWindow;

// One tick of the workflow checks' answerer: every visible message box not
// seen before becomes an "INFO message box: <title> | <text>" line (the text
// cut to 300 characters, on one line), counts in `reportMessages` when its
// title names a report, and is answered Yes, else OK, else rejected once the
// event loop runs again.
void tarvikCheckAnswerMessageBox(int& reportMessages, QStringList& lines);
// The quiet answerer of the workflow runs: every visible message box is
// answered at once with OK, else No, else rejected, recording nothing, so a
// box that survives is answered again on the next tick.
void tarvikCheckDismissMessageBoxes();
// The INFO line of one box.
QString tarvikCheckMessageBoxInfoLine(const QMessageBox& box);

bool tarvikRunFlowDisplayCheck(TarvikMainWindow& window, const QString& cloud, const QString& workflow,
                               const QString& outputFolder);

} // namespace tarvik
