#pragma once
// What a line typed in the command console means, decided without a window:
// the window only gathers the editor text, asks for the command and carries
// it out (opens a tool, starts a child process, prints a message).

#include <QString>
#include <QStringList>

namespace tarvik {

enum class ConsoleCommandKind {
    Empty,       // nothing typed: only a new prompt
    Help,        // print the help text
    Clear,       // clear the console
    Catalog,     // open the Catalog window and start a Catalog run
    TarvikFlow,  // start the workflow run
    Save,        // save the project
    GuiTool,     // open a processing tool's dialog (`toolName` = display name)
    ChildTool,   // run a command-line tool as a child process
    Legacy,      // "brenniccli ..." typed with its own "--tool" arguments
    NotATool,    // first word of a tool command is not a tool (`message`)
    Unknown,     // a single word that is no command (`message`)
};

struct ConsoleCommand {
    ConsoleCommandKind kind = ConsoleCommandKind::Empty;
    QString typed;          // the command as typed, trimmed
    QString toolName;       // GuiTool: display name; ChildTool: the console tool
    QStringList arguments;  // ChildTool and Legacy: the child's argument vector
    bool runsInGuiProgram = false; // ChildTool: the GUI program itself runs the tool
    QString message;        // NotATool and Unknown: the line to print
};

// The command is what follows the last prompt ("\n> "), or the whole text
// when there is no prompt line yet; trimmed.
QString tarvikConsoleCommandText(const QString& editorText);

// Classifies a trimmed command. Arguments are split like a command line
// (spaces separate, double quotes group) and never pass through a shell.
ConsoleCommand tarvikParseConsoleCommand(const QString& command);

// The console tools run by the console program, in the order of its help.
const QStringList& tarvikConsoleTools();
// The tool an alias stands for ("itd" -> "trees"); other words unchanged.
QString tarvikConsoleToolAlias(const QString& word);

// File name of the console program on this platform ("TarvikCLI", with the
// platform's executable suffix where it has one).
QString tarvikCliExecutableName();

// Path of the console program for a desktop program in `programFolder`: the
// same folder (installed layout), else the build tree's console folder beside
// it. When neither holds an executable, the same-folder path, for the message.
QString tarvikLocateConsoleProgram(const QString& programFolder);

// The help block, lines joined by "\n".
QString tarvikConsoleHelpText();

// "Running <tool>…  (this may take a while; use Stop to cancel)"
QString tarvikConsoleRunningLine(const QString& tool);

// Child output as the console shows it: decoded as the local 8-bit text,
// carriage returns turned into line feeds.
QString tarvikConsoleOutputText(const QByteArray& bytes);

// Command history step for Up (-1) or Down (+1): the new position, bounded
// to 0..size (size = the empty line after the last entry).
int tarvikConsoleHistoryStep(int position, int size, int direction);

} // namespace tarvik
