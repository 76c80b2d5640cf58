#pragma once
// The key=value text form of tool parameter records ("key=value;" items, no
// spaces, every item ends with ";"). The workflow file stores one such text
// per record, and the texts of the terrain and tree records are part of the
// identity of cached terrain results, so writing is byte-exact and reading
// never fails: an unusable item leaves its member as it was.
//
// Numbers read and print the same whatever the process locale.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik {

struct ParameterKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Keys and values are byte strings; keys compare byte for byte.
using ParameterMap = std::unordered_map<std::string, std::string, ParameterKeyHash, std::equal_to<>>;

// Splits a text into its items. Text up to an "=" is the key, so a stray ";"
// before it becomes part of the key ("x;y=1" has the key "x;y"); the value runs
// to the next ";" or the end and may hold "=". A later item replaces an earlier
// one of the same key.
ParameterMap parse_parameter_text(std::string_view text);

// The value under `key` read by the C string-to-number rules (leading blanks,
// sign, longest convertible prefix; the double reader also takes exponents,
// hexadecimal forms, inf and nan). `fallback` when the key is absent, nothing
// converts or the number does not fit the type.
double parameter_double(const ParameterMap& map, std::string_view key, double fallback);
std::int32_t parameter_int(const ParameterMap& map, std::string_view key, std::int32_t fallback);
// True for exactly "1" or "true", false for any other present value.
bool parameter_bool(const ParameterMap& map, std::string_view key, bool fallback);

// The same conversions on a bare piece of text; false when nothing usable.
bool parameter_text_to_double(std::string_view text, double& value);
bool parameter_text_to_int(std::string_view text, std::int32_t& value);

// strtod and base-10 strtoll with "." as the decimal point whatever the
// process locale; `end` and errno are set as those functions set them.
double c_locale_strtod(const char* text, char** end);
long long c_locale_strtoll(const char* text, char** end);

// A double with 9 significant digits in the general format ("0.100000001",
// "1e-05", "1.5e+20").
std::string format_parameter_double(double value);

// Builds a parameter text item by item, in the order of the calls.
class ParameterTextWriter {
public:
    void add_int(std::string_view key, std::int64_t value);
    // Single-precision members are widened first, so 0.1f prints as 0.100000001.
    void add_float(std::string_view key, float value) { add_double(key, static_cast<double>(value)); }
    void add_double(std::string_view key, double value);
    void add_bool(std::string_view key, bool value);
    // `marker` is the list key with its "=" ("classes_csv="); values are joined by ",".
    template <typename T>
    void add_list(std::string_view marker, const std::vector<T>& values)
    {
        text_.append(marker);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0)
                text_.push_back(',');
            append_integer(static_cast<std::int64_t>(values[i]));
        }
        text_.push_back(';');
    }
    const std::string& text() const { return text_; }

private:
    void append_integer(std::int64_t value);
    std::string text_;
};

// The list after the first occurrence of `marker` (e.g. "percentiles_csv=")
// anywhere in the raw text, up to the next ";" or the end. Pieces between ","
// that are empty or do not convert to a 32-bit integer are skipped. Returns
// false, leaving `values` empty, when the marker does not occur.
bool read_parameter_list(std::string_view text, std::string_view marker, std::vector<std::int32_t>& values);

} // namespace tarvik
