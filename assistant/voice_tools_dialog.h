#pragma once
// The "TarvikAI | Local voice tools" window: what of Whisper and Piper is
// installed, the model or voice in use, installing from the configured
// sources and adding a program or model the user downloaded.

#include <QString>

class QDialog;
class QNetworkAccessManager;
class QWidget;

namespace tarvik {

// Builds the window filled from the tools folder; the caller shows it.
// `network` (may be null) carries the installers' downloads.
QDialog* tarvikBuildLocalVoiceToolsDialog(QWidget* parent, QNetworkAccessManager* network = nullptr);
// Builds and runs the window modally.
void tarvikLocalVoiceToolsDialog(QWidget* parent);

// Copies a chosen program or model into tools/<tool>: written under a
// temporary name and moved over the target only when complete, so a failed
// copy keeps the earlier file. A program keeps its executable bit. False with
// the reason.
bool tarvikCopyVoiceToolFile(const QString& chosen, const QString& tool, const QString& toolsFolder,
                             QString& error);

} // namespace tarvik
