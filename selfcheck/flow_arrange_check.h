#pragma once
// The "--tarvikflow-arrange-check" self-check of the workflow editor's
// automatic layout: after a workflow is loaded, a box dropped from the
// palette, a box deleted, the Arrange button and the default template, the
// boxes stand in columns with the same 60-unit gap between boxes and between
// columns, none overlaps and every link runs left to right; a box dragged
// with the mouse stays where it was put.

#include <QString>

namespace tarvik {

class TarvikMainWindow;
struct WorkflowGraph;

// The layout of a graph as the check measures it (boxes 250 x 118 units).
struct FlowArrangeMeasure {
    int boxes = 0;
    int columns = 0;       // distinct x, rounded to whole units
    int overlaps = 0;      // pairs of boxes sharing a positive area
    int wrongGaps = 0;     // neighbours in a column not 178 apart, columns not 310 apart (0.5 tolerance)
    int backwardLinks = 0; // links whose source is not left of their target
    bool ok() const { return overlaps == 0 && wrongGaps == 0 && backwardLinks == 0; }
};
FlowArrangeMeasure tarvikMeasureFlowArrangement(const WorkflowGraph& graph);

// Writes "tarvikflow_arrange_check.txt" and five pictures of the editor into
// `outputFolder` (created). True when every line passed and the result file
// was written.
bool tarvikRunFlowArrangeCheck(TarvikMainWindow& window, const QString& workflow, const QString& outputFolder);

} // namespace tarvik
