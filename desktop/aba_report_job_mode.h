#pragma once
// The "--aba-report-job" mode: one area-based modelling job, described by a
// job file, run unattended through the real modelling window, whose verdict
// is the job's own result file "aba_report_job.txt".

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// The value of `key` ("project=" or "out=") in a job file's text as this mode
// reads it: a line that, trimmed, begins exactly with the key; its value is
// the rest of the line, trimmed; the last such line wins; empty when none.
QString tarvikAbaJobModeValue(const QString& jobText, const QString& key);

// Points "TARVIK_ABA_REPORT_JOB" at the job file, opens the project the job
// names (nothing when it does not resolve), shows the window, opens the
// modelling window and waits for the job to close it, then reads the job's
// result file in the job's "out=" folder (the window's modelling folder when
// none). True when that file holds "RESULT PASS".
bool tarvikRunAbaReportJobMode(TarvikMainWindow& window, const QString& jobFile);

} // namespace tarvik
