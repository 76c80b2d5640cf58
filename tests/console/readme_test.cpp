// The README holds for the programs it describes: the commands of its first
// session run on the sample files and make the products they name, its table
// of exit codes is the programs' own, and the include check it describes
// finds every include against its table of areas.

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/exit_codes.h"
#include "program_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TARVIK_SOURCE_DIR;
constexpr const char* kFirstSession = "## A first session";

std::string readme() {
    return test::read_text_file(kSourceDir / "README.md");
}

// The text under a "## " heading, up to the next one.
std::string section(const std::string& text, const std::string& heading) {
    const std::size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return {};
    const std::size_t end = text.find("\n## ", start + heading.size() + 2);
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fenced code blocks of `text`, each as its lines.
std::vector<std::vector<std::string>> fenced_blocks(const std::string& text) {
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("```", 0) == 0) {
            if (!inside)
                blocks.emplace_back();
            inside = !inside;
        } else if (inside) {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

// A block's commands: lines ending in a backslash joined to the next, empty
// lines and comments left out.
std::vector<std::string> commands_of(const std::vector<std::string>& block) {
    std::vector<std::string> commands;
    std::string pending;
    for (std::string line : block) {
        const bool continued = !line.empty() && line.back() == '\\';
        if (continued)
            line.pop_back();
        pending += line;
        if (continued)
            continue;
        const std::size_t first = pending.find_first_not_of(" \t");
        if (first != std::string::npos && pending[first] != '#')
            commands.push_back(pending.substr(first));
        pending.clear();
    }
    return commands;
}

std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The paths a console tool's options name as its products.
std::vector<std::string> named_outputs(const std::vector<std::string>& words) {
    static const std::regex output_option("--output(-dir)?|--[a-z-]+-(csv|geojson)");
    std::vector<std::string> outputs;
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
        if (std::regex_match(words[i], output_option))
            outputs.push_back(words[i + 1]);
    return outputs;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool holds_something(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return !fs::is_empty(path, ec);
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0;
}

TEST(Readme, FirstSessionCommandsRunOnTheSampleFilesAndMakeTheProductsTheyName) {
    const std::string text = section(readme(), kFirstSession);
    ASSERT_FALSE(text.empty()) << "README.md has no section '" << kFirstSession << "'";
    std::vector<std::string> commands;
    for (const auto& block : fenced_blocks(text))
        for (const std::string& command : commands_of(block))
            commands.push_back(command);
    ASSERT_GE(commands.size(), 3u) << "the first session has no command blocks";

    // The sample files the commands copy must be there; a fresh clone has none.
    const std::regex sample(R"(\.\./shared/data/([A-Za-z0-9_.-]+))");
    for (const std::string& command : commands)
        for (std::sregex_iterator it(command.begin(), command.end(), sample), end; it != end; ++it)
            if (test::shared_data_file((*it)[1]).empty())
                GTEST_SKIP() << "sample file " << (*it)[1] << " not found (../shared/data is absent)";

    // The commands run in a folder of their own, as from the clone: the
    // console program and the sample folder stand where the README names
    // them, and the samples are copied before any tool sees them.
    test::ScopedHome home;
    test::TempDir work;
    test::TempDir logs;
    int tools = 0;
    for (const std::string& command : commands) {
        const std::vector<std::string> words = words_of(command);
        std::string line = replaced(command, "build/console/TarvikCLI", quoted(TARVIK_CLI_PATH));
        line = replaced(line, "../shared/data", quoted(test::shared_data_dir()));
        const test::ProgramRun run =
            test::run_command({"/bin/sh", "-c", "cd " + quoted(work.path()) + " && " + line}, logs.path(), 300);
        ASSERT_EQ(run.code, 0) << command << "\n" << run.out << run.err;
        if (words.front() != "build/console/TarvikCLI")
            continue;
        ++tools;
        // A tool names its products, or it is an inspection tool whose result
        // lines are its product.
        const std::vector<std::string> outputs = named_outputs(words);
        if (outputs.empty())
            EXPECT_FALSE(run.out.empty()) << "no product named and no result line from: " << command;
        for (const std::string& output : outputs)
            EXPECT_TRUE(holds_something(work.path() / output)) << output << " was not written by: " << command;
    }
    EXPECT_GE(tools, 3);

    // Every file the section names in its work folder is there at the end.
    const std::regex named(R"(first-session/[A-Za-z0-9_./-]*[A-Za-z0-9_])");
    std::set<std::string> paths;
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
        paths.insert(it->str());
    for (const std::string& path : paths)
        EXPECT_TRUE(holds_something(work.path() / path)) << path << " is named in the first session but missing";
}

// "code" -> "meaning", with the meaning's line breaks and indentation as one
// space.
using ExitRows = std::vector<std::pair<std::string, std::string>>;

std::string one_line(const std::string& text) {
    std::string out;
    for (const std::string& word : words_of(text))
        out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(Readme, ExitCodeTableIsTheProgramsOwn) {
    ExitRows program;
    for (const std::string& line : lines_of(cli_exit_code_table_text())) {
        if (line.rfind("  ", 0) != 0)
            continue;
        const std::size_t code_end = line.find(' ', 2);
        const std::string code = line.substr(2, code_end - 2);
        if (code.empty()) {
            ASSERT_FALSE(program.empty());
            program.back().second = one_line(program.back().second + " " + line);
        } else {
            program.emplace_back(code, one_line(line.substr(code_end)));
        }
    }
    ASSERT_GE(program.size(), 5u);

    ExitRows table;
    const std::regex row(R"(^\| ([0-9-]+) \| (.+) \|$)");
    for (const std::string& line : lines_of(section(readme(), "## Console program"))) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            table.emplace_back(m[1], one_line(m[2]));
    }
    EXPECT_EQ(table, program);
}

// --- the include check --------------------------------------------------------

test::ProgramRun check_layers(const fs::path& root, const fs::path& logs) {
    return test::run_command({"/bin/bash", (kSourceDir / "scripts" / "check-layers.sh").string(), root.string()},
                             logs);
}

TEST(Readme, TheSourcesFollowTheTableOfAreas) {
    test::TempDir logs;
    const test::ProgramRun run = check_layers(kSourceDir, logs.path());
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("check-layers: ", 0), 0u) << run.out;
}

TEST(Readme, TheIncludeCheckNamesEveryIncludeAgainstTheTableAndResolvesNamesAsTheCompiler) {
    test::TempDir tree;
    test::TempDir logs;
    test::write_text_file(tree / "README.md",
                          "# Fixture\n\n<!-- areas -->\n"
                          "| area | what it holds | may include |\n|---|---|---|\n"
                          "| `low/` | the lowest | |\n"
                          "| `mid/` | between | `low/`, `top/value.h` |\n"
                          "| `top/` | the highest | `mid/` |\n"
                          "| `odd/` | names a row below it | `tests/` |\n"
                          "| `tests/` | the tests | |\n"
                          "<!-- /areas -->\n");
    const std::pair<const char*, const char*> files[] = {
        {"low/a.h", ""},
        {"low/b.h", ""},
        {"mid/m.h", "#include \"low/a.h\"\n"},
        {"top/b.h", ""},
        {"top/value.h", ""},
        {"top/t.cpp", "#include \"mid/m.h\"\n#include \"low/a.h\"\n#include <vector>\n"},
        // A name shared with a higher area resolves beside the including file.
        {"low/same_name.cpp", "#include \"b.h\"\n#include <b.h>\n"},
        // Upwards by the root, by a relative path and by an angle include.
        {"low/up.cpp", "// one\n#include \"top/b.h\"\n  #  include \"../top/b.h\"\n#include <mid/m.h>\n"},
        // One header of a higher area named in the row; another is not.
        {"mid/single.cpp", "#include \"top/value.h\"\n#include \"top/b.h\"\n"},
        // The test programs look in tests/ before the root.
        {"tests/low/a.h", ""},
        {"tests/t.cpp", "#include \"low/a.h\"\n"},
        {"extra/x.cpp", "#include \"low/a.h\"\n"},
    };
    for (const auto& [name, body] : files) {
        fs::create_directories((tree.path() / name).parent_path());
        test::write_text_file(tree / name, body);
    }
    // A build folder is never read, whatever its name.
    fs::create_directories(tree / "out/generated");
    test::write_text_file(tree / "out/CMakeCache.txt", "");
    test::write_text_file(tree / "out/generated/made.cpp", "#include \"top/b.h\"\n");

    const test::ProgramRun run = check_layers(tree.path(), logs.path());
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "6 fault(s) against the table of areas in README.md",
        "README.md: area odd/ may include tests/, which is not a row above it",
        "extra/: a folder of sources with no row in the README table of areas",
        "low/up.cpp:2: includes top/b.h (top/), which low/ may not include",
        "low/up.cpp:3: includes top/b.h (top/), which low/ may not include",
        "low/up.cpp:4: includes mid/m.h (mid/), which low/ may not include",
        "mid/single.cpp:2: includes top/b.h (top/), which mid/ may not include",
    };
    EXPECT_EQ(lines, expected) << run.out;
}

} // namespace
} // namespace tarvik
