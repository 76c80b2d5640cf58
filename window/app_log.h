#pragma once
// The application log's line format: what a message looks like once shown, the
// time-stamped line, and appending that line to a log file. The main window
// only gathers the message and the paths; everything here is testable alone.

#include <QDateTime>
#include <QString>

namespace tarvik {

// The display form of a log message: known upper-case heads in sentence case
// ("DTM READY" -> "DTM ready"), "TOOL START"/"TOOL END"/"ERROR:" heads, and the
// whole word ERROR as "Error". Heads holding anything but A-Z, digits, space,
// "_" or "-" are left as they stand.
QString tarvikLogDisplayText(const QString& message);

// "<local time, ISO 8601 with milliseconds> | <text>".
QString tarvikLogLine(const QDateTime& when, const QString& text);

// Appends the line and a line feed to the file, creating it when missing.
// False when the file cannot be opened; the caller skips it without a message.
bool tarvikAppendLogLine(const QString& path, const QString& line);

// The line a finished tool run leaves in the log.
QString tarvikToolEndLine(const QString& toolName, bool success, qint64 durationMs, const QString& message);

// The tool run's duration: now - start when a start time was recorded (>= 1),
// else 0.
qint64 tarvikToolDurationMs(qint64 startMs, qint64 nowMs);

// Percent held to 0..100.
int tarvikClampPercent(int percent);

// The application log and the assistant log inside `logFolder`, named by the
// two readings of the start time.
QString tarvikApplicationLogPath(const QString& logFolder, const QDateTime& start);
QString tarvikAssistantLogPath(const QString& logFolder, const QDateTime& start);

// The first line every application log receives.
QString tarvikBackendInitializedMessage(const QString& version, const QString& qtVersion, int threads,
                                        const QString& appLogPath);

} // namespace tarvik
