#pragma once
// Tool options declared once, as data. Each tool lists its options in one
// table: the names (the option and its aliases), the field each fills (a path
// of members from the tool's parse target), the value kind that follows from
// the field's type, the tool's own default where it differs from the record's,
// the range of a number, and the usage lines. One walk reads every tool's
// command line through its table and refuses what the table does not declare;
// the usage text is the table's lines in order, built at compile
// time, so the options a tool reads and the ones its usage names cannot drift
// apart.
//
// A parse target is a small struct of the tool: pointers to the records it
// fills (the options record, a nested parameter record) and the words it
// checks after the walk (the tool name, a method word). Pointers met on a
// member path are followed.

#include <algorithm>
#include <array>
#include <exception>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/cli_args.h"
#include "runtime/number_text.h"

namespace tarvik {

// What follows an option on the command line and how it is read. Numbers use
// the standard conversions, whose failures ("invalid stof argument", "stoi
// argument out of range", ...) are thrown as the standard exceptions.
enum class CliValueKind : unsigned char {
    Text,   // taken as it stands
    Path,   // taken as it stands, as a file-system path
    Float,  // string-to-float
    Double, // string-to-double
    Int,    // string-to-int, base 10
    Switch, // string-to-int; any value but 0 is on
    Custom, // a reader of the tool's own
    Flag,   // no value; sets its field to a fixed value
    None,   // no option: a usage line of its own (a heading, a blank line)
};

// The values a number option accepts. Every number option refuses what is not
// a finite number (nan, inf, text without a leading number); a range narrows
// that further. Declared beside the option, so the walk refuses a value
// outside it before any work, with the option, the value and the range named.
struct CliRange {
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool low_open = false;  // the low end itself is refused
    bool high_open = false; // the high end itself is refused

    constexpr bool holds(double value) const {
        if (!(value - value == 0.0)) // nan and the infinities
            return false;
        if (low_open ? !(value > low) : !(value >= low))
            return false;
        return high_open ? value < high : value <= high;
    }
};

// "> low", ">= low", "low to high" (both ends included).
constexpr CliRange cli_above(double low) { return {.low = low, .low_open = true}; }
constexpr CliRange cli_at_least(double low) { return {.low = low}; }
constexpr CliRange cli_from_to(double low, double high) { return {.low = low, .high = high}; }

// The message for a value an option refuses: "Invalid value for <option>:
// "<value>" (expected <expected>)".
std::string cli_bad_value_message(std::string_view option, std::string_view value, std::string_view expected);

// What a number option accepts, as the messages and the range test word it:
// "a number > 0", "a whole number from 1 to 3", "a number".
std::string cli_range_text(CliValueKind kind, const CliRange& range);

// For the number kinds: reads the value the way the row's field will and
// checks it against the range; false with the message when it is no number
// or outside the range. Other kinds pass.
bool cli_check_number(CliValueKind kind, const CliRange& range, std::string_view option, const char* value,
                      std::string& error);

// The message for an argument no row of a table names: "Unknown option
// --x", with " (did you mean --y?)" when a declared name is near it, or
// "Unexpected argument x" for one that is no option.
std::string cli_unknown_argument_message(std::string_view argument, std::span<const std::string_view> names);

// The name of `names` a typed name is most likely a typo of (leading dashes
// aside); empty when none is near it.
std::string_view cli_closest_name(std::string_view typed, std::span<const std::string_view> names);

// The descriptive part of a table row.
struct CliOptionText {
    // The option and its aliases, compared exactly; unused places stay empty.
    std::array<std::string_view, 3> names{};
    // The lines this row adds to the usage text, as printed; none when null.
    const char* help = nullptr;
    // The tool's default as it would be typed, read into the field before the
    // walk; null keeps the record's own default.
    const char* preset = nullptr;
    // The message for a value missing at the end of the command line; null for
    // the walk's rule.
    const char* missing = nullptr;
    // The values a number option accepts (float, double, int and switch
    // fields); any finite number when not narrowed.
    CliRange range{};
};

// The options that name the one input or output of a run ("--input",
// "--input-dir", "--output", "--output-dir"), by the first name of a row.
constexpr bool cli_names_one_path(std::string_view name) {
    return name == "--input" || name == "--input-dir" || name == "--output" || name == "--output-dir";
}

template <class Target>
struct CliOption {
    CliOptionText text;
    CliValueKind kind = CliValueKind::None;
    // Reads the value (null for a flag) into the field. Throws the standard
    // conversion errors; false with `error` set when the option's own check
    // refuses the value. `typed` is the option as it stood on the command line.
    bool (*store)(Target& target, const char* value, std::string_view typed, std::string& error) = nullptr;

    constexpr bool matches(std::string_view arg) const {
        for (std::string_view name : text.names)
            if (!name.empty() && name == arg)
                return true;
        return false;
    }
    constexpr bool takes_value() const { return kind != CliValueKind::Flag && kind != CliValueKind::None; }
};

// How a walk treats what the table does not settle. The defaults are the rules
// the option tools share; a few console tools keep older rules of their own.
struct CliWalkRules {
    // "--help" or "-h" ends the walk at once; otherwise it is noted and the
    // walk reads on.
    bool help_ends_walk = true;
    // A value option in the last position fails the walk; otherwise it is
    // left unread.
    bool missing_value_fails = true;
    // The message for such a value (followed by the option as typed) when the
    // row names none.
    const char* missing_value_prefix = "Missing value after ";
};

enum class CliWalkEnd { Complete, Help, Failed };

// Reads the command line into `target`: first every row's preset, then the
// arguments from index 1 in order. "--tool" and its value are known to every
// table (the dispatcher has read them); an argument that no row names fails the
// walk with its name and the closest declared option, so a typo or an option
// of another tool never runs with a default in its place. A value is taken
// whatever it looks like, also when it starts with "-"; a number is checked
// against its row's range before it is stored; every row that names the
// argument stores the one value, so an option may fill several fields; a later
// occurrence overwrites an earlier one. Failed leaves the message in `error`.
template <class Target>
CliWalkEnd cli_walk_options(std::span<const CliOption<Target>> table, const CliWalkRules& rules, int argc,
                            CliArgv argv, Target& target, std::string& error) {
    for (const CliOption<Target>& row : table) {
        if (row.text.preset != nullptr && !row.store(target, row.text.preset, row.text.names[0], error))
            return CliWalkEnd::Failed;
    }
    bool help = false;
    // The input and output options name one path each: a second one would
    // silently replace the first, so the run would read or write another
    // file than the user may think.
    std::vector<std::pair<const CliOption<Target>*, std::string_view>> paths_given;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr)
            continue;
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            if (rules.help_ends_walk)
                return CliWalkEnd::Help;
            help = true;
            continue;
        }
        const CliOption<Target>* first = nullptr;
        for (const CliOption<Target>& row : table) {
            if (row.matches(arg)) {
                first = &row;
                break;
            }
        }
        if (first == nullptr) {
            if (arg == "--tool") {
                ++i;
                continue;
            }
            std::vector<std::string_view> names;
            for (const CliOption<Target>& row : table)
                for (std::string_view name : row.text.names)
                    if (!name.empty())
                        names.push_back(name);
            error = cli_unknown_argument_message(arg, names);
            return CliWalkEnd::Failed;
        }
        const char* value = nullptr;
        if (first->takes_value()) {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                if (!rules.missing_value_fails)
                    continue;
                error = first->text.missing != nullptr ? std::string(first->text.missing)
                                                       : rules.missing_value_prefix + std::string(arg);
                return CliWalkEnd::Failed;
            }
            value = argv[++i];
        }
        if (value != nullptr && cli_names_one_path(first->text.names[0])) {
            for (const auto& [row, earlier] : paths_given)
                if (row == first && earlier != value) {
                    error = std::string(arg) + " is given twice (\"" + std::string(earlier) + "\" and \"" +
                            std::string(value) + "\"); give it once";
                    return CliWalkEnd::Failed;
                }
            paths_given.emplace_back(first, value);
        }
        for (const CliOption<Target>& row : table) {
            if (!row.matches(arg))
                continue;
            if (!cli_check_number(row.kind, row.text.range, arg, value, error))
                return CliWalkEnd::Failed;
            try {
                if (!row.store(target, value, arg, error))
                    return CliWalkEnd::Failed;
            } catch (const std::exception& e) {
                // A reader of the tool's own that met a value it cannot read.
                error = "Invalid value for " + std::string(arg) + ": \"" + std::string(value != nullptr ? value : "") +
                        "\" (" + e.what() + ")";
                return CliWalkEnd::Failed;
            }
        }
    }
    return help ? CliWalkEnd::Help : CliWalkEnd::Complete;
}

// The walk of the option tools: false with the message, or exactly "help" when
// help was asked for.
template <class Target>
bool cli_read_options(std::span<const CliOption<Target>> table, int argc, CliArgv argv, Target& target,
                      std::string& error) {
    try {
        switch (cli_walk_options(table, CliWalkRules{}, argc, argv, target, error)) {
        case CliWalkEnd::Complete:
            return true;
        case CliWalkEnd::Help:
            error = "help";
            return false;
        case CliWalkEnd::Failed:
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

template <class Target, std::size_t N>
bool cli_read_options(const CliOption<Target> (&table)[N], int argc, CliArgv argv, Target& target, std::string& error) {
    return cli_read_options(std::span<const CliOption<Target>>(table), argc, argv, target, error);
}

template <class Target, std::size_t N>
CliWalkEnd cli_walk_options(const CliOption<Target> (&table)[N], const CliWalkRules& rules, int argc, CliArgv argv,
                            Target& target, std::string& error) {
    return cli_walk_options(std::span<const CliOption<Target>>(table), rules, argc, argv, target, error);
}

template <class Target, std::size_t N>
bool cli_read_options(const std::array<CliOption<Target>, N>& table, int argc, CliArgv argv, Target& target,
                      std::string& error) {
    return cli_read_options(std::span<const CliOption<Target>>(table), argc, argv, target, error);
}

// One table from several parts, in order: a tool's own rows and row sets that
// several tools share (the options of one ground method, say), so that a
// shared option is declared once.
template <class Target, std::size_t... N>
constexpr std::array<CliOption<Target>, (N + ...)> cli_join(const std::array<CliOption<Target>, N>&... parts) {
    std::array<CliOption<Target>, (N + ...)> table{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), table.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
    return table;
}

// After the walk of a tool that answers its own command line: help prints the
// usage on standard output and gives exit code 0; a refusal prints "ERROR:
// <message>" and gives 2. True when the command line was answered so; false
// after a complete walk.
bool cli_answered_by_walk(CliWalkEnd end, const std::string& error, std::string_view usage, int& exit_code);

// The walk, with the shared rules, of a tool that answers its own command
// line, and the answer above.
template <class Target, std::size_t N>
bool cli_walk_answers(const CliOption<Target> (&table)[N], int argc, CliArgv argv, Target& target,
                      std::string_view usage, int& exit_code) {
    std::string error;
    const CliWalkEnd end = cli_walk_options(table, CliWalkRules{}, argc, argv, target, error);
    return cli_answered_by_walk(end, error, usage, exit_code);
}

namespace cli_detail {

template <class T>
struct MemberOf;
template <class Class, class Field>
struct MemberOf<Field Class::*> {
    using ClassType = Class;
};

template <auto First, auto...>
struct PathRoot {
    using Type = typename MemberOf<decltype(First)>::ClassType;
};

// The class a member path starts from: the tool's parse target.
template <auto... Path>
using Root = typename PathRoot<Path...>::Type;

// The field at the end of a member path; pointers met on the way are followed.
template <auto Member, auto... Rest, class Object>
constexpr auto& field_at(Object& object) {
    auto& next = object.*Member;
    if constexpr (sizeof...(Rest) == 0) {
        return next;
    } else if constexpr (std::is_pointer_v<std::remove_reference_t<decltype(next)>>) {
        return field_at<Rest...>(*next);
    } else {
        return field_at<Rest...>(next);
    }
}

template <auto... Path>
using Field = std::remove_reference_t<decltype(field_at<Path...>(std::declval<Root<Path...>&>()))>;

template <class T>
constexpr CliValueKind value_kind() {
    if constexpr (std::is_same_v<T, float>)
        return CliValueKind::Float;
    else if constexpr (std::is_same_v<T, double>)
        return CliValueKind::Double;
    else if constexpr (std::is_same_v<T, int>)
        return CliValueKind::Int;
    else if constexpr (std::is_same_v<T, bool>)
        return CliValueKind::Switch;
    else if constexpr (std::is_same_v<T, std::string>)
        return CliValueKind::Text;
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
        return CliValueKind::Path;
    else
        static_assert(sizeof(T) == 0, "no value kind reads this field type; give the option a reader of its own");
}

template <class T>
void read_value(T& field, const char* value) {
    if constexpr (std::is_same_v<T, float>)
        field = text_to_float(value);
    else if constexpr (std::is_same_v<T, double>)
        field = text_to_double(value);
    else if constexpr (std::is_same_v<T, int>)
        field = text_to_int(value);
    else if constexpr (std::is_same_v<T, bool>)
        field = text_to_int(value) != 0;
    else
        field = T(value);
}

template <auto... Path>
bool store_value(Root<Path...>& target, const char* value, std::string_view, std::string&) {
    read_value(field_at<Path...>(target), value);
    return true;
}

template <auto Read, auto... Path>
bool store_custom(Root<Path...>& target, const char* value, std::string_view typed, std::string& error) {
    auto& field = field_at<Path...>(target);
    if constexpr (std::is_invocable_r_v<bool, decltype(Read), decltype(field), const std::string&, std::string_view,
                                        std::string&>) {
        return Read(field, std::string(value), typed, error);
    } else if constexpr (std::is_invocable_v<decltype(Read), const std::string&>) {
        field = Read(std::string(value));
        return true;
    } else {
        Read(field, std::string(value));
        return true;
    }
}

template <auto Value, auto... Path>
bool store_flag(Root<Path...>& target, const char*, std::string_view, std::string&) {
    field_at<Path...>(target) = Value;
    return true;
}

} // namespace cli_detail

// A value option; the field's type gives the value kind (float, double, int,
// bool read as a switch, text, path).
template <auto... Path>
constexpr CliOption<cli_detail::Root<Path...>> cli_value(CliOptionText text) {
    return {text, cli_detail::value_kind<cli_detail::Field<Path...>>(), &cli_detail::store_value<Path...>};
}

// A value option read by `Read`: Field(const std::string& value),
// void(Field&, const std::string& value), or bool(Field&, const std::string&
// value, std::string_view typed, std::string& error) for a reader that may
// refuse the value.
template <auto Read, auto... Path>
constexpr CliOption<cli_detail::Root<Path...>> cli_value_read_by(CliOptionText text) {
    return {text, CliValueKind::Custom, &cli_detail::store_custom<Read, Path...>};
}

// A flag: sets its field to `Value` and takes no value.
template <auto Value, auto... Path>
constexpr CliOption<cli_detail::Root<Path...>> cli_flag(CliOptionText text) {
    return {text, CliValueKind::Flag, &cli_detail::store_flag<Value, Path...>};
}

// Usage lines that belong to no option (the title, a heading, a closing note).
template <class Target>
constexpr CliOption<Target> cli_usage_lines(const char* help) {
    return {CliOptionText{.help = help}, CliValueKind::None, nullptr};
}

// The usage text of a table: the help lines of its rows in order, as one
// NUL-terminated constant. Size with cli_usage_size first:
//   constexpr auto kUsageText = cli_usage_text<cli_usage_size(kOptions)>(kOptions);
template <class Target, std::size_t N>
constexpr std::size_t cli_usage_size(const CliOption<Target> (&table)[N]) {
    std::size_t size = 0;
    for (const CliOption<Target>& row : table)
        if (row.text.help != nullptr)
            size += std::char_traits<char>::length(row.text.help);
    return size;
}

template <class Target, std::size_t N>
constexpr std::size_t cli_usage_size(const std::array<CliOption<Target>, N>& table) {
    std::size_t size = 0;
    for (const CliOption<Target>& row : table)
        if (row.text.help != nullptr)
            size += std::char_traits<char>::length(row.text.help);
    return size;
}

template <std::size_t Size, class Table>
constexpr std::array<char, Size + 1> cli_usage_text(const Table& table) {
    std::array<char, Size + 1> text{};
    std::size_t at = 0;
    for (const auto& row : table) {
        if (row.text.help == nullptr)
            continue;
        for (const char* c = row.text.help; *c != '\0'; ++c)
            text[at++] = *c;
    }
    text[Size] = '\0';
    return text;
}

} // namespace tarvik
