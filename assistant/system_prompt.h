#pragma once
// The instructions every chat request of TarvikAI carries: how it behaves
// and which actions it may ask for, the registry of the program's tools,
// methods, defaults and outputs, and the live state of the open project.

#include <QString>

#include <cstdint>

namespace tarvik {

class TarvikMainWindow;

// What the project context reports, gathered from the window at the moment
// of a request. Extents in source units.
struct TarvikAIProjectFacts {
    bool hasScene = false;
    std::uint64_t files = 0;
    std::uint64_t sourcePoints = 0;
    std::uint64_t residentPoints = 0;
    bool streaming = false;
    // Of the extent the sources' headers describe, else the resident one.
    double width = 0.0;
    double height = 0.0;
    double minZ = 0.0;
    double maxZ = 0.0;
    std::uint64_t rasters = 0;
    std::uint64_t vectors = 0;
    QString activeTool; // the running standalone tool; empty when none
    bool hasEditor = false;
    int enabledStages = 0;
    int completeStages = 0;
    int failedStages = 0;
    int runningStages = 0;
    bool stopEnabled = false;
    std::int64_t lastRunFinishedMs = 0; // 0: no run reported yet
    std::int64_t nowMs = 0;
};

// The fixed behaviour text: who the assistant is, its rules and its actions.
QString tarvikAIBehaviourText();
// The fixed registry of tools, methods, defaults and outputs.
QString tarvikAIToolRegistryText();
// The "LIVE PROJECT:" lines of the facts.
QString tarvikAIProjectContextText(const TarvikAIProjectFacts& facts);
// The facts of the window now; `lastRunFinishedMs` is when the assistant last
// reported the end of a run it started (0 when none).
TarvikAIProjectFacts tarvikAIProjectFacts(const TarvikMainWindow& window, std::int64_t lastRunFinishedMs);
QString tarvikAIProjectContext(const TarvikMainWindow& window, std::int64_t lastRunFinishedMs);
// Behaviour text, registry and project context, each separated by a blank line.
QString tarvikAISystemPrompt(const TarvikMainWindow& window, std::int64_t lastRunFinishedMs);

} // namespace tarvik
