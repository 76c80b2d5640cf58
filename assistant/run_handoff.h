#pragma once
// The last step between the conversation and a processing run: a short
// confirmation typed by the user ("yes", "run it", "pode rodar") starts what
// the conversation asked for; the run setup dialog confirms the input files,
// full data or Catalog, the report and the final products; the confirmed plan
// goes to the standalone tools one dialog at a time or to a connected
// workflow started at once; the CHM-only chain; and the outcome of every run
// told in the chat. No pending run is stored: a confirmation reads the plan
// from the conversation again.

#include <QJsonObject>
#include <QString>

namespace tarvik {

class AssistantChat;
class TarvikMainWindow;
struct CatalogRunSummary;

// What a message says about starting a run.
struct TarvikAIConfirmation {
    bool phrase = false;   // the whole message is a confirmation ("ok, run it!")
    bool embedded = false; // it holds one ("... go ahead ...")
    bool verb = false;     // it holds a run verb
    bool question = false;
};
TarvikAIConfirmation tarvikAIReadConfirmation(const QString& message);

// The chat's report of a run that ended. `stages`/`finished`/`failed` count
// the enabled workflow nodes; `hasEditor` false when there is no editor.
QString tarvikAIRunResultText(bool catalog, bool hasEditor, int stages, int finished, int failed,
                              const CatalogRunSummary& summary);

// The summary of a configured CHM chain, naming the methods the nodes got.
QString tarvikAIChmChainMessage(int groundMethod, double groundResolution, int dtmMethod, double dtmResolution,
                                int normalizationMethod, const QString& chmMethod, double chmResolution,
                                double subcircle, bool catalog);

// What the run setup dialog shows before it asks.
struct TarvikAIRunSetupFacts {
    int sources = 0;
    double totalGB = 0.0;
    QString firstName; // file name of the only source
};
// The recommendation of the dialog: Catalog for several files or 2 GB and more.
bool tarvikAIRecommendCatalog(const TarvikAIRunSetupFacts& facts);

// Handles a confirmation typed into the chat; false when the message should
// go on to the model.
bool tarvikAIIsRunConfirmation(TarvikMainWindow& window, AssistantChat& chat, const QString& message,
                               bool showUserBubble);
// Starts a confirmed plan: the standalone tools one at a time, or the workflow.
bool tarvikAIStartRequestedPlan(TarvikMainWindow& window, AssistantChat& chat, const QJsonObject& plan);
// The run setup dialog on the plan (changed in place on Start); true on Start
// with a valid choice, and at once when no source is loaded.
bool tarvikAIShowRunSetup(TarvikMainWindow& window, QJsonObject& plan);
// Builds and configures only the CHM chain.
bool tarvikAIConfigureChmChain(TarvikMainWindow& window, const QJsonObject& settings, QString& message);
// Runs the open workflow; a run that throws is stopped with its message.
void tarvikAIRunFlowSafely(TarvikMainWindow& window);
// Tells the chat how the run that just ended went and stamps the time.
void tarvikAIReportRunResult(TarvikMainWindow& window, AssistantChat& chat, bool catalog);

} // namespace tarvik
