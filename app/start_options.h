#pragma once
// The desktop program's special start options: the built-in smoke tests, the
// self-checks of the real GUI and the MCP server mode. One table fixes each
// option's text, the values that follow it, what runs and the exit code of a
// failure; the scanner over the command line and the refusal of options the
// program does not know read the same table.

#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <vector>

namespace tarvik {

enum class StartOptionKind {
    EarlySmokeTest, // looked for before the look is applied
    SmokeTest,      // built into the program's start-up
    SelfCheck,      // an entry of the main window's feature set
    McpServer,
};

// The exit code of a failure is the entry's own result.
inline constexpr int kStartOptionOwnExitCode = -1;

struct StartOptionRow {
    const char* option;
    int required = 0; // values that must follow the option
    int optional = 0; // values that may follow the required ones
    // One letter per value, required then optional: 't' text, 'w' whole
    // number, 'd' decimal number, 'l' list split at every '|'. Null: all text.
    const char* forms = nullptr;
    int wholeMinimum = 0; // the range every 'w' value is limited to
    int wholeMaximum = 0;
    const char* optionalDefault = ""; // an optional value that is absent
    StartOptionKind kind = StartOptionKind::SelfCheck;
    const char* entry = "";
    int failureCode = 5;
};

// Every row, in scan order.
std::span<const StartOptionRow> tarvikStartOptionTable();
// The row of an option text (exact, case-sensitive); null when none.
const StartOptionRow* tarvikFindStartOption(const QString& option);

struct StartOptionValue {
    QString text;
    long long whole = 0;  // 'w': the decimal prefix, limited to the row's range
    double decimal = 0.0; // 'd': the decimal-number prefix
    QStringList parts;    // 'l': the text split at every '|', empty parts kept
};

struct StartOptionMatch {
    const StartOptionRow* row = nullptr;
    int position = 0; // index in the arguments (the program name not counted)
    std::vector<StartOptionValue> values; // required, then optional ones
    bool showWindow = false;              // MCP: "--show" anywhere
};

// Looks for the special options in `arguments` (without the program name),
// row by row in table order; the first row found wins wherever it stands. A
// row matches at the first position where its text stands with all its
// required values after it. `early` scans only the rows looked for before the
// look is applied; otherwise only the others.
std::optional<StartOptionMatch> tarvikScanStartOptions(const QStringList& arguments, bool early);

// For a command line on which no special option matched: the message that
// refuses it when an argument looks like an option ("-" followed by more)
// that the program does not take there, or when a special option lacks its
// values; empty when the command line may start the window. An unattended
// run must not end up waiting in the Home window.
QString tarvikStartOptionRefusal(const QStringList& arguments);

// For a command line that starts the MCP server: the message that refuses
// it when it holds anything but "--mcp" and "--show" (an unknown option, a
// special option without its values, a file); empty when it may start.
QString tarvikMcpOptionRefusal(const QStringList& arguments);

} // namespace tarvik
