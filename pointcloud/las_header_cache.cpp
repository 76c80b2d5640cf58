#include "pointcloud/las_header_cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_spatialref.h>

#include "pointcloud/crs_equivalence.h"
#include "pointcloud/geotiff_unit_keys.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/platform.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

constexpr const char* kHeaderReadFailed = "Could not read LAS/LAZ header";
// Beyond this many entries the cache is emptied whole: very large catalogs
// then pay an occasional re-read instead of unbounded memory.
constexpr std::size_t kMaxCacheEntries = 20000;

constexpr std::uint16_t kWktRecordId = 2112;
constexpr std::uint16_t kGeoKeyRecordId = 34735;

std::mutex header_cache_mutex;

std::unordered_map<std::string, LasHeaderCacheEntry>& header_cache() {
    static std::unordered_map<std::string, LasHeaderCacheEntry> cache;
    return cache;
}


std::string code_text(const std::string& authority, const std::string& code, const char* name) {
    std::string text = authority + ":" + code;
    if (name != nullptr && name[0] != '\0')
        text += std::string(" (") + name + ")";
    return text;
}

struct WktLabel {
    bool parsed = false;   // GDAL read the WKT
    bool own_code = false; // the WKT names (or GDAL recognises) its authority code
    std::string label;
};

WktLabel label_wkt(const std::string& wkt) {
    WktLabel out;
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    {
        // A header's broken WKT is reported by the label, not on stderr.
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE)
            return out;
    }
    out.parsed = true;
    srs.AutoIdentifyEPSG();
    const char* code = srs.GetAuthorityCode(nullptr);
    if (code != nullptr && code[0] != '\0') {
        // Label the code with the authority it belongs to: an ESRI code written
        // as "EPSG:" would name a different (or no) CRS.
        const char* authority = srs.GetAuthorityName(nullptr);
        const std::string authority_text = (authority != nullptr && authority[0] != '\0') ? authority : "EPSG";
        out.own_code = true;
        out.label = code_text(authority_text, code, srs.GetName());
        return out;
    }
    const char* name = srs.GetName();
    const std::string own_name = (name != nullptr && name[0] != '\0') ? name : "unnamed WKT CRS";
    const std::string equivalent = crs_equivalent_code(srs);
    out.label = equivalent.empty() ? own_name : equivalent + " (" + own_name + ")";
    return out;
}

// Tiles of one survey carry the same WKT, and the database search behind a
// WKT without a code costs far more than the rest of a header read: remember
// the answers per text.
WktLabel label_wkt_remembered(const std::string& wkt) {
    static std::mutex mutex;
    static std::unordered_map<std::string, WktLabel> known;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.find(wkt);
        if (found != known.end())
            return found->second;
    }
    WktLabel label = label_wkt(wkt);
    std::lock_guard<std::mutex> lock(mutex);
    if (known.size() >= 256)
        known.clear();
    known.emplace(wkt, label);
    return label;
}

// The horizontal part of a compound CRS whose WKT does not parse as a whole:
// some survey software closes COMPD_CS[ right after the horizontal system and
// writes the vertical one behind it. Its first PROJCS[ or GEOGCS[ with every
// bracket balanced (brackets inside quoted names do not count); empty when the
// text is no compound CRS or holds no complete horizontal part.
std::string horizontal_part_of_compound(const std::string& wkt) {
    const std::size_t start = wkt.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || wkt.compare(start, 8, "COMPD_CS") != 0)
        return {};
    std::size_t begin = std::string::npos;
    for (const char* keyword : {"PROJCS", "GEOGCS"}) {
        const std::size_t at = wkt.find(keyword, start + 8);
        if (at != std::string::npos && at < begin)
            begin = at;
    }
    if (begin == std::string::npos)
        return {};
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = begin; i < wkt.size(); ++i) {
        const char c = wkt[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '[')
            ++depth;
        else if (!quoted && c == ']' && --depth == 0)
            return wkt.substr(begin, i - begin + 1);
        else if (!quoted && c == ']' && depth < 0)
            return {};
    }
    return {};
}

std::string text_of_record(const std::vector<std::uint8_t>& data) {
    std::string text(data.begin(), data.end());
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

int code_from_geokeys(const std::vector<std::uint8_t>& data) {
    if (data.size() < 8)
        return 0;
    auto value = [&](std::size_t k) {
        return static_cast<std::uint16_t>(data[2 * k] | (data[2 * k + 1] << 8));
    };
    const std::size_t declared = value(3);
    const std::size_t fitting = (data.size() / 2 - 4) / 4;
    const std::size_t entries = std::min(declared, fitting);
    int projected = 0;
    int geographic = 0;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t base = 4 + 4 * e;
        const std::uint16_t key = value(base);
        const std::uint16_t location = value(base + 1);
        const std::uint16_t held = value(base + 3);
        // Only values held in the entry itself; others live in another tag.
        if (location != 0 || held == 0 || held == geotiff_keys::kUserDefined)
            continue;
        if (key == geotiff_keys::kProjectedCsTypeKey)
            projected = held;
        else if (key == geotiff_keys::kGeographicTypeKey)
            geographic = held;
    }
    return projected != 0 ? projected : geographic;
}

} // namespace

LasCrsSummary las_crs_summary(const las::LasHeader* header) {
    if (header == nullptr)
        return {};
    const std::vector<std::uint8_t>* wkt = nullptr;
    const std::vector<std::uint8_t>* geokeys = nullptr;
    auto take = [&](const std::string& user_id, std::uint16_t record_id, const std::vector<std::uint8_t>& data) {
        if (!las::user_id_equals(user_id, las::kProjectionUserId))
            return;
        // A repeated record: the last one counts.
        if (record_id == kWktRecordId)
            wkt = &data;
        else if (record_id == kGeoKeyRecordId)
            geokeys = &data;
    };
    for (const las::LasVlr& vlr : header->vlrs)
        take(vlr.user_id, vlr.record_id, vlr.data);
    for (const las::LasEvlr& evlr : header->evlrs)
        take(evlr.user_id, evlr.record_id, evlr.data);
    if (wkt == nullptr && geokeys == nullptr)
        return {};

    ensure_gdal_registered();
    // A CRS that does not parse only leads to the next step; GDAL's own
    // complaint would land on standard error.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    struct PopHandler {
        ~PopHandler() { CPLPopErrorHandler(); }
    } pop;

    // With the WKT bit of the global encoding set (and for the point formats
    // that require WKT) the WKT record is the file's CRS, and GeoTIFF keys
    // beside it are leftovers that may name another system (feet against
    // metres).
    const bool wkt_declared = (header->global_encoding & las::kGlobalEncodingWkt) != 0 ||
                              las::is_extended_point_format(header->point_data_format);
    std::string wkt_text = wkt != nullptr ? text_of_record(*wkt) : std::string();
    std::optional<WktLabel> from_wkt;
    if (!wkt_text.empty()) {
        from_wkt = label_wkt_remembered(wkt_text);
        if (!from_wkt->parsed) {
            // The horizontal system is what maps and rasters need; the file is
            // left as it is.
            std::string horizontal = horizontal_part_of_compound(wkt_text);
            if (!horizontal.empty()) {
                WktLabel label = label_wkt_remembered(horizontal);
                if (label.parsed) {
                    from_wkt = std::move(label);
                    wkt_text = std::move(horizontal);
                }
            }
        }
        if (from_wkt->parsed && (from_wkt->own_code || wkt_declared))
            return {from_wkt->label, wkt_text};
        if (wkt_declared)
            return {};
    }
    const int code = geokeys != nullptr ? code_from_geokeys(*geokeys) : 0;
    if (code <= 0) {
        // A WKT without a code is still the file's CRS when no key names another.
        if (from_wkt && from_wkt->parsed)
            return {from_wkt->label, wkt_text};
        return {};
    }
    OGRSpatialReference srs;
    if (srs.importFromEPSG(code) != OGRERR_NONE)
        return {"EPSG:" + std::to_string(code), {}};
    return {code_text("EPSG", std::to_string(code), srs.GetName()), {}};
}

std::string las_crs_from_vlrs(const las::LasHeader* header) {
    return las_crs_summary(header).label;
}

std::string las_header_crs_text(const LasHeaderInfo& info) {
    if (!info.crs_wkt.empty())
        return info.crs_wkt;
    // Without a WKT the label is "AUTHORITY:code" with an optional name.
    const std::string code = info.crs.substr(0, info.crs.find(" ("));
    return code.find(':') != std::string::npos ? code : std::string();
}

bool read_las_header(const std::filesystem::path& path, LasHeaderInfo& out, std::string& error) {
    las::LasHeader header;
    bool compressed = false;
    std::string cause;
    if (!las::read_las_header_block(path, header, &compressed, &cause)) {
        error = kHeaderReadFailed;
        // A file that is there but refused (a damaged header field, a FIFO)
        // gets its reason; a missing one needs none.
        std::error_code ec;
        if (!cause.empty() && std::filesystem::exists(path, ec))
            error += ": " + cause;
        return false;
    }
    LasHeaderInfo info;
    info.path = path;
    info.version_major = header.version_major;
    info.version_minor = header.version_minor;
    info.point_data_format = header.point_data_format;
    info.point_data_record_length = header.point_data_record_length;
    info.point_count = header.point_count();
    info.min_x = header.min_x;
    info.min_y = header.min_y;
    info.min_z = header.min_z;
    info.max_x = header.max_x;
    info.max_y = header.max_y;
    info.max_z = header.max_z;
    info.scale_x = header.scale_x;
    info.scale_y = header.scale_y;
    info.scale_z = header.scale_z;
    info.offset_x = header.offset_x;
    info.offset_y = header.offset_y;
    info.offset_z = header.offset_z;
    info.compressed = compressed;
    const bool extended = std::any_of(header.extended_points_by_return.begin(),
                                      header.extended_points_by_return.end(), [](std::uint64_t n) { return n != 0; });
    info.points_by_return_legacy = !extended;
    if (extended)
        std::copy(header.extended_points_by_return.begin(), header.extended_points_by_return.end(),
                  info.points_by_return.begin());
    else
        std::copy(header.legacy_points_by_return.begin(), header.legacy_points_by_return.end(),
                  info.points_by_return.begin());
    LasCrsSummary crs = las_crs_summary(&header);
    info.crs = std::move(crs.label);
    info.crs_wkt = std::move(crs.wkt);
    out = std::move(info);
    return true;
}

bool read_las_header_cached(const std::filesystem::path& path, LasHeaderInfo& out, std::string& error) {
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(path, size_error);
    const std::optional<std::int64_t> time = file_time_ticks(path);
    const bool cacheable = !size_error && time.has_value();
    const std::string key = path.lexically_normal().string();

    if (cacheable) {
        std::lock_guard<std::mutex> lock(header_cache_mutex);
        const auto& cache = header_cache();
        const auto found = cache.find(key);
        if (found != cache.end() && found->second.file_size == size && found->second.last_write_time == *time) {
            out = found->second.info;
            error.clear();
            return true;
        }
    }

    if (!read_las_header(path, out, error))
        return false;

    if (cacheable) {
        std::lock_guard<std::mutex> lock(header_cache_mutex);
        auto& cache = header_cache();
        if (cache.size() > kMaxCacheEntries)
            cache.clear();
        cache[key] = LasHeaderCacheEntry{static_cast<std::uint64_t>(size), *time, out};
    }
    return true;
}

std::size_t las_header_cache_entry_count() {
    std::lock_guard<std::mutex> lock(header_cache_mutex);
    return header_cache().size();
}

} // namespace tarvik
