#include "cli/cli_options.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

// Edits from one name to the other: insertions, deletions, substitutions and
// swaps of two neighbouring letters, one step each.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string_view without_dashes(std::string_view text) {
    while (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    return text;
}

// Looks like an option rather than a value: a leading '-' not followed by a
// digit or a point.
bool looks_like_option(std::string_view text) {
    if (text.size() < 2 || text.front() != '-')
        return false;
    const char next = text[1] == '-' && text.size() > 2 ? text[2] : text[1];
    return !(next >= '0' && next <= '9') && next != '.';
}

} // namespace

std::string cli_bad_value_message(std::string_view option, std::string_view value, std::string_view expected) {
    return "Invalid value for " + std::string(option) + ": \"" + std::string(value) + "\" (expected " +
           std::string(expected) + ")";
}

std::string cli_range_text(CliValueKind kind, const CliRange& range) {
    std::string text = kind == CliValueKind::Int || kind == CliValueKind::Switch ? "a whole number" : "a number";
    const bool has_low = std::isfinite(range.low);
    const bool has_high = std::isfinite(range.high);
    if (has_low && has_high && !range.low_open && !range.high_open)
        return text + " from " + format_number(range.low) + " to " + format_number(range.high);
    if (has_low)
        text += (range.low_open ? " > " : " >= ") + format_number(range.low);
    if (has_low && has_high)
        text += " and";
    if (has_high)
        text += (range.high_open ? " < " : " <= ") + format_number(range.high);
    return text;
}

bool cli_check_number(CliValueKind kind, const CliRange& range, std::string_view option, const char* value,
                      std::string& error) {
    if (kind != CliValueKind::Float && kind != CliValueKind::Double && kind != CliValueKind::Int &&
        kind != CliValueKind::Switch)
        return true;
    const std::string text = value != nullptr ? value : "";
    double number = 0.0;
    try {
        // The same conversions as the fields' readers, so the value checked
        // is the value stored.
        switch (kind) {
        case CliValueKind::Float: number = text_to_float(text); break;
        case CliValueKind::Double: number = text_to_double(text); break;
        default: number = text_to_int(text); break;
        }
    } catch (const std::exception&) {
        std::string expected = cli_range_text(kind, range);
        // A number a float field cannot hold is a number all the same: the
        // message says what is too large about it.
        if (kind == CliValueKind::Float)
            try {
                if (std::isfinite(text_to_double(text)))
                    expected += " of at most " + format_float(std::numeric_limits<float>::max()) + " in magnitude";
            } catch (const std::exception&) {
            }
        error = cli_bad_value_message(option, text, expected);
        return false;
    }
    // A float field holds the range's ends as floats: 0.01 typed for a float
    // option with the range from 0.01 is the float nearest 0.01, not less.
    CliRange held = range;
    if (kind == CliValueKind::Float) {
        held.low = std::isfinite(range.low) ? static_cast<double>(static_cast<float>(range.low)) : range.low;
        held.high = std::isfinite(range.high) ? static_cast<double>(static_cast<float>(range.high)) : range.high;
    }
    if (!held.holds(number)) {
        error = cli_bad_value_message(option, text, cli_range_text(kind, range));
        return false;
    }
    return true;
}

std::string cli_unknown_argument_message(std::string_view argument, std::span<const std::string_view> names) {
    if (!looks_like_option(argument))
        return "Unexpected argument \"" + std::string(argument) + "\": every value follows its option";
    std::string message = "Unknown option " + std::string(argument);
    std::vector<std::string_view> options;
    for (std::string_view name : names)
        if (name != "--tool")
            options.push_back(name);
    const std::string_view best = cli_closest_name(argument, options);
    if (!best.empty())
        message += " (did you mean " + std::string(best) + "?)";
    return message;
}

std::string_view cli_closest_name(std::string_view typed_name, std::span<const std::string_view> names) {
    // Near enough to be a typo: a third of the typed name, at least one and
    // at most three edits; or a shortened or lengthened name (one of the two
    // starts with the other, four letters or more). Leading dashes are not
    // counted.
    const std::string_view typed = without_dashes(typed_name);
    const std::size_t allowed = std::clamp<std::size_t>(typed.size() / 3, 1, 3);
    std::string_view best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (std::string_view name : names) {
        const std::string_view declared = without_dashes(name);
        const std::size_t d = edit_distance(typed, declared);
        const std::size_t shorter = std::min(typed.size(), declared.size());
        const bool prefix = shorter >= 4 && typed.substr(0, shorter) == declared.substr(0, shorter);
        if ((d <= allowed || prefix) && d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

bool cli_answered_by_walk(CliWalkEnd end, const std::string& error, std::string_view usage, int& exit_code) {
    switch (end) {
    case CliWalkEnd::Complete:
        return false;
    case CliWalkEnd::Help:
        cli_write_usage(usage, true);
        exit_code = kExitSuccess;
        return true;
    case CliWalkEnd::Failed:
        break;
    }
    cli_write_error(error);
    exit_code = kExitUsage;
    return true;
}

} // namespace tarvik
