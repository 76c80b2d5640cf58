/*
 * Saves a streamed project as a text catalog and reopens a project from one. Saving checks the
 * source paths, builds the whole text in memory and then passes it to an atomic file write.
 * Loading collects the transform and the source paths line by line, has the catalog open those
 * sources, and last looks for an overview cache beside the file.
 */
#include "catalog/project_catalog_file.h"

#include <charconv>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "BRENNIC_PROJECT_CATALOG";
// Accepted on reading only; new files are written with kHeader.
constexpr std::string_view kOlderHeader = "TARVIK_PROJECT_CATALOG";

// The C library's "%.17g": general notation, trailing zeros dropped.
std::string number17(double value) {
    // The longest result, such as -1.2345678901234567e-308, takes 24 characters, so 64 always
    // suffice and result.ec needs no check.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    return std::string(text, result.ptr);
}

// Empty fields are kept: "a\t\tb" gives three fields and an empty line gives one empty field, so
// callers may read fields[0] without a size check.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

} // namespace

// Only the last extension is replaced: "a/site.v2.tkp" gives "a/site.v2.tkc".
fs::path overview_cache_path_for(const fs::path& project_catalog) {
    return project_catalog.parent_path() / (project_catalog.stem().string() + ".tkc");
}

bool write_project_catalog(const StreamingProjectCatalog& catalog, const fs::path& path, std::string& error) {
    // A tab or line break inside a path would split its line and reopen the
    // project with other files than were saved.
    for (const CatalogSource& source : catalog.sources) {
        if (source.path.string().find_first_of("\t\r\n") != std::string::npos) {
            error = "Could not create Tarvik project catalog: a source path holds a tab or line break: " +
                    source.path.string();
            return false;
        }
    }
    std::string text;
    text += kHeader;
    text += "\t1\n";
    const PointCloudLoadTransform& t = catalog.transform;
    text += "transform\t" + number17(t.shift_x) + "\t" + number17(t.shift_y) + "\t" + number17(t.shift_z) + "\t" +
            number17(t.scale) + "\n";
    text += "points\t" + std::to_string(catalog.total_points) + "\n";
    const CatalogBounds& b = catalog.source_bounds;
    text += "source_bounds\t" + number17(b.min_x) + "\t" + number17(b.min_y) + "\t" + number17(b.min_z) + "\t" +
            number17(b.max_x) + "\t" + number17(b.max_y) + "\t" + number17(b.max_z) + "\n";
    for (const CatalogSource& s : catalog.sources) {
        const LasHeaderInfo& h = s.header;
        text += "source\t" + s.path.string() + "\t" + std::to_string(h.point_count) + "\t" + number17(h.min_x) +
                "\t" + number17(h.min_y) + "\t" + number17(h.max_x) + "\t" + number17(h.max_y) + "\t" +
                (s.has_spatial_index ? "1" : "0") + "\n";
    }
    bool opened = false;
    // The stream is closed before its state is tested, because buffered text may fail to reach the
    // disk only at the close.
    auto write = [&](const fs::path& temporary, std::string*) {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return false;
        opened = true;
        out << text;
        out.close();
        return static_cast<bool>(out);
    };
    if (write_output_atomically(path, write, nullptr))
        return true;
    // Only a temporary that could not be opened sets the message here; after a later failure,
    // error keeps what the caller passed in.
    if (!opened)
        error = "Could not create Tarvik project catalog.";
    return false;
}

bool read_project_catalog(StreamingProjectCatalog& catalog, const fs::path& path, std::string& error) {
    if (!check_regular_input(path, &error))
        return false;
    std::ifstream in(path);
    if (!in) {
        error = "Could not open Tarvik project catalog.";
        return false;
    }
    PointCloudLoadTransform transform;
    std::vector<fs::path> paths;
    bool header = false;
    std::string line;
    while (std::getline(in, line)) {
        // Files saved on Windows end their lines with a carriage return too.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // This matches a prefix, so whatever follows the name on the line is not examined.
        if (line.starts_with(kHeader) || line.starts_with(kOlderHeader)) {
            header = true;
            continue;
        }
        const std::vector<std::string> fields = split_tabs(line);
        // The keyword and four numbers make five fields. A shorter line is skipped like an unknown
        // keyword, and a later full line replaces an earlier one.
        if (fields[0] == "transform" && fields.size() >= 5) {
            try {
                transform.shift_x = text_to_double(fields[1]);
                transform.shift_y = text_to_double(fields[2]);
                transform.shift_z = text_to_double(fields[3]);
                transform.scale = text_to_double(fields[4]);
            } catch (const std::exception&) {
                error = "Invalid transform in project catalog.";
                return false;
            }
        } else if (fields[0] == "source" && fields.size() >= 2) {
            paths.emplace_back(fields[1]);
        }
    }
    if (!header || paths.empty()) {
        error = "Invalid or empty Tarvik project catalog.";
        return false;
    }
    // The catalog is first touched here, so each failure above leaves it as the caller passed it.
    if (!catalog.open(paths, transform, error))
        return false;
    const fs::path cache = overview_cache_path_for(path);
    try {
        if (fs::exists(cache)) {
            // The cache is optional: its read result and message are dropped, and the project
            // still opens. Only a filesystem_error fails the load, by which time the sources are
            // already open.
            std::string ignored;
            catalog.read_overview_cache(cache, ignored);
        }
    } catch (const fs::filesystem_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

} // namespace tarvik
