/*
 * Turns a preset word into its AMT mode number by exact, case-sensitive lookup in a small table.
 */
#include "cli/ground_options.h"

#include <utility>

namespace tarvik {

namespace {

constexpr std::pair<std::string_view, std::int32_t> kAmtPresetWords[] = {
    {"fast", 0}, {"balanced", 1}, {"high", 2}, {"high_accuracy", 2},
};

} // namespace

bool read_amt_preset(std::int32_t& mode, const std::string& value, std::string_view, std::string& error) {
    for (const auto& [word, code] : kAmtPresetWords) {
        if (value == word) {
            mode = code;
            return true;
        }
    }
    // mode is still untouched here, so a refused word leaves the earlier setting.
    error = "Unknown AMT preset: " + value;
    return false;
}

} // namespace tarvik
