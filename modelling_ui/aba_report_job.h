#pragma once
// The unattended modelling report job: reads a small job description, drives
// the open modelling window's pages and buttons as a user would (plots,
// response, predictors, fits, grid metrics, maps, uncertainty, reports),
// writes one PASS or FAIL line per step into "aba_report_job.txt",
// dismisses every message box that opens and closes the window at the end.
// GUI thread only.

#include <QMap>
#include <QString>

namespace tarvik {

class AbaModelingWindow;

// The job file's keys: trimmed lines "key=value" (not starting with "#"),
// a later line overriding an earlier one; an unreadable file gives none.
QMap<QString, QString> abaReadReportJob(const QString& path);

// Runs the job described by `jobFile` against the window, then rejects the
// window 200 ms after the last step. The outcome is the result file.
void tarvikRunAbaReportJob(AbaModelingWindow& window, const QString& jobFile);

} // namespace tarvik
