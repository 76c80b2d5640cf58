#pragma once
// The "--tarvikflow-no-project-check" self-check: a workflow run while no
// project folder is set (as after New project) writes its products under the
// fallback project folder, never into the folder of the installed program.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Opens `cloud`, loads `workflow` (a ground filtering node is expected),
// runs it and writes the lines to `resultFile` (its folder is not created),
// ending in "TARVIKFLOW NO PROJECT CHECK RESULT: PASS" or "... FAIL". True
// when every line passed and the result file was written.
bool tarvikRunFlowNoProjectCheck(TarvikMainWindow& window, const QString& cloud, const QString& workflow,
                                 const QString& resultFile);

} // namespace tarvik
