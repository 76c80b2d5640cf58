#pragma once
// The "--batch9-check" self-check: a group of otherwise unrelated panels with
// one small cloud loaded: the assistant's local-model table, the Catalog
// panel's "Set up..." with its "Cores and tiles" dialog, the assistant's
// voice-conversation box, the flight path of the flight-through window, the
// tile states of the 3DEP map, and a modelling figure drawn for the
// workspace and again for the report.

#include <QString>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// The text of the first label below `dialog` (in child order) that mentions
// Ollama or the recommended models; empty without one.
QString tarvikCheckOllamaStatusText(QWidget* dialog);

// Runs the check, writing "batch9_check.txt" and its pictures into
// `outputFolder` (created). True when every assertion passed and the result
// file was written.
bool tarvikRunBatch9Check(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
