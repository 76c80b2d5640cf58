#include "pointcloud/text_to_las.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_tiles.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Non-finite texts ("nan", "inf") count as no number: they cannot be stored.
std::optional<double> finite_number(std::string_view text) {
    const std::optional<double> value = parse_double(text);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

std::optional<long long> integer(std::string_view text) { return parse_int(text); }

// Values outside a field's range are stored as the nearest limit; each field
// counts how many were, so that the caller can say so.
struct FieldRange {
    const char* name;
    double low;
    double high;
    std::uint64_t outside = 0;

    template <typename T>
    T store(double value) {
        const double rounded = std::round(value);
        if (rounded < low || rounded > high)
            ++outside;
        return static_cast<T>(std::clamp(rounded, low, high));
    }
};

struct Row {
    std::vector<std::string> fields;
    double x = 0.0, y = 0.0, z = 0.0;
};

// Reads the rows both passes use: the first physical line skipped when asked,
// blank lines, rows with too few fields and rows whose X, Y or Z is not a
// finite number passed over.
class RowReader {
public:
    RowReader(const std::string& path, char delimiter, bool skip_first, int x, int y, int z)
        : stream_(path, std::ios::binary), delimiter_(delimiter), skip_first_(skip_first), x_(x), y_(y), z_(z),
          min_fields_(static_cast<std::size_t>(std::max({x, y, z})) + 1) {}

    bool is_open() const { return stream_.is_open(); }

    bool next(Row& row) {
        std::string line;
        while (std::getline(stream_, line)) {
            if (skip_first_) {
                skip_first_ = false;
                continue;
            }
            if (trim(line).empty())
                continue;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            row.fields = tarvikSplitTextFields(line, delimiter_);
            if (row.fields.size() < min_fields_)
                continue;
            const auto x = finite_number(row.fields[x_]);
            const auto y = finite_number(row.fields[y_]);
            const auto z = finite_number(row.fields[z_]);
            if (!x || !y || !z)
                continue;
            row.x = *x;
            row.y = *y;
            row.z = *z;
            return true;
        }
        return false;
    }

private:
    std::ifstream stream_;
    char delimiter_;
    bool skip_first_;
    int x_, y_, z_;
    std::size_t min_fields_;
};

const std::string* field(const Row& row, int column) {
    if (column < 0 || static_cast<std::size_t>(column) >= row.fields.size())
        return nullptr;
    return &row.fields[static_cast<std::size_t>(column)];
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool equals_any(std::string_view text, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// The stored integer of a coordinate, halves away from zero.
std::int32_t quantise(double value, double offset, double scale) {
    return static_cast<std::int32_t>(std::llround((value - offset) / scale));
}

} // namespace

const std::vector<std::string>& text_column_role_names() {
    static const std::vector<std::string> names = {
        "Skip / Ignore", "X",          "Y",        "Z",   "Intensity", "Classification", "Return Number",
        "Number of Returns", "GPS Time", "Red", "Green", "Blue"};
    return names;
}

char tarvikDetectTextDelimiter(std::string_view line) {
    for (char candidate : {',', ';', '\t'})
        if (line.find(candidate) != std::string_view::npos)
            return candidate;
    return ' ';
}

std::vector<std::string> tarvikSplitTextFields(std::string_view line, char delimiter) {
    std::vector<std::string> fields;
    if (delimiter == ' ') {
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i]))
                ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_space(line[i]))
                ++i;
            if (i > start)
                fields.emplace_back(line.substr(start, i - start));
        }
        return fields;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(delimiter, start);
        if (end == std::string_view::npos) {
            fields.emplace_back(line.substr(start));
            return fields;
        }
        fields.emplace_back(line.substr(start, end - start));
        start = end + 1;
    }
}

int tarvikGuessTextColumns(std::string_view name) {
    std::string n(trim(name));
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (equals_any(n, {"x", "x_coord", "pos_x", "easting", "xcoord"}))
        return TextColumnX;
    if (equals_any(n, {"y", "y_coord", "pos_y", "northing", "ycoord"}))
        return TextColumnY;
    if (equals_any(n, {"z", "z_coord", "pos_z", "elevation", "height", "zcoord"}))
        return TextColumnZ;
    if (contains(n, "intensity"))
        return TextColumnIntensity;
    if (contains(n, "class"))
        return TextColumnClassification;
    if (contains(n, "number_of_returns") || equals_any(n, {"numreturns", "nor", "num_returns"}))
        return TextColumnNumberOfReturns;
    if (contains(n, "return"))
        return TextColumnReturnNumber;
    if (contains(n, "gps") || contains(n, "time"))
        return TextColumnGpsTime;
    if (equals_any(n, {"r", "red"}))
        return TextColumnRed;
    if (equals_any(n, {"g", "green"}))
        return TextColumnGreen;
    if (equals_any(n, {"b", "blue"}))
        return TextColumnBlue;
    return TextColumnSkip;
}

bool tarvikConvertTextToLas(const std::string& input_path, const std::string& output_path, char delimiter,
                            bool skip_first_line, int x_column, int y_column, int z_column, int intensity_column,
                            int classification_column, int return_number_column, int number_of_returns_column,
                            int gps_time_column, int red_column, int green_column, int blue_column, double xy_scale,
                            double z_scale, bool with_gps_time, bool with_color, std::string& error,
                            std::string* clamped, const std::string& crs_text) {
    error.clear();
    if (clamped)
        clamped->clear();
    if (x_column < 0 || y_column < 0 || z_column < 0) {
        error = "The X, Y and Z columns must be mapped.";
        return false;
    }
    if (!(std::isfinite(xy_scale) && xy_scale > 0.0 && std::isfinite(z_scale) && z_scale > 0.0)) {
        error = "The XY and Z scales must be positive numbers.";
        return false;
    }
    // A scale the LAS readers refuse as damaged would make a file nothing
    // reads back, this program included.
    for (const auto& [name, scale] : {std::pair<const char*, double>{"XY", xy_scale}, {"Z", z_scale}}) {
        if (scale < las::kMinScaleFactor || scale > las::kMaxScaleFactor) {
            error = std::string("The ") + name + " scale " + format_number(scale) +
                    " is outside the range a LAS file can hold (" + format_number(las::kMinScaleFactor) + " to " +
                    format_number(las::kMaxScaleFactor) + ").";
            return false;
        }
    }

    CrsInfo crs;
    if (!crs_text.empty() && !crs_info_from_text(crs_text, crs)) {
        error = "\"" + crs_text + "\" names no coordinate system, so the output would carry none.";
        return false;
    }

    // Opening a FIFO would block until something writes into it.
    if (!check_regular_input(input_path, &error))
        return false;
    RowReader first(input_path, delimiter, skip_first_line, x_column, y_column, z_column);
    if (!first.is_open()) {
        error = "Could not open input file.";
        return false;
    }
    constexpr double kLargest = std::numeric_limits<double>::max();
    double min[3] = {kLargest, kLargest, kLargest};
    double max[3] = {-kLargest, -kLargest, -kLargest};
    std::uint64_t rows = 0;
    Row row;
    while (first.next(row)) {
        const double v[3] = {row.x, row.y, row.z};
        for (int i = 0; i < 3; ++i) {
            min[i] = std::min(min[i], v[i]);
            max[i] = std::max(max[i], v[i]);
        }
        ++rows;
    }
    if (rows == 0) {
        error = "No valid X/Y/Z rows were found in the file.";
        return false;
    }
    // Offsets are the minima, so the stored integers run from 0 to extent/scale;
    // beyond the signed 32-bit range they would wrap into wrong coordinates.
    const double scales[3] = {xy_scale, xy_scale, z_scale};
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(min[i]) > las::kMaxCoordinateOffset) {
            error = std::string("The ") + "XYZ"[i] + " coordinates reach " + format_number(min[i]) +
                    ", beyond the " + format_number(las::kMaxCoordinateOffset) + " a LAS file can hold.";
            return false;
        }
        if (std::round((max[i] - min[i]) / scales[i]) > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            error = "The extent of the points is too large for the chosen scale.";
            return false;
        }
    }

    las::LasWriter writer;
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 2;
    header.system_identifier = "ZAD2EVA";
    header.generating_software = "Tarvik";
    header.header_size = 227;
    header.offset_to_point_data = 227;
    header.point_data_format = static_cast<std::uint8_t>((with_gps_time ? 1 : 0) + (with_color ? 2 : 0));
    static constexpr std::uint16_t kRecordLengths[4] = {20, 28, 26, 34};
    header.point_data_record_length = kRecordLengths[header.point_data_format];
    header.scale_x = header.scale_y = xy_scale;
    header.scale_z = z_scale;
    header.offset_x = min[0];
    header.offset_y = min[1];
    header.offset_z = min[2];
    header.min_x = min[0];
    header.min_y = min[1];
    header.min_z = min[2];
    header.max_x = max[0];
    header.max_y = max[1];
    header.max_z = max[2];

    std::string extension = std::filesystem::path(output_path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool compress = extension == ".laz";
    writer.keep_generating_software();
    if (!writer.set_header(header)) {
        error = "Could not open LAS/LAZ output for writing.";
        return false;
    }
    if (!crs.wkt.empty()) {
        // LAS 1.2 names a CRS by GeoKeys; a CRS without an EPSG code that fits
        // one goes into an OGC WKT record, as most readers take it there too.
        bool added = false;
        if (crs.epsg >= 1 && crs.epsg <= 65535) {
            std::vector<std::uint8_t> bytes;
            for (const std::uint16_t v : geo_key_directory_for(crs)) {
                bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            }
            added = writer.add_vlr(las::kProjectionUserId, las::kGeoKeyDirectoryRecordId, "GeoKeyDirectoryTag", bytes);
        } else {
            std::vector<std::uint8_t> data(crs.wkt.begin(), crs.wkt.end());
            data.push_back(0);
            added = writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "OGC WKT", data);
        }
        if (!added) {
            error = "Could not write the coordinate system into the output: " + writer.get_error();
            return false;
        }
    }
    if (!writer.open_writer(output_path, compress)) {
        error = "Could not open LAS/LAZ output for writing.";
        return false;
    }

    RowReader second(input_path, delimiter, skip_first_line, x_column, y_column, z_column);
    if (!second.is_open()) {
        error = "Could not reopen input file for the write pass.";
        return false; // the writer discards its unfinished output
    }
    FieldRange intensity{"intensity", 0.0, 65535.0};
    FieldRange classification{"classification", 0.0, 31.0};
    FieldRange return_number{"return number", 1.0, 7.0};
    FieldRange number_of_returns{"number of returns", 1.0, 7.0};
    FieldRange colours[3] = {{"red", 0.0, 65535.0}, {"green", 0.0, 65535.0}, {"blue", 0.0, 65535.0}};
    while (second.next(row)) {
        las::LasPoint& point = writer.point();
        point = las::LasPoint{};
        point.x = quantise(row.x, header.offset_x, xy_scale);
        point.y = quantise(row.y, header.offset_y, xy_scale);
        point.z = quantise(row.z, header.offset_z, z_scale);
        point.return_number = 1;
        point.number_of_returns = 1;
        if (const std::string* text = field(row, intensity_column))
            if (const auto v = finite_number(*text))
                point.intensity = intensity.store<std::uint16_t>(*v);
        if (const std::string* text = field(row, classification_column))
            if (const auto v = integer(*text))
                point.classification = classification.store<std::uint8_t>(static_cast<double>(*v));
        if (const std::string* text = field(row, return_number_column))
            if (const auto v = integer(*text))
                point.return_number = return_number.store<std::uint8_t>(static_cast<double>(*v));
        if (const std::string* text = field(row, number_of_returns_column))
            if (const auto v = integer(*text))
                point.number_of_returns = number_of_returns.store<std::uint8_t>(static_cast<double>(*v));
        if (with_gps_time)
            if (const std::string* text = field(row, gps_time_column))
                if (const auto v = finite_number(*text))
                    point.gps_time = *v;
        if (with_color) {
            const int columns[3] = {red_column, green_column, blue_column};
            for (int c = 0; c < 3; ++c)
                if (const std::string* text = field(row, columns[c]))
                    if (const auto v = finite_number(*text))
                        point.rgb[static_cast<std::size_t>(c)] = colours[c].store<std::uint16_t>(*v);
        }
        if (!writer.update_inventory() || !writer.write_point()) {
            error = "Failed while writing a LAS/LAZ point record.";
            return false;
        }
    }
    if (!writer.close_writer()) {
        error = "Could not finalize the LAS/LAZ output.";
        return false;
    }
    if (clamped) {
        for (const FieldRange* range : {&intensity, &classification, &return_number, &number_of_returns, &colours[0],
                                        &colours[1], &colours[2]}) {
            if (range->outside == 0)
                continue;
            *clamped += (clamped->empty() ? "" : " ") + std::to_string(range->outside) + " " + range->name +
                        (range->outside == 1 ? " value" : " values") + " outside " + format_number(range->low) +
                        ".." + format_number(range->high) + " stored as the nearest limit.";
        }
    }
    return true;
}

} // namespace tarvik
