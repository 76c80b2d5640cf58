#pragma once
// Locale-independent number parsing and printing. The process locale never
// changes how a number reads or prints.

#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

std::optional<double> parse_double(std::string_view text);
std::optional<float> parse_float(std::string_view text);
std::optional<long long> parse_int(std::string_view text);

// Standard-library-like conversions for option parsing: the whole leading number
// is taken, the rest is ignored; on failure they throw std::invalid_argument with
// "invalid stod argument" / "invalid stof argument" / "invalid stoi argument",
// and std::out_of_range ("stod argument out of range", ...) when it does not fit.
double text_to_double(const std::string& text);
float text_to_float(const std::string& text);
int text_to_int(const std::string& text);

// Shortest round-trip text of a number ("0.1", "12", "1e-07").
std::string format_number(double value);
// The same for a single-precision value: the shortest text that reads back as
// the same float ("0.1" for 0.1f, where the double's text would be
// "0.10000000149011612").
std::string format_float(float value);
// Fixed-point text with the given decimals.
std::string format_fixed(double value, int decimals);

// The decimals a coordinate needs at a source's scale factor: the fewest
// (0 to 9) that write every multiple of the scale exactly (0.01 -> 2,
// 0.001 -> 3, 0.25 -> 2, 1 -> 0); -1 when the scale is not a positive finite
// number or needs more than 9.
int scale_decimals(double scale);

// The text of a coordinate (x, y or z of a source, or a position made from
// them) that reads back as the same value at the source's scale: fixed
// notation at scale_decimals(scale) with trailing zeros dropped
// ("5013478.25", "300010", "101.5"); without a usable scale (0 = unknown),
// the shortest fixed-notation text that reads back as the same double. Never
// exponent notation.
std::string format_coordinate(double value, double scale = 0.0);

} // namespace tarvik
