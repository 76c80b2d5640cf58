#include "desktop/desktop_startup.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>

#include <exception>
#include <memory>
#include <string>

#include "animation/animation_install.h"
#include "app/gui_startup.h"
#include "app/project_file.h"
#include "app/resource_lookup.h"
#include "app/start_options.h"
#include "app/startup_panel.h"
#include "app/tarvik_application.h"
#include "app/theme.h"
#include "app/welcome_window.h"
#include "assistant/assistant_chat.h"
#include "app/window_fit.h"
#include "catalog_ui/catalog_panel.h"
#include "cli/console_output.h"
#include "cli/tool_entry.h"
#include "selfcheck/modelling_visual_check.h"
#include "desktop/start_option_dispatch.h"
#include "download_ui/usgs3dep_dialog.h"
#include "imagery/earth_imagery_tool.h"
#include "modelling_ui/aba_modeling_window.h"
#include "plugins_ui/plugin_manager_dialog.h"
#include "project/crs_dialogs.h"
#include "project/layer_context_menu.h"
#include "project/layer_import_export.h"
#include "project/open_point_clouds.h"
#include "project/project_commands.h"
#include "properties/properties_frame.h"
#include "runtime/crash_report.h"
#include "runtime/log.h"
#include "runtime/startup_environment.h"
#include "tools/colorize_tool.h"
#include "tools/earth_imagery_dialog.h"
#include "tools/create_tiles_tool.h"
#include "raster_vector_ui/raster_tool_dialogs.h"
#include "raster_vector_ui/vector_editors.h"
#include "raster_vector_ui/vector_tool_dialogs.h"
#include "tools/text_to_las_dialog.h"
#include "tools/tool_output.h"
#include "clip_ui/quick_clip.h"
#include "flow_run/tool_runner_install.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Qt's own "-platform <name>" option chooses a platform as QT_QPA_PLATFORM does.
bool tarvikArgumentsChoosePlatform(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-platform" || std::string(argv[i]) == "--platform")
            return true;
    return false;
}

bool tarvikArgumentsAskForMcp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--mcp")
            return true;
    return false;
}

// Steps from the command-line tools onward; main turns what escapes into an
// exit code.
int runFromTools(int argc, char** argv)
{
    bool handled = false;
    const int toolCode = run_cli_if_requested(gui_program_cli_tools(), argc, argv, handled);
    if (handled)
        return toolCode;

    // Qt aborts when it cannot reach a window system; say what is missing instead.
    const QString noDisplay = tarvikNoDisplayMessage(qEnvironmentVariable("QT_QPA_PLATFORM"),
                                                     qEnvironmentVariable("DISPLAY"),
                                                     qEnvironmentVariable("WAYLAND_DISPLAY"));
    // The MCP server talks over standard input and output; its window needs
    // no desktop session, so without a display it lives off screen.
    if (!noDisplay.isEmpty() && !tarvikArgumentsChoosePlatform(argc, argv) && tarvikArgumentsAskForMcp(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else if (!noDisplay.isEmpty() && !tarvikArgumentsChoosePlatform(argc, argv)) {
        write_log_line("ERROR", noDisplay.toStdString());
        cli_write_stderr("ERROR: " + noDisplay.toStdString() + "\n");
        return 1;
    }

    // Qt takes its own options (-platform, -style ...) out of the vector.
    int qtArgc = argc;
    TarvikApplication app(qtArgc, argv);
    app.installEventFilter(new StandardDialogButtonsFilter(&app));
    QApplication::setApplicationName(QString::fromLatin1(kTarvikApplicationName));
    QApplication::setApplicationVersion(QString::fromLatin1(kTarvikVersion));
    QApplication::setOrganizationName(QString::fromLatin1(kTarvikOrganizationName));

    // Before anything reads a setting.
    tarvikMigrateEarlierProductSettings();
    // Benchmark runs keep their recent projects and data folders apart; the
    // stores opened by explicit name are shared.
    if (!qEnvironmentVariableIsEmpty("TARVIK_TREE_BENCHMARK"))
        QApplication::setApplicationName(QString::fromLatin1(kTarvikBenchmarkApplicationName));

    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    if (const std::optional<StartOptionMatch> early = tarvikScanStartOptions(arguments, true))
        return tarvikRunStartOption(*early);

    QApplication::setWindowIcon(QIcon(tarvikResourcePath(QStringLiteral("tarvik_app_icon.png"))));
    QApplication::setStyle(QStringLiteral("Fusion"));
    tarvikApplyTheme(tarvikStartupThemeName(qEnvironmentVariable("TARVIK_THEME"), tarvikSavedThemeName()));

    if (const std::optional<StartOptionMatch> special = tarvikScanStartOptions(arguments, false)) {
        // One rule for what the program does not take, with the server too.
        const QString refusal =
            special->row->kind == StartOptionKind::McpServer ? tarvikMcpOptionRefusal(arguments) : QString();
        if (!refusal.isEmpty()) {
            write_log_line("ERROR", refusal.toStdString());
            cli_write_stderr("ERROR: " + refusal.toStdString() + " Run Tarvik --help for the usage.\n");
            return 2;
        }
        return tarvikRunStartOption(*special);
    }
    // A mistyped check or a check without its values would otherwise open the
    // Home window, and an unattended run would wait there for ever.
    const QString refusal = tarvikStartOptionRefusal(arguments);
    if (!refusal.isEmpty()) {
        write_log_line("ERROR", refusal.toStdString());
        cli_write_stderr("ERROR: " + refusal.toStdString() + " Run Tarvik --help for the usage.\n");
        return 2;
    }
    if (!qEnvironmentVariableIsEmpty("TARVIK_MODELING_VISUAL_TEST"))
        return tarvikRunModellingVisualTest();

    return tarvikRunNormalRoad(arguments.isEmpty() ? QString() : arguments.first());
}

void reportFatal(const std::string& message)
{
    write_log_line("FATAL", message);
    // A --tool run has a console; a window run leaves this unseen.
    cli_write_stderr("FATAL: " + message + "\n");
}

} // namespace

int tarvikDesktopMain(int argc, char** argv)
{
    tarvikSetQtPluginEnvironment();
    // The process default must exist before any window or GL context.
    QSurfaceFormat::setDefaultFormat(tarvikDefaultSurfaceFormat());
    install_crash_handler();
    configure_startup_environment();
    try {
        return runFromTools(argc, argv);
    } catch (const std::exception& error) {
        reportFatal(std::string("Unhandled C++ exception: ") + error.what());
        return 100;
    } catch (...) {
        reportFatal("Unhandled unknown C++ exception");
        return 101;
    }
}

std::unique_ptr<TarvikMainWindow> tarvikBuildMainWindow()
{
    auto window = std::make_unique<TarvikMainWindow>();
    tarvikInstallProjectCommands(*window);
    tarvikInstallToolRunner(*window);
    tarvikInstallPointCloudOpenCommands(*window);
    tarvikInstallLayerImportExport(*window);
    tarvikInstallLayerContextMenu(*window);
    tarvikInstallCrsDialogs(*window);
    tarvikInstallRasterTools(*window);
    tarvikInstallCreateTilesTool(*window);
    tarvikInstallColorizeTool(*window);
    tarvikInstallTextToLasTool(*window);
    tarvikInstallEarthImageryDialog(*window);
    tarvikInstallVectorTools(*window);
    tarvikInstallVectorEditors(*window);
    tarvikInstallQuickClip(*window);
    tarvikInstallToolProductRecovery(*window);
    tarvikInstallCatalogPanel(*window);
    tarvikInstallModelingWindow(*window);
    tarvikInstallModelingVisualCheck(*window);
    tarvikInstallPropertiesPanel(*window);
    tarvikInstallAssistant(*window);
    tarvikInstallPluginCommands(*window);
    tarvikInstallUsgs3depDialog(*window);
    tarvikInstallAnimationCommands(*window);
    return window;
}

int tarvikRunModellingVisualTest()
{
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    // The modelling wizard runs its visual check itself when it sees the
    // variable; without the wizard or the check there is nothing to test, and
    // the window would wait for a user who is not there.
    const char* missing = !window->windowCommands.value(QStringLiteral("showAreaBasedInventoryTool"))
                              ? "the modelling wizard"
                              : (!window->modelingVisualCheckHook ? "the modelling visual check" : nullptr);
    if (missing) {
        const std::string message = std::string("The area-based modelling visual test cannot run: ") + missing +
                                    " is not available in this build";
        write_log_line("ERROR", message);
        cli_write_stderr("ERROR: " + message + "\n");
        return 1;
    }
    window->runWindowCommand(QStringLiteral("showAreaBasedInventoryTool"), QString());
    return 0;
}

int tarvikRunNormalRoad(const QString& argumentPath)
{
    QString path = argumentPath;
    QString projectFile;
    QString projectFolder;
    QString projectName;
    QRect homeGeometry;

    if (!path.isEmpty() && tarvikIsProjectArgument(path)) {
        QString error;
        if (!tarvikResolveProjectFile(path, projectFile, projectFolder, projectName, error)) {
            QMessageBox::critical(nullptr, QStringLiteral("Open Tarvik Project"), error, QMessageBox::Ok);
            return 3;
        }
        path.clear();
    } else {
        auto home = std::make_unique<TarvikWelcomeWindow>();
        if (home->exec() != QDialog::Accepted)
            return 0;
        homeGeometry = home->geometry();
        projectFile = home->projectFile();
        projectFolder = home->projectFolder();
        projectName = home->projectName();
    }

    const QPointer<QWidget> panel = TarvikStartupPanel::create(QStringLiteral("Preparing the workspace..."));
    // The path is a point cloud to open when the first argument was no project.
    // The window itself cannot open it (the open flow sits above the window
    // library); it is opened once the window is shown.
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    TarvikStartupPanel::setStep(panel, QStringLiteral("Building the interface..."), 55);

    QScreen* screen = homeGeometry.isValid() ? QGuiApplication::screenAt(homeGeometry.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        window->setGeometry(tarvikFitWindowToScreen(screen->availableGeometry(), QRect()));

    if (!projectFolder.isEmpty()) {
        TarvikStartupPanel::setStep(panel,
                                    projectName.isEmpty() ? QStringLiteral("Opening your project...")
                                                          : QStringLiteral("Opening %1...").arg(projectName),
                                    82);
        window->openProject(projectFolder, projectFile, projectName);
    }
    TarvikStartupPanel::setStep(panel, QStringLiteral("Showing the workspace..."), 95);
    window->showMaximized();
    if (!path.isEmpty()) {
        TarvikMainWindow* shown = window.get();
        if (QFileInfo(path).isFile())
            QTimer::singleShot(0, shown, [shown, path] { tarvikOpenPointCloudPath(*shown, path); });
        else
            shown->appendLog(QStringLiteral("Start-up file not found: ") + QDir::toNativeSeparators(path));
    }
    TarvikStartupPanel::setStep(panel, QStringLiteral("Ready"), 100);
    if (panel)
        QTimer::singleShot(450, panel, [panel] { TarvikStartupPanel::dismiss(panel); });

    const int code = QApplication::exec();
    write_log_line("INFO", "Tarvik Qt closed with code " + std::to_string(code));
    // Waits for background work before the application object goes.
    window.reset();
    // A panel still up (the loop ended within its 450 ms) is not left behind.
    delete panel.data();
    return code;
}

} // namespace tarvik
