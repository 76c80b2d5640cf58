#pragma once
// Text helpers of the report engine: number formats, escaping, titles, Base64 and
// CSV field parsing. Stateless; safe on any thread. HTML and SVG are built as
// UTF-8 byte strings, never through a toolkit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Decimal digits with "," between groups of three, whatever the locale.
std::string report_format_count(std::uint64_t value);
// Fixed notation with exactly `decimals` digits after "."; NaN and infinities
// print as zero with the same decimals.
std::string report_format_fixed(double value, int decimals);
// Decimal text for a measured value: "," between groups of three digits
// before ".", two decimals, or three significant digits (at most six
// decimals) for a magnitude below 0.1; NaN and infinities print as "0.00".
std::string report_format_decimal(double value);
// A stage snapshot fact as the report shows it. Snapshots hold their numbers
// plain: counts without separators, decimals with six places, a range as
// "<low> to <high>", a count followed by words. Counts get separators,
// decimals report_format_decimal, and the grid facts their unit:
// `length_unit` (of the grid's x and y) for "Grid resolution", `value_unit`
// (the grid's values, "m" or empty) for "Value range" and "Mean value". A
// fact naming a file, folder, product or other text, and a number its
// producer already wrote in its own form, stay as they are.
std::string report_format_stage_fact(std::string_view label, std::string_view value, std::string_view value_unit,
                                     std::string_view length_unit = "m");
// Replaces only "&", "<" and ">"; quotes and other bytes are copied unchanged.
std::string html_escape(std::string_view text);
// Escaped title with "<wbr>" after every "_", "-", "." and "/".
std::string report_title_html(std::string_view title);
// "title-xlong" above 48 bytes, "title-long" from 29 to 48 bytes, else "".
std::string report_title_class(std::string_view title);
// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Quote-aware split at commas; quotes toggle the quoted state and are dropped;
// fields are not trimmed; the last field is always added.
std::vector<std::string> report_split_csv_line(std::string_view line);
// Leading number of a field as the standard conversions read it; 0 when no
// number can be read or it is out of range.
double report_parse_double(std::string_view field);
std::int64_t report_parse_int(std::string_view field);
// Median (mean of the two middle values for an even count); 0 when empty.
double report_median(std::vector<double> values);
bool report_starts_with(std::string_view text, std::string_view prefix);
bool report_contains(std::string_view text, std::string_view needle);

// Run time as "12.3 s", "4 min 05 s" or "2 h 07 min"; negative and NaN count as 0.
std::string report_format_duration(double seconds);

} // namespace tarvik
