// Which imported plots the wizard models: value filter, row range and hand
// ticks, and the summary line.

#include <gtest/gtest.h>

#include "modelling_ui/aba_sample_selection.h"

namespace tarvik {
namespace {

// Checks the plot selection behind the modelling wizard by feeding fixed cases to
// abaValueFilterMatches, abaSelectPlots and abaRowBound and comparing exact results. numberedPlots
// builds rows P1 to Pn whose dbh is ten times the row number, so an expected set can be worked out
// from the numbers alone. plotsOf then reduces a working table to its first column for the
// comparison. Row bounds count from one, and zero leaves that end of the range open.
tarvik_aba::Table numberedPlots(int n)
{
    tarvik_aba::Table table;
    table.columns = {"plot", "site", "dbh"};
    for (int i = 1; i <= n; ++i)
        table.rows.push_back({"P" + std::to_string(i), "s", std::to_string(10 * i)});
    return table;
}

// A row without cells yields an empty name instead of reading row[0], so the list keeps one entry
// per row.
std::vector<std::string> plotsOf(const tarvik_aba::Table& table)
{
    std::vector<std::string> plots;
    for (const auto& row : table.rows)
        plots.push_back(row.empty() ? std::string() : row[0]);
    return plots;
}

TEST(AbaSampleSelection, ValueTest)
{
    // The operators are matched by their Unicode signs. fromUtf8 needs these literals to be stored
    // as UTF-8 bytes.
    const QString ge = QString::fromUtf8("\u2265");
    const QString ne = QString::fromUtf8("\u2260");
    const QString le = QString::fromUtf8("\u2264");
    struct Case {
        const char* cell;
        QString op;
        const char* value;
        bool expected;
    };
    // Text comparison ignores case and outer spaces. The gap in "A, B,,C" is not a list entry, so
    // an empty cell does not match it. Numeric operators need the whole cell to be a finite
    // number: "20abc" and "nan" fail, while "1e3" passes as 1000 > 999.
    const Case cases[] = {
        {"A", "=", "a", true},          {" a ", "=", "a", true},        {"b", "=", "a", false},
        {"A", ne, "a", false},          {"b", ne, "a", true},           {"Plot A12", "contains", "a1", true},
        {"Plot B12", "contains", "a1", false},
        {"a", "in list", "A, B,,C", true}, {" c ", "in list", "A, B,,C", true}, {"", "in list", "A, B,,C", false},
        {"D", "in list", "A, B,,C", false},
        {"20", ge, "20", true},         {"20.0", ge, "20", true},       {" 35 ", ge, "20", true},
        {"19.9", ge, "20", false},      {"", ge, "20", false},          {"big", ge, "20", false},
        {"20abc", ge, "20", false},     {"20", ge, "twenty", false},    {"20", "<", "21", true},
        {"21", "<", "21", false},       {"21", le, "21", true},         {"22", ">", "21", true},
        {"nan", ">", "1", false},       {"1e3", ">", "999", true},      {"x", "(no value filter)", "y", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(abaValueFilterMatches(QString::fromUtf8(c.cell), c.op, QString::fromUtf8(c.value)), c.expected)
            << c.cell << " " << c.op.toStdString() << " " << c.value;
}

TEST(AbaSampleSelection, RangesTicksAndSummary)
{
    const tarvik_aba::Table ten = numberedPlots(10);
    struct Case {
        // The initialisers below give column, operator, value, first row and last row, in that
        // order.
        AbaSampleSelectionSettings settings;
        std::vector<bool> ticks;
        std::vector<std::string> plots;
        const char* summary;
    };
    // Ticks are indexed from zero by imported row, so index 1 is P2 with dbh 20. An empty tick
    // vector, as in most cases, leaves every row ticked.
    std::vector<bool> secondUnticked(10, true);
    secondUnticked[1] = false;
    const Case cases[] = {
        {{"", "(no value filter)", "", 0, 0}, {}, {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10"},
         "Using 10 of 10 row(s) - no filter applied"},
        {{"", "(no value filter)", "", 3, 5}, {}, {"P3", "P4", "P5"}, "Using 3 of 10 row(s) - rows 3-5"},
        {{"", "(no value filter)", "", 0, 4}, {}, {"P1", "P2", "P3", "P4"}, "Using 4 of 10 row(s) - rows 1-4"},
        {{"", "(no value filter)", "", 8, 0}, {}, {"P8", "P9", "P10"}, "Using 3 of 10 row(s) - rows 8-10"},
        {{"", "(no value filter)", "", 6, 2}, {}, {}, "Using 0 of 10 row(s) - rows 6-2"},
        // Row 2 lies outside the range: not counted as unticked.
        {{"", "(no value filter)", "", 5, 10}, secondUnticked, {"P5", "P6", "P7", "P8", "P9", "P10"},
         "Using 6 of 10 row(s) - rows 5-10"},
        {{"", "(no value filter)", "", 0, 3}, secondUnticked, {"P1", "P3"},
         "Using 2 of 10 row(s) - rows 1-3 | 1 row(s) unticked by hand"},
        // Unticked and failing the filter: counted as unticked.
        {{"dbh", ">", "50", 0, 0}, secondUnticked, {"P6", "P7", "P8", "P9", "P10"},
         "Using 5 of 10 row(s) - column dbh > 50 | 1 row(s) unticked by hand"},
        // An empty value or an unknown column leaves the filter inactive.
        {{"dbh", ">", "  ", 0, 2}, {}, {"P1", "P2"}, "Using 2 of 10 row(s) - rows 1-2"},
        {{"DBH", ">", "50", 0, 2}, {}, {"P1", "P2"}, "Using 2 of 10 row(s) - rows 1-2"},
        // A numeric operator with a non-number keeps nothing, counts still shown.
        {{"dbh", ">", "fifty", 0, 0}, {}, {}, "Using 0 of 10 row(s) - column dbh > fifty"},
    };
    for (const Case& c : cases) {
        const AbaSampleSelectionResult result = abaSelectPlots(ten, c.ticks, c.settings);
        EXPECT_EQ(plotsOf(result.working), c.plots) << c.summary;
        EXPECT_EQ(result.summary, QString::fromUtf8(c.summary));
        // The header must survive even when no row does, as with the reversed range 6-2.
        EXPECT_EQ(result.working.columns, ten.columns);
    }
}

TEST(AbaSampleSelection, ShortRowsPassAndTheImportIsUntouched)
{
    tarvik_aba::Table table;
    table.columns = {"plot", "dbh"};
    // P4 has an empty dbh cell and fails the filter, but P6 has no dbh cell at all and passes.
    table.rows = {{"P1", "20"}, {"P2", "20.0"}, {"P3", " 35 "}, {"P4", ""}, {"P5", "x"}, {"P6"}, {"P7", "5"}};
    const tarvik_aba::Table before = table;
    const AbaSampleSelectionResult result =
        abaSelectPlots(table, {}, {"dbh", QString::fromUtf8("\u2265"), " 20 ", 0, 0});
    EXPECT_EQ(plotsOf(result.working), (std::vector<std::string>{"P1", "P2", "P3", "P6"}));
    // The short row is carried over as it is, not padded to the two columns.
    EXPECT_EQ(result.working.rows[3].size(), 1u);
    EXPECT_EQ(result.summary, QString::fromUtf8("Using 4 of 7 row(s) - column dbh \u2265 20"));
    EXPECT_EQ(table.rows, before.rows);
}

TEST(AbaSampleSelection, RowBounds)
{
    // Blank, non-numeric and negative text all give 0, which abaSelectPlots takes as an open
    // bound.
    EXPECT_EQ(abaRowBound(QStringLiteral("3")), 3);
    EXPECT_EQ(abaRowBound(QStringLiteral(" 7 ")), 7);
    EXPECT_EQ(abaRowBound(QString()), 0);
    EXPECT_EQ(abaRowBound(QStringLiteral("x")), 0);
    EXPECT_EQ(abaRowBound(QStringLiteral("-2")), 0);
}

} // namespace
} // namespace tarvik
