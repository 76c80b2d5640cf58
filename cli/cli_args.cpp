/*
 * Looks up options in the raw argument vector by linear search and builds input file lists and
 * path checks on top of that. The typed lookups go through the plain text lookup, so an absent
 * option and an empty value both end in the caller's fallback. Input gathering joins the comma
 * list with a folder scan. The remaining functions serve tools that walk their options themselves:
 * they report refusals through an error string and a false or empty result.
 */
#include "cli/cli_args.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "pointcloud/las_output_rules.h"
#include "runtime/number_text.h"

namespace tarvik {

std::string Args::value(const std::string& key, const std::string& fallback) const {
    // Stopping one short of the end keeps argv[i + 1] in range; with the default argc of 0 the
    // loop never runs.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && key == argv[i])
            return argv[i + 1] != nullptr ? std::string(argv[i + 1]) : std::string();
    }
    return fallback;
}

bool Args::has(const std::string& key) const {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && key == argv[i])
            return true;
    }
    return false;
}

double Args::number(const std::string& key, double fallback) const {
    const std::string text = value(key, std::string());
    if (text.empty())
        return fallback;
    try {
        return text_to_double(text);
    } catch (const std::exception&) {
        // An unreadable number never fails a utility tool: it keeps the default.
        return fallback;
    }
}

bool Args::flag(const std::string& key, bool fallback) const {
    const std::string text = value(key, std::string());
    if (text.empty())
        return fallback;
    return text == "1" || text == "true" || text == "yes";
}

std::vector<std::string> split_comma_list(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing comma ends cleanly: for "a,,b," the pieces
    // are "a" and "b", then start is 5, the size, nothing is found and the loop breaks.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return pieces;
}

std::vector<std::filesystem::path> collect_utility_inputs(const Args& args) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (const std::string& piece : split_comma_list(args.value("--input", std::string())))
        inputs.emplace_back(piece);

    const std::string folder_text = args.value("--input-dir", std::string());
    if (folder_text.empty())
        return inputs;

    const fs::path folder(folder_text);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A failed open skips the scan, but the --input pieces are still sorted and returned.
    if (!ec) {
        for (const fs::directory_iterator end; it != end;) {
            const fs::directory_entry& entry = *it;
            // The extension is tested before the status, so an unreadable status on an unrelated
            // entry cannot stop the listing.
            if (las_extension_kind(entry.path()) != 0) {
                std::error_code status_ec;
                // This status follows symbolic links, so a link to a regular file is accepted.
                const fs::file_status status = entry.status(status_ec);
                // An entry removed while we list is simply not there any more.
                if (status_ec && status_ec != std::errc::no_such_file_or_directory)
                    throw fs::filesystem_error("directory_entry::status", entry.path(), status_ec);
                if (!status_ec && fs::is_regular_file(status))
                    inputs.push_back(entry.path());
            }
            // A failed increment leaves the end iterator, so without the check below a partial
            // listing would pass as complete.
            it.increment(ec);
            if (ec)
                throw fs::filesystem_error("directory_iterator::increment", folder, ec);
        }
    }
    // Directory order is unspecified; sorting makes it repeatable. Duplicates stay, so a file
    // given both ways appears twice.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::optional<std::string> cli_next_value(int& index, int argc, CliArgv argv, std::string& error) {
    if (index + 1 >= argc) {
        error = std::string("Missing value after ") + (argv[index] != nullptr ? argv[index] : "");
        return std::nullopt;
    }
    // Moved only on success; the caller's own loop step then passes the value.
    ++index;
    return std::string(argv[index] != nullptr ? argv[index] : "");
}

namespace {

std::filesystem::path comparable_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec)
        absolute = path;
    // Resolves links in the part of the path that exists and keeps the rest, so an output not yet
    // created can still be compared.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
    return (ec ? absolute : canonical).lexically_normal();
}

} // namespace

bool cli_paths_name_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
        // Asks the file system, so hard links and symbolic links to one file match despite
        // different names; an error falls through to the path comparison.
        const bool same = std::filesystem::equivalent(a, b, ec);
        if (!ec)
            return same;
    }
    return comparable_path(a) == comparable_path(b);
}

bool cli_check_tool_and_input(const std::string& tool, const char* expected, const std::filesystem::path& input,
                              std::string& error) {
    if (tool != expected) {
        error = std::string("Use --tool ") + expected + ".";
        return false;
    }
    if (input.empty()) {
        error = "--input is required.";
        return false;
    }
    return true;
}

bool cli_check_las_output_extension(const std::filesystem::path& output, std::string& error) {
    std::string extension_error;
    // The returned value is ignored here; only a non-empty message means refusal.
    las_output_compressed(output, extension_error);
    if (!extension_error.empty()) {
        error = extension_error;
        return false;
    }
    return true;
}

} // namespace tarvik
