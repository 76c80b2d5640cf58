// The option table and its walk: what a row stores, the walk's rules for
// help, missing values and unknown arguments, and the usage text built from
// the rows.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_options.h"
#include "cli_test_util.h"

namespace tarvik {
namespace {

using test::CommandLine;

// Checks one option table from three sides: the fields its rows fill, the way a walk over an
// argument vector ends, and the usage text joined from the rows at compile time. Most tests call
// walk(), which points a Line at a fresh Record, runs the table over a command line and returns
// the end state, the error and the filled fields together. Tests that need number ranges or a
// table without a tool row declare a small struct and table of their own. Record's defaults differ
// from the values the tests pass, so a field that was not written shows.
struct Record {
    std::filesystem::path input;
    float size = 1.5f;
    double radius = 2.0;
    int count = 3;
    bool on = false;
    bool all = true;
    std::vector<int> copies{0, 0};
};

// The walk's target. Rows reach Record fields through the record pointer, so the Record must
// outlive the Line; tool and word live in the Line itself.
struct Line {
    explicit Line(Record& r) : record(&r) {}
    Record* record;
    std::string tool;
    std::string word;
};

// The reader form that checks: it gets the field, the text and the option as typed, and returns
// false with its own message. The field is written only after the check, so a refused value leaves
// it as it was.
bool read_positive(int& field, const std::string& text, std::string_view typed, std::string& error) {
    const int value = text_to_int(text);
    if (value <= 0) {
        error = std::string(typed) + " must be positive.";
        return false;
    }
    field = value;
    return true;
}

// The reader form that returns the whole field value: "4" gives {4, 8}, which replaces the default
// {0, 0}.
std::vector<int> read_pair(const std::string& text) { return {text_to_int(text), text_to_int(text) * 2}; }

// Row order matters twice: the usage text follows it, and the last test addresses rows by index,
// so a row inserted here shifts those numbers. --size stands in two rows on purpose, so one
// occurrence fills both size and radius.
constexpr CliOption<Line> kOptions[] = {
    cli_usage_lines<Line>("Title\n\nOptions:\n"),
    cli_value<&Line::tool>({.names = {"--tool"}}),
    cli_value<&Line::record, &Record::input>({.names = {"--input", "-i"}}),
    cli_value<&Line::word>({.names = {"--word"}, .help = "  --word a|b\n", .preset = "a"}),
    cli_value<&Line::record, &Record::size>({.names = {"--size"}, .help = "  --size <m> --radius <m>\n"}),
    cli_value<&Line::record, &Record::radius>({.names = {"--radius", "--size"}}),
    cli_value<&Line::record, &Record::on>({.names = {"--on"}, .preset = "1", .missing = "Say whether --on"}),
    cli_value_read_by<read_positive, &Line::record, &Record::count>({.names = {"--count"}}),
    cli_value_read_by<read_pair, &Line::record, &Record::copies>({.names = {"--pair"}}),
    cli_flag<false, &Line::record, &Record::all>({.names = {"--some"}, .help = "  --some\n"}),
    cli_usage_lines<Line>("End.\n"),
};

// The size is computed first because it is a template argument and must be a constant; the text is
// then built at compile time too.
constexpr auto kUsage = cli_usage_text<cli_usage_size(kOptions)>(kOptions);

struct Walk {
    CliWalkEnd end;
    std::string error;
    Record record;
    std::string tool;
    std::string word;
};

// The rows write straight into w.record through target. The tool and word are copied out
// afterwards, because target ends with this call.
Walk walk(const CommandLine& line, const CliWalkRules& rules = {}) {
    Walk w{CliWalkEnd::Complete, {}, {}, {}, {}};
    Line target(w.record);
    w.end = cli_walk_options(kOptions, rules, line.argc(), line.argv(), target, w.error);
    w.tool = target.tool;
    w.word = target.word;
    return w;
}

TEST(CliOptions, RowsStoreTheirValuesByFieldTypeAliasAndReader) {
    // "2.5m" counts as 2.5, and -i stands for --input.
    const Walk w = walk(CommandLine{"--tool", "x", "-i", "in.las", "--size", "2.5m", "--count", "7", "--pair", "4",
                                    "--some", "--word", "b", "--on", "0", "--tool", "y"});
    ASSERT_EQ(w.end, CliWalkEnd::Complete) << w.error;
    EXPECT_EQ(w.tool, "y"); // the later occurrence wins
    EXPECT_EQ(w.record.input, std::filesystem::path("in.las"));
    EXPECT_FLOAT_EQ(w.record.size, 2.5f);
    EXPECT_DOUBLE_EQ(w.record.radius, 2.5); // one option may fill several fields
    EXPECT_EQ(w.record.count, 7);
    EXPECT_EQ(w.record.copies, (std::vector<int>{4, 8}));
    // A flag takes no value: its row stores the constant false, turning off a field that is true
    // by default.
    EXPECT_FALSE(w.record.all);
    EXPECT_EQ(w.word, "b");
    // The field starts false and the preset "1" turns it on, so false here proves that the typed
    // "0" was applied after the preset.
    EXPECT_FALSE(w.record.on);
}

TEST(CliOptions, PresetsApplyBeforeTheWalkAndOtherFieldsKeepTheRecordDefaults) {
    const Walk w = walk(CommandLine{"--tool", "x"});
    ASSERT_EQ(w.end, CliWalkEnd::Complete);
    EXPECT_EQ(w.word, "a");
    // The Record default is false, so true can only come from the row's preset.
    EXPECT_TRUE(w.record.on);
    EXPECT_FLOAT_EQ(w.record.size, 1.5f);
    EXPECT_EQ(w.record.count, 3);
    EXPECT_TRUE(w.record.all);
}

TEST(CliOptions, ValuesMayStartWithAMinusAndTheToolPairIsKnownToEveryTable) {
    // --size -4 first sets both size and radius to -4; --radius -7 then replaces radius alone. The
    // word after --input is its value even though it looks like an option.
    const Walk w = walk(CommandLine{"--size", "-4", "--radius", "-7", "--input", "--odd"});
    ASSERT_EQ(w.end, CliWalkEnd::Complete) << w.error;
    EXPECT_FLOAT_EQ(w.record.size, -4.0f);
    EXPECT_DOUBLE_EQ(w.record.radius, -7.0);
    EXPECT_EQ(w.record.input, std::filesystem::path("--odd"));

    struct Bare {
        int count = 0;
    };
    // This table has no --tool row, yet the walk must pass over "--tool x" instead of calling it
    // unknown.
    constexpr CliOption<Bare> kBare[] = {cli_value<&Bare::count>({.names = {"--count"}})};
    Bare bare;
    std::string error;
    const CommandLine line{"--count", "2", "--tool", "x"};
    EXPECT_EQ(cli_walk_options(kBare, {}, line.argc(), line.argv(), bare, error), CliWalkEnd::Complete) << error;
    EXPECT_EQ(bare.count, 2);
}

TEST(CliOptions, AnArgumentNoRowNamesFailsTheWalkWithTheClosestOption) {
    struct Case {
        CommandLine line;
        std::string error;
    };
    // An unmatched word that starts with a minus is reported as an unknown option, but "-5" counts
    // as a stray value. A suggestion appears only when some name is close: --szie gets one,
    // --frobnicate does not. The "1" after --some is stray because a flag takes no value.
    const Case cases[] = {
        {CommandLine{"--frobnicate", "3", "--size", "1"}, "Unknown option --frobnicate"},
        {CommandLine{"--size", "1", "--szie", "2"}, "Unknown option --szie (did you mean --size?)"},
        {CommandLine{"-input", "a.las"}, "Unknown option -input (did you mean --input?)"},
        {CommandLine{"--radious", "2"}, "Unknown option --radious (did you mean --radius?)"},
        {CommandLine{"--some", "1"}, "Unexpected argument \"1\": every value follows its option"},
        {CommandLine{"stray"}, "Unexpected argument \"stray\": every value follows its option"},
        {CommandLine{"--size", "1", "-5"}, "Unexpected argument \"-5\": every value follows its option"},
    };
    for (const Case& c : cases) {
        const Walk w = walk(c.line);
        EXPECT_EQ(w.end, CliWalkEnd::Failed) << c.error;
        EXPECT_EQ(w.error, c.error);
    }
    // Help before the unknown option ends the walk first.
    EXPECT_EQ(walk(CommandLine{"--help", "--frobnicate"}).end, CliWalkEnd::Help);
}

TEST(CliOptions, NumbersOutsideTheirRangeAreRefusedWithOptionValueAndRange) {
    struct Ranged {
        double size = 1.0;
        float ratio = 0.5f;
        int count = 1;
        double any = 0.0;
    };
    // cli_above leaves its bound out, so 0 is refused for --size; the other two include theirs, so
    // --ratio 1 passes. --any has no range but still refuses values that are not finite.
    constexpr CliOption<Ranged> kRanged[] = {
        cli_value<&Ranged::size>({.names = {"--size"}, .range = cli_above(0.0)}),
        cli_value<&Ranged::ratio>({.names = {"--ratio"}, .range = cli_from_to(0.0, 1.0)}),
        cli_value<&Ranged::count>({.names = {"--count"}, .range = cli_at_least(1)}),
        cli_value<&Ranged::any>({.names = {"--any"}}),
    };
    struct Case {
        CommandLine line;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {CommandLine{"--size", "0"}, "Invalid value for --size: \"0\" (expected a number > 0)"},
        {CommandLine{"--size", "-1"}, "Invalid value for --size: \"-1\" (expected a number > 0)"},
        {CommandLine{"--size", "nan"}, "Invalid value for --size: \"nan\" (expected a number > 0)"},
        {CommandLine{"--size", "inf"}, "Invalid value for --size: \"inf\" (expected a number > 0)"},
        {CommandLine{"--size", ""}, "Invalid value for --size: \"\" (expected a number > 0)"},
        {CommandLine{"--size", "abc"}, "Invalid value for --size: \"abc\" (expected a number > 0)"},
        {CommandLine{"--size", "1e999"}, "Invalid value for --size: \"1e999\" (expected a number > 0)"},
        {CommandLine{"--ratio", "1.5"}, "Invalid value for --ratio: \"1.5\" (expected a number from 0 to 1)"},
        {CommandLine{"--count", "0"}, "Invalid value for --count: \"0\" (expected a whole number >= 1)"},
        {CommandLine{"--any", "-inf"}, "Invalid value for --any: \"-inf\" (expected a number)"},
        {CommandLine{"--size", "1e-9", "--ratio", "1", "--count", "3", "--any", "-5"}, ""},
        {CommandLine{"--size", "2.5m"}, ""}, // the leading number counts, as the conversions read it
    };
    for (const Case& c : cases) {
        // A fresh target and error for each case, so an accepted case also shows that the walk
        // leaves the error empty.
        Ranged target;
        std::string error;
        const CliWalkEnd end = cli_walk_options(kRanged, {}, c.line.argc(), c.line.argv(), target, error);
        EXPECT_EQ(end, c.error.empty() ? CliWalkEnd::Complete : CliWalkEnd::Failed) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(CliOptions, AnInputGivenTwiceIsRefusedUnlessBothNameTheSamePath) {
    // The alias counts as the same option, and the message names the spelling used the second
    // time.
    const Walk twice = walk(CommandLine{"--input", "a.las", "--size", "2", "-i", "b.las"});
    EXPECT_EQ(twice.end, CliWalkEnd::Failed);
    EXPECT_EQ(twice.error, "-i is given twice (\"a.las\" and \"b.las\"); give it once");
    const Walk same = walk(CommandLine{"--input", "a.las", "--input", "a.las"});
    EXPECT_EQ(same.end, CliWalkEnd::Complete) << same.error;
    EXPECT_EQ(same.record.input, std::filesystem::path("a.las"));
    // Other options may still be repeated; the last one holds.
    const Walk sizes = walk(CommandLine{"--input", "a.las", "--count", "4", "--count", "5"});
    EXPECT_EQ(sizes.end, CliWalkEnd::Complete) << sizes.error;
    EXPECT_EQ(sizes.record.count, 5);
}

TEST(CliOptions, MissingValuesFollowTheRowThenTheWalkRules) {
    struct Case {
        CommandLine line;
        CliWalkRules rules;
        CliWalkEnd end;
        std::string error;
    };
    // The row's own missing text is used where it has one, else the prefix from the rules plus the
    // option name. With missing_value_fails off, the walk completes without an error. A reader's
    // message passes through unchanged, while a failed conversion is wrapped with the option and
    // value.
    const Case cases[] = {
        {CommandLine{"--size"}, {}, CliWalkEnd::Failed, "Missing value after --size"},
        {CommandLine{"--radius"}, {.missing_value_prefix = "Missing value for "}, CliWalkEnd::Failed,
         "Missing value for --radius"},
        {CommandLine{"--on"}, {}, CliWalkEnd::Failed, "Say whether --on"},
        {CommandLine{"--size"}, {.missing_value_fails = false}, CliWalkEnd::Complete, ""},
        {CommandLine{"--count", "-2"}, {}, CliWalkEnd::Failed, "--count must be positive."},
        {CommandLine{"--count", "many"}, {}, CliWalkEnd::Failed,
         "Invalid value for --count: \"many\" (invalid stoi argument)"},
    };
    for (const Case& c : cases) {
        const Walk w = walk(c.line, c.rules);
        EXPECT_EQ(w.end, c.end) << c.error;
        EXPECT_EQ(w.error, c.error);
    }
}

TEST(CliOptions, HelpEndsTheWalkOrIsNotedAndEarlierErrorsWin) {
    EXPECT_EQ(walk(CommandLine{"-h", "--size", "abc"}).end, CliWalkEnd::Help);
    // With help only noted, the walk goes on to --count 0, and that failure outranks the help
    // request.
    EXPECT_EQ(walk(CommandLine{"--help", "--count", "0"}, {.help_ends_walk = false}).end, CliWalkEnd::Failed);
    const Walk noted = walk(CommandLine{"--help", "--count", "5"}, {.help_ends_walk = false});
    EXPECT_EQ(noted.end, CliWalkEnd::Help);
    EXPECT_EQ(noted.record.count, 5);
    EXPECT_EQ(walk(CommandLine{"--input", "--help"}).end, CliWalkEnd::Complete); // a value, not a request

    Record record;
    Line target(record);
    std::string error;
    const CommandLine bad{"--size", "abc", "--help"};
    // cli_read_options returns false for errors and for help alike; the error text "help" is what
    // tells them apart.
    EXPECT_FALSE(cli_read_options(kOptions, bad.argc(), bad.argv(), target, error));
    EXPECT_EQ(error, "Invalid value for --size: \"abc\" (expected a number)");
    const CommandLine help{"--size", "1", "-h"};
    EXPECT_FALSE(cli_read_options(kOptions, help.argc(), help.argv(), target, error));
    EXPECT_EQ(error, "help");
}

TEST(CliOptions, UsageIsTheHelpLinesOfTheRowsInOrder) {
    // Rows without help text add nothing, so --tool and --input do not appear.
    EXPECT_STREQ(kUsage.data(), "Title\n\nOptions:\n  --word a|b\n  --size <m> --radius <m>\n  --some\nEnd.\n");
    EXPECT_EQ(kOptions[4].kind, CliValueKind::Float);
    EXPECT_EQ(kOptions[5].kind, CliValueKind::Double);
    EXPECT_EQ(kOptions[6].kind, CliValueKind::Switch);
    EXPECT_EQ(kOptions[2].kind, CliValueKind::Path);
    EXPECT_EQ(kOptions[9].kind, CliValueKind::Flag);
}

} // namespace
} // namespace tarvik
