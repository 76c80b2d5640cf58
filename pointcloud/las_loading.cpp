#include "pointcloud/las_loading.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "pointcloud/copc_reader.h"
#include "pointcloud/las/las_messages.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/parallel_block_reader.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/thinning_draw.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

constexpr std::uint32_t kExtraBytesEntrySize = 192;
// Below this a file is read on the calling thread: a few blocks are not
// worth the readers' start.
constexpr std::uint64_t kParallelLoadMinimum = 200000;
constexpr std::uint64_t kProgressStep = 100000;

// The kernel gives a page its memory when the page is first written. Written
// here by several workers, the pages of a large reserved buffer come in side
// by side; the single-threaded fill that follows then only writes memory.
void touch_pages_in_parallel(void* storage, std::size_t bytes, int workers) {
    constexpr std::size_t kPage = 4096;
    auto* base = static_cast<unsigned char*>(storage);
    if (base == nullptr)
        return;
    parallel_for(
        (bytes + kPage - 1) / kPage, workers,
        [base](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t page = begin; page < end; ++page)
                base[page * kPage] = 0;
        },
        1024);
}

// Text up to the first NUL within max bytes, trailing white space stripped.
std::string fixed_text(const std::uint8_t* bytes, std::size_t max) {
    std::size_t n = 0;
    while (n < max && bytes[n] != 0)
        ++n;
    std::string text(reinterpret_cast<const char*>(bytes), n);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n' || text.back() == '\v' || text.back() == '\f'))
        text.pop_back();
    return text;
}

double get_f64(const std::uint8_t* b) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | b[i];
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

std::uint32_t base_type_size(unsigned base) {
    static constexpr std::uint32_t kSizes[11] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return base <= 10 ? kSizes[base] : 0;
}

void parse_entries(const std::vector<std::uint8_t>& data, std::uint32_t& running,
                   std::vector<ExtraBytesDescriptor>& out) {
    const std::size_t entries = data.size() / kExtraBytesEntrySize;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::uint8_t* entry = data.data() + e * kExtraBytesEntrySize;
        const unsigned t = entry[2];
        const unsigned options = entry[3];
        std::uint32_t count = 0, size = 0, total = 0, base = 0;
        if (t != 0) {
            base = (t - 1) % 10 + 1;
            count = (t - 1) / 10 + 1;
            size = base_type_size(base);
            total = count * size;
        } else {
            total = options; // undocumented bytes: the options byte holds their number
        }
        if (count >= 1 && count <= 3 && size != 0) {
            const std::string name = fixed_text(entry + 4, 32);
            const std::string description = fixed_text(entry + 160, 32);
            for (std::uint32_t k = 0; k < count && !name.empty(); ++k) {
                ExtraBytesDescriptor d;
                d.name = count > 1 ? name + "[" + std::to_string(k) + "]" : name;
                d.description = description;
                d.data_type = static_cast<std::uint8_t>(base);
                d.byte_offset = running + k * size;
                d.size = size;
                d.scale = (options & 0x08u) != 0 ? get_f64(entry + 112 + 8 * k) : 1.0;
                d.value_offset = (options & 0x10u) != 0 ? get_f64(entry + 136 + 8 * k) : 0.0;
                out.push_back(std::move(d));
            }
        }
        running += total;
    }
}

bool is_extra_bytes_record(const std::string& user_id, std::uint16_t record_id, const std::vector<std::uint8_t>& data) {
    if (record_id != 4 || data.empty())
        return false;
    const std::string id = fixed_text(reinterpret_cast<const std::uint8_t*>(user_id.data()),
                                      std::min<std::size_t>(user_id.size(), 16));
    return id == "LASF_Spec";
}

} // namespace

std::vector<ExtraBytesDescriptor> parse_extra_bytes_vlr(const las::LasHeader& header) {
    std::vector<ExtraBytesDescriptor> out;
    // A second Extra Bytes record describes the bytes after those of the first
    // (some writers split the description), so the offset runs on across records.
    std::uint32_t running = 0;
    for (const las::LasVlr& vlr : header.vlrs)
        if (is_extra_bytes_record(vlr.user_id, vlr.record_id, vlr.data))
            parse_entries(vlr.data, running, out);
    for (const las::LasEvlr& evlr : header.evlrs)
        if (is_extra_bytes_record(evlr.user_id, evlr.record_id, evlr.data))
            parse_entries(evlr.data, running, out);
    return out;
}

double read_extra_byte_value(const las::LasPoint& point, const ExtraBytesDescriptor& d) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::uint8_t>& bytes = point.extra_bytes;
    if (bytes.empty() || d.data_type < 1 || d.data_type > 10)
        return nan;
    if (static_cast<std::uint64_t>(d.byte_offset) + d.size > bytes.size() || d.size != base_type_size(d.data_type))
        return nan;
    const std::uint8_t* b = bytes.data() + d.byte_offset;
    std::uint64_t bits = 0;
    for (int i = static_cast<int>(d.size) - 1; i >= 0; --i)
        bits = (bits << 8) | b[i];
    double raw = 0.0;
    switch (d.data_type) {
    case 1: raw = static_cast<double>(static_cast<std::uint8_t>(bits)); break;
    case 2: raw = static_cast<double>(static_cast<std::int8_t>(bits)); break;
    case 3: raw = static_cast<double>(static_cast<std::uint16_t>(bits)); break;
    case 4: raw = static_cast<double>(static_cast<std::int16_t>(bits)); break;
    case 5: raw = static_cast<double>(static_cast<std::uint32_t>(bits)); break;
    case 6: raw = static_cast<double>(static_cast<std::int32_t>(bits)); break;
    case 7: raw = static_cast<double>(bits); break;
    case 8: raw = static_cast<double>(static_cast<std::int64_t>(bits)); break;
    case 9: {
        const std::uint32_t u = static_cast<std::uint32_t>(bits);
        float f;
        std::memcpy(&f, &u, sizeof(f));
        raw = static_cast<double>(f);
        break;
    }
    default: {
        double v;
        std::memcpy(&v, &bits, sizeof(v));
        raw = v;
        break;
    }
    }
    return d.value_offset + d.scale * raw;
}

bool inspect_las_file(const std::filesystem::path& path, LasFileInfo& out, std::string& error) {
    out = LasFileInfo{};
    las::LasHeader h;
    bool compressed = false;
    std::string message;
    if (!las::read_las_header_block(path, h, &compressed, &message)) {
        error = std::string(las::kMsgCouldNotOpenFile) + (message.empty() ? "" : " " + message);
        return false;
    }
    out.point_count = h.point_count();
    out.min_x = h.min_x;
    out.min_y = h.min_y;
    out.min_z = h.min_z;
    out.max_x = h.max_x;
    out.max_y = h.max_y;
    out.max_z = h.max_z;
    out.scale_x = h.scale_x;
    out.scale_y = h.scale_y;
    out.scale_z = h.scale_z;
    out.offset_x = h.offset_x;
    out.offset_y = h.offset_y;
    out.offset_z = h.offset_z;
    out.version_major = h.version_major;
    out.version_minor = h.version_minor;
    out.point_data_format = static_cast<std::uint8_t>(h.point_data_format & 0x3F);
    out.compressed = compressed;
    out.extra_bytes = parse_extra_bytes_vlr(h);
    return true;
}

// ---------------------------------------------------------------------------

bool PointCloud::fail_load(std::string& error, const std::string& message) {
    clear();
    error = message;
    return false;
}

bool PointCloud::load(const std::filesystem::path& path, std::uint64_t max_points,
                      const PointCloudLoadTransform& load_transform, std::string& error, const LoadProgress& progress) {
    clear();
    transform = load_transform;
    if (!std::isfinite(transform.scale) || std::fabs(transform.scale) < 1e-15)
        transform.scale = 1.0;

    if (las_extension_kind(path) == 0) {
        error = "Unsupported file type. Open a .las or .laz file.";
        return false;
    }
    std::string signature_error;
    if (!check_las_signature(path, signature_error)) {
        error = signature_error;
        return false;
    }
    const std::uint64_t limit = std::max<std::uint64_t>(max_points, 1);

    if (is_copc_file(path))
        return load_copc(path, limit, error);

    las::LasReader reader;
    if (!reader.open_reader(path)) {
        // The reader's own cause follows the familiar text, so that a user can
        // tell a damaged file from one the build cannot decode.
        const std::string& cause = reader.get_error();
        return fail_load(error, std::string(las::kMsgCouldNotOpenFile) + (cause.empty() ? "" : " " + cause));
    }
    const las::LasHeader& header = reader.header();
    const std::uint8_t format = static_cast<std::uint8_t>(header.point_data_format & 0x3F);

    std::vector<ExtraBytesDescriptor> selected;
    {
        std::set<std::string> names;
        for (ExtraBytesDescriptor& d : parse_extra_bytes_vlr(header)) {
            const bool wanted = transform.import_all_extra_bytes ||
                                std::find(transform.extra_byte_names.begin(), transform.extra_byte_names.end(),
                                          d.name) != transform.extra_byte_names.end();
            // One column per name: a repeated name keeps its first descriptor.
            if (wanted && names.insert(d.name).second)
                selected.push_back(std::move(d));
        }
    }

    const std::uint64_t count = header.point_count();
    point_total = count;
    if (count == 0)
        return fail_load(error, "The point cloud contains no points.");
    const double s = transform.scale;
    extent = {(header.min_x + transform.shift_x) * s, (header.min_y + transform.shift_y) * s,
              (header.min_z + transform.shift_z) * s, (header.max_x + transform.shift_x) * s,
              (header.max_y + transform.shift_y) * s, (header.max_z + transform.shift_z) * s};

    const std::uint64_t k = std::min(limit, count);
    // The header's count is outside input: refuse before reserving what the
    // machine does not have.
    {
        std::string memory_error;
        const std::uint64_t per_point = sizeof(Point) + selected.size() * sizeof(double);
        const std::uint64_t bytes =
            k > std::numeric_limits<std::uint64_t>::max() / per_point ? std::numeric_limits<std::uint64_t>::max()
                                                                       : k * per_point;
        if (!check_allocation(bytes, "the point cloud", &memory_error))
            return fail_load(error, memory_error);
    }
    std::vector<std::vector<double>*> columns;
    try {
        points.reserve(static_cast<std::size_t>(k));
        for (const ExtraBytesDescriptor& d : selected) {
            std::vector<double>& column = extra_dimensions[d.name];
            column.reserve(static_cast<std::size_t>(k));
            columns.push_back(&column);
        }
    } catch (const std::exception&) {
        return fail_load(error, "Not enough memory to load the point cloud.");
    }
    std::mt19937_64 generator(kSingleFileThinningSeed);
    const int workers = worker_count();

    if (k == count && count >= kParallelLoadMinimum && workers >= 2) {
        reader.close_reader();
        touch_pages_in_parallel(points.data(), static_cast<std::size_t>(count) * sizeof(Point), workers);
        points.assign(static_cast<std::size_t>(count), Point{});
        for (std::vector<double>* column : columns)
            column->assign(static_cast<std::size_t>(count), 0.0);
        BlockReadTarget target{this, &selected, columns};
        std::uint64_t done = 0;
        BlockReadProgress context{&progress, &done, this};
        const int result = read_las_blocks_parallel(path, count, count, workers, target, context);
        if (result == kBlockReadCancelled)
            return fail_load(error, "Point-cloud loading cancelled.");
        if (result == kBlockReadDone) {
            has_rgb = transform.import_rgb && las_format_has_rgb(format);
            if (progress)
                progress(point_total, point_total, "Point records loaded");
            primary_path = path;
            source_paths.assign(1, path);
            update_extent();
            update_colour_flags();
            return true;
        }
        // The parallel read failed somewhere: read the whole file again in order.
        points.clear();
        points.shrink_to_fit();
        points.reserve(static_cast<std::size_t>(k));
        for (std::vector<double>* column : columns) {
            column->clear();
            column->shrink_to_fit();
            column->reserve(static_cast<std::size_t>(k));
        }
        if (!reader.open_reader(path))
            return fail_load(error, las::kMsgCouldNotOpenFile);
    }

    const las::LasHeader& h = reader.header();
    std::vector<double> values(selected.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        if (progress && i % kProgressStep == 0 && !progress(i, point_total, "Reading LAS/LAZ points"))
            return fail_load(error, "Point-cloud loading cancelled.");
        if (!reader.read_point())
            return fail_load(error, std::string(las::kMsgFailedReadingPointPrefix) + std::to_string(i) + "." +
                                        (reader.get_error().empty() ? "" : " " + reader.get_error()));
        const las::LasPoint& lp = reader.point();
        Point p;
        las_record_to_point(p, lp, h, transform);
        for (std::size_t c = 0; c < selected.size(); ++c)
            values[c] = read_extra_byte_value(lp, selected[c]);
        if (p.has_rgb)
            has_rgb = true;
        if (points.size() < k) {
            points.push_back(p);
            for (std::size_t c = 0; c < columns.size(); ++c)
                columns[c]->push_back(values[c]);
        } else {
            // Reservoir sampling keeps a uniform, reproducible sample of k points.
            const std::uint64_t j = draw_below(generator, i + 1);
            if (j < k) {
                points[static_cast<std::size_t>(j)] = p;
                for (std::size_t c = 0; c < columns.size(); ++c)
                    (*columns[c])[static_cast<std::size_t>(j)] = values[c];
            }
        }
    }
    if (progress)
        progress(point_total, point_total, "Point records loaded");
    reader.close_reader();
    primary_path = path;
    source_paths.assign(1, path);
    update_extent();
    update_colour_flags();
    return true;
}

bool PointCloud::load_copc(const std::filesystem::path& path, std::uint64_t limit, std::string& error) {
    CopcSummary summary;
    if (!read_copc_header(path, summary, error))
        return false;
    point_total = summary.point_count;
    extent = {summary.min_x, summary.min_y, summary.min_z, summary.max_x, summary.max_y, summary.max_z};
    const std::uint64_t k = std::min(limit, summary.point_count);

    CopcReadRequest request;
    request.use_bounds = false;
    request.eight_bit_colour = transform.force8bit;
    request.min_z = -1e300;
    request.max_z = 1e300;
    request.max_points = k;
    request.shift_x = transform.shift_x;
    request.shift_y = transform.shift_y;
    request.shift_z = transform.shift_z;
    request.scale = transform.scale;
    if (k < summary.point_count) {
        const double area =
            std::max((summary.max_x - summary.min_x) * (summary.max_y - summary.min_y), 1e-6);
        request.resolution = std::max(0.85 * std::sqrt(area / static_cast<double>(k)), 0.01);
    }

    std::vector<Point> read;
    bool colour = false;
    if (!read_copc_points(path, request, read, colour, error)) {
        clear();
        return false;
    }
    for (Point& p : read)
        apply_load_field_mask(p, transform);
    points = std::move(read);
    update_extent();
    update_colour_flags();
    has_rgb = has_rgb && colour && transform.import_rgb;
    primary_path = path;
    source_paths.assign(1, path);
    return !points.empty();
}

} // namespace tarvik
