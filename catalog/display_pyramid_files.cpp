/*
 * Converts decoded LAS points to pyramid records, derives the grid from a source's extent, packs
 * and unpacks the fixed index header, and decides where a pair of files is looked for. The encoder
 * and decoder mirror each other byte for byte. The path functions build on one another: the cache
 * folder leads to the index path, the index path to the data path, and the candidate search
 * combines them with existence and ownership checks. Nothing is kept between calls; apart from
 * their arguments, the functions depend on the environment and the file system.
 */
#include "catalog/display_pyramid_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "pointcloud/las/detail/byte_io.h"

namespace tarvik {

namespace fs = std::filesystem;
using las::detail::load_le;
using las::detail::store_le;

bool pyramid_format_has_colour(std::uint8_t point_data_format) {
    // The mask drops the top two bits, which LAZ uses to mark compression, so 0x83 is treated as
    // format 3.
    switch (point_data_format & 0x3F) {
    case 2: case 3: case 5: case 7: case 8: case 10:
        return true;
    default:
        return false;
    }
}

PyramidRecord pyramid_record_from_las(const las::LasPoint& p, std::uint8_t point_data_format) {
    PyramidRecord r;
    r.x = p.x;
    r.y = p.y;
    r.z = p.z;
    r.intensity = p.intensity;
    // Extended points carry wider fields: 8-bit classes and 4-bit return counts, against 5 and 3
    // bits in the older layout. Both branches shift the number of returns by 4, so readers unpack
    // them alike: return 2 of 3 is 0x32 either way.
    if (p.extended_point_type != 0) {
        r.classification = p.extended_classification;
        r.returns = static_cast<std::uint8_t>((p.extended_return_number & 0x0F) |
                                              ((p.extended_number_of_returns & 0x0F) << 4));
        r.flags = static_cast<std::uint8_t>(p.extended_classification_flags & 0x0F);
    } else {
        r.classification = static_cast<std::uint8_t>(p.classification & 0x1F);
        r.returns = static_cast<std::uint8_t>((p.return_number & 0x07) | ((p.number_of_returns & 0x07) << 4));
        // The older layout contributes three flags here; bit 3, overlap, stays clear.
        r.flags = static_cast<std::uint8_t>((p.synthetic_flag & 1) | ((p.keypoint_flag & 1) << 1) |
                                            ((p.withheld_flag & 1) << 2));
    }
    r.flags = static_cast<std::uint8_t>(r.flags | ((p.scan_direction_flag & 1) << 4) |
                                        ((p.edge_of_flight_line & 1) << 5));
    if (pyramid_format_has_colour(point_data_format)) {
        // Separates a truly black point from one whose format has no colour.
        r.has_colour = 1;
        r.red = p.rgb[0];
        r.green = p.rgb[1];
        r.blue = p.rgb[2];
    }
    return r;
}

namespace {

// A difference that is negative or not a number counts as no extent.
double extent(double lo, double hi) {
    const double d = hi - lo;
    return std::isfinite(d) && d > 0.0 ? d : 0.0;
}

} // namespace

double pyramid_square_side(double min_x, double min_y, double max_x, double max_y) {
    // The slight enlargement keeps the maximum edge inside the grid: an extent of 1000 becomes
    // 1000.0001, and the far edge lands on cell 16777214 rather than 16777216. The floor of 0.001
    // prevents a division by zero for a single point or a broken extent.
    return std::max({extent(min_x, max_x), extent(min_y, max_y), 0.001}) * 1.0000001;
}

double pyramid_vertical_span(double s_xy, double min_z, double max_z) {
    // s_xy already includes the enlargement, so just the height is multiplied. For a source 1000
    // wide and 50 high the span is the square's side, which makes a grid unit equally long on all
    // three axes; a source taller than it is wide gets longer vertical units.
    return std::max({s_xy, extent(min_z, max_z) * 1.0000001, 0.001});
}

PyramidGrid make_pyramid_grid(const LasHeaderInfo& h) {
    PyramidGrid g;
    g.origin_x = h.min_x;
    g.origin_y = h.min_y;
    g.origin_z = h.min_z;
    g.s_xy = pyramid_square_side(h.min_x, h.min_y, h.max_x, h.max_y);
    // Needs the finished s_xy, so the side has to be computed first.
    g.s_z = pyramid_vertical_span(g.s_xy, h.min_z, h.max_z);
    // Grid units per coordinate unit, with 2^24 units along a side; a side of 1000.0001 gives
    // about 16777.2.
    g.f_xy = 16777216.0 / g.s_xy;
    g.f_z = 16777216.0 / g.s_z;
    g.scale_x = h.scale_x;
    g.scale_y = h.scale_y;
    g.scale_z = h.scale_z;
    g.offset_x = h.offset_x;
    g.offset_y = h.offset_y;
    g.offset_z = h.offset_z;
    return g;
}

// Fields are packed without padding, and the last one ends at 137 + 8 = 145, the size the caller's
// buffer must have. Any change of offset has to be made in decode_pyramid_header too.
void encode_pyramid_header(const PyramidIndexHeader& h, std::uint8_t* out) {
    std::memcpy(out, kPyramidMagic, 8);
    store_le<std::uint32_t>(out + 8, h.version);
    store_le<std::uint64_t>(out + 12, h.source_size);
    store_le<std::int64_t>(out + 20, h.source_time);
    store_le<std::uint64_t>(out + 28, h.point_count);
    // This single byte puts the fields after it at odd offsets, so they are stored through
    // store_le and not by copying the struct.
    out[36] = h.point_data_format;
    store_le<double>(out + 37, h.scale_x);
    store_le<double>(out + 45, h.scale_y);
    store_le<double>(out + 53, h.scale_z);
    store_le<double>(out + 61, h.offset_x);
    store_le<double>(out + 69, h.offset_y);
    store_le<double>(out + 77, h.offset_z);
    store_le<double>(out + 85, h.origin_x);
    store_le<double>(out + 93, h.origin_y);
    store_le<double>(out + 101, h.s_xy);
    store_le<double>(out + 109, h.min_z);
    store_le<double>(out + 117, h.max_z);
    store_le<std::uint32_t>(out + 125, h.node_count);
    store_le<std::uint32_t>(out + 129, h.chunk_count);
    store_le<std::uint32_t>(out + 133, h.deepest_level);
    store_le<std::uint64_t>(out + 137, h.data_bytes);
}

// Leaves h untouched when the magic differs. Otherwise the values come back as stored, with no
// range checks, so counts and sizes are the caller's to judge.
bool decode_pyramid_header(const std::uint8_t* in, PyramidIndexHeader& h) {
    if (std::memcmp(in, kPyramidMagic, 8) != 0)
        return false;
    h.version = load_le<std::uint32_t>(in + 8);
    h.source_size = load_le<std::uint64_t>(in + 12);
    h.source_time = load_le<std::int64_t>(in + 20);
    h.point_count = load_le<std::uint64_t>(in + 28);
    h.point_data_format = in[36];
    h.scale_x = load_le<double>(in + 37);
    h.scale_y = load_le<double>(in + 45);
    h.scale_z = load_le<double>(in + 53);
    h.offset_x = load_le<double>(in + 61);
    h.offset_y = load_le<double>(in + 69);
    h.offset_z = load_le<double>(in + 77);
    h.origin_x = load_le<double>(in + 85);
    h.origin_y = load_le<double>(in + 93);
    h.s_xy = load_le<double>(in + 101);
    h.min_z = load_le<double>(in + 109);
    h.max_z = load_le<double>(in + 117);
    h.node_count = load_le<std::uint32_t>(in + 125);
    h.chunk_count = load_le<std::uint32_t>(in + 129);
    h.deepest_level = load_le<std::uint32_t>(in + 133);
    h.data_bytes = load_le<std::uint64_t>(in + 137);
    return true;
}

fs::path display_pyramid_directory() {
    fs::path base;
    const char* local = std::getenv("LOCALAPPDATA");
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset. A relative XDG_CACHE_HOME is skipped in favour of HOME.
    if (local && *local)
        base = local;
    else if (xdg && *xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else if (home && *home)
        base = fs::path(home) / ".cache";
    else
        base = fs::path(".cache"); // no home at all: relative to the working folder, still never /tmp
    return base / "Tarvik" / "DisplayPyramids";
}

bool is_private_pyramid_directory(const fs::path& folder) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the folder test below even if its
    // target would pass.
    if (::lstat(folder.c_str(), &st) != 0)
        return false;
    // The owner must be the effective user, and neither group nor others may write: mode 0755
    // passes, 0775 does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ensure_private_pyramid_directory(const fs::path& folder) {
    std::error_code ec;
    // The error code is not examined because a missing parent makes the mkdir below fail. Parents
    // get default permissions; 0700 applies to the last folder alone.
    if (!folder.parent_path().empty())
        fs::create_directories(folder.parent_path(), ec);
    // An existing entry is no failure yet. Its type, owner and mode are left as they are and
    // judged by the check that follows.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return is_private_pyramid_directory(folder);
}

fs::path display_pyramid_sidecar_index_path(const fs::path& source) {
    fs::path p = source;
    // Appends to the full name, so "a.las" and "a.laz" in one folder get separate indexes.
    p += ".tkdp";
    return p;
}

fs::path display_pyramid_cache_index_path(const fs::path& source) {
    // The prefix comes from the source's path and keeps files of the same name from different
    // folders apart.
    return display_pyramid_directory() / (source_cache_prefix(source) + source.filename().native() + ".tkdp");
}

fs::path display_pyramid_data_path(const fs::path& index) {
    fs::path p = index;
    // Replaces the last extension alone: "a.las.tkdp" becomes "a.las.tkdd".
    p.replace_extension(".tkdd");
    return p;
}

std::vector<fs::path> display_pyramid_index_candidates(const fs::path& source) {
    std::vector<fs::path> found;
    std::error_code ec;
    const fs::path beside = display_pyramid_sidecar_index_path(source);
    // An index without its data file is not a candidate. Passing ec makes a failed lookup count as
    // absent instead of throwing.
    if (fs::exists(beside, ec) && fs::exists(display_pyramid_data_path(beside), ec))
        found.push_back(beside);
    // A cache folder that another user could write is not trusted.
    if (!is_private_pyramid_directory(display_pyramid_directory()))
        return found;
    const fs::path cached = display_pyramid_cache_index_path(source);
    if (fs::exists(cached, ec) && fs::exists(display_pyramid_data_path(cached), ec))
        found.push_back(cached);
    return found;
}

bool find_display_pyramid(const fs::path& source, fs::path& index_path) {
    const std::vector<fs::path> found = display_pyramid_index_candidates(source);
    if (found.empty())
        return false;
    // Reached only with a match; otherwise index_path keeps its old value.
    index_path = found.front();
    return true;
}

} // namespace tarvik
