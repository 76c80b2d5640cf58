/*
 * Turns numbers and stored text into the strings a report prints, and reads numbers back out of
 * CSV fields. Decimal formatting goes through std::to_chars and parsing through std::from_chars,
 * so the process locale has no say in either. A stage fact is first recognised by its written
 * form, then parsed and handed to the same count and decimal formatters that serve raw values. No
 * state is kept between calls. Text that cannot be read as a number parses as zero instead of
 * raising an error.
 */
#include "report/report_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace tarvik {

std::string report_format_count(std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // needs no test.
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof(digits), value);
    const std::string_view plain(digits, static_cast<std::size_t>(result.ptr - digits));
    std::string out;
    out.reserve(plain.size() + plain.size() / 3);
    // Walk from the last digit, inserting a separator before every third one.
    std::size_t counted = 0;
    // The test runs before the decrement, so the unsigned index still visits 0 and then stops
    // without wrapping.
    for (std::size_t i = plain.size(); i-- > 0;) {
        if (counted > 0 && counted % 3 == 0)
            out.push_back(',');
        out.push_back(plain[i]);
        ++counted;
    }
    // Built from the last digit, 1234567 stands here as 765,432,1; reversing it gives 1,234,567.
    std::reverse(out.begin(), out.end());
    return out;
}

std::string report_format_fixed(double value, int decimals)
{
    if (!std::isfinite(value))
        value = 0.0;
    if (decimals < 0)
        decimals = 0;
    // to_chars rounds the exact binary value like the C stream formatting does,
    // and never looks at the process locale.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    // The largest double has 309 digits before the point, which leaves room for more than 80
    // decimals. A longer request does not fit and yields an empty string.
    if (result.ec != std::errc())
        return std::string();
    return std::string(buffer, result.ptr);
}

std::string report_format_decimal(double value)
{
    if (!std::isfinite(value))
        value = 0.0;
    const double magnitude = std::fabs(value);
    // Below 0.1 the decimals follow the leading digit: 0.0123 has a logarithm near -1.9, floored
    // to -2, so four decimals are kept. The cap of six turns 0.00001234 into 0.000012. Zero must
    // stay out of this branch because its logarithm is infinite.
    int decimals = 2;
    if (magnitude > 0.0 && magnitude < 0.1)
        decimals = std::min(6, 2 - static_cast<int>(std::floor(std::log10(magnitude))));
    // With at most six decimals the result always fits the buffer, so the text is never empty and
    // front() below is valid.
    std::string text = report_format_fixed(value, decimals);
    // Rounding may leave nothing but zeros ("-0.00"): no sign then.
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    const bool negative = text.front() == '-';
    const std::size_t begin = negative ? 1 : 0;
    const std::size_t point = text.find('.');
    const std::size_t end = point == std::string::npos ? text.size() : point;
    // Commas go in from the point leftwards, so the positions still to visit do not shift. The
    // bound keeps a comma from landing before the first digit: -123.00 gets none, while -1234.50
    // becomes -1,234.50.
    for (std::size_t at = end; at > begin + 3;) {
        at -= 3;
        text.insert(at, 1, ',');
    }
    return text;
}

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A count as a snapshot writes it: decimal digits, maybe a minus sign.
bool is_plain_count(std::string_view text)
{
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    // The length is taken after the sign is gone. Any 19 digits fit an unsigned 64-bit integer, so
    // count_text cannot overflow on a text accepted here.
    return all_digits(text) && text.size() <= 19;
}

// A decimal as a snapshot writes it ("%f"): digits, ".", six digits.
bool is_plain_decimal(std::string_view text)
{
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    const std::size_t point = text.find('.');
    // Exactly six places mark a snapshot's own decimal: 12.500000 is reformatted, while 12.5
    // counts as text its producer has already shaped.
    return point != std::string_view::npos && all_digits(text.substr(0, point)) &&
           text.size() - point - 1 == 6 && all_digits(text.substr(point + 1));
}

std::string count_text(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    std::uint64_t count = 0;
    std::from_chars(text.data(), text.data() + text.size(), count);
    // The sign was taken off because from_chars reads no minus into an unsigned value. It returns
    // only for a non-zero count, so -1204 gives -1,204 and -0 gives 0.
    return std::string(negative && count > 0 ? "-" : "") + report_format_count(count);
}

// Facts whose value is a name, a path or a sentence, never a number to
// reformat (a folder may well be called "2024").
bool names_text(std::string_view label)
{
    std::string lower(label);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // These are matched as substrings of the lowered label, so each must be lower case; "director"
    // covers both directory and directories.
    for (const char* word : {"file", "director", "folder", "definition", "product", "output", "polygons",
                             "statistics", "domain", "limit", "path"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

} // namespace

std::string report_format_stage_fact(std::string_view label, std::string_view value, std::string_view value_unit,
                                     std::string_view length_unit)
{
    // This has to precede the number forms, since a file value of 2024 would otherwise pass as a
    // count and print as 2,024.
    if (names_text(label))
        return std::string(value);
    // The unit carries its own leading blank and stays empty for other labels, so the returns
    // below can append it without a test.
    std::string unit;
    if (label == "Grid resolution")
        unit = " " + std::string(length_unit);
    else if ((label == "Value range" || label == "Mean value") && !value_unit.empty())
        unit = " " + std::string(value_unit);
    const auto decimal = [](std::string_view text) { return report_format_decimal(report_parse_double(text)); };
    if (is_plain_count(value))
        return count_text(value) + unit;
    if (is_plain_decimal(value))
        return decimal(value) + unit;
    // Both ends must be plain decimals, and the unit is written once: "0.000000 to 31.250000" with
    // unit m becomes "0.00 to 31.25 m".
    if (const std::size_t to = value.find(" to "); to != std::string_view::npos) {
        const std::string_view low = value.substr(0, to), high = value.substr(to + 4);
        if (is_plain_decimal(low) && is_plain_decimal(high))
            return decimal(low) + " to " + decimal(high) + unit;
    }
    // "<count> <words>": "1204 voxel values".
    if (const std::size_t blank = value.find(' '); blank != std::string_view::npos && blank > 0 &&
                                                   is_plain_count(value.substr(0, blank)) &&
                                                   value.find_first_of("0123456789", blank) == std::string_view::npos)
        return count_text(value.substr(0, blank)) + std::string(value.substr(blank));
    // Text that fits no form comes back untouched, as does a count whose words hold more digits,
    // such as "3 of 5".
    return std::string(value);
}

// One pass over the source means the ampersand of an entity just written is not escaped a second
// time.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

std::string report_title_html(std::string_view title)
{
    // Escaping comes first, because the break tags added below would otherwise be escaped into
    // visible text. The entities contain none of the four break characters, so they are never
    // split.
    const std::string escaped = html_escape(title);
    std::string out;
    out.reserve(escaped.size() + 16);
    for (char c : escaped) {
        out.push_back(c);
        if (c == '_' || c == '-' || c == '.' || c == '/')
            out += "<wbr>";
    }
    return out;
}

std::string report_title_class(std::string_view title)
{
    if (title.size() > 48)
        return "title-xlong";
    if (title.size() >= 29)
        return "title-long";
    return std::string();
}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Where char is signed, a byte of 0x80 or more would sign-extend and overwrite the other bits
    // of its group; the cast prevents that.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes into the alphabet: "Man" gives
        // "TWFu".
        const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over fills two characters, the second completed with zero bits: "M" gives
    // "TQ==". Two bytes fill three, so "Ma" gives "TWE=".
    if (rest == 1) {
        const std::uint32_t group = byte(i) << 16;
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::vector<std::string> report_split_csv_line(std::string_view line)
{
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (char c : line) {
        // A doubled quote toggles twice and vanishes, so it never yields a literal quote. The line
        // a,"b,c" gives the two fields a and b,c.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(std::move(current));
            // A moved-from string holds an unspecified value, so it must be emptied before the
            // next field is gathered.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    fields.push_back(std::move(current));
    return fields;
}

namespace {

// The leading part of a field as the standard conversions see it: white space
// skipped and a leading "+" accepted (from_chars takes neither).
std::string_view number_start(std::string_view field)
{
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' ||
                                field[i] == '\r' || field[i] == '\f' || field[i] == '\v'))
        ++i;
    field.remove_prefix(i);
    if (!field.empty() && field[0] == '+') {
        field.remove_prefix(1);
        if (!field.empty() && (field[0] == '-' || field[0] == '+'))
            return std::string_view();   // "+-1" is not a number
    }
    return field;
}

} // namespace

double report_parse_double(std::string_view field)
{
    const std::string_view start = number_start(field);
    if (start.empty())
        return 0.0;
    // Hexadecimal floats ("0x1.8p3") are numbers to the standard conversions too.
    std::string_view body = start;
    // from_chars takes no "0x" prefix in its hexadecimal format, so sign and prefix are removed by
    // hand and the sign is applied to the result.
    const bool negative = !body.empty() && body[0] == '-';
    if (negative)
        body.remove_prefix(1);
    double value = 0.0;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        const auto hex = std::from_chars(body.data() + 2, body.data() + body.size(), value, std::chars_format::hex);
        if (hex.ec == std::errc())
            return negative ? -value : value;
        return 0.0;   // out of range, or "0x" without digits (the 0 before it)
    }
    // Parsing stops at the first character that does not belong to the number, so "12.5abc" gives
    // 12.5. The texts "nan" and "inf" are numbers here too.
    const auto result = std::from_chars(start.data(), start.data() + start.size(), value);
    if (result.ec != std::errc())
        return 0.0;
    return value;
}

std::int64_t report_parse_int(std::string_view field)
{
    const std::string_view start = number_start(field);
    if (start.empty())
        return 0;
    std::int64_t value = 0;
    // Only an integer is read: "12.7" gives 12 and "1e3" gives 1.
    const auto result = std::from_chars(start.data(), start.data() + start.size(), value, 10);
    if (result.ec != std::errc())
        return 0;
    return value;
}

// The list is taken by value so that sorting leaves the caller's order alone. It must hold no NaN,
// which has no place in the ordering std::sort needs.
double report_median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

bool report_starts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool report_contains(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return false;
    return needle.empty() || text.find(needle) != std::string_view::npos;
}

std::string report_format_duration(double seconds)
{
    if (!(seconds > 0.0))   // negative values and NaN count as 0
        seconds = 0.0;
    char buffer[64];
    if (seconds < 60.0) {
        // Same rounding as "%.1f", without the locale's decimal point.
        return report_format_fixed(seconds, 1) + " s";
    }
    if (seconds < 3600.0) {
        // Rounding to whole seconds before the split keeps the second part below 60: 119.6 becomes
        // 120 and prints "2 min 00 s".
        const long long n = std::llround(seconds);
        std::snprintf(buffer, sizeof(buffer), "%lld min %02lld s", n / 60, n % 60);
        return buffer;
    }
    const double minutes = seconds / 60.0;
    // A run of more than a few million years would overflow the integer.
    const long long n = minutes < 9.0e15 ? std::llround(minutes) : 9000000000000000LL;
    std::snprintf(buffer, sizeof(buffer), "%lld h %02lld min", n / 60, n % 60);
    return buffer;
}

} // namespace tarvik
