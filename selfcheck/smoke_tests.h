#pragma once
// The quick tests built into the desktop program's start-up. Each writes one
// line to the diagnostics log ("INFO" on a pass, "ERROR" on a failure; the
// imagery test writes to standard error instead), destroys what it built and
// returns the process exit code: 0 on a pass, else its own failure code.

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QComboBox;
class QPushButton;
class QIODevice;
class QImage;
class QMenu;
class QNetworkAccessManager;

namespace tarvik {

class TarvikMainWindow;

// The main window as the program builds it, with every command installed; the
// tests below that need a window of their own are handed the program's builder.
using MainWindowBuilder = std::function<std::unique_ptr<TarvikMainWindow>()>;

// Window fitting into a 1920 x 1040 work area (fails with 5).
int tarvikQtSmokeTest();
// Catalog overlays on the 2D map: buffers drawn, and on top when ordered so (25).
int tarvikCatalogOverlaySmokeTest();
// The plan-view canopy shows crowns over the ground they stand on (35).
int tarvikCanopyPlanViewSmokeTest();
// Parameter pages of the workflow editor against the stand-alone dialogs (28).
int tarvikParameterParitySmokeTest(const MainWindowBuilder& build);
// That test on a built window: the first workflow editor below it offers on
// its pages what the stand-alone dialogs offer; `reason` names the first
// difference (empty without an editor).
bool tarvikCheckParameterParity(TarvikMainWindow& window, QString& reason);
// The assistant's generic action bridge (29).
int tarvikTarvikAIActionSmokeTest(const MainWindowBuilder& build);
// The Colorize and Create Tiles dialogs close when cancelled (30).
int tarvikDialogCancelSmokeTest(const MainWindowBuilder& build);
// Opens every menu and toolbar command once and writes what happened to
// `reportPath`; always 0.
int tarvikAllDialogsSmokeTest(const MainWindowBuilder& build, const QString& reportPath);
// The per-user report of the all-dialogs test: "tarvik_dialogs.txt" in the
// program's Logs folder (a fixed name in the shared temporary folder could be
// a link planted by another user).
QString tarvikAllDialogsReportPath();
// Docks, menus, toolbar and editor keep their contract (11 to 28 by check).
int tarvikUiContractSmokeTest(const MainWindowBuilder& build);
// The checks of that test on a built window, in order: 0 when all hold, else
// the code of the first that fails.
int tarvikCheckUiContract(TarvikMainWindow& window);
// The assistant's voice-engine selectors, their settings and the local voice
// tools dialog (34).
int tarvikVoiceEngineContractSmokeTest(const MainWindowBuilder& build);
// The checks of that test on a built window: 0 when all hold, else the number
// of the first that fails; `detail` is the settings record of check 6 once it
// ran. The two engine keys are put back as they were.
int tarvikCheckVoiceEngineContract(TarvikMainWindow& window, QString& detail);
// Checks 9 to 13 of that test: probe tools and models in the program's
// folder, the local voice tools dialog opened with `tools` and read by a
// timer, then the model choice and the input combo's Whisper entry. Removes
// the probes it made and puts the Whisper model setting back.
int tarvikCheckLocalVoiceTools(QPushButton& tools, QComboBox& input);
// The timer step of those checks: reads the open local voice tools dialog
// (group titles with their buttons, the two model lists), picks the small
// probe model and closes the dialog.
void tarvikInspectLocalVoiceTools(QStringList& groups, QStringList& whisperModels, QStringList& piperModels);
// A maximised main window restores inside the screen's work area (6).
int tarvikWindowStateSmokeTest(const MainWindowBuilder& build);
// Downloads the imagery of a fixed area twice, the second time cancelled at
// 30 %, printing to standard error; saves the first image to `imagePath`.
// 4 when the first image is empty or the cancelled download gave an image.
// `manager` null: one of its own.
int tarvikEarthImageryTest(const QString& imagePath, QNetworkAccessManager* manager = nullptr);

// Pixels whose red, green and blue each differ from `colour` by at most 18.
int tarvikCountPixelsNearColor(const QImage& image, const QColor& colour);
// Triggers the main window's action of exactly that text and rejects the
// dialog of that object name once it shows; true when it was seen. A modal
// dialog of another name is rejected after 10 s, so the test never hangs.
bool tarvikTriggerActionAndCancelDialog(TarvikMainWindow& window, const QString& actionText,
                                        const QString& dialogObjectName);
// Appends the menu's usable actions (not separators, enabled, with text),
// descending into submenus.
void tarvikCollectMenuActions(QMenu* menu, QList<QAction*>& actions);
// A key of the store "Morthane"/"Tarvik", synchronised first, as text.
QString tarvikReadSetting(const QString& key);
// The text as UTF-8 and a line feed, flushed.
void tarvikWriteCheckLine(QIODevice& device, const QString& text);

} // namespace tarvik
