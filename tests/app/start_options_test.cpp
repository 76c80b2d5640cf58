// The special start options of the desktop program: the table's order and
// rows, the scan over the command line and the refusal of options the
// program does not take.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/start_options.h"

namespace tarvik {
namespace {

// No program name is put in front, so index 0 is the first real argument, which matters where a
// test checks a match position.
QStringList args(std::initializer_list<const char*> texts)
{
    QStringList list;
    for (const char* text : texts)
        list << QString::fromUtf8(text);
    return list;
}

// Runs the two scans in sequence: first the early one, then the ordinary one if nothing matched.
// An empty string means that neither found a special option.
std::string scannedOption(const QStringList& arguments)
{
    const auto early = tarvikScanStartOptions(arguments, true);
    const auto match = early ? early : tarvikScanStartOptions(arguments, false);
    return match ? match->row->option : "";
}

TEST(StartOptions, TableHoldsEveryOptionOnceInScanOrder)
{
    // The result has to be a view of the permanent table and not a copy, since the loop below
    // compares row addresses with those returned by tarvikFindStartOption.
    const auto table = tarvikStartOptionTable();
    ASSERT_EQ(table.size(), 76u);
    std::set<std::string> seen;
    for (const StartOptionRow& row : table) {
        // insert reports false in second when the name is already present, which is how a
        // duplicate option shows up.
        EXPECT_TRUE(seen.insert(row.option).second) << row.option;
        EXPECT_EQ(tarvikFindStartOption(QString::fromLatin1(row.option)), &row);
        // Where forms is given, it has one character per value, required and optional together: a
        // row with 4 required and 1 optional value needs 5. Rows with a null forms are passed
        // over.
        if (row.forms)
            EXPECT_EQ(std::string(row.forms).size(), static_cast<std::size_t>(row.required + row.optional))
                << row.option;
    }
    struct Case {
        // Counted from 1, so a row's place in the table is order - 1. The place is part of the
        // contract because it decides which option wins when several are given.
        std::size_t order;
        const char* option;
        int required;
        int optional;
        StartOptionKind kind;
        const char* entry;
        int failureCode;
    };
    // A sample of the rows, not the whole table. Inserting or moving a row shifts the order of
    // those after it, so these numbers must then be updated. The entry is compared as text and
    // need not resemble the option: --license-parity-check names runProcessingParityCheck.
    const Case cases[] = {
        {1, "--qt-smoke-test", 0, 0, StartOptionKind::EarlySmokeTest, "built-in", 5},
        {2, "--catalog-overlay-smoke-test", 0, 0, StartOptionKind::SmokeTest, "built-in", 25},
        {3, "--canopy-plan-view-smoke-test", 0, 0, StartOptionKind::SmokeTest, "built-in", 35},
        {7, "--all-dialogs-smoke-test", 0, 0, StartOptionKind::SmokeTest, "built-in", 0},
        {8, "--ui-contract-smoke-test", 0, 0, StartOptionKind::SmokeTest, "built-in", kStartOptionOwnExitCode},
        {10, "--window-state-smoke-test", 0, 0, StartOptionKind::SmokeTest, "built-in", 6},
        {11, "--tiles-dialog-test", 3, 0, StartOptionKind::SelfCheck, "TarvikMainWindow::runTilesDialogTest", 4},
        {12, "--tiles-register-test", 1, 1, StartOptionKind::SelfCheck, "TarvikMainWindow::runTilesRegisterTest", 4},
        {27, "--catalog-parallel-check", 4, 1, StartOptionKind::SelfCheck,
         "TarvikMainWindow::runCatalogParallelCheck", 5},
        {32, "--freeze-check", 2, 0, StartOptionKind::SelfCheck, "TarvikMainWindow::runFreezeCheck", 5},
        {36, "--mcp", 0, 0, StartOptionKind::McpServer, "runMcpServer", kStartOptionOwnExitCode},
        {40, "--license-parity-check", 2, 0, StartOptionKind::SelfCheck,
         "TarvikMainWindow::runProcessingParityCheck", 5},
        {66, "--tarvikai-live-test", 6, 0, StartOptionKind::SelfCheck, "TarvikMainWindow::runTarvikAILiveCheck", 4},
        {67, "--earth-imagery-test", 1, 0, StartOptionKind::SmokeTest, "built-in", 4},
        {70, "--ui-regression-test", 1, 0, StartOptionKind::SelfCheck, "TarvikMainWindow::runUiRegressionChecks", 4},
        {71, "--forest-fps-check", 3, 1, StartOptionKind::SelfCheck, "TarvikMainWindow::runForestFpsCheck", 5},
        {76, "--flow-products-check", 1, 0, StartOptionKind::SelfCheck, "TarvikMainWindow::runFlowProductsCheck", 4},
    };
    for (const Case& c : cases) {
        // The size check above stops the test early on a mismatch, so the highest index used here,
        // 75, is valid.
        const StartOptionRow& row = table[c.order - 1];
        EXPECT_STREQ(row.option, c.option) << c.order;
        EXPECT_EQ(row.required, c.required) << c.option;
        EXPECT_EQ(row.optional, c.optional) << c.option;
        EXPECT_EQ(row.kind, c.kind) << c.option;
        EXPECT_STREQ(row.entry, c.entry) << c.option;
        EXPECT_EQ(row.failureCode, c.failureCode) << c.option;
    }
}

TEST(StartOptions, ScanFindsTheFirstRowInTableOrderWithItsValues)
{
    struct Case {
        QStringList arguments;
        const char* option; // "" = no special option
    };
    // Table order beats command line order. --tree-metrics-check wins although --mcp is written
    // first, --catalog-overlay-smoke-test (row 2) wins although written last, and
    // --lax-benefit-check loses to --mcp (row 36). A row whose required values are not all present
    // does not match: --freeze-check needs two, so "v" alone gives nothing. Names are matched with
    // exact case, and other arguments in front, such as a project file, are skipped.
    const Case cases[] = {
        {args({"--freeze-check", "v"}), ""},
        {args({"--freeze-check", "v", "out"}), "--freeze-check"},
        {args({"--QT-SMOKE-TEST"}), ""},
        {args({"project.tarvk", "--qt-smoke-test"}), "--qt-smoke-test"},
        {args({"--mcp", "--tree-metrics-check", "i", "o"}), "--tree-metrics-check"},
        {args({"--tree-metrics-check", "i", "o", "--catalog-overlay-smoke-test"}), "--catalog-overlay-smoke-test"},
        {args({"--lax-benefit-check", "i", "o", "--mcp"}), "--mcp"},
        {args({"--earth-imagery-test"}), ""},
        {args({}), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scannedOption(c.arguments), c.option) << c.arguments.join(QLatin1Char(' ')).toStdString();

    // The early scan sees only the toolkit test; the later scan never sees it.
    EXPECT_FALSE(tarvikScanStartOptions(args({"--qt-smoke-test"}), false));
    EXPECT_FALSE(tarvikScanStartOptions(args({"--catalog-overlay-smoke-test"}), true));

    // An option whose values are missing at its first place matches where
    // they follow.
    const auto later = tarvikScanStartOptions(args({"--freeze-check", "a", "--x", "--freeze-check"}), false);
    ASSERT_TRUE(later);
    // Two arguments follow index 0, which is all that the row requires, so the match is there. The
    // same option at index 3 is followed by nothing.
    EXPECT_EQ(later->position, 0);
    EXPECT_EQ(later->values.at(0).text, QStringLiteral("a"));
    EXPECT_EQ(later->values.at(1).text, QStringLiteral("--x")); // values are not checked for looking like options
}

TEST(StartOptions, NumbersAreReadAsPrefixesAndLimitedToTheirRange)
{
    struct Case {
        QStringList arguments;
        // Index into the match's values, where 0 is the first argument after the option.
        int index;
        long long whole;
        QString text;
    };
    // The limits belong to the option. For --catalog-parallel-check, "1" rises to 2, "999" falls
    // to 256 and a missing value becomes 4. For --catalog-all-tools-check the lowest is 1, and
    // "none", having no digits, ends there just as "0" does. --workflow-load-loop-check leaves -3
    // alone. Leading blanks and trailing text are tolerated, so " 7 tiles" gives 7, and
    // 99999999999 does not wrap although it exceeds 32 bits. An empty argument still counts as a
    // value, which keeps the later indexes in place.
    const Case cases[] = {
        {args({"--catalog-parallel-check", "a", "b", "c", "o", "1"}), 4, 2, QStringLiteral("2")},
        {args({"--catalog-parallel-check", "a", "b", "c", "o", "999"}), 4, 256, QStringLiteral("256")},
        {args({"--catalog-parallel-check", "a", "b", "c", "o"}), 4, 4, QStringLiteral("4")},
        {args({"--catalog-parallel-check", "a", "b", "c", "o", " 7 tiles"}), 4, 7, QStringLiteral("7")},
        {args({"--catalog-all-tools-check", "a", "b", "c", "2.5", "0", "z"}), 4, 1, QStringLiteral("1")},
        {args({"--catalog-all-tools-check", "a", "b", "c", "2.5", "none", "z"}), 4, 1, QStringLiteral("1")},
        {args({"--catalog-timing-check", "a", "b", "c", "2.5", "99999999999", "z"}), 4, 256, QStringLiteral("256")},
        {args({"--workflow-load-loop-check", "", "v", "12x", "o"}), 2, 12, QStringLiteral("12")},
        {args({"--workflow-load-loop-check", "", "v", "-3", "o"}), 2, -3, QStringLiteral("-3")},
    };
    for (const Case& c : cases) {
        const auto match = tarvikScanStartOptions(c.arguments, false);
        ASSERT_TRUE(match) << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(match->values.at(c.index).whole, c.whole) << c.arguments.join(QLatin1Char(' ')).toStdString();
        // The text is rewritten to match the limited number, so "999" reads back as "256" and code
        // using either field sees the same value.
        EXPECT_EQ(match->values.at(c.index).text, c.text);
    }
    // Decimals are read by prefix as well: "2.5m" gives 2.5. Text with no number, as in the next
    // scan, gives 0.0 and does not stop the option from matching.
    const auto decimal = tarvikScanStartOptions(args({"--catalog-all-tools-check", "a", "b", "c", "2.5m", "3", "z"}),
                                                false);
    ASSERT_TRUE(decimal);
    EXPECT_DOUBLE_EQ(decimal->values.at(3).decimal, 2.5);
    const auto noDecimal = tarvikScanStartOptions(args({"--catalog-all-tools-check", "a", "b", "c", "x", "3", "z"}),
                                                  false);
    ASSERT_TRUE(noDecimal);
    EXPECT_DOUBLE_EQ(noDecimal->values.at(3).decimal, 0.0);
}

TEST(StartOptions, OptionalValuesListsAndTheMcpWindow)
{
    const auto tiles = tarvikScanStartOptions(args({"--tiles-register-test", "f"}), false);
    ASSERT_TRUE(tiles);
    // An optional value left out still has its place in the list, here with empty text, so readers
    // can index it without checking the size first.
    ASSERT_EQ(tiles->values.size(), 2u);
    EXPECT_EQ(tiles->values.at(0).text, QStringLiteral("f"));
    EXPECT_TRUE(tiles->values.at(1).text.isEmpty());
    const auto stream = tarvikScanStartOptions(args({"--tiles-register-test", "f", "s.tarvk"}), false);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->values.at(1).text, QStringLiteral("s.tarvk"));

    const auto live = tarvikScanStartOptions(args({"--tarvikai-live-test", "a", "b", "c", "x||y|", "e", "f"}), false);
    ASSERT_TRUE(live);
    // Three separators give four parts. The empty ones in the middle and at the end are kept, so
    // each part's position stays meaningful.
    EXPECT_EQ(live->values.at(3).parts, (QStringList{"x", "", "y", ""}));

    // --show may stand on either side of --mcp. It sets a flag on the match and takes no place
    // among the values.
    for (const QStringList& arguments : {args({"--mcp", "--show"}), args({"--show", "--mcp"})}) {
        const auto mcp = tarvikScanStartOptions(arguments, false);
        ASSERT_TRUE(mcp);
        EXPECT_STREQ(mcp->row->option, "--mcp");
        EXPECT_TRUE(mcp->showWindow);
    }
    const auto hidden = tarvikScanStartOptions(args({"--mcp"}), false);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->showWindow);
}

TEST(StartOptions, OptionsTheProgramDoesNotTakeAreRefused)
{
    struct Case {
        QStringList arguments;
        QString refusal; // empty: the window may start
    };
    // An argument that does not start with a dash is taken as a file, and so is a lone "-". A
    // known option with too few values gets a message with the count it needs, in singular or
    // plural and with the optional count added if there is one. A name in the wrong case is simply
    // unknown, and --show alone is refused because it only modifies --mcp.
    const Case cases[] = {
        {args({}), QString()},
        {args({"project.tarvk"}), QString()},
        {args({"cloud.laz", "second.tarvk"}), QString()},
        {args({"-"}), QString()},
        {args({"--bogus"}), QStringLiteral("Unknown option '--bogus'.")},
        {args({"cloud.laz", "-x"}), QStringLiteral("Unknown option '-x'.")},
        {args({"--QT-SMOKE-TEST"}), QStringLiteral("Unknown option '--QT-SMOKE-TEST'.")},
        {args({"--freeze-check", "v"}), QStringLiteral("Option --freeze-check needs 2 values after it.")},
        {args({"--tiles-register-test"}),
         QStringLiteral("Option --tiles-register-test needs 1 value (and 1 optional) after it.")},
        {args({"--show"}), QStringLiteral("Option --show is used only with --mcp.")},
    };
    // Qt treats null and empty strings as equal, so QString() in the table accepts either form of
    // "no refusal".
    for (const Case& c : cases)
        EXPECT_EQ(tarvikStartOptionRefusal(c.arguments), c.refusal)
            << c.arguments.join(QLatin1Char(' ')).toStdString();

    // The server takes "--mcp" and "--show" and nothing else, by the same rule.
    const Case server[] = {
        {args({"--mcp"}), QString()},
        {args({"--show", "--mcp"}), QString()},
        {args({"--mcp", "--bogus"}), QStringLiteral("Unknown option '--bogus'.")},
        {args({"-x", "--mcp"}), QStringLiteral("Unknown option '-x'.")},
        {args({"--mcp", "--freeze-check", "v"}), QStringLiteral("Option --freeze-check needs 2 values after it.")},
        {args({"--lax-benefit-check", "i", "o", "--mcp"}),
         QStringLiteral("Option --lax-benefit-check cannot be used together with --mcp.")},
        {args({"--mcp", "p.tarvk"}), QStringLiteral("Unexpected argument 'p.tarvk': --mcp takes no file; the client "
                                                     "opens projects and point clouds through its tools.")},
    };
    for (const Case& c : server)
        EXPECT_EQ(tarvikMcpOptionRefusal(c.arguments), c.refusal) << c.arguments.join(QLatin1Char(' ')).toStdString();
}

} // namespace
} // namespace tarvik
