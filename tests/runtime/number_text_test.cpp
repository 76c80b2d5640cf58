/*
 * Checks the conversion between numbers and text, and the replacement of files in one step.
 * Parsing comes in two kinds: parse functions want the whole text to be a number and return an
 * empty optional otherwise, while text_to functions accept a leading number and throw. The
 * formatting tests read their output back to show that no digit was lost. The file test fails a
 * write halfway and looks at what is left in the folder.
 */
#include <clocale>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(NumberText, ParsesIndependentlyOfTheProcessLocale) {
    // A decimal-comma locale must not change how numbers read or print.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because the next setlocale call may overwrite the text the pointer refers
    // to.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(parse_double("2.5"), 2.5);
    EXPECT_EQ(format_number(0.1), "0.1");
    EXPECT_EQ(format_fixed(1234.5678, 2), "1234.57");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(NumberText, WholeTextAndPrefixRules) {
    struct Case { const char* text; std::optional<double> whole; };
    // Spaces around the number and a plus sign are accepted; a unit, a decimal comma or an empty
    // text is not.
    const Case cases[] = {{"1", 1.0}, {" -3.25 ", -3.25}, {"+4", 4.0}, {"1e3", 1000.0},
                          {"", std::nullopt}, {"abc", std::nullopt}, {"2.5m", std::nullopt}, {"1,5", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(parse_double(c.text), c.whole) << c.text;
    EXPECT_EQ(parse_int("42"), 42);
    EXPECT_EQ(parse_int("4.2"), std::nullopt);

    EXPECT_FLOAT_EQ(text_to_float("2.5m"), 2.5f);
    EXPECT_EQ(text_to_int(" 7x"), 7);
    // Caught by hand because the message is checked too, not just the type.
    try {
        text_to_float("abc");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stof argument");
    }
    // The digits are valid, but the value exceeds a 32-bit int, hence a different exception from
    // that for no number.
    EXPECT_THROW(text_to_int("99999999999"), std::out_of_range);
    EXPECT_THROW(text_to_double(""), std::invalid_argument);
}

TEST(AtomicOutput, FailureLeavesThePreviousFileAndNoTemporary) {
    test::TempDir dir;
    const auto target = dir / "out.txt";
    std::string error;
    ASSERT_TRUE(write_file_atomically(target, "old", &error)) << error;
    EXPECT_FALSE(write_output_atomically(
        target,
        [](const std::filesystem::path& tmp, std::string* err) {
            // The temporary really exists when the writer fails, so its removal is put to the
            // test.
            test::write_text_file(tmp, "partial");
            *err = "disk full";
            return false;
        },
        &error));
    EXPECT_EQ(error, "disk full");
    EXPECT_EQ(test::read_text_file(target), "old");
    // One entry left means the target alone: the partial file is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              1);
    ASSERT_TRUE(write_file_atomically(target, "new", &error));
    EXPECT_EQ(test::read_text_file(target), "new");

    // Replacing a private file keeps it private.
    namespace fs = std::filesystem;
    // Owner-only rights are set on the old file; a new file moved over it would not have them
    // unless they were carried over.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(write_file_atomically(target, "newer", &error)) << error;
    EXPECT_EQ(test::read_text_file(target), "newer");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(NumberText, CoordinatesKeepEveryDigitOfTheirScale) {
    struct Case {
        double value;
        double scale;
        const char* text;
    };
    // Corners of Megaplot.laz (UTM 17N) and bcts_1.laz (BC Albers), a
    // quarter-unit and a millimetre scale, and no scale at all.
    const Case cases[] = {
        {684766.39, 0.01, "684766.39"},   {5017773.08, 0.01, "5017773.08"}, {5018007.25, 0.01, "5018007.25"},
        {885022.5, 0.01, "885022.5"},     {629157.18, 0.01, "629157.18"},   {358.28, 0.01, "358.28"},
        {629400.0, 0.01, "629400"},       {-3183570.25, 0.25, "-3183570.25"}, {5017773.081, 0.001, "5017773.081"},
        {-0.001, 0.01, "0"},              {684766.39, 0.0, "684766.39"},    {5017773.08, -1.0, "5017773.08"},
    };
    // The scale fixes the number of decimals and trailing zeros are dropped, so 629400.0 at 0.01
    // gives "629400". A value of -0.001 rounds to zero and must lose its minus sign.
    for (const Case& c : cases) {
        const std::string text = format_coordinate(c.value, c.scale);
        EXPECT_EQ(text, c.text) << c.value << " at " << c.scale;
        // Read back, the text is the same multiple of the scale.
        if (c.scale > 0.0)
            EXPECT_EQ(std::llround(*parse_double(text) / c.scale), std::llround(c.value / c.scale)) << text;
    }
    EXPECT_EQ(scale_decimals(0.01), 2);
    EXPECT_EQ(scale_decimals(0.001), 3);
    EXPECT_EQ(scale_decimals(1.0), 0);
    // A quarter needs two decimals, since its multiples end in .25, .5 or .75.
    EXPECT_EQ(scale_decimals(0.25), 2);
    EXPECT_EQ(scale_decimals(1e-7), 7);
    // The result -1 says that no number of decimals fits: zero is no scale, and a third has no
    // finite decimal form.
    EXPECT_EQ(scale_decimals(0.0), -1);
    EXPECT_EQ(scale_decimals(1.0 / 3.0), -1);

    // Single-precision positions read back as the very same float.
    for (const float v : {-3183570.25f, 1234567.0f, 0.1f, 23.25f, 1.0f / 3.0f})
        EXPECT_EQ(static_cast<float>(*parse_double(format_float(v))), v) << format_float(v);
    EXPECT_EQ(format_float(0.1f), "0.1");
}
