/*
 * Turns parameter records into text and back. On reading, parse_parameter_text cuts the text into
 * a map of strings, and the typed getters convert an entry only when it is asked for, handing back
 * the caller's fallback if a number cannot be used. Lists bypass the map: read_parameter_list
 * scans the raw text itself. On writing, ParameterTextWriter appends to one growing string.
 * Reading goes through a shared "C" locale object and writing through to_chars, so neither depends
 * on the process locale.
 */
#include "workflow/parameter_text.h"

#include <cerrno>
#include <cmath>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <system_error>

namespace tarvik {

namespace {

// The desktop program sets the user's locale at start-up, and strtod follows
// LC_NUMERIC (a decimal comma under de_DE). The parameter texts always use
// ".", so conversions go through one "C" locale object, created once.
locale_t c_numeric_locale()
{
    // Built on the first call and never freed, so the handle stays valid until the process ends.
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

double c_locale_strtod(const char* text, char** end) { return strtod_l(text, end, c_numeric_locale()); }

long long c_locale_strtoll(const char* text, char** end) { return strtoll_l(text, end, 10, c_numeric_locale()); }

ParameterMap parse_parameter_text(std::string_view text)
{
    ParameterMap map;
    std::size_t position = 0;
    while (position < text.size()) {
        // A tail without "=" is dropped: "a=1;b" yields only the key "a".
        const std::size_t equals = text.find('=', position);
        if (equals == std::string_view::npos)
            break;
        // Searching from the "=" keeps the end behind it, so the value length below cannot wrap;
        // "a=;" gives length 0, an empty value.
        const std::size_t semicolon = text.find(';', equals);
        const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
        map.insert_or_assign(std::string(text.substr(position, equals - position)),
                             std::string(text.substr(equals + 1, end - equals - 1)));
        // Without this exit, npos + 1 would wrap to 0 and the scan would restart at the beginning
        // forever.
        if (semicolon == std::string_view::npos)
            break;
        position = semicolon + 1;
    }
    return map;
}

bool parameter_text_to_double(std::string_view text, double& value)
{
    const std::string copy(text); // strtod needs a terminated string
    const char* begin = copy.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a leftover ERANGE would reject a
    // good number.
    errno = 0;
    const double parsed = c_locale_strtod(begin, &end);
    // No parameter holds NaN, an infinity or an overflow: such a text keeps
    // the value the record had.
    if (end == begin || errno == ERANGE || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool parameter_text_to_int(std::string_view text, std::int32_t& value)
{
    const std::string copy(text);
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    // Reading at 64 bits lets the range test catch "3000000000" before the cast narrows it.
    // Reading stops at a decimal point, so "2.7" gives 2.
    const long long parsed = c_locale_strtoll(begin, &end);
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
        parsed > std::numeric_limits<std::int32_t>::max())
        return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

double parameter_double(const ParameterMap& map, std::string_view key, double fallback)
{
    const auto it = map.find(key);
    if (it == map.end())
        return fallback;
    double value = 0.0;
    return parameter_text_to_double(it->second, value) ? value : fallback;
}

std::int32_t parameter_int(const ParameterMap& map, std::string_view key, std::int32_t fallback)
{
    const auto it = map.find(key);
    if (it == map.end())
        return fallback;
    std::int32_t value = 0;
    return parameter_text_to_int(it->second, value) ? value : fallback;
}

bool parameter_bool(const ParameterMap& map, std::string_view key, bool fallback)
{
    const auto it = map.find(key);
    if (it == map.end())
        return fallback;
    return it->second == "1" || it->second == "true";
}

std::string format_parameter_double(double value)
{
    // to_chars with a precision follows printf's %.9g exactly, without the locale.
    char buffer[64];
    // Nine digits restore any float exactly, but not every double: 0.1234567891 is written as
    // 0.123456789.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 9);
    return std::string(buffer, result.ec == std::errc() ? result.ptr : buffer);
}

void ParameterTextWriter::append_integer(std::int64_t value)
{
    char buffer[32];
    // The longest 64-bit value takes 20 characters with its sign, so the buffer cannot run out.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text_.append(buffer, result.ptr);
}

// Keys are written unescaped, so one must not contain "=": "a=b" would read back as the key "a".
void ParameterTextWriter::add_int(std::string_view key, std::int64_t value)
{
    text_.append(key);
    text_.push_back('=');
    append_integer(value);
    text_.push_back(';');
}

void ParameterTextWriter::add_double(std::string_view key, double value)
{
    text_.append(key);
    text_.push_back('=');
    text_.append(format_parameter_double(value));
    text_.push_back(';');
}

void ParameterTextWriter::add_bool(std::string_view key, bool value)
{
    text_.append(key);
    text_.append(value ? "=1;" : "=0;");
}

bool read_parameter_list(std::string_view text, std::string_view marker, std::vector<std::int32_t>& values)
{
    values.clear();
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return false;
    std::string_view list = text.substr(at + marker.size());
    // Without a ";" find returns npos, and substr then keeps the whole rest.
    list = list.substr(0, list.find(';'));
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view piece = list.substr(0, comma);
        std::int32_t value = 0;
        // From "10,,x,95" this keeps 10 and 95.
        if (!piece.empty() && parameter_text_to_int(piece, value))
            values.push_back(value);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

} // namespace tarvik
