#include "runtime/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tarvik {

namespace {

// Skips the leading white space the standard conversions accept, and a '+' sign
// that std::from_chars does not.
std::string_view trim_leading(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    text.remove_prefix(i);
    if (!text.empty() && text[0] == '+' && (text.size() == 1 || text[1] != '-'))
        text.remove_prefix(1);
    return text;
}

std::string_view trim_both(std::string_view text) {
    text = trim_leading(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

template <typename T>
std::optional<T> parse_whole(std::string_view text) {
    text = trim_both(text);
    if (text.empty())
        return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

template <typename T>
T parse_prefix(const std::string& text, const char* name) {
    const std::string_view v = trim_leading(text);
    T value{};
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec == std::errc::invalid_argument || ptr == v.data())
        throw std::invalid_argument(std::string("invalid ") + name + " argument");
    if (ec == std::errc::result_out_of_range)
        throw std::out_of_range(std::string(name) + " argument out of range");
    return value;
}

} // namespace

std::optional<double> parse_double(std::string_view text) { return parse_whole<double>(text); }
std::optional<float> parse_float(std::string_view text) { return parse_whole<float>(text); }
std::optional<long long> parse_int(std::string_view text) { return parse_whole<long long>(text); }

double text_to_double(const std::string& text) { return parse_prefix<double>(text, "stod"); }
float text_to_float(const std::string& text) { return parse_prefix<float>(text, "stof"); }
int text_to_int(const std::string& text) { return parse_prefix<int>(text, "stoi"); }

std::string format_number(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, ec == std::errc() ? ptr : buffer);
}

std::string format_float(float value) {
    if (!std::isfinite(value))
        return format_number(static_cast<double>(value));
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, ec == std::errc() ? ptr : buffer);
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buffer[512];
    const auto [ptr, ec] =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
    return std::string(buffer, ec == std::errc() ? ptr : buffer);
}

int scale_decimals(double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale))
        return -1;
    double step = scale;
    for (int decimals = 0; decimals <= 9; ++decimals) {
        // A LAS scale such as 0.01 is stored as the nearest double, so the
        // test allows for that rounding rather than asking for exact integers.
        if (std::round(step) >= 1.0 && std::fabs(step - std::round(step)) <= 1e-6)
            return decimals;
        step *= 10.0;
    }
    return -1;
}

std::string format_coordinate(double value, double scale) {
    if (!std::isfinite(value))
        return format_number(value);
    const int decimals = scale_decimals(scale);
    if (decimals < 0) {
        // The shortest text that reads back as the same double, in fixed
        // notation: "5000000", never "5e+06".
        char buffer[512];
        const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
        return std::string(buffer, ec == std::errc() ? ptr : buffer);
    }
    std::string text = format_fixed(value, decimals);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

} // namespace tarvik
