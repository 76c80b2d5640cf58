/*
 * Settles the questions a catalog terrain run asks before and around its processing: default
 * methods, how wide a buffer the ground step needs, whether stored classes are read, which id a
 * tile gets and which files go in. The decisions are plain functions over one options object, and
 * the main step is weighed together with the optional extra steps in its lists. The buffer is
 * built on the reach, and both share the same early exit for runs that filter no ground. Method
 * words and numeric codes are translated through two constant tables, used for parsing and for
 * naming alike.
 */
#include "catalog/catalog_pipeline_options.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "terrain/ground_processor.h"
#include "terrain/terrain_interpolator.h"

namespace fs = std::filesystem;

namespace tarvik {

// Assigns unconditionally, so it has to run before user choices are stored, or it overwrites them.
// Fields not named here keep their values.
void CatalogTerrainPipelineOptions::apply_command_line_defaults()
{
    // Codes 0 here and 4 below are "ptd" and "tin" in the word tables, the same names the lookups
    // fall back to for an unknown code.
    ground.algorithm = 0;
    dtm.method = 4;
    dtm.resolution = 1.0f;
    dtm.tin_extrapolate = true;
    normalization.method = 0;
    normalization.edge_fallback = 2;
    normalization.fallback_radius = 50.0f;
    normalization.clamp_tiny_negative = false;
    normalization.clamp_all_negative = false;
}

// A ground mask or either of the two excluded methods makes this false. The cast does no range
// check, so a number matching neither of them counts as true when no mask is used.
bool catalog_normalization_on_classes(const HeightNormalizationParams& params)
{
    const auto method = static_cast<HeightNormalizationMethod>(params.method);
    return !params.use_ground_mask && method != HeightNormalizationMethod::ExistingDtm &&
           method != HeightNormalizationMethod::DtmContinuousTin;
}

bool catalog_run_reads_stored_classes(const CatalogTerrainPipelineOptions& options)
{
    if (options.products != "terrain" || options.input_heights_above_ground)
        return false;
    // One class-based step is enough, whether it is the main normalization or an extra one; an
    // empty list of extras adds nothing.
    return catalog_normalization_on_classes(options.normalization) ||
           std::any_of(options.more_normalizations.begin(), options.more_normalizations.end(),
                       [](const CatalogTerrainPipelineOptions::NormalizationStep& step) {
                           return catalog_normalization_on_classes(step.params);
                       });
}

double catalog_ground_buffer(const CatalogTerrainPipelineOptions& options)
{
    constexpr double kLeast = 25.0;
    if (options.use_existing_ground || options.products == "normalize" || options.input_heights_above_ground)
        return kLeast;
    // The terrain of the core's edge stands on ground points of the buffer,
    // whose verdict needs the filter's reach around them too: a DTM's
    // triangles reach into the buffer by up to about the longest outline
    // edge the terrain keeps.
    const double terrain = options.products == "ground" ? 0.0 : kTerrainOuterEdge;
    // With a reach of 10, a "ground" run gets max(25, 10) = 25; with a reach of 40 it gets 40.
    // Other products that filter ground add the terrain edge before the comparison, so the minimum
    // is not added on top.
    return std::max(kLeast, catalog_ground_reach(options) + terrain);
}

// Takes the maximum rather than the sum, so one buffer covers the widest filter among the main and
// extra steps. Zero means no ground filter runs.
double catalog_ground_reach(const CatalogTerrainPipelineOptions& options)
{
    if (options.use_existing_ground || options.products == "normalize" || options.input_heights_above_ground)
        return 0.0;
    double reach = ground_filter_reach(options.ground);
    for (const CatalogTerrainPipelineOptions::GroundStep& step : options.more_grounds)
        reach = std::max(reach, ground_filter_reach(step.params));
    return reach;
}

namespace catalog_pipeline {
namespace {

struct MethodWord {
    std::int32_t code;
    std::string_view word;
};

// The first word of each code is the name written back.
constexpr MethodWord kGroundWords[] = {
    {0, "ptd"}, {0, "progressive-tin"}, {1, "mcc"}, {2, "csf"},   {3, "pmf"},
    {4, "smrf"}, {5, "wls"},            {6, "mvhcs"}, {7, "amt"},
};

constexpr MethodWord kDtmWords[] = {
    {0, "cell-mean"},         {0, "mean"},
    {1, "cell-minimum"},      {1, "minimum"},
    {1, "min"},               {2, "knn-idw"},
    {2, "idw"},               {3, "nearest"},
    {4, "tin"},               {5, "adaptive-idw"},
    {6, "natural-neighbor"},  {6, "natural-neighbor-laplace"},
    {7, "kriging"},           {8, "mls"},
    {9, "rbf"},               {10, "thin-plate-spline"},
    {10, "tps"},              {11, "hybrid-tin-idw"},
    {11, "hybrid"},
};

template <std::size_t N>
const char* name_of(const MethodWord (&table)[N], std::int32_t code, const char* fallback)
{
    // The scan stops at the first match, so reordering rows that share a code changes the name
    // written back.
    for (const MethodWord& w : table)
        if (w.code == code)
            return w.word.data(); // the literals are terminated
    return fallback;
}

// Takes the word by value so it can be lowercased in place: "TPS" becomes "tps" and yields 10.
// Only ASCII letters are folded, independent of locale, so table words must be lowercase. On
// failure the code is left untouched.
template <std::size_t N>
bool parse_word(const MethodWord (&table)[N], std::string word, std::int32_t& code)
{
    for (char& c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const MethodWord& w : table)
        if (w.word == word) {
            code = w.code;
            return true;
        }
    return false;
}

} // namespace

const char* ground_method_name(std::int32_t code) { return name_of(kGroundWords, code, "ptd"); }
const char* dtm_method_name(std::int32_t code) { return name_of(kDtmWords, code, "tin"); }
bool parse_ground_method_name(std::string word, std::int32_t& code)
{
    return parse_word(kGroundWords, std::move(word), code);
}
bool parse_dtm_method_name(std::string word, std::int32_t& code)
{
    return parse_word(kDtmWords, std::move(word), code);
}

} // namespace catalog_pipeline

std::uint64_t catalog_tile_id(const CatalogTerrainPipelineOptions& options, std::uint64_t tile)
{
    // Tiles past the end of the id list get their index plus one: with an empty list, tile 0
    // becomes 1.
    return tile < options.tile_ids.size() ? options.tile_ids[tile] : tile + 1;
}

bool is_las_or_laz_path(const fs::path& path)
{
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext == ".las" || ext == ".laz";
}

std::vector<fs::path> list_catalog_inputs(const CatalogTerrainPipelineOptions& options)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code overload keeps a missing folder from throwing, so it can be told apart from
    // real failures such as denied access, which are rethrown below.
    const fs::file_status status = fs::status(options.input_dir, ec);
    if (ec) {
        // Paths that do not name anything (missing, or a component that is
        // not a folder, or a name the system refuses) mean "no inputs".
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::filename_too_long || ec == std::errc::invalid_argument)
            return files;
        throw fs::filesystem_error("exists", options.input_dir, ec);
    }
    if (!fs::exists(status))
        return files;
    // Looks at the folder's direct entries without descending into subfolders. A path that exists
    // but is not a folder makes the iterator throw.
    for (const fs::directory_entry& entry : fs::directory_iterator(options.input_dir)) {
        if (entry.is_regular_file() && is_las_or_laz_path(entry.path()))
            files.push_back(entry.path());
    }
    // Directory iteration order is unspecified; sorting gives the same file order on every run
    // over the same folder.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace tarvik
