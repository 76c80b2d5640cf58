#pragma once
// The "--tarvikflow-palette-check" self-check: the workflow editor's tool
// palette lists only airborne processing tools. The editor the main window
// built is inspected as it is; nothing is shown.

#include <QString>
#include <QStringList>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// The names the palette must never offer (exact, case-sensitive).
const QStringList& tarvikFlowPaletteExcludedNames();

// The texts of the palette below `editor`: the first list (in the toolkit's
// order) that holds an item reading exactly "Input LAS/LAZ"; empty without
// one.
QStringList tarvikFlowPaletteEntries(const QWidget* editor);

// The result text of `entries`: the count, one indented line per entry, the
// excluded names among them (or "none") and the verdict line; `passed` when
// there are entries and none is excluded.
QString tarvikFlowPaletteReport(const QStringList& entries, bool& passed);

// Writes the entries, those that must not be offered and the verdict
// ("TARVIKFLOW PALETTE CHECK RESULT: PASS" or "... FAIL") to `resultFile`.
// True when the palette has entries, none of them excluded, and the file was
// written.
bool tarvikRunFlowPaletteCheck(TarvikMainWindow& window, const QString& resultFile);

} // namespace tarvik
