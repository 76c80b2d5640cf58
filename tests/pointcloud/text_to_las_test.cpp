/*
 * Checks the conversion of delimited text into LAS/LAZ, from guessing the delimiter and the column
 * roles to the bytes of the written file. The conversion tests write a small text file, call the
 * converter through one wrapper with a set of column indexes, and inspect the output as raw bytes
 * or through the LAS reader. Refused input must give its exact message and leave the output path
 * as it was. The last test sends a real plot through text and back, and has a second decoder
 * confirm the records.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "laz_perf_oracle.h"
#include "md5.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/text_to_las.h"
#include "runtime/number_text.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Copies the bytes instead of casting the pointer, because header fields such as the double at
// offset 131 are not aligned. The value is taken in host byte order, which matches the file on a
// little-endian machine. There is no range check, so the caller has to test the size first.
template <typename T>
T read_le(const std::string& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Column indexes count from 0, and -1 means that the text has no such column. The default is a
// file of x, y and z alone.
struct Columns {
    int x = 0, y = 1, z = 2, intensity = -1, classification = -1, return_number = -1, number_of_returns = -1,
        gps_time = -1, red = -1, green = -1, blue = -1;
};

// Spreads the column struct over the converter's long argument list, where a swapped pair of
// integers would still compile. The defaults suit a comma-separated file with a header line; the
// tests without one pass false for skip_first.
bool convert(const fs::path& in, const fs::path& out, const Columns& c, double xy_scale, double z_scale, bool gps,
             bool color, std::string& error, bool skip_first = true, char delimiter = ',',
             std::string* clamped = nullptr, const std::string& crs = std::string()) {
    return tarvikConvertTextToLas(in.string(), out.string(), delimiter, skip_first, c.x, c.y, c.z, c.intensity,
                                  c.classification, c.return_number, c.number_of_returns, c.gps_time, c.red, c.green,
                                  c.blue, xy_scale, z_scale, gps, color, error, clamped, crs);
}

// Returns the points in file order and, if asked, the header. It uses EXPECT for the open because
// a fatal assertion cannot be used in a function that returns a value, so callers check the number
// of points themselves.
std::vector<las::LasPoint> read_points(const fs::path& path, las::LasHeader* header = nullptr) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    std::vector<las::LasPoint> points;
    while (reader.read_point())
        points.push_back(reader.point());
    if (header != nullptr)
        *header = reader.header();
    return points;
}

TEST(TextToLas, DetectsDelimitersAndSplitsFields) {
    // A comma or a semicolon wins over a tab in the same line. Space is the answer when none of
    // the three occurs, even for an empty line.
    const std::vector<std::pair<std::string, char>> delimiters = {
        {"1,2,3", ','}, {"1;2;3", ';'}, {"1\t2\t3", '\t'}, {"1 2   3", ' '}, {"1,2\t3", ','}, {"1;2\t3", ';'}, {"", ' '}};
    for (const auto& [line, expected] : delimiters)
        EXPECT_EQ(tarvikDetectTextDelimiter(line), expected) << line;

    // Splitting at spaces treats a run of blanks and tabs as one separator and ignores it at both
    // ends, so a blank line has no fields. Any other delimiter is taken literally: empty fields
    // count, inner spaces stay, and an empty line has one empty field.
    const std::vector<std::tuple<std::string, char, std::vector<std::string>>> splits = {
        {"1,,2", ',', {"1", "", "2"}},
        {" \t1 \t 2\t\t3  ", ' ', {"1", "2", "3"}},
        {"a; b ;", ';', {"a", " b ", ""}},
        {"", ',', {""}},
        {"   ", ' ', {}}};
    for (const auto& [line, delimiter, fields] : splits)
        EXPECT_EQ(tarvikSplitTextFields(line, delimiter), fields) << line;
}

TEST(TextToLas, GuessesColumnRolesFromHeaderNames) {
    // Names are matched without regard to case or surrounding blanks, and 0 means no role. The
    // close calls matter most: "return_class" is a class and not a return number, and
    // "reflectance" is not red although it starts with r.
    const std::vector<std::pair<std::string, int>> cases = {
        {" X ", 1},        {"Easting", 1},     {"northing", 2},   {"ELEVATION", 3}, {"height", 3},
        {"Intensity", 4},  {"Classification", 5}, {"NumReturns", 7}, {"nor", 7},     {"number_of_returns", 7},
        {"ReturnNumber", 6}, {"GPS_Time", 8},  {"timestamp", 8},  {"R", 9},         {"green", 10},
        {"B", 11},         {"reflectance", 0}, {"return_class", 5}, {"", 0}};
    for (const auto& [name, role] : cases)
        EXPECT_EQ(tarvikGuessTextColumns(name), role) << '"' << name << '"';
    // The role numbers above are indexes into this list, so 7 has to name the number of returns.
    // Reordering the list would change the meaning of every guess.
    EXPECT_EQ(text_column_role_names().size(), 12u);
    EXPECT_EQ(text_column_role_names()[7], "Number of Returns");
}

TEST(TextToLas, WritesTheHeaderAndStoredIntegersOfTheRows) {
    test::TempDir dir;
    const fs::path in = dir / "points.csv";
    // Two of the lines after the header are usable. The blank line, the words, the row with two
    // fields and the row with nan for z are passed over without failing the conversion, and the
    // carriage return after 5.0 does no harm.
    test::write_text_file(in, "x,y,z\n10.5,20.25,3.0\n\nnot,a,row\n11.5,21.25\n11.5,21.25,5.0\r\n1,2,nan\n");
    const fs::path out = dir / "points.las";
    std::string error;
    ASSERT_TRUE(convert(in, out, Columns{}, 0.001, 0.01, false, false, error)) << error;

    const std::string bytes = test::read_text_file(out);
    // Fatal, because the fixed offsets read below lie inside these 267 bytes: a header of 227 and
    // two records of 20.
    ASSERT_GE(bytes.size(), 227u + 2 * 20u);
    EXPECT_EQ(bytes.substr(0, 4), "LASF");
    EXPECT_EQ(bytes[24], 1);
    EXPECT_EQ(bytes[25], 2);
    // Both text fields are 32 bytes wide and filled up with zero bytes, 7 + 25 here and 6 + 26 in
    // the next.
    EXPECT_EQ(bytes.substr(26, 32), std::string("ZAD2EVA") + std::string(25, '\0'));
    EXPECT_EQ(bytes.substr(58, 32), std::string("Tarvik") + std::string(26, '\0'));
    EXPECT_EQ(read_le<std::uint16_t>(bytes, 94), 227);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 96), 227u);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 100), 0u);
    EXPECT_EQ(static_cast<int>(bytes[104]), 0);
    EXPECT_EQ(read_le<std::uint16_t>(bytes, 105), 20);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 107), 2u);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 111), 2u); // both count as first returns
    EXPECT_EQ(read_le<double>(bytes, 131), 0.001);
    EXPECT_EQ(read_le<double>(bytes, 147), 0.01);
    // The offsets equal the first row, which is also the minimum on each axis here. Stored
    // integers therefore start at 0.
    EXPECT_EQ(read_le<double>(bytes, 155), 10.5);
    EXPECT_EQ(read_le<double>(bytes, 163), 20.25);
    EXPECT_EQ(read_le<double>(bytes, 171), 3.0);
    const double bounds[6] = {11.5, 10.5, 21.25, 20.25, 5.0, 3.0}; // max x, min x, max y, min y, max z, min z
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(read_le<double>(bytes, 179 + 8 * i), bounds[i], 0.001) << i;
    EXPECT_EQ(bytes.size(), 227u + 2 * 20u);

    const auto points = read_points(out);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ((std::vector<int>{points[0].x, points[0].y, points[0].z}), (std::vector<int>{0, 0, 0}));
    // The second row is stored as (11.5 - 10.5) / 0.001 = 1000 in x and, with the coarser z scale,
    // as (5 - 3) / 0.01 = 200 in z.
    EXPECT_EQ((std::vector<int>{points[1].x, points[1].y, points[1].z}), (std::vector<int>{1000, 1000, 200}));
    EXPECT_EQ(points[1].return_number, 1);
    EXPECT_EQ(points[1].number_of_returns, 1);
}

TEST(TextToLas, ClampsAttributesAndChoosesTheFormatFromTimeAndColour) {
    test::TempDir dir;
    const fs::path in = dir / "attributes.txt";
    // x y z intensity class return returns time r g b
    test::write_text_file(in,
                          "0 0 0 70000 40 0 9 12.5 300 -2 70000\n"
                          "1 1 1 -3 abc 9 0 x 255 1.5 2.5\n"
                          "2 2 2 zz 5.5 3 4 1e9\n");
    // The columns follow the order given above the text. The third row ends after its time, so its
    // colour columns do not exist, and it must still be converted.
    Columns c;
    c.intensity = 3, c.classification = 4, c.return_number = 5, c.number_of_returns = 6, c.gps_time = 7, c.red = 8,
    c.green = 9, c.blue = 10;

    struct Case {
        bool gps, color;
        int format, record_length;
    };
    // The format is 1 for time plus 2 for colour. Time adds 8 bytes to the 20 of a plain record
    // and colour adds 6, which gives 28, 26 and 34.
    for (const Case& k : {Case{false, false, 0, 20}, Case{true, false, 1, 28}, Case{false, true, 2, 26},
                          Case{true, true, 3, 34}}) {
        const fs::path out = dir / ("f" + std::to_string(k.format) + ".las");
        std::string error;
        // Only numbers out of range are counted. For intensity these are 70000 and -3, while "zz"
        // is no number: it is stored as 0 and not mentioned. Colours are reported only when they
        // are written.
        std::string clamped;
        ASSERT_TRUE(convert(in, out, c, 0.01, 0.01, k.gps, k.color, error, false, ' ', &clamped)) << error;
        // What was stored as a limit is said, field by field.
        EXPECT_EQ(clamped, std::string("2 intensity values outside 0..65535 stored as the nearest limit. "
                                       "1 classification value outside 0..31 stored as the nearest limit. "
                                       "2 return number values outside 1..7 stored as the nearest limit. "
                                       "2 number of returns values outside 1..7 stored as the nearest limit.") +
                               (k.color ? " 1 green value outside 0..65535 stored as the nearest limit. "
                                          "1 blue value outside 0..65535 stored as the nearest limit."
                                        : ""));
        const std::string bytes = test::read_text_file(out);
        EXPECT_EQ(static_cast<int>(bytes[104]), k.format);
        EXPECT_EQ(read_le<std::uint16_t>(bytes, 105), k.record_length);
        las::LasHeader header;
        const auto p = read_points(out, &header);
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0].intensity, 65535);
        EXPECT_EQ(p[1].intensity, 0);
        EXPECT_EQ(p[2].intensity, 0);
        EXPECT_EQ(p[0].classification, 31);
        EXPECT_EQ(p[1].classification, 0);
        EXPECT_EQ(p[2].classification, 0); // "5.5" is not an integer
        EXPECT_EQ(p[0].return_number, 1);
        EXPECT_EQ(p[1].return_number, 7);
        EXPECT_EQ(p[0].number_of_returns, 7);
        EXPECT_EQ(p[1].number_of_returns, 1);
        EXPECT_EQ(p[2].return_number, 3);
        EXPECT_EQ(p[2].number_of_returns, 4);
        if (k.gps) {
            EXPECT_EQ(p[0].gps_time, 12.5);
            EXPECT_EQ(p[1].gps_time, 0.0);
            EXPECT_EQ(p[2].gps_time, 1e9);
        }
        if (k.color) {
            EXPECT_EQ((std::vector<int>{p[0].rgb[0], p[0].rgb[1], p[0].rgb[2]}), (std::vector<int>{300, 0, 65535}));
            // Fractional colours are rounded, with halves going up: 1.5 becomes 2 and 2.5 becomes
            // 3.
            EXPECT_EQ((std::vector<int>{p[1].rgb[0], p[1].rgb[1], p[1].rgb[2]}), (std::vector<int>{255, 2, 3}));
            EXPECT_EQ((std::vector<int>{p[2].rgb[0], p[2].rgb[1], p[2].rgb[2]}), (std::vector<int>{0, 0, 0}));
        }
    }
}

TEST(TextToLas, RefusesFilesWithoutRowsOrWithOverflowingCoordinates) {
    test::TempDir dir;
    const fs::path header_only = dir / "header.csv";
    test::write_text_file(header_only, "x,y,z\n");
    const fs::path huge = dir / "huge.csv";
    // The extent of 5000000 takes 5e9 steps at 0.001, more than the 2147483647 a stored 32-bit
    // integer can reach. At 0.01 it takes 5e8 and fits.
    test::write_text_file(huge, "0,0,0\n5000000,0,0\n");
    const fs::path far = dir / "far.csv";
    // Both rows share the same x, so the extent is tiny and the refusal comes from the size of the
    // coordinate itself.
    test::write_text_file(far, "1e12,0,0\n1e12,1,0\n");
    const fs::path existing = dir / "existing.las";
    test::write_text_file(existing, "old");
    // Each row names one cause. The z scale is 0.01 throughout, and the first line is not skipped,
    // because the first row of huge.csv is needed for its extent.
    struct Case {
        fs::path input;
        fs::path output;
        double xy_scale;
        std::string message;
    };
    const std::vector<Case> cases = {
        {header_only, dir / "none.las", 0.01, "No valid X/Y/Z rows were found in the file."},
        {dir / "missing.csv", dir / "none.las", 0.01, "Could not open input file."},
        {huge, existing, 0.001, "The extent of the points is too large for the chosen scale."},
        {huge, dir / "none.las", 0.0, "The XY and Z scales must be positive numbers."},
        // Scales and coordinates the LAS readers refuse would make a file
        // nothing reads back.
        {huge, dir / "none.las", 1e300,
         "The XY scale 1e+300 is outside the range a LAS file can hold (1e-10 to 1000)."},
        {huge, dir / "none.las", 1e-12,
         "The XY scale 1e-12 is outside the range a LAS file can hold (1e-10 to 1000)."},
        {far, dir / "none.las", 0.01, "The X coordinates reach 1e+12, beyond the 1e+10 a LAS file can hold."}};
    for (const Case& k : cases) {
        std::string error;
        EXPECT_FALSE(convert(k.input, k.output, Columns{}, k.xy_scale, 0.01, false, false, error, false));
        EXPECT_EQ(error, k.message) << k.input;
    }
    EXPECT_FALSE(fs::exists(dir / "none.las"));
    // One refused conversion was aimed at this existing file, which must keep its old content.
    EXPECT_EQ(test::read_text_file(existing), "old");
    // With the first line skipped, a header-only file has nothing left either.
    std::string error;
    EXPECT_FALSE(convert(header_only, dir / "none.las", Columns{}, 0.01, 0.01, false, false, error, true));
    EXPECT_FALSE(fs::exists(dir / "none.las"));
    // 5000 km at millimetres overflows, at centimetres it fits.
    EXPECT_TRUE(convert(huge, dir / "fits.las", Columns{}, 0.01, 0.01, false, false, error, false)) << error;
}

// The coordinate system the user names goes into the output, where every
// reader finds it; one that names nothing writes no file.
TEST(TextToLas, WritesTheNamedCoordinateSystem) {
    test::TempDir dir;
    const fs::path csv = dir / "plot.csv";
    test::write_text_file(csv, "x,y,z\n481300.123,3812960.456,16.789\n481304.567,3812964.890,20.134\n");
    struct Case {
        std::string crs;
        std::string output;
        std::string expected; // the CRS text the output declares; empty: none
    };
    // The second row names a geographic system although the coordinates are far outside degrees:
    // the name is recorded as given and the numbers are not checked against it.
    const std::vector<Case> cases = {
        {"EPSG:26912", "utm.laz", "EPSG:26912"},
        {"EPSG:4326", "geographic.las", "EPSG:4326"},
        {"", "none.las", ""},
    };
    for (const Case& k : cases) {
        std::string error;
        ASSERT_TRUE(convert(csv, dir / k.output, Columns{}, 0.001, 0.001, false, false, error, true, ',', nullptr,
                            k.crs))
            << k.crs << ": " << error;
        EXPECT_EQ(las_path_crs_text(dir / k.output), k.expected) << k.crs;
        las::LasHeader header;
        const std::vector<las::LasPoint> points = read_points(dir / k.output, &header);
        ASSERT_EQ(points.size(), 2u) << k.crs;
        // Doubles near 3.8 million are about 4.7e-10 apart, so 1e-9 leaves room for rounding noise
        // but not for a lost millimetre.
        EXPECT_NEAR(header.offset_x + points[1].x * header.scale_x, 481304.567, 1e-9);
        EXPECT_NEAR(header.offset_y + points[1].y * header.scale_y, 3812964.890, 1e-9);
    }
    std::string error;
    // The crs comes last in the wrapper, so the defaults before it have to be written out.
    EXPECT_FALSE(convert(csv, dir / "bad.las", Columns{}, 0.001, 0.001, false, false, error, true, ',', nullptr,
                         "not a crs"));
    EXPECT_EQ(error, "\"not a crs\" names no coordinate system, so the output would carry none.");
    EXPECT_FALSE(fs::exists(dir / "bad.las"));
}

// A real plot exported as text converts back to the same points at the file's scale.
TEST(TextToLas, MixedConiferRoundTripsThroughTextIntoLaz) {
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.las");
    test::TempDir dir;
    las::LasHeader header;
    const auto original = read_points(source, &header);
    ASSERT_FALSE(original.empty());
    const fs::path csv = dir / "mixed.csv";
    {
        // The header line is dropped by the wrapper's default skip_first. Coordinates are written
        // as decoded world values, so the converter has to choose its own offsets and integers.
        std::string text = "X,Y,Z,Intensity,Classification\n";
        for (const las::LasPoint& p : original) {
            text += format_number(p.x * header.scale_x + header.offset_x) + ',' +
                    format_number(p.y * header.scale_y + header.offset_y) + ',' +
                    format_number(p.z * header.scale_z + header.offset_z) + ',' + std::to_string(p.intensity) + ',' +
                    std::to_string(p.classification) + '\n';
        }
        test::write_text_file(csv, text);
    }
    Columns c;
    c.intensity = 3;
    c.classification = 4;
    // The upper-case extension is deliberate input: it must select compressed output just as
    // ".laz" does.
    const fs::path out = dir / "out.LAZ";
    std::string error;
    ASSERT_TRUE(convert(csv, out, c, header.scale_x, header.scale_z, false, false, error)) << error;
    las::LasHeader written;
    bool compressed = false;
    {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(out, &compressed)) << reader.get_error();
    }
    EXPECT_TRUE(compressed);
    const auto converted = read_points(out, &written);
    ASSERT_EQ(converted.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        const las::LasPoint& a = original[i];
        const las::LasPoint& b = converted[i];
        // The output may have other offsets than the source, so its grid can lie between the
        // source's steps. Rounding to the nearest step moves a value by half a step at most, and
        // 1e-9 covers the floating-point noise.
        ASSERT_NEAR(b.x * written.scale_x + written.offset_x, a.x * header.scale_x + header.offset_x,
                    header.scale_x * 0.5 + 1e-9) << i;
        ASSERT_NEAR(b.y * written.scale_y + written.offset_y, a.y * header.scale_y + header.offset_y,
                    header.scale_y * 0.5 + 1e-9) << i;
        ASSERT_NEAR(b.z * written.scale_z + written.offset_z, a.z * header.scale_z + header.offset_z,
                    header.scale_z * 0.5 + 1e-9) << i;
        ASSERT_EQ(b.intensity, a.intensity) << i;
        ASSERT_EQ(b.classification, a.classification) << i;
    }
    EXPECT_EQ(written.point_count(), original.size());
    EXPECT_NEAR(written.min_x, header.min_x, header.scale_x);
    EXPECT_NEAR(written.max_z, header.max_z, header.scale_z);

    // The independent decoder reads the very same records.
    std::vector<std::uint8_t> records;
    {
        // Collects the raw record bytes in file order, since the digest below is taken over one
        // unbroken run of them.
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(out)) << reader.get_error();
        while (reader.read_record())
            records.insert(records.end(), reader.record().begin(), reader.record().end());
    }
    // Stands after the checks made with the project's own reader, so those have run whether or not
    // the second decoder is available.
    TARVIK_REQUIRE_LAZ_PERF();
    std::string line;
    ASSERT_TRUE(test::laz_perf_digest(out, line, &error)) << error;
    // The digest line is the number of points, a space and the MD5 of all record bytes, so a
    // single differing byte in either decoder's output fails it.
    EXPECT_EQ(line, std::to_string(original.size()) + " " + test::md5_hex(records.data(), records.size()));
}

} // namespace
} // namespace tarvik
