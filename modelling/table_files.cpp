#include "modelling/table_files.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

namespace tarvik {

namespace {

bool is_unicode_space(char32_t c)
{
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i`; sets `len` to its byte length. A byte
// that starts no valid UTF-8 sequence decodes as U+FFFD (never white space).
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80)
        return b0;
    int extra = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; }
    else return 0xFFFD;
    if (i + static_cast<std::size_t>(extra) >= s.size())
        return 0xFFFD;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    len = static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Byte offset where the white space ending the text begins.
std::size_t trailing_space_start(const std::string& s)
{
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        const char32_t c = decode_at(s, i, len);
        i += len;
        if (!is_unicode_space(c))
            end = i;
    }
    return end;
}

std::size_t leading_space_end(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        const char32_t c = decode_at(s, i, len);
        if (!is_unicode_space(c))
            break;
        i += len;
    }
    return i;
}

std::size_t count_quotes(const std::string& s)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '"'));
}

std::string lower_suffix(const std::string& path)
{
    // The suffix of the file name, not of a folder that happens to hold a dot.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string suffix = name.substr(dot + 1);
    for (char& c : suffix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix;
}


} // namespace

std::string trim_unicode_space(const std::string& text)
{
    const std::size_t begin = leading_space_end(text);
    if (begin >= text.size())
        return {};
    const std::size_t end = trailing_space_start(text);
    return text.substr(begin, end - begin);
}

std::vector<std::string> tarvikSplitCsvRecord(const std::string& record)
{
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        if (!quoted) {
            if (c == '"')
                quoted = true;
            else if (c == ',') {
                fields.push_back(trim_unicode_space(current));
                current.clear();
            } else
                current.push_back(c);
        } else if (c != '"') {
            current.push_back(c);
        } else if (i + 1 < record.size() && record[i + 1] == '"') {
            current.push_back('"');
            ++i;
        } else {
            quoted = false;
        }
    }
    fields.push_back(trim_unicode_space(current));
    return fields;
}

bool tarvikReadCsvTable(const std::string& path, std::vector<std::string>& header,
                        std::vector<TableTextRow>& rows, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Could not open " + path;
        return false;
    }
    auto read_line = [&in](std::string& line) {
        if (!std::getline(in, line))
            return false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    };
    bool have_header = false;
    std::string line;
    while (read_line(line)) {
        if (!have_header && line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
            static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF)
            line.erase(0, 3);
        if (trim_unicode_space(line).empty())
            continue;
        std::string record = line;
        std::string next;
        while (count_quotes(record) % 2 == 1 && read_line(next)) {
            record.push_back('\n');
            record += next;
        }
        auto fields = tarvikSplitCsvRecord(record);
        if (!have_header) {
            header = std::move(fields);
            have_header = true;
        } else {
            rows.push_back(std::move(fields));
        }
    }
    if (header.empty()) {
        error = "CSV has no header row";
        return false;
    }
    return true;
}

bool tarvikReadSpreadsheetTable(const std::string& path, std::vector<std::string>& header,
                                std::vector<TableTextRow>& rows, std::string& error)
{
    header.clear();
    // OGR would block on a FIFO until something writes into it.
    if (!tarvik::check_regular_dataset(path, &error))
        return false;
    tarvik::ensure_gdal_registered();
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) {
        error = "Could not open " + path + " as a spreadsheet (unsupported or corrupt file).";
        return false;
    }
    if (GDALDatasetGetLayerCount(ds) < 1) {
        error = "No sheets found in " + path;
        GDALClose(ds);
        return false;
    }
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    OGR_L_ResetReading(layer);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const int field_count = OGR_FD_GetFieldCount(defn);
    for (int i = 0; i < field_count; ++i)
        header.emplace_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)));
    rows.clear();
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        TableTextRow row;
        row.reserve(static_cast<std::size_t>(field_count));
        for (int i = 0; i < field_count; ++i) {
            if (OGR_F_IsFieldSetAndNotNull(feature, i))
                row.emplace_back(OGR_F_GetFieldAsString(feature, i));
            else
                row.emplace_back();
        }
        rows.push_back(std::move(row));
        OGR_F_Destroy(feature);
    }
    GDALClose(ds);
    if (header.empty()) {
        error = "No columns found on the first sheet of " + path;
        return false;
    }
    return true;
}

bool tarvikReadTableFile(const std::string& path, std::vector<std::string>& header,
                         std::vector<TableTextRow>& rows, std::string& error)
{
    const std::string suffix = lower_suffix(path);
    if (suffix == "xlsx" || suffix == "xls" || suffix == "xlsm")
        return tarvikReadSpreadsheetTable(path, header, rows, error);
    return tarvikReadCsvTable(path, header, rows, error);
}

tarvik_aba::Table tarvikToAbaTable(const std::vector<std::string>& header,
                                   const std::vector<TableTextRow>& rows)
{
    tarvik_aba::Table table;
    table.columns = header;
    table.rows = rows;
    return table;
}

std::string tarvikNormalizeCrsText(const std::string& text)
{
    const std::string trimmed = trim_unicode_space(text);
    if (trimmed.empty())
        return {};
    static const std::regex authority_code(R"(^[A-Za-z_]+:\d+(?:\s|$))");
    if (std::regex_search(trimmed, authority_code))
        return trimmed;
    tarvik::ensure_gdal_registered();
    OGRSpatialReference srs;
    // What the user typed names a coordinate system, never a file or URL to fetch.
    if (srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) != OGRERR_NONE)
        return text;
    srs.AutoIdentifyEPSG();
    const char* code = srs.GetAuthorityCode(nullptr);
    if (code && *code)
        return std::string("EPSG:") + code;
    const char* name = srs.GetName();
    if (name && *name)
        return name;
    return text;
}

} // namespace tarvik
