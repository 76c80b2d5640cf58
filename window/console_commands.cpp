/*
 * Turns what the user typed in the console into a ConsoleCommand and supplies the texts and small
 * calculations around it; it starts no process itself. The path runs from the editor's text
 * through tarvikConsoleCommandText to tarvikParseConsoleCommand, which picks a kind and hands tool
 * calls to toolCommand to build the argument list. The tool list, the alias function and the table
 * of dialog words decide together what a word means, so a new tool may need an entry in more than
 * one of them, and in the help text.
 */
#include "window/console_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <utility>

namespace tarvik {

QString tarvikConsoleCommandText(const QString& editorText)
{
    // Looks for the last prompt, so earlier commands and their output are left out: "> help\nsome
    // output\n> ground --help" gives "ground --help". The 3 skips the line break, the ">" and the
    // space. A prompt with nothing typed after it gives an empty string.
    const qsizetype prompt = editorText.lastIndexOf(QStringLiteral("\n> "));
    QString tail = prompt < 0 ? editorText : editorText.mid(prompt + 3);
    // The first prompt (and the one after "clear") has no line before it.
    if (prompt < 0 && tail.startsWith(QLatin1String("> ")))
        tail.remove(0, 2);
    return tail.trimmed();
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The names are lower case and lookups are case-sensitive, so callers convert the typed word
// first. Aliases and "earth-imagery" are not in the list and are handled separately by the parser.
const QStringList& tarvikConsoleTools()
{
    static const QStringList tools = {
        QStringLiteral("ground"),        QStringLiteral("dtm"),
        QStringLiteral("normalize"),     QStringLiteral("terrain-pipeline"),
        QStringLiteral("catalog-pipeline"), QStringLiteral("build-lax"),
        QStringLiteral("hillshade"),     QStringLiteral("slope"),
        QStringLiteral("aspect"),        QStringLiteral("contours"),
        QStringLiteral("vegetation-classify"), QStringLiteral("trees"),
        QStringLiteral("li2012"),        QStringLiteral("canopy-gap"),
        QStringLiteral("plot-products"), QStringLiteral("area-metrics"),
        QStringLiteral("chm"),           QStringLiteral("tiles"),
        QStringLiteral("merge"),         QStringLiteral("homogenize"),
        QStringLiteral("colorize"),      QStringLiteral("las-info"),
        QStringLiteral("las-rect-count"), QStringLiteral("workflow-parity"),
    };
    return tools;
}

// Expects a lower-case word and returns one that is not an alias unchanged, so the result still
// has to be checked against the tool list.
QString tarvikConsoleToolAlias(const QString& word)
{
    if (word == QLatin1String("groundfilter"))
        return QStringLiteral("ground");
    if (word == QLatin1String("normalization"))
        return QStringLiteral("normalize");
    if (word == QLatin1String("itd"))
        return QStringLiteral("trees");
    if (word == QLatin1String("density"))
        return QStringLiteral("homogenize");
    return word;
}

QString tarvikCliExecutableName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("TarvikCLI.exe");
#else
    return QStringLiteral("TarvikCLI");
#endif
}

QString tarvikLocateConsoleProgram(const QString& programFolder)
{
    const QDir folder(programFolder);
    // Installed, both programs share one folder; in a build tree the console
    // program sits in its own target folder beside the desktop program's.
    const QString candidates[] = {
        folder.filePath(tarvikCliExecutableName()),
        folder.filePath(QStringLiteral("../console/") + tarvikCliExecutableName()),
    };
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        // A folder of the same name or a file without execute permission is passed over. The path
        // is cleaned because the second candidate contains "..": from "/build/desktop" it becomes
        // "/build/console/TarvikCLI".
        if (info.isFile() && info.isExecutable())
            return QDir::cleanPath(info.absoluteFilePath());
    }
    // With no usable program found, the result is still the path beside the desktop program and
    // not an empty string, so a caller cannot take a returned path as proof that the program
    // exists.
    return candidates[0];
}

namespace {

// Single words that open a processing tool's dialog, with its display name.
const std::pair<const char*, const char*> kGuiToolWords[] = {
    {"ground", "Ground Filtering"},
    {"groundfilter", "Ground Filtering"},
    {"dtm", "DTM"},
    {"normalize", "Height Normalization"},
    {"normalization", "Height Normalization"},
    {"chm", "CHM"},
    {"hillshade", "Hillshade"},
    {"slope", "Slope"},
    {"aspect", "Aspect"},
    {"contours", "Contours"},
    {"boundary", "Boundary"},
    {"clip", "Clip Point Cloud"},
    {"homogenize", "Homogenize Point Density"},
    {"density", "Homogenize Point Density"},
    {"cloudmetrics", "Cloud Metrics"},
    {"gridmetrics", "Grid Metrics"},
    {"metrics", "Grid Metrics"},
    {"trees", "Individual Tree Detection & Extraction"},
    {"itd", "Individual Tree Detection & Extraction"},
    {"treemetrics", "Individual Tree Metrics"},
    {"virtualforest", "Create Virtual Forest"},
};

// Builds the call for a command-line tool, resolving an alias on the way: groundfilter --input "my
// tile.laz" becomes the arguments --tool, ground, --input and my tile.laz. Double quotes keep a
// path with spaces in one argument.
ConsoleCommand toolCommand(const QString& command)
{
    ConsoleCommand result;
    result.typed = command;
    const QStringList words = QProcess::splitCommand(command);
    if (words.isEmpty()) {
        result.kind = ConsoleCommandKind::Empty;
        return result;
    }
    const QString first = words.first().toLower();
    const QString tool = tarvikConsoleToolAlias(first);
    // This tool is missing from tarvikConsoleTools on purpose of the lookup below, which lets it
    // through by this flag; the flag then tells the caller that the GUI program has to run it.
    const bool gui = tool == QLatin1String("earth-imagery");
    if (!gui && !tarvikConsoleTools().contains(tool)) {
        result.kind = ConsoleCommandKind::NotATool;
        result.message = QStringLiteral("'%1' is not a recognized tool. Type help for the full list, or '%1 --help' "
                                        "for its parameters.")
                             .arg(first);
        return result;
    }
    result.kind = ConsoleCommandKind::ChildTool;
    result.toolName = tool;
    result.runsInGuiProgram = gui;
    // Only the tool name was lowered. The other words keep their case, which matters for file
    // names on case-sensitive systems.
    result.arguments = QStringList{QStringLiteral("--tool"), tool} + words.mid(1);
    return result;
}

} // namespace

// The order of the checks carries the meaning. Help comes first, then commands with parameters,
// then single words, where a dialog word wins over a tool of the same name: "ground" alone opens
// the dialog, while "ground --help" runs the command-line tool.
ConsoleCommand tarvikParseConsoleCommand(const QString& typed)
{
    const QString command = typed.trimmed();
    QString lower = command.toLower();
    // Accepts one closing semicolon, so "save;" works like "save". This affects the lower-case
    // copy used for matching; the typed text is kept as it was.
    if (lower.endsWith(QLatin1Char(';')))
        lower.chop(1);
    lower = lower.trimmed();

    ConsoleCommand result;
    result.typed = command;
    if (lower == QLatin1String("help") || lower == QLatin1String("?") || lower == QLatin1String("--help")) {
        result.kind = ConsoleCommandKind::Help;
        return result;
    }
    // A space means parameters, so words such as "clear" or "catalog" are matched only when typed
    // alone: "clear all" ends in toolCommand and is reported as not a tool.
    if (command.contains(QLatin1Char(' ')) && !lower.startsWith(QLatin1String("brenniccli")))
        return toolCommand(command);
    if (lower.startsWith(QLatin1String("brenniccli.exe ")) || lower.startsWith(QLatin1String("brenniccli "))) {
        result.kind = ConsoleCommandKind::Legacy;
        // Splits the original text, not the lowered copy, so paths keep their case. The first
        // word, the program name, is dropped, and the rest is passed on without checking the tool
        // name.
        result.arguments = QProcess::splitCommand(command).mid(1);
        return result;
    }
    // Empty input and a lone semicolon both end here with the kind left at its default and no
    // message.
    if (lower.isEmpty())
        return result;
    if (lower == QLatin1String("clear")) {
        result.kind = ConsoleCommandKind::Clear;
    } else if (lower == QLatin1String("catalog")) {
        result.kind = ConsoleCommandKind::Catalog;
    } else if (lower == QLatin1String("tarvikflow")) {
        result.kind = ConsoleCommandKind::TarvikFlow;
    } else if (lower == QLatin1String("save")) {
        result.kind = ConsoleCommandKind::Save;
    } else {
        // Compares the whole word, aliases included, because the table lists them itself;
        // tarvikConsoleToolAlias is not consulted for dialog words.
        const auto found = std::find_if(std::begin(kGuiToolWords), std::end(kGuiToolWords),
                                        [&](const auto& entry) { return lower == QLatin1String(entry.first); });
        if (found != std::end(kGuiToolWords)) {
            result.kind = ConsoleCommandKind::GuiTool;
            result.toolName = QString::fromUtf8(found->second);
        } else if (tarvikConsoleTools().contains(lower) || lower == QLatin1String("earth-imagery")) {
            // A console-only tool typed alone runs without options, which
            // prints its usage: the help lists these names, so they must answer.
            return toolCommand(lower);
        } else {
            result.kind = ConsoleCommandKind::Unknown;
            result.message = QStringLiteral("'%1' is not recognized as a Tarvik command. Type help.").arg(command);
        }
    }
    return result;
}

// The names are written out by hand and not taken from the tables above, so adding, renaming or
// removing a tool, an alias or a dialog word has to be repeated here.
QString tarvikConsoleHelpText()
{
    const QStringList lines = {
        QStringLiteral("Tarvik Console"),
        QStringLiteral("Type <tool> [parameters] to run a tool here, or <tool> --help for its parameters."),
        QString(),
        QStringLiteral("All command-line tools run from this console:"),
        QStringLiteral("  Terrain: ground, dtm, normalize, terrain-pipeline, catalog-pipeline, hillshade, slope, aspect, "
                       "contours"),
        QStringLiteral("  Vegetation/trees: vegetation-classify, trees, li2012, canopy-gap"),
        QStringLiteral("  Plot products: plot-products (polygon-driven: clips and CloudMetrics per plot)"),
        QStringLiteral("  Area metrics: area-metrics, chm (whole-extent: CHM, grid metrics, voxels)"),
        QStringLiteral("Point-cloud utilities: tiles, merge, homogenize, colorize, build-lax"),
        QStringLiteral("  Imagery: earth-imagery"),
        QStringLiteral("  Info: las-info, las-rect-count, workflow-parity"),
        QString(),
        QStringLiteral("Aliases: groundfilter=ground, normalization=normalize, itd=trees, density=homogenize"),
        QStringLiteral("GUI tools (type the name alone to open the panel): boundary, clip, cloudmetrics, gridmetrics, "
                       "treemetrics, virtualforest"),
        QStringLiteral("Workflow: catalog, tarvikflow   Project: save, clear"),
        QString(),
        QStringLiteral("Examples:"),
        QStringLiteral("  ground --input \"/data/tile.laz\" --output \"/data/ground.laz\" --method ptd"),
        QStringLiteral("  trees --help"),
        QStringLiteral("  earth-imagery --bounds 369940,3280170,369990,3280230 --crs EPSG:32617 --output "
                       "/data/naip.tif"),
        QString(),
        QStringLiteral("The external executable %1 --tool <tool> ... also works and is equivalent.")
            .arg(tarvikCliExecutableName()),
    };
    return lines.join(QLatin1Char('\n'));
}

QString tarvikConsoleRunningLine(const QString& tool)
{
    return QStringLiteral("Running ") + tool + QStringLiteral("\u2026  (this may take a while; use Stop to cancel)");
}

QString tarvikConsoleOutputText(const QByteArray& bytes)
{
    QString text = QString::fromLocal8Bit(bytes);
    // Tools that redraw a progress line send a carriage return without a line feed. Turning it
    // into a line break puts each update on its own line: "10%\r20%" becomes two lines.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

int tarvikConsoleHistoryStep(int position, int size, int direction)
{
    // The position runs from 0 to size, where size is one past the newest entry. With 3 entries,
    // going back from 3 gives 2, going back from 0 stays at 0, and going forward from 3 stays at
    // 3. A direction of 0 counts as forward, and an empty history always gives 0.
    return std::clamp(position + (direction < 0 ? -1 : 1), 0, std::max(size, 0));
}

} // namespace tarvik
