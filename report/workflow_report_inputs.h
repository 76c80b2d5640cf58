#pragma once
// What the processing report learns from the workflow itself: one record per
// enabled node in execution order (description, method summary, status and
// stage snapshot), one pipeline row per node, the links between enabled
// nodes, the products found in nodes' own output folders, and a summary of the
// source LAS/LAZ files. Texts are English and may hold HTML entities, as the
// report inserts them into its page unchanged.

#include <filesystem>
#include <string>
#include <vector>

#include "report/report_data.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

// One sentence on what a node of this kind does.
std::string workflow_tool_description(WorkflowTaskType type);

// The node's method and main settings ("TIN / Delaunay &middot; resolution
// 1.00 m"); decimals fixed at two.
std::string workflow_node_method_summary(const WorkflowNode& node);

// "Complete", "Complete (reused)", "Complete (includes cached tile stages)",
// "Failed", "Skipped", "Running" or "Not processed".
std::string workflow_node_status(const WorkflowNode& node);

// Replaces the report's node records, pipeline rows and links with those of
// the enabled nodes (topological order, else storage order), and clears the
// product sections whose node kinds the workflow does not hold.
void collect_workflow_report_nodes(const WorkflowGraph& graph, ReportData& report);

// Takes the sections `report` lacks from `other`: terrain model, canopy
// height model, grid rasters, metric tables, clipped plots and trees. A
// section the report has is never replaced.
void merge_missing_report_sections(ReportData& report, const ReportData& other);

// The products in the output folders of the enabled nodes, each folder read
// once, merged into the sections the report lacks.
void collect_node_folder_reports(const WorkflowGraph& graph, ReportData& report, bool catalogRun);

// The dataset facts of the source files' headers; unreadable files are
// skipped and nothing changes when none reads.
void summarize_report_sources(const std::vector<std::filesystem::path>& sources, ReportData& report);

} // namespace tarvik
