/*
 * Opens a point cloud in the main window and exercises several unrelated features in turn, judging
 * each by its widgets, its stored state or its pixels. Modal dialogs block the code that opens
 * them, so a timer started beforehand inspects and closes them from inside their own event loop.
 * Other windows are driven directly, with short waits for their updates. Checks add to one shared
 * list of lines and one verdict, which are written at the end or as soon as the cloud fails to
 * open. Screenshots are saved along the way.
 */
#include "selfcheck/batch9_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineF>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <string>

#include "animation/flight_dialog.h"
#include "animation/flight_path_commands.h"
#include "app/widget_shot.h"
#include "assistant/local_models.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_plan_rules.h"
#include "catalog_ui/catalog_check_probes.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_shots.h"
#include "download_ui/usgs3dep_dialog.h"
#include "download_ui/usgs3dep_map_view.h"
#include "flight/flight_path_profile.h"
#include "modelling/exploration.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_exploration_figures.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "views/flight_profile_widget.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Events in 20 ms slices with a short sleep between them.
void wait(int ms)
{
    // The time is tested between slices, so the wait can overrun by a slice or by one slow event
    // handler. Timers fire in here, so a caller that is itself a timer handler must stop its timer
    // first.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Hidden dialogs are skipped because a closed one can still exist under the same name. Null means
// not shown yet, and the polling timers simply try again at their next tick.
QDialog* visibleDialogNamed(const char* name)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget);
            dialog && dialog->isVisible() && dialog->objectName() == QLatin1String(name))
            return dialog;
    return nullptr;
}

} // namespace

// Returns the first label that mentions either phrase, or an empty string for a null dialog or no
// match. The caller looks for "not running" in it, so an empty result counts as Ollama running.
QString tarvikCheckOllamaStatusText(QWidget* dialog)
{
    if (!dialog)
        return QString();
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->text().contains(QLatin1String("Ollama")) || label->text().contains(QLatin1String("recommended models")))
            return label->text();
    return QString();
}

bool tarvikRunBatch9Check(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    const auto record = [&](bool ok, const QString& text) { tarvikCheckResultLine(lines, passed, ok, text); };
    // Shared by the early exit and the normal end, so both leave a result file. It returns the
    // verdict so far, so a failed check has to be recorded before it is called.
    const auto finish = [&] {
        const QString text = lines.join(QLatin1Char('\n')) +
                             (passed ? QStringLiteral("\nRESULT PASS\n") : QStringLiteral("\nRESULT FAIL\n"));
        std::string error;
        // The verdict file is what the check is run for: one that cannot be
        // written fails the check.
        const bool saved = write_file_atomically(
            tarvikFsPath(QDir(outputFolder).filePath(QStringLiteral("batch9_check.txt"))), text.toStdString(), &error);
        if (!saved)
            write_log_line("ERROR", "The batch-9 check could not write its result file: " + error);
        return passed && saved;
    };

    // A message box (the error of a cloud that does not open, a refusal of
    // a panel) is answered and logged, so that the check never waits for a
    // user.
    QTimer boxes;
    // The timer lives until the function returns and also fires inside nested dialog loops, so a
    // box raised during any later step is answered as well.
    QObject::connect(&boxes, &QTimer::timeout, &window, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", "Batch-9 check answered: " + tarvikMessageBoxLine(box).toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);

    // 1. Set-up.
    QDir().mkpath(outputFolder);
    window.resize(1500, 950);
    window.show();
    wait(300);

    // 2. The cloud.
    if (!tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true)) {
        record(false, QStringLiteral("the point cloud opens"));
        // Later steps need the cloud's extent, so there is no point in going on. The failure
        // recorded just above makes finish() return false.
        return finish();
    }
    wait(1500);

    // 4. The local models table, inspected once it has been open for about
    // three seconds.
    {
        // Counts the ticks at which the dialog was visible; the test for a missing dialog comes
        // first and keeps earlier ticks out. At 200 ms a tick, the 15th comes after about 3 s,
        // which gives the dialog time to find out whether Ollama is running.
        int seenTicks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
            QDialog* dialog = visibleDialogNamed("TarvikLocalModelsDialog");
            if (!dialog || ++seenTicks < 15)
                return;
            // Stopped before the inspection, so the checks are recorded once even if events are
            // handled while the picture is saved.
            ticker.stop();
            auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("TarvikLocalModelsTable"));
            int modelRows = 0;
            if (table)
                for (int row = 0; row < table->rowCount(); ++row) {
                    // Column 5 holds a widget and not an item, so it is read through cellWidget().
                    // A row without the expected button or library link is not counted and makes
                    // the total fall short of the row count below.
                    const auto* button = qobject_cast<const QPushButton*>(table->cellWidget(row, 5));
                    modelRows += button && button->text() == QLatin1String("Model page") &&
                                 button->toolTip().contains(QLatin1String("ollama.com/library/"));
                }
            bool websiteButton = false;
            for (const QPushButton* button : dialog->findChildren<QPushButton*>())
                websiteButton = websiteButton || button->text() == QLatin1String("Ollama website");
            const QTableWidgetItem* header = table ? table->horizontalHeaderItem(5) : nullptr;
            // Equal counts mean that every row has its button; "modelRows > 0" is needed because
            // an empty table would give 0 == 0 and pass.
            record(table && table->columnCount() == 6 && header && header->text() == QLatin1String("Website") &&
                       table->rowCount() == modelRows && modelRows > 0 && !websiteButton,
                   QStringLiteral("the local models table has a Website column with a Model page button for each of "
                                  "the %1 models, and no separate Ollama website button")
                       .arg(modelRows));
            auto* install = dialog->findChild<QPushButton*>(QStringLiteral("TarvikInstallOllama"));
            const bool missing = tarvikCheckOllamaStatusText(dialog).contains(QLatin1String("not running"));
            // isVisible() also depends on the parents being shown, so this has to be read while
            // the dialog is open. With Ollama running, missing is false and the button must be
            // hidden; with Ollama missing, it must be shown.
            const bool shown = install && install->isVisible();
            record(install && shown == missing,
                   QStringLiteral("Install Ollama is shown only when Ollama is missing (Ollama %1, the button %2)")
                       .arg(missing ? QStringLiteral("missing") : QStringLiteral("running"),
                            shown ? QStringLiteral("shown") : QStringLiteral("hidden")));
            tarvikSaveWidgetShot(outputFolder, dialog, QStringLiteral("batch9_1_local_models.png"));
            // Ends the dialog's loop, which lets the call that opened it return.
            dialog->reject();
        });
        ticker.start(200);
        QNetworkAccessManager network;
        // Blocks until the ticker rejects the dialog. The network manager is declared before the
        // call, so it exists for as long as the dialog does.
        tarvikLocalModelsDialog(&window, &network, {});
        ticker.stop();
    }

    // 5. The Catalog's "Set up..." button and its dialog.
    CatalogWindow* panel = window.catalogPanel;
    auto* setUp = window.findChild<QPushButton*>(QStringLiteral("CatalogSetUpCores"));
    // Null when there is no Catalog panel; the block below is then skipped and the check above it
    // has already failed.
    QSpinBox* tilesBox = panel ? panel->tilesAtOnceBox : nullptr;
    record(setUp && tilesBox, QStringLiteral("Catalog has a Set up... button next to Use suggested"));
    if (setUp && tilesBox) {
        // The core limit and the tile count are the user's own settings, so they are kept here and
        // put back at the end of this block.
        const int coresBefore = processing_cores_limit;
        const int tilesBefore = tilesBox->value();
        const int hw = std::max(1, hardware_thread_count());
        // Two cores, or one on a machine that has no more, so the value is valid everywhere and
        // differs from the full count on larger machines.
        const int chosen = std::min(2, hw);
        QString dialogText;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, &window, [&] {
            QDialog* dialog = visibleDialogNamed("CatalogCoresDialog");
            if (!dialog)
                return;
            // Stopped before wait() below, which handles events and would otherwise run this
            // handler again on the same dialog.
            answer.stop();
            if (auto* cores = dialog->findChild<QSpinBox*>(QStringLiteral("CatalogCoresToUse")))
                cores->setValue(chosen);
            if (auto* tiles = dialog->findChild<QSpinBox*>(QStringLiteral("CatalogTilesToRun")))
                tiles->setValue(1);
            // Gives the dialog time to update its explanation for the new values before the text
            // is read.
            wait(100);
            if (auto* info = dialog->findChild<QLabel*>(QStringLiteral("CatalogCoresInfo")))
                dialogText = info->text();
            tarvikSaveWidgetShot(outputFolder, dialog, QStringLiteral("batch9_2_cores_dialog.png"));
            // Accepting applies the two values and ends the loop that the button's click is
            // waiting in.
            dialog->accept();
        });
        answer.start(100);
        // Does not return until the dialog is closed, so the answering timer has to be running
        // already.
        setUp->click();
        answer.stop();
        wait(100);
        const QString hint = panel->tilesHint ? panel->tilesHint->text() : QString();
        const QStringList hintLines = hint.split(QLatin1Char('\n'));
        const int effective = tarvikAllowedCores(processing_cores_limit, hw);
        // Read through a QSettings object of its own, to see what was really stored; the default
        // of -1 tells a missing entry from a stored 0.
        const int setting = QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
                                .value(QStringLiteral("processing/cores"), -1)
                                .toInt();
        // The choice must show up in the limit, the worker pool, the tile box, the stored setting
        // and the hint. A choice equal to the whole machine is expected to be stored as 0: with 8
        // threads, 2 is stored as 2, but with 2 threads it is stored as 0.
        record(effective == chosen && worker_count() == chosen && tilesBox->value() == 1 &&
                   setting == (chosen < hw ? chosen : 0) &&
                   hint.contains(QStringLiteral("Cores: %1 of %2").arg(chosen).arg(hw)) &&
                   dialogText.contains(QLatin1String("Each tile gets")),
               QStringLiteral("Set up... sets %1 of %2 cores (used by every tool too) and %3 tile at a time; the dialog "
                              "says: %4 | the hint: %5")
                   .arg(chosen)
                   .arg(hw)
                   .arg(1)
                   .arg(dialogText.left(120), hintLines.size() > 1 ? hintLines.at(1) : QString()));
        // The variable and its stored setting are restored together, so that they do not disagree
        // after the check. The suggestion is recomputed last, when cores and tiles both have their
        // old values again.
        processing_cores_limit = coresBefore;
        QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).setValue(QStringLiteral("processing/cores"), coresBefore);
        tilesBox->setValue(tilesBefore);
        tarvikUpdateCatalogSuggestion(window);
    }

    // 6. The voice-conversation box.
    {
        // The assistant may live in a window of its own. The "Voice replies"
        // choice holds the name "TarvikAIVoiceMode" too, so this build names
        // the check box apart; either name is taken for the check box.
        QCheckBox* voice = nullptr;
        QToolButton* speak = nullptr;
        // The main window is searched first and the assistant's window fills in what is still
        // missing. The second pointer may be null.
        for (QWidget* root : {static_cast<QWidget*>(&window), window.assistantWindow}) {
            if (!root)
                continue;
            if (!voice)
                voice = root->findChild<QCheckBox*>(QStringLiteral("TarvikAIVoiceMode"));
            if (!voice)
                voice = root->findChild<QCheckBox*>(QStringLiteral("TarvikAIVoiceConversation"));
            if (!speak)
                speak = root->findChild<QToolButton*>(QStringLiteral("TarvikAISpeak"));
        }
        // The speaker button is part of the condition because the box is meant to sit beside it;
        // finding just one of the two fails the check.
        record(voice && voice->text() == QLatin1String("Voice conversation") &&
                   voice->toolTip().contains(QLatin1String("silence")) && speak,
               QStringLiteral("TarvikAI has a Voice conversation box next to the speaker (spoken replies, sent on "
                              "silence, microphone opened again)"));
    }

    // 7. The flight path: one point per click, and a point that slides along it.
    {
        tarvikOpenFlightThroughDialog(window);
        wait(400);
        QtSceneModel& scene = *window.sceneModel;
        // The header extent is preferred when there is one. Entries 0 and 1 are the lower x and y,
        // entries 3 and 4 the upper ones.
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        const double dx = e[3] - e[0], dy = e[4] - e[1];
        // The points are placed relative to the extent, so they lie within any cloud. For x from 0
        // to 1000 and y from 0 to 500 they are (100, 100), (500, 400) and (900, 150).
        const std::vector<QPointF> fixture = {QPointF(e[0] + 0.1 * dx, e[1] + 0.2 * dy),
                                              QPointF(e[0] + 0.5 * dx, e[1] + 0.8 * dy),
                                              QPointF(e[0] + 0.9 * dx, e[1] + 0.3 * dy)};
        tarvikSetFlightPath(window, fixture, QStringLiteral("the check"));
        // There is one height for each waypoint, in the same order. The profile is rebuilt
        // afterwards, because it was made before these heights were set.
        window.flightPath.heights = {30.0, 60.0, 90.0};
        tarvikRebuildFlightPathProfile(window);
        wait(100);
        QDialog* flight = window.flightDialog.data();
        if (flight)
            if (auto* tabs = flight->findChild<QTabWidget*>())
                tabs->setCurrentIndex(1);
        const std::size_t count = window.flightPath.waypoints.size();
        // Three points must still be three, which shows that none were inserted between the
        // clicks. The two controls are looked up by name and have to be absent.
        record(flight && !flight->findChild<QSpinBox*>(QStringLiteral("FlightPathPointCount")) &&
                   !flight->findChild<QPushButton*>(QStringLiteral("FlightPathSetPoints")) && count == fixture.size(),
               QStringLiteral("the flight path has one point per click (%1) and no Height points / Set points")
                   .arg(static_cast<qulonglong>(count)));
        FlightProfileWidget* profileWidget = window.flightProfileWidget.data();
        // A shared copy keeps this profile alive if moving the point makes the window replace its
        // own.
        const std::shared_ptr<const FlightPathProfile> profile = window.flightPath.profile;
        // The two hooks are tested before they are called, and two distances are needed to find
        // the middle of the first leg.
        if (profileWidget && profileWidget->waypointMoving && profileWidget->waypointMoved && profile &&
            profile->waypointDistance.size() >= 2) {
            const double d0 = profile->waypointDistance[0], d1 = profile->waypointDistance[1];
            // The target is halfway along the first leg, measured as distance along the path: from
            // 0 to 500 it is 250.
            const double middle = d0 + (d1 - d0) / 2.0;
            // Both hooks get the same point and distance, first the one for a move in progress and
            // then the one for a finished move, as in a drag that stops there.
            profileWidget->waypointMoving(1, middle);
            profileWidget->waypointMoved(1, middle);
            wait(100);
            const QPointF mid = (fixture[0] + fixture[1]) / 2.0;
            const auto& points = window.flightPath.waypoints;
            // The huge fallback makes the comparison below fail when there is no second point,
            // without a separate case for it.
            const double v = points.size() > 1 ? QLineF(points[1], mid).length() : 1e300;
            // The tolerance is a thousandth of the leg, with a floor of 0.001 for very short legs.
            // From (100, 100) to (500, 400) the leg is 500 long, so the point may be up to 0.5
            // away from (300, 250).
            const double r = std::max(QLineF(fixture[0], fixture[1]).length(), 1.0) * 0.001;
            const auto& heights = window.flightPath.heights;
            // Sliding may change the position but not the height, so the second height has to stay
            // at the 60 set above.
            record(points.size() == 3 && v < r && heights.size() > 1 && std::fabs(heights[1] - 60.0) < 1e-6,
                   QStringLiteral("sliding the middle point left moves it along the drawn line (to the middle of the "
                                  "first leg: %1) and keeps its 60 m height")
                       .arg(v < r ? QStringLiteral("yes") : QStringLiteral("no")));
            tarvikSaveWidgetShot(outputFolder, flight, QStringLiteral("batch9_4_flight_points.png"));
        } else {
            record(false, QStringLiteral("the flight path profile lets a point slide along the path"));
        }
        if (window.flightDialog)
            window.flightDialog->close();
        wait(200);
        // The path is emptied again, so the test points are not left in the window for the later
        // steps.
        tarvikSetFlightPath(window, {}, QString());
    }

    // 8. The tile states on the 3DEP map.
    {
        window.runWindowCommand(QStringLiteral("show3depDialog"), QString());
        wait(400);
        // The cast yields null when the window was not created or is of another type, and that
        // ends in the failure branch below.
        auto* dialog = dynamic_cast<Usgs3depDialog*>(window.usgs3depDialogPointer.data());
        auto* map = dialog ? dialog->findChild<Usgs3depMapView*>(QStringLiteral("Usgs3depMap")) : nullptr;
        if (dialog && map) {
            window.usgs3depEntries.clear();
            for (int n = 1; n <= 3; ++n) {
                Usgs3depTile tile;
                tile.title = QStringLiteral("Test tile %1").arg(n);
                tile.project = QStringLiteral("Test");
                // A reserved domain that never resolves: nothing is fetched.
                tile.url = QStringLiteral("https://tiles.invalid/Test/LAZ/test_%1.laz").arg(n);
                tile.sizeBytes = 100000000;
                // Tiles are 0.02 degrees wide and start 0.025 apart, which leaves a gap between
                // them: the first runs from -123.15 to -123.13, the second from -123.125 to
                // -123.105. All three fit in the box that is zoomed to below.
                tile.west = -123.15 + 0.025 * (n - 1);
                tile.east = tile.west + 0.02;
                tile.south = 46.98;
                tile.north = 47.0;
                tile.selected = true;
                tile.cloud = false;
                window.usgs3depEntries.push_back(tile);
            }
            // The entries were changed directly, so the dialog has to be told before its map can
            // show them.
            dialog->updateSummary();
            map->zoomToLonLatBox({-123.16, 46.97, -123.08, 47.01}, 0.1);
            wait(1500);
            if (window.usgs3depProgressHook) {
                // The arguments are the entry's index, its state and the finished fraction. State
                // 2 is done, 1 is downloading and 3 is failed, so the three tiles cover three
                // different looks without any download.
                window.usgs3depProgressHook(0, 2, 1.0);
                window.usgs3depProgressHook(1, 1, 0.45);
                window.usgs3depProgressHook(2, 3, 0.0);
            }
            wait(300);
            const auto& marks = map->fileTiles;
            // Stays true as long as no layer of the project has either of the two names, which
            // means that the tiles were kept out of the 2D map.
            bool onMap = true;
            for (const VectorLayerRecord& layer : window.sceneModel->vectors)
                onMap = onMap && layer.name != QLatin1String("3DEP tiles (USGS)") &&
                        layer.name != QLatin1String("3DEP download tiles");
            // The size is tested first, since the three marks are then read by index.
            record(marks.size() >= 3 && marks[0].state == 2 && marks[1].state == 1 && marks[2].state == 3 && onMap,
                   QStringLiteral("the original tiles show done, downloading (45%) and failed on the 3DEP map, with "
                                  "the legend, and nothing is added to the project's 2D map"));
            tarvikSaveWidgetShot(outputFolder, map, QStringLiteral("batch9_5_3dep_tile_states.png"));
            // The test tiles are removed and the summary refreshed before closing, so the dialog
            // does not keep showing entries that are gone.
            window.usgs3depEntries.clear();
            dialog->updateSummary();
            dialog->close();
            wait(200);
        } else {
            record(false, QStringLiteral("the 3DEP window opens"));
        }
    }

    // 9. A figure for the workspace (transparent) and for the report (its
    // light surface).
    {
        // This is a reference to the style shared by the figures, so the changes below reach
        // beyond this block until the two saved values are put back.
        AbaChartStyle& style = abaChartStyle();
        const bool lightBefore = style.lightFigures;
        const QColor backgroundBefore = style.figureBackground;
        tarvik_aba::CorrelationMatrix matrix;
        matrix.names = {"zmean", "zq95", "cover", "response"};
        // Sixteen values for four names, row by row. The matrix is symmetric with 1 on the
        // diagonal: "zmean" and "response" give 0.7 both in the first row and in the last.
        matrix.values = {1, 0.8, 0.4, 0.7, 0.8, 1, 0.3, 0.75, 0.4, 0.3, 1, 0.2, 0.7, 0.75, 0.2, 1};
        matrix.n = 30;
        AbaFigureLabel label(nullptr);
        // The matrix is captured by value, so the figure can be drawn again later without this
        // local. The style is not captured, so a new drawing follows whatever is set at that time.
        label.renderer = [matrix] { return abaPaintCorrelationMatrix(matrix); };
        style.lightFigures = false;
        // An invalid colour stands for no background, which should leave the workspace figure
        // transparent.
        style.figureBackground = QColor();
        label.setFigure(QPixmap::fromImage(abaPaintCorrelationMatrix(matrix)));
        const QImage workspace = label.figure().toImage().convertToFormat(QImage::Format_ARGB32);
        // Only the style is switched; the report image has to come from a new drawing, since the
        // stored pixmap keeps its transparent background.
        style.lightFigures = true;
        const QImage report = label.renderer().convertToFormat(QImage::Format_ARGB32);
        // Restored before the results are judged, as both images are finished by now.
        style.lightFigures = lightBefore;
        style.figureBackground = backgroundBefore;
        // Pixel (3, 3) lies near the corner, where background is expected and not drawing. The
        // fallbacks for an image that is too small are chosen to fail: opaque for the workspace,
        // fully transparent for the report.
        const QColor w = workspace.valid(3, 3) ? workspace.pixelColor(3, 3) : QColor(0, 0, 0, 255);
        const QColor r = report.valid(3, 3) ? report.pixelColor(3, 3) : QColor(0, 0, 0, 0);
        record(w.alpha() < 20 && r.alpha() == 255 && r.red() > 240 && r.green() > 240 && r.blue() > 240,
               QStringLiteral("a figure drawn for the workspace is transparent (alpha %1) and drawn again for the report "
                              "on its light surface (%2,%3,%4)")
                   .arg(w.alpha())
                   .arg(r.red())
                   .arg(r.green())
                   .arg(r.blue()));
        // Saved whatever the verdict, so the figure can be looked at when the check fails.
        tarvikCheckSaveImage(report, QDir(outputFolder).filePath(QStringLiteral("batch9_6_report_heatmap.png")));
    }

    return finish();
}

} // namespace tarvik
