#pragma once
// The "--ui-regression-test" self-check: one run that drives the real main
// window, its workflow editor and the engines behind them through scripted
// assertions, group after group, and writes every line into
// "regression_results.txt" of the output folder at the end.

#include <QString>
#include <QStringList>

class QListWidget;

namespace tarvik {

class TarvikMainWindow;
class TarvikFlowEditor;
class TarvikFlowView;

// The lines of one run and its verdict: "PASS "/"FAIL " lines clear the
// verdict on the first failure; detail lines leave it alone.
struct UiRegressionRecord {
    QStringList lines;
    bool passed = true;

    void check(bool ok, const QString& text);
    void detail(const QString& text);
};

// The editor widgets the groups drive; either may be missing.
struct UiRegressionEditorParts {
    TarvikFlowEditor* editor = nullptr;
    TarvikFlowView* view = nullptr;
    QListWidget* palette = nullptr;
};

// Searches the window's workflow editor depth first in child order: the first
// TarvikFlowView, and the first list holding an item "Pixel-based modeling".
UiRegressionEditorParts tarvikUiRegressionEditorParts(TarvikMainWindow& window);

// The workflow editor groups and the reduced-width toolbar group, in order.
void tarvikUiRegressionEditorGroups(TarvikMainWindow& window, const UiRegressionEditorParts& parts,
                                    const QString& folder, UiRegressionRecord& record);

// Writes the lines joined by line feeds and one final line feed into
// "regression_results.txt" of `folder`, replacing the file. False when it
// could not be written.
bool tarvikWriteUiRegressionResults(const QString& folder, const QStringList& lines);

// The whole run with `folder` (created with its parents) as output and project
// folder. True only when every assertion held and the result file was written.
bool tarvikRunUiRegressionChecks(TarvikMainWindow& window, const QString& folder);

} // namespace tarvik
