#pragma once
// Delimited text point files (one point per line: coordinates and optional
// attributes in columns) converted to LAS 1.2 or LAZ. The input is read twice,
// line by line: the first pass finds the bounding box that becomes the header's
// offsets, the second writes the points. Texts are UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// What a column of the text file holds; the codes are also the positions of
// the choices in the conversion dialog's mapping lists.
enum TextColumnRole : int {
    TextColumnSkip = 0,
    TextColumnX = 1,
    TextColumnY = 2,
    TextColumnZ = 3,
    TextColumnIntensity = 4,
    TextColumnClassification = 5,
    TextColumnReturnNumber = 6,
    TextColumnNumberOfReturns = 7,
    TextColumnGpsTime = 8,
    TextColumnRed = 9,
    TextColumnGreen = 10,
    TextColumnBlue = 11,
};

// The choice texts of the roles, in code order.
const std::vector<std::string>& text_column_role_names();

// The first of comma, semicolon and tab that occurs in the line; a space
// (any run of white space) when none does.
char tarvikDetectTextDelimiter(std::string_view line);

// With a space: the non-empty runs between white space. With any other
// delimiter: every part between occurrences, empty ones kept, untrimmed.
std::vector<std::string> tarvikSplitTextFields(std::string_view line, char delimiter);

// The role a header name suggests, 0 when none.
int tarvikGuessTextColumns(std::string_view name);

// Converts one file. Column indexes are 0-based, -1 when not mapped (X, Y and
// Z must be mapped). The output is LAZ when its extension is "laz" in any
// letter case. Rows whose X, Y or Z is missing or not a finite number are
// skipped in both passes. The output appears only once completely written.
// A scale a LAS file cannot hold (outside 1e-10..1000) or coordinates beyond
// 1e10 are refused. Attribute values outside their field's range are stored
// as the nearest limit; `clamped` (when given) receives one sentence per
// field that needed it, with the count, and stays empty otherwise.
// crs_text, when not empty, names the coordinate system of the coordinates
// (anything crs_info_from_text reads, such as "EPSG:32633"); the output then
// carries it as a GeoKey directory, or as an OGC WKT record when the CRS has
// no EPSG code a GeoKey can hold. A text that names no CRS is an error and
// nothing is written.
bool tarvikConvertTextToLas(const std::string& input_path, const std::string& output_path, char delimiter,
                            bool skip_first_line, int x_column, int y_column, int z_column, int intensity_column,
                            int classification_column, int return_number_column, int number_of_returns_column,
                            int gps_time_column, int red_column, int green_column, int blue_column, double xy_scale,
                            double z_scale, bool with_gps_time, bool with_color, std::string& error,
                            std::string* clamped = nullptr, const std::string& crs_text = std::string());

} // namespace tarvik
