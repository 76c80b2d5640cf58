// Command console parsing and the rules of the menu bar and toolbar, without a window.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRect>
#include <QTemporaryDir>

#include "window/console_commands.h"
#include "window/menu_rules.h"

namespace tarvik {
namespace {

// Feeds whole console contents, earlier output included, and expects the trimmed text behind the
// last prompt. In the first string "help" is an older command and "Tarvik Console" its output, so
// "dtm" is the result.
TEST(ConsoleCommands, CommandTextFollowsTheLastPrompt)
{
    EXPECT_EQ(tarvikConsoleCommandText(QStringLiteral("> help\nTarvik Console\n>  dtm  ")), QStringLiteral("dtm"));
    // Without any prompt the whole text counts as the command, trimmed at both ends.
    EXPECT_EQ(tarvikConsoleCommandText(QStringLiteral("  ground ")), QStringLiteral("ground"));
    // A fresh prompt with nothing behind it gives an empty string, so the older "x" is not picked
    // up a second time.
    EXPECT_EQ(tarvikConsoleCommandText(QStringLiteral("> x\n> ")), QString());
}

// One table drives the parser through its kinds. A bare name may open a window, while the same
// name with options becomes a child run: "density" gives the window "Homogenize Point Density",
// but "Density --x 1" gives the tool "homogenize" with "--x 1" passed on.
TEST(ConsoleCommands, Classification)
{
    const struct {
        const char* typed;
        ConsoleCommandKind kind;
        // Holds a window title for GuiTool rows and the name that follows "--tool" for ChildTool
        // rows. The other kinds, Legacy included, leave it empty.
        const char* tool;
        // Child runs expect "--tool" and the tool name in front of the typed options. Quotes group
        // words and are then dropped, so "my tile.laz" arrives as one argument.
        QStringList arguments;
    } cases[] = {
        {"", ConsoleCommandKind::Empty, "", {}},
        {"HELP", ConsoleCommandKind::Help, "", {}},
        {"?", ConsoleCommandKind::Help, "", {}},
        {"--help;", ConsoleCommandKind::Help, "", {}},
        {"Clear", ConsoleCommandKind::Clear, "", {}},
        {"save ;", ConsoleCommandKind::NotATool, "", {}}, // a space makes it a tool command
        {"catalog", ConsoleCommandKind::Catalog, "", {}},
        {"tarvikflow", ConsoleCommandKind::TarvikFlow, "", {}},
        {"SAVE;", ConsoleCommandKind::Save, "", {}},
        {"GROUND;", ConsoleCommandKind::GuiTool, "Ground Filtering", {}},
        {"itd", ConsoleCommandKind::GuiTool, "Individual Tree Detection & Extraction", {}},
        {"metrics", ConsoleCommandKind::GuiTool, "Grid Metrics", {}},
        {"density", ConsoleCommandKind::GuiTool, "Homogenize Point Density", {}},
        {"virtualforest", ConsoleCommandKind::GuiTool, "Create Virtual Forest", {}},
        {"itd --help", ConsoleCommandKind::ChildTool, "trees", {"--tool", "trees", "--help"}},
        {"ground --input \"my tile.laz\" --output out.laz",
         ConsoleCommandKind::ChildTool,
         "ground",
         {"--tool", "ground", "--input", "my tile.laz", "--output", "out.laz"}},
        {"Density --x 1", ConsoleCommandKind::ChildTool, "homogenize", {"--tool", "homogenize", "--x", "1"}},
        {"earth-imagery --crs EPSG:32617",
         ConsoleCommandKind::ChildTool,
         "earth-imagery",
         {"--tool", "earth-imagery", "--crs", "EPSG:32617"}},
        {"catalog foo", ConsoleCommandKind::NotATool, "", {}},
        {"brenniccli --tool las-info --input a.las",
         ConsoleCommandKind::Legacy,
         "",
         {"--tool", "las-info", "--input", "a.las"}},
        {"BrennicCLI.exe --tool dtm", ConsoleCommandKind::Legacy, "", {"--tool", "dtm"}},
        {"brenniccli", ConsoleCommandKind::Unknown, "", {}},
        {"frobnicate", ConsoleCommandKind::Unknown, "", {}},
        // Console-only tools typed alone run without options and print their usage.
        {"las-info", ConsoleCommandKind::ChildTool, "las-info", {"--tool", "las-info"}},
        {"Build-LAX;", ConsoleCommandKind::ChildTool, "build-lax", {"--tool", "build-lax"}},
        {"earth-imagery", ConsoleCommandKind::ChildTool, "earth-imagery", {"--tool", "earth-imagery"}},
    };
    for (const auto& c : cases) {
        const ConsoleCommand command = tarvikParseConsoleCommand(QString::fromUtf8(c.typed));
        EXPECT_EQ(command.kind, c.kind) << c.typed;
        EXPECT_EQ(command.toolName, QString::fromUtf8(c.tool)) << c.typed;
        EXPECT_EQ(command.arguments, c.arguments) << c.typed;
        // Of the tools in this table, earth-imagery alone is expected to run in the GUI program,
        // with or without options. Rows with an empty tool name expect false.
        EXPECT_EQ(command.runsInGuiProgram, command.toolName == QLatin1String("earth-imagery")) << c.typed;
    }
    // The message quotes the first word, not the whole line, and points to its --help form,
    // because "catalog" is known as a command but takes no options here.
    EXPECT_EQ(tarvikParseConsoleCommand(QStringLiteral("catalog foo")).message,
              QStringLiteral("'catalog' is not a recognized tool. Type help for the full list, or 'catalog --help' "
                             "for its parameters."));
    // An unknown word is echoed exactly as typed, keeping its capital letter and semicolon.
    EXPECT_EQ(tarvikParseConsoleCommand(QStringLiteral("Frob;")).message,
              QStringLiteral("'Frob;' is not recognized as a Tarvik command. Type help."));
    // Pins the size of the tool list, so adding or removing a tool has to change this number too.
    EXPECT_EQ(tarvikConsoleTools().size(), 24);
}

// Pins the fixed console texts and two small rules: how line ends in output are converted and how
// the history position moves.
TEST(ConsoleCommands, HelpRunningLineOutputAndHistory)
{
    const QStringList help = tarvikConsoleHelpText().split(QLatin1Char('\n'));
    // Splitting keeps blank lines, so they count towards the 22. The assertion ends the test here
    // on a mismatch, before the indexed reads below could run past the end.
    ASSERT_EQ(help.size(), 22);
    EXPECT_EQ(help.first(), QStringLiteral("Tarvik Console"));
    EXPECT_EQ(help.at(8), QStringLiteral("Point-cloud utilities: tiles, merge, homogenize, colorize, build-lax"));
    EXPECT_EQ(help.at(17),
              QStringLiteral("  ground --input \"/data/tile.laz\" --output \"/data/ground.laz\" --method ptd"));
    EXPECT_FALSE(tarvikConsoleHelpText().contains(QLatin1Char('\\'))) << "help shows paths of this platform";
    EXPECT_EQ(help.last(), QStringLiteral("The external executable ") + tarvikCliExecutableName() +
                               QStringLiteral(" --tool <tool> ... also works and is equivalent."));
    EXPECT_EQ(tarvikConsoleRunningLine(QStringLiteral("trees")),
              QString::fromUtf8("Running trees\u2026  (this may take a while; use Stop to cancel)"));
    // A carriage return turns into a newline by itself and is not merged with a newline after it.
    // So "\r\n" yields two line ends and a lone "\r" yields one.
    EXPECT_EQ(tarvikConsoleOutputText("a\r\nb\rc"), QStringLiteral("a\n\nb\nc"));
    // The arguments are the position, the number of entries and the step. With 2 entries the
    // position stays within 0 to 2, where 2 lies one past the newest entry.
    EXPECT_EQ(tarvikConsoleHistoryStep(0, 2, -1), 0);
    EXPECT_EQ(tarvikConsoleHistoryStep(2, 2, -1), 1);
    EXPECT_EQ(tarvikConsoleHistoryStep(1, 2, 1), 2);
    EXPECT_EQ(tarvikConsoleHistoryStep(2, 2, 1), 2);
}

// Builds up one folder tree step by step. Files from earlier steps stay in place, so the order of
// the steps decides what each check proves.
TEST(ConsoleCommands, ConsoleProgramFoundInInstallAndBuildLayouts)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir dir(root.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("build/desktop")) && dir.mkpath(QStringLiteral("build/console")) &&
                dir.mkpath(QStringLiteral("bin")));
    // Writes a small script and sets its permissions; the second call for the same path rewrites
    // the file and makes it executable. A failed assertion in here leaves the lambda, not the
    // test.
    const auto makeProgram = [](const QString& path, bool executable) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
    };
    const QString name = tarvikCliExecutableName();
    const QString desktop = dir.filePath(QStringLiteral("build/desktop"));

    // Nothing found: the same-folder path names what is missing.
    EXPECT_EQ(tarvikLocateConsoleProgram(desktop), QDir(desktop).filePath(name));
    // A file that cannot run is not taken.
    makeProgram(dir.filePath(QStringLiteral("build/console/") + name), false);
    EXPECT_EQ(tarvikLocateConsoleProgram(desktop), QDir(desktop).filePath(name));
    // Build tree: the console program's own target folder.
    makeProgram(dir.filePath(QStringLiteral("build/console/") + name), true);
    EXPECT_EQ(tarvikLocateConsoleProgram(desktop), dir.filePath(QStringLiteral("build/console/") + name));
    // Installed: beside the desktop program, which wins.
    makeProgram(dir.filePath(QStringLiteral("build/desktop/") + name), true);
    // The copy under build/console is still there and executable, so this result shows which of
    // two usable programs is preferred.
    EXPECT_EQ(tarvikLocateConsoleProgram(desktop), dir.filePath(QStringLiteral("build/desktop/") + name));
}

TEST(MenuRules, ToolIconsLabelsPagesAndTexts)
{
    const std::pair<const char*, const char*> icons[] = {
        {"Merge Point Clouds", "pointcloud"},
        {"Clip Point Cloud", "scissors"},
        {"Boundary", "polygon"},
        {"Noise Removal", "clear"},
        {"Homogenize Point Density", "raster"},
        {"Ground Filtering", "ground"},
        {"DTM", "dtm"},
        {"Height Normalization", "normalize"},
        {"Slope", "slope"},
        {"Aspect", "aspect"},
        {"Hillshade", "hillshade"},
        {"Terrain Ruggedness Index (TRI)", "raster"},
        {"Contours", "polygon"},
        {"Classification", "raster"},
        {"CHM", "chm"},
        {"CHM Smoothing", "raster"},
        {"Canopy Gap", "raster"},
        {"Individual Tree Detection & Extraction", "tree"},
        {"Cloud Metrics", "metrics"},
        {"Voxel Metrics", "metrics"},
        {"Individual Tree Metrics", "tree"},
    };
    for (const auto& [name, icon] : icons)
        EXPECT_EQ(tarvikToolIconKey(QString::fromUtf8(name)), QString::fromUtf8(icon)) << name;

    // Qt reads a single ampersand in a menu text as the mark of a shortcut letter, so it is
    // doubled to appear as a plain one.
    EXPECT_EQ(tarvikMenuLabel(QStringLiteral("Individual Tree Detection & Extraction")),
              QStringLiteral("Individual Tree Detection && Extraction"));
    // Codes 3 and 4 lead to pages 1 and 2. The other codes tried, among them the negative one,
    // fall back to page 0.
    for (const auto& [code, index] : {std::pair{0, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 0}, {-1, 0}})
        EXPECT_EQ(tarvikWorkspacePageIndex(code), index) << code;
    EXPECT_EQ(tarvikVersionInformationText(QStringLiteral("0.1.8.11")),
              QStringLiteral("Tarvik v0.1.8.11\nAirborne LiDAR Processing & Forest Analytics."));
    EXPECT_EQ(tarvikClearDrawingsLogLine(1),
              QStringLiteral("Clear: 1 drawn vector layer(s) that were not saved were removed from the 2D view; saved "
                             "or loaded vector files stay (untick them to hide them)."));
}

// A plausible current size is kept and a poor one replaced by 460 x 650. Both are centred: (1920 -
// 460) / 2 = 730 and (1040 - 650) / 2 = 195.
TEST(MenuRules, CatalogWindowFirstGeometry)
{
    const QRect screen(0, 0, 1920, 1040);
    const struct {
        QSize current;
        QRect expected;
    } cases[] = {
        {{300, 300}, {730, 195, 460, 650}},  // too small: the default size
        {{500, 600}, {710, 220, 500, 600}},  // plausible: kept and centred
        {{1300, 600}, {730, 195, 460, 650}}, // wider than 0.62 of the area
        {{500, 900}, {730, 195, 460, 650}},  // higher than 0.86 of the area (894)
        {{500, 894}, {710, 73, 500, 894}},
    };
    // The last two rows sit on either side of the height limit, 0.86 x 1040 = 894.4, so 894 is
    // kept. The width limit is 0.62 x 1920 = 1190.4, which 1300 exceeds.
    for (const auto& c : cases)
        EXPECT_EQ(tarvikCatalogWindowFirstGeometry(c.current, screen), c.expected) << c.current.width();
    // A small screen bounds the default size to the area less 40 x 40.
    EXPECT_EQ(tarvikCatalogWindowFirstGeometry({300, 300}, QRect(100, 0, 800, 600)), QRect(270, 20, 460, 560));
}

} // namespace
} // namespace tarvik
