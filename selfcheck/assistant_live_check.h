#pragma once
// The "--tarvikai-live-test" check: a real conversation with a language-model
// provider through the main window's assistant, optionally after registering
// a folder of test tiles as a streamed collection. Its report is a
// transcript: the connection status, then per turn the conversation entries
// it produced, the newest assistant bubble, the status text and how long the
// turn took, and at the end the enabled workflow nodes and the Catalog
// summary. The provider's address is the provider's own setting (for a
// custom provider its endpoint, for the local model service its address), so
// the check runs as well against a service on this computer.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// The key in a key file's text: among the tokens split at white space, with
// every quote removed, the first that begins with "sk-", "sk_" or "AIza";
// empty when none does.
QString tarvikLiveCheckKeyFromText(const QString& text);

// Plays `turns` (empty ones skipped) and writes reportPrefix +
// "_tarvikai_report.txt". False when the provider is not among the
// provider choices (no report then) or a turn's reply did not finish.
// `keyFile` and `tilesFolder` may be "-" for none.
bool tarvikRunTarvikAILiveCheck(TarvikMainWindow& window, const QString& provider, const QString& model,
                                const QString& keyFile, const QStringList& turns, const QString& tilesFolder,
                                const QString& reportPrefix);

} // namespace tarvik
