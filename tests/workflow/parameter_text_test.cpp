/*
 * Pins down the basic text format on which the parameter records are built: items, flags, numbers
 * and lists. A text is parsed into a map, and the typed readers look up a key there and return the
 * caller's fallback when the key is absent or, for numbers, when the value cannot be used. Lists
 * take another path: they are read straight from the raw text, starting at a marker such as
 * "list=". The last test changes the locale of the whole process, so it has to restore it before
 * it ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "workflow/parameter_text.h"
#include "workflow/parameter_text_terrain.h"

namespace tarvik {
namespace {

// Copies the items into a std::map, so they compare directly with the expected maps whatever order
// ParameterMap keeps.
std::map<std::string, std::string> sorted(const ParameterMap& map) { return {map.begin(), map.end()}; }

// A key runs up to the next "=", and its value from there to the next ";". In "a=1;;b=2" the first
// item ends at the first ";", so the second key starts with the other one and becomes ";b".
TEST(ParameterText, ParsesItemsByTheFirstEqualsAndTheNextSemicolon)
{
    const struct {
        const char* text;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},            // last item without ";"
        {"a=1;b=2;", {{"a", "1"}, {"b", "2"}}},
        {"x;y=1", {{"x;y", "1"}}},                        // text before "=" is the key
        {"a=1;;b=2", {{"a", "1"}, {";b", "2"}}},
        {"k=a=b;", {{"k", "a=b"}}},                       // a value may hold "="
        {"a=1;a=2;", {{"a", "2"}}},                       // the last occurrence wins
        {"k=;", {{"k", ""}}},
        {" k=1;", {{" k", "1"}}},                         // nothing is trimmed
        {"a=1;tail", {{"a", "1"}}},                       // no "=" left: stop
        {"", {}},
        {"no items here", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted(parse_parameter_text(c.text)), c.expected) << c.text;
}

TEST(ParameterText, FlagsAreTrueOnlyForOneAndTrue)
{
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false},
                 {"0", false}, {"false", false}, {"", false}, {" 1", false}};
    for (const auto& c : cases) {
        const ParameterMap map = parse_parameter_text(std::string("f=") + c.value + ";");
        // The fallback passed in is the opposite of the expected result. A reader that returned it
        // for a value such as "yes" or "" would fail, so a key that is present decides the flag by
        // itself.
        EXPECT_EQ(parameter_bool(map, "f", !c.expected), c.expected) << c.value;
    }
    const ParameterMap empty;
    // With the key absent the fallback is returned, and both values are tried to rule out a fixed
    // answer.
    EXPECT_TRUE(parameter_bool(empty, "f", true));
    EXPECT_FALSE(parameter_bool(empty, "f", false));
}

TEST(ParameterText, DoublesTakeTheLongestNumberPrefixOrTheFallback)
{
    // No row holds -77 as its text, so this result can only come from the fallback.
    const double fallback = -77.0;
    const struct {
        const char* value;
        double expected;
    } cases[] = {
        {"2.5", 2.5},     {" 2.5", 2.5},   {"2.5abc", 2.5},  {"2.5m", 2.5},   {"-3", -3.0},
        {"+4", 4.0},      {"1e-05", 1e-05}, {"0x1.8p1", 3.0}, {"1e999", fallback}, {"-1e999", fallback},
        {"1e-400", fallback}, {"abc", fallback}, {"-", fallback}, {"", fallback}, {"2,5", 2.0},
    };
    for (const auto& c : cases) {
        const ParameterMap map = parse_parameter_text(std::string("v=") + c.value + ";");
        EXPECT_EQ(parameter_double(map, "v", fallback), c.expected) << c.value;
    }
    // No parameter holds NaN or an infinity: such a text keeps the fallback.
    for (const char* text : {"v=inf;", "v=-inf;", "v=nan;", "v=NaN;", "v=infinity;"})
        EXPECT_EQ(parameter_double(parse_parameter_text(text), "v", fallback), fallback) << text;
    EXPECT_EQ(parameter_double(parse_parameter_text(" v=1;"), "v", fallback), fallback); // key " v" is not "v"
}

// Only base 10 is read, so "0x1A" stops at the x and gives 0, and "12.7" stops at the point and
// gives 12. Values one past either limit give the fallback and are not clamped to the limit.
TEST(ParameterText, IntegersAreDecimalAndMustFitThirtyTwoBits)
{
    const std::int32_t fallback = -77;
    const struct {
        const char* value;
        std::int32_t expected;
    } cases[] = {
        {"12", 12}, {"12.7", 12}, {"0x1A", 0}, {" -5", -5}, {"+6", 6},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", fallback}, {"-2147483649", fallback}, {"99999999999999999999", fallback},
        {"abc", fallback}, {"-", fallback}, {"", fallback},
    };
    for (const auto& c : cases) {
        const ParameterMap map = parse_parameter_text(std::string("v=") + c.value + ";");
        EXPECT_EQ(parameter_int(map, "v", fallback), c.expected) << c.value;
    }
    EXPECT_EQ(parameter_int(ParameterMap{}, "v", fallback), fallback);
}

// Trailing zeros are dropped, and the exponent form starts when nine digits no longer reach the
// units: 123456789 prints in full, but 1234567890 becomes 1.23456789e+09. Widened floats show
// their rounding error in the ninth digit, while the double 0.1 prints as 0.1.
TEST(ParameterText, NumbersPrintWithNineSignificantDigits)
{
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {static_cast<double>(0.1f), "0.100000001"}, {static_cast<double>(1.3f), "1.29999995"},
        {static_cast<double>(2.75f), "2.75"},       {0.1, "0.1"},
        {1e-05, "1e-05"},                           {1.5e20, "1.5e+20"},
        {123456789.0, "123456789"},                 {1234567890.0, "1.23456789e+09"},
        {0.0001, "0.0001"},                         {-0.5, "-0.5"},
        {0.0, "0"},                                 {100.0, "100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_parameter_double(c.value), c.expected) << c.expected;
}

TEST(ParameterText, SinglePrecisionValuesReadBackExactly)
{
    // A fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 generator(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, unlike evenly spread values, reach all magnitudes, from subnormals
        // to the largest floats, with both signs.
        const std::uint32_t bits = static_cast<std::uint32_t>(generator());
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        // NaN and infinities are skipped because the number reader answers them with the fallback.
        if (!std::isfinite(value))
            continue;
        const ParameterMap map = parse_parameter_text("v=" + format_parameter_double(value) + ";");
        // Even the smallest subnormal float, about 1.4e-45, is a normal double, so the underflow
        // rule of the double reader does not apply here.
        const float back = static_cast<float>(parameter_double(map, "v", 0.0));
        // Comparing bytes also tells -0 from 0, which == would treat as equal. ASSERT stops at the
        // first mismatch and so avoids thousands of messages.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << format_parameter_double(value);
    }
}

TEST(ParameterText, ListsSkipPiecesThatAreNotNumbers)
{
    std::vector<std::int32_t> values;
    EXPECT_TRUE(read_parameter_list("a=1;terrain_classes_csv=2, ,9,x,;b=2;", "terrain_classes_csv=", values));
    EXPECT_EQ(values, (std::vector<std::int32_t>{2, 9}));
    // "5m" counts as 5 by the prefix rule, and the last piece is dropped because it does not fit
    // 32 bits. The earlier contents 2 and 9 are replaced, not extended.
    EXPECT_TRUE(read_parameter_list("list= 4,5m,-6,99999999999", "list=", values)); // runs to the end
    EXPECT_EQ(values, (std::vector<std::int32_t>{4, 5, -6}));
    // The return value tells whether the marker was found, not whether a number was read: an empty
    // list returns true and clears the vector.
    EXPECT_TRUE(read_parameter_list("list=;", "list=", values));
    EXPECT_TRUE(values.empty());
    EXPECT_FALSE(read_parameter_list("other=1,2;", "list=", values));
    EXPECT_TRUE(values.empty());
}

// The desktop program runs under the user's locale; a decimal comma there must
// change neither what is written nor what is read.
TEST(ParameterText, TextsDoNotDependOnTheLocale)
{
    // Copied into a string at once, because the pointer returned by setlocale may become invalid
    // with the next setlocale call.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/install-deps.sh generates it)";
    // snprintf follows the C locale, so its output shows whether the decimal comma is active while
    // the functions under test run.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    const std::string probe_text = probe;

    HeightNormalizationParams params;
    // 0.25 and 1.5 need a decimal separator in the text and are exact in binary, so they can be
    // compared for equality afterwards.
    params.tiny_negative_tolerance = 0.25f;
    params.idw_power = 1.5f;
    const std::string text = normalization_params_to_text(params);
    HeightNormalizationParams back;
    normalization_params_from_text(text, back);
    const double parsed = parameter_double(parse_parameter_text("v=2.5;"), "v", 0.0);
    const std::string printed = format_parameter_double(0.1f);
    // Restored before the checks, so that neither they nor the tests that follow run with a
    // decimal comma.
    std::setlocale(LC_ALL, before.c_str());

    EXPECT_EQ(probe_text, "2,5"); // the locale is really in effect
    EXPECT_EQ(parsed, 2.5);
    EXPECT_EQ(printed, "0.100000001");
    EXPECT_NE(text.find("tiny_negative_tolerance=0.25;"), std::string::npos) << text;
    EXPECT_EQ(back.tiny_negative_tolerance, 0.25f);
    EXPECT_EQ(back.idw_power, 1.5f);
}

} // namespace
} // namespace tarvik
