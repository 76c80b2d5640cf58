// Length units read straight from a LAS file's CRS records. Starting GDAL and
// PROJ for this costs tens of MiB that stay resident through the whole run of a
// tool holding a large cloud, while the records nearly always name their units
// outright: the GeoTIFF linear-unit keys, or the UNIT of the WKT. Where they do
// not, or where the answer would hang on a judgement only PROJ's database can
// make, the caller asks GDAL instead.
//
// The answers follow GDAL's reading of the same records to the last bit: PROJ
// snaps a US survey foot written with too few digits to 12/39.37, and a
// compound CRS hands its units over as they print in WKT1 (15 significant
// digits).

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pointcloud/crs_units.h"
#include "pointcloud/geotiff_unit_keys.h"
#include "pointcloud/las/las_format.h"

namespace tarvik {

namespace {

using namespace geotiff_keys;

// ---------------------------------------------------------------- GeoTIFF keys

struct GeoKeys {
    std::vector<std::uint16_t> values;

    // The value of a short key held in the directory itself; 0 when absent.
    std::uint16_t held(std::uint16_t wanted) const { return held_key(values, wanted); }

    // The EPSG code of the horizontal system, as the file summary reads it:
    // the projected system, else the geographic one; 0 for none.
    std::uint16_t crs_code() const
    {
        if (values.size() < 4)
            return 0;
        const std::size_t entries = std::min<std::size_t>(values[3], (values.size() - 4) / 4);
        std::uint16_t projected = 0;
        std::uint16_t geographic = 0;
        for (std::size_t e = 0; e < entries; ++e) {
            const std::size_t base = 4 + 4 * e;
            const std::uint16_t held_value = values[base + 3];
            if (values[base + 1] != 0 || held_value == 0 || held_value == kUserDefined)
                continue;
            if (values[base] == kProjectedCsTypeKey)
                projected = held_value;
            else if (values[base] == kGeographicTypeKey)
                geographic = held_value;
        }
        return projected != 0 ? projected : geographic;
    }
};

// ---------------------------------------------------------------- WKT

struct WktNode {
    std::string word; // keyword, bare word, number, or the text of a quoted string
    bool quoted = false;
    bool bracketed = false;
    std::vector<WktNode> children;
};

class WktParser {
public:
    explicit WktParser(std::string_view text) : text_(text) {}

    bool parse(WktNode& root)
    {
        if (!node(root, 0) || !root.bracketed)
            return false;
        skip_space();
        return at_ == text_.size();
    }

private:
    static constexpr int kMaxDepth = 64;

    void skip_space()
    {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }

    bool node(WktNode& out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        skip_space();
        if (at_ >= text_.size())
            return false;
        if (text_[at_] == '"') {
            out.quoted = true;
            for (++at_;; ++at_) {
                if (at_ >= text_.size())
                    return false;
                if (text_[at_] == '"') {
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
                        out.word += '"';
                        ++at_;
                        continue;
                    }
                    ++at_;
                    return true;
                }
                out.word += text_[at_];
            }
        }
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ',' || c == '[' || c == ']' || c == '(' || c == ')' || c == '"' ||
                std::isspace(static_cast<unsigned char>(c)))
                break;
            ++at_;
        }
        if (at_ == start)
            return false;
        out.word.assign(text_.substr(start, at_ - start));
        skip_space();
        if (at_ >= text_.size() || (text_[at_] != '[' && text_[at_] != '('))
            return true;
        const char close = text_[at_] == '[' ? ']' : ')';
        ++at_;
        out.bracketed = true;
        for (;;) {
            out.children.emplace_back();
            if (!node(out.children.back(), depth + 1))
                return false;
            skip_space();
            if (at_ >= text_.size())
                return false;
            if (text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (text_[at_] != close)
                return false;
            ++at_;
            return true;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

enum class CrsKind { projected, geographic, vertical, compound, other, not_crs };

CrsKind kind_of(const WktNode& node)
{
    if (!node.bracketed || node.quoted)
        return CrsKind::not_crs;
    const std::string k = upper(node.word);
    if (k == "PROJCS" || k == "PROJCRS" || k == "PROJECTEDCRS")
        return CrsKind::projected;
    if (k == "GEOGCS" || k == "GEOGCRS" || k == "GEOGRAPHICCRS" || k == "GEODCRS" || k == "GEODETICCRS" ||
        k == "GEOCCS")
        return CrsKind::geographic;
    if (k == "VERT_CS" || k == "VERTCRS" || k == "VERTICALCRS")
        return CrsKind::vertical;
    if (k == "COMPD_CS" || k == "COMPOUNDCRS")
        return CrsKind::compound;
    if (k == "LOCAL_CS" || k == "ENGCRS" || k == "ENGINEERINGCRS" || k == "BOUNDCRS" || k == "DERIVEDPROJCRS" ||
        k == "PARAMETRICCRS" || k == "TIMECRS")
        return CrsKind::other;
    return CrsKind::not_crs;
}

bool read_number(const std::string& text, double& value)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const std::from_chars_result r = std::from_chars(first, last, value);
    return r.ec == std::errc() && r.ptr == last && std::isfinite(value);
}

struct WktUnit {
    double metres = 0.0;
    std::string name;
};

// The unit a CRS node gives its own axes (a direct UNIT or LENGTHUNIT child);
// false when it names none or an unusable one.
bool own_unit(const WktNode& crs, WktUnit& unit)
{
    for (const WktNode& child : crs.children) {
        if (!child.bracketed)
            continue;
        const std::string k = upper(child.word);
        if (k != "UNIT" && k != "LENGTHUNIT")
            continue;
        if (child.children.size() < 2 || !child.children[0].quoted || !read_number(child.children[1].word, unit.metres) ||
            !(unit.metres > 0.0))
            return false;
        unit.name = child.children[0].word;
        return true;
    }
    return false;
}

// PROJ's reading of a unit's factor: written digits close to 12/39.37 are
// taken to mean it.
double as_proj_reads(double metres)
{
    return std::fabs(metres - kUsFootOfProj) < 1e-10 * metres ? kUsFootOfProj : metres;
}

// A factor as GDAL hands it back from the WKT1 text it prints of a compound
// CRS: 15 significant digits, or 14 where 15 would end in a run of nines.
double as_printed(double metres)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", metres);
    if (std::string_view(text).find("9999999999") != std::string_view::npos)
        std::snprintf(text, sizeof text, "%.14g", metres);
    return std::strtod(text, nullptr);
}

// The names PROJ keeps for the units GDAL reports; ESRI spellings become the
// EPSG names. Other names stand as written.
std::string unit_name(const std::string& written, double metres)
{
    static constexpr std::array<std::pair<const char*, double>, 6> kKnown = {{
        {"metre", 1.0},
        {"meter", 1.0},
        {"foot", 0.3048},
        {"foot_us", kUsFootOfProj},
        {"us survey foot", kUsFootOfProj},
        {"international foot", 0.3048},
    }};
    std::string lower(written);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [name, factor] : kKnown)
        if (lower == name && metres == factor)
            return factor == 1.0 ? "metre" : factor == 0.3048 ? "foot" : "US survey foot";
    return written;
}

// What the WKT tells of the units: whether it is projected (only then does it
// give a horizontal unit), and the vertical unit of a compound CRS.
struct WktUnits {
    bool projected = false;
    CoordinateUnits units;
    bool has_vertical = false;
};

bool units_from_wkt(const std::string& text, WktUnits& out)
{
    WktNode root;
    if (!WktParser(text).parse(root))
        return false;
    const CrsKind kind = kind_of(root);
    if (kind == CrsKind::geographic || kind == CrsKind::vertical)
        return true; // no linear horizontal unit: read as not projected
    if (kind == CrsKind::projected) {
        WktUnit h;
        if (!own_unit(root, h))
            return false;
        out.projected = true;
        out.units.horizontal_m = out.units.vertical_m = as_proj_reads(h.metres);
        out.units.horizontal_name = out.units.vertical_name = unit_name(h.name, out.units.horizontal_m);
        return true;
    }
    if (kind != CrsKind::compound)
        return false;
    std::vector<const WktNode*> parts;
    for (const WktNode& child : root.children)
        if (const CrsKind k = kind_of(child); k != CrsKind::not_crs)
            parts.push_back(&child);
    if (parts.size() != 2 || kind_of(*parts[1]) != CrsKind::vertical)
        return false;
    const CrsKind horizontal = kind_of(*parts[0]);
    if (horizontal == CrsKind::geographic)
        return true;
    if (horizontal != CrsKind::projected)
        return false;
    WktUnit h;
    WktUnit v;
    if (!own_unit(*parts[0], h) || !own_unit(*parts[1], v))
        return false;
    out.projected = true;
    out.units.horizontal_m = as_printed(as_proj_reads(h.metres));
    out.units.horizontal_name = unit_name(h.name, as_proj_reads(h.metres));
    out.units.vertical_m = as_printed(as_proj_reads(v.metres));
    out.units.vertical_name = unit_name(v.name, as_proj_reads(v.metres));
    out.has_vertical = true;
    return true;
}

// ---------------------------------------------------------------- records

struct CrsRecords {
    int wkt_count = 0;
    int geokey_count = 0;
};

CrsRecords crs_records(const las::LasHeader& header)
{
    CrsRecords r;
    const auto take = [&](const std::string& user_id, std::uint16_t record_id) {
        if (!las::user_id_equals(user_id, las::kProjectionUserId))
            return;
        if (record_id == las::kWktRecordId)
            ++r.wkt_count;
        else if (record_id == las::kGeoKeyDirectoryRecordId)
            ++r.geokey_count;
    };
    for (const las::LasVlr& vlr : header.vlrs)
        take(vlr.user_id, vlr.record_id);
    for (const las::LasEvlr& evlr : header.evlrs)
        take(evlr.user_id, evlr.record_id);
    return r;
}

// The horizontal system's units as the keys name them: for a system given by
// an EPSG code (`by_code`, the figure GDAL would find for that code) or for a
// user-defined one; empty when the keys do not name a linear unit.
std::optional<CoordinateUnits> units_of_keys(const GeoKeys& keys, bool by_code)
{
    const KeyUnit* unit = key_unit(keys.held(kProjLinearUnitsKey));
    if (unit == nullptr)
        return std::nullopt;
    CoordinateUnits units;
    units.horizontal_m = units.vertical_m = by_code ? unit->metres_of_proj : unit->metres;
    units.horizontal_name = units.vertical_name = unit->name;
    return units;
}

// Heights in the unit the keys give them, where the CRS itself had no vertical
// part; false when only PROJ's database could tell (a vertical system's code
// without its unit).
bool apply_vertical_keys(const GeoKeys& keys, CoordinateUnits& units)
{
    if (const KeyUnit* unit = key_unit(keys.held(kVerticalUnitsKey))) {
        units.vertical_m = unit->metres;
        units.vertical_name = unit->name;
        return true;
    }
    const std::uint16_t vertical_code = keys.held(kVerticalCsTypeKey);
    return vertical_code == 0 || vertical_code == kUserDefined;
}

bool same_units(const CoordinateUnits& a, const CoordinateUnits& b)
{
    return a.horizontal_m == b.horizontal_m && a.vertical_m == b.vertical_m &&
           a.horizontal_name == b.horizontal_name && a.vertical_name == b.vertical_name;
}

} // namespace

std::optional<CoordinateUnits> las_coordinate_units_from_records(const las::LasHeader& header)
{
    const CrsRecords records = crs_records(header);
    // Repeated records are read differently by different readers.
    if (records.wkt_count > 1 || records.geokey_count > 1)
        return std::nullopt;
    const GeoKeys keys{las::geo_key_directory(header)};
    const std::uint16_t code = keys.crs_code();

    const std::string wkt_text = las::wkt_text(header);

    // The horizontal unit from the system the file declares: its WKT, or the
    // system its keys name by code.
    CoordinateUnits units;
    bool has_vertical = false;
    bool read = false;
    if (!wkt_text.empty()) {
        WktUnits from_wkt;
        if (!units_from_wkt(wkt_text, from_wkt))
            return std::nullopt;
        const bool wkt_declared = (header.global_encoding & las::kGlobalEncodingWkt) != 0 ||
                                  las::is_extended_point_format(header.point_data_format);
        if (!wkt_declared && code != 0) {
            // Which of the two holds depends on whether the WKT carries its own
            // authority code; when both give the same units it does not matter.
            const std::optional<CoordinateUnits> from_code = units_of_keys(keys, true);
            if (!from_code || !from_wkt.projected || from_wkt.has_vertical || !same_units(*from_code, from_wkt.units))
                return std::nullopt;
        }
        read = from_wkt.projected;
        has_vertical = from_wkt.has_vertical;
        if (read)
            units = from_wkt.units;
    } else if (code != 0) {
        // The keys' own linear unit stands for the unit of the system they name.
        const std::optional<CoordinateUnits> from_code = units_of_keys(keys, true);
        if (!from_code)
            return std::nullopt;
        units = *from_code;
        read = true;
    }
    if (!read) {
        // A user-defined projection in GeoTIFF keys still names its unit.
        if (const std::optional<CoordinateUnits> from_keys = units_of_keys(keys, false))
            units = *from_keys;
    }
    if (!has_vertical && !apply_vertical_keys(keys, units))
        return std::nullopt;
    return units;
}

} // namespace tarvik
