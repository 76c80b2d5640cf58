/*
 * Runs a self-check row inside the test process: runRowInProcess scans the arguments, runs the
 * matched entry, then uses mainWindowsAlive to see that the row closed its window.
 */
#include "self_check_rows_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "app/start_options.h"
#include "desktop/start_option_dispatch.h"
#include "window/main_window.h"

namespace tarvik::test {

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each turn leaves start just past a line feed, so "a\n\nb" gives a, an empty line and b.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

int mainWindowsAlive()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += dynamic_cast<TarvikMainWindow*>(widget) != nullptr;
    return count;
}

int runRowInProcess(const QStringList& arguments)
{
    const auto match = tarvikScanStartOptions(arguments, false);
    EXPECT_TRUE(match.has_value());
    // EXPECT_TRUE records a failure and goes on, so this return keeps an empty match from being
    // dereferenced.
    if (!match)
        return -1;
    EXPECT_TRUE(tarvikStartOptionEntry(*match->row).available) << match->row->option;
    const int code = tarvikRunStartOption(*match);
    EXPECT_EQ(mainWindowsAlive(), 0) << "the check's window outlived it";
    return code;
}

} // namespace tarvik::test
