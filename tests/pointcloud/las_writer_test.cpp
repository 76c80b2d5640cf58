// Round trips through the LAS writer and reader, the inventory the writer
// stores on close, and the atomic output.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "las_raw_file.h"
#include "pointcloud/las/extra_bytes.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las/point_record_stream.h"
#include "support/test_support.h"

namespace tarvik::las {
namespace {

using test::get_u16;
using test::get_u32;
using test::get_u64;

// A point format paired with the LAS 1.x minor version whose header it is written under. The
// version sets the header size, so both numbers feed the byte checks in the round trip test.
struct FormatCase {
    std::uint8_t format;
    std::uint8_t minor;
};

// Formats 4 and 5 need at least LAS 1.3 and formats 6 to 10 need LAS 1.4, so the minor number
// rises with the format. Together the rows reach the three header sizes the round trip checks:
// 227, 235 and 375 bytes.
const FormatCase kFormatCases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3},
                                   {6, 4}, {7, 4}, {8, 4}, {9, 4}, {10, 4}};

// Extra bytes: a scaled ushort, a float and one undocumented byte (7 bytes).
std::vector<ExtraBytesField> extra_fields() {
    // The order sets the layout: the ushort takes bytes 0 and 1, the float bytes 2 to 5 and the
    // single byte is at 6. The round trip test checks those offsets after parsing the record back.
    std::vector<ExtraBytesField> fields(3);
    fields[0].data_type = 3;
    // The scale takes part only when its option bit is set, so the bit and scale[0] below belong
    // together.
    fields[0].options = kExtraBytesScaleBit;
    fields[0].name = "height";
    fields[0].description = "height above ground";
    fields[0].scale[0] = 0.01;
    fields[1].data_type = 9;
    fields[1].name = "amplitude";
    fields[2].data_type = 0;
    // For data type 0 the options value is not a set of flags but the number of raw bytes, here
    // one.
    fields[2].options = 1;
    return fields;
}
// Must equal the sum of the sizes in extra_fields(), 2 + 4 + 1. make_header() adds it to the
// record length and random_point() fills exactly that many bytes, so a new field there means a new
// value here.
constexpr std::uint16_t kExtraSize = 7;

// Builds a header the writer accepts when format and version go together; the tests then spoil or
// extend single members. The caller must pick a matching pair, as nothing is checked here.
LasHeader make_header(std::uint8_t format, std::uint8_t minor) {
    LasHeader h;
    h.version_minor = minor;
    h.point_data_format = format;
    // The record is the format's core plus the extra bytes: format 0 has a core of 20 bytes, so
    // its records are 27 bytes long.
    h.point_data_record_length = static_cast<std::uint16_t>(point_format_size(format) + kExtraSize);
    h.scale_x = h.scale_y = 0.001;
    // The z scale and the three offsets differ from one another, so a mixed-up axis shows in the
    // bounds that the inventory test computes.
    h.scale_z = 0.0001;
    h.offset_x = 500000.0;
    h.offset_y = 4000000.0;
    h.offset_z = -10.0;
    h.system_identifier = "round trip";
    h.generating_software = "tests";
    // The WKT bit goes with LAS 1.4, where formats 6 to 10 require it. Earlier versions get 0, and
    // the round trip expects the value back unchanged.
    h.global_encoding = minor >= 4 ? (kGlobalEncodingAdjustedGpsTime | kGlobalEncodingWkt) : 0;
    // One VLR holds the three field descriptions of 192 bytes each, which is where the 3 * 192 in
    // the expected point data offset comes from.
    h.vlrs.push_back(make_extra_bytes_vlr(extra_fields()));
    return h;
}

// Every field a record of the format stores, drawn at random over its range.
LasPoint random_point(std::mt19937& rng, std::uint8_t format) {
    // Keeps the low n bits of one draw, so a value fits the bit field it is stored in: bits(3)
    // gives 0 to 7. A wider value could not survive the round trip.
    auto bits = [&](int n) { return static_cast<std::uint32_t>(rng() & ((1ull << n) - 1)); };
    LasPoint p;
    // The cast spreads the 32-bit draw over the whole signed range, so negative raw coordinates
    // occur too.
    p.x = static_cast<std::int32_t>(rng());
    p.y = static_cast<std::int32_t>(rng());
    p.z = static_cast<std::int32_t>(rng());
    p.intensity = static_cast<std::uint16_t>(bits(16));
    p.scan_direction_flag = static_cast<std::uint8_t>(bits(1));
    p.edge_of_flight_line = static_cast<std::uint8_t>(bits(1));
    p.user_data = static_cast<std::uint8_t>(bits(8));
    p.point_source_id = static_cast<std::uint16_t>(bits(16));
    // Formats 6 to 10 keep returns, class, flags and angle in wider fields, held in separate
    // extended members. Only the set that belongs to the format is filled, and expect_same_point()
    // compares that same set.
    if (is_extended_point_format(format)) {
        p.extended_point_type = 1;
        p.extended_return_number = static_cast<std::uint8_t>(bits(4));
        p.extended_number_of_returns = static_cast<std::uint8_t>(bits(4));
        p.extended_classification = static_cast<std::uint8_t>(bits(8));
        p.extended_classification_flags = static_cast<std::uint8_t>(bits(4));
        p.extended_scanner_channel = static_cast<std::uint8_t>(bits(2));
        // The remainder is 0 to 60000, so the angle lies in -30000 to 30000; a draw of 65535 gives
        // 5534 - 30000 = -24466. The inner cast to int is needed because the subtraction would
        // wrap in unsigned arithmetic.
        p.extended_scan_angle = static_cast<std::int16_t>(static_cast<int>(bits(16) % 60001) - 30000);
    } else {
        p.return_number = static_cast<std::uint8_t>(bits(3));
        p.number_of_returns = static_cast<std::uint8_t>(bits(3));
        p.classification = static_cast<std::uint8_t>(bits(5));
        p.synthetic_flag = static_cast<std::uint8_t>(bits(1));
        p.keypoint_flag = static_cast<std::uint8_t>(bits(1));
        p.withheld_flag = static_cast<std::uint8_t>(bits(1));
        // The remainder 0 to 180 becomes a rank of -90 to 90; a draw of 255 gives 74 - 90 = -16.
        p.scan_angle_rank = static_cast<std::int8_t>(static_cast<int>(bits(8) % 181) - 90);
    }
    if (point_format_has_gps_time(format))
        p.gps_time = static_cast<double>(rng()) * 1e-3 + 1e9;
    // This assignment sets all four channels and puts 0 in the last, so it has to come before the
    // near infrared step, which fills rgb[3].
    if (point_format_has_rgb(format))
        p.rgb = {static_cast<std::uint16_t>(bits(16)), static_cast<std::uint16_t>(bits(16)),
                 static_cast<std::uint16_t>(bits(16)), 0};
    if (point_format_has_nir(format))
        p.rgb[3] = static_cast<std::uint16_t>(bits(16));
    if (point_format_has_wave_packet(format))
        for (auto& b : p.wave_packet)
            b = static_cast<std::uint8_t>(bits(8));
    // The bytes are random and need not form meaningful values of the declared types. That does no
    // harm, as they are compared as raw bytes and never as numbers.
    p.extra_bytes.resize(kExtraSize);
    for (auto& b : p.extra_bytes)
        b = static_cast<std::uint8_t>(bits(8));
    return p;
}

// Compares a point read back with the one written. Fields the format stores must match exactly;
// time and colour the format lacks must come back as 0, whatever the written point held.
void expect_same_point(const LasPoint& want, const LasPoint& got, std::uint8_t format, std::size_t i) {
    SCOPED_TRACE("format " + std::to_string(format) + ", point " + std::to_string(i));
    EXPECT_EQ(want.x, got.x);
    EXPECT_EQ(want.y, got.y);
    EXPECT_EQ(want.z, got.z);
    EXPECT_EQ(want.intensity, got.intensity);
    EXPECT_EQ(want.scan_direction_flag, got.scan_direction_flag);
    EXPECT_EQ(want.edge_of_flight_line, got.edge_of_flight_line);
    EXPECT_EQ(want.user_data, got.user_data);
    EXPECT_EQ(want.point_source_id, got.point_source_id);
    if (is_extended_point_format(format)) {
        // The reader marks the point with the kind of members it filled: 1 for formats 6 to 10,
        // and 0 in the other branch for formats 0 to 5.
        EXPECT_EQ(got.extended_point_type, 1);
        EXPECT_EQ(want.extended_return_number, got.extended_return_number);
        EXPECT_EQ(want.extended_number_of_returns, got.extended_number_of_returns);
        EXPECT_EQ(want.extended_classification, got.extended_classification);
        EXPECT_EQ(want.extended_classification_flags, got.extended_classification_flags);
        EXPECT_EQ(want.extended_scanner_channel, got.extended_scanner_channel);
        EXPECT_EQ(want.extended_scan_angle, got.extended_scan_angle);
    } else {
        EXPECT_EQ(got.extended_point_type, 0);
        EXPECT_EQ(want.return_number, got.return_number);
        EXPECT_EQ(want.number_of_returns, got.number_of_returns);
        EXPECT_EQ(want.classification, got.classification);
        EXPECT_EQ(want.synthetic_flag, got.synthetic_flag);
        EXPECT_EQ(want.keypoint_flag, got.keypoint_flag);
        EXPECT_EQ(want.withheld_flag, got.withheld_flag);
        EXPECT_EQ(want.scan_angle_rank, got.scan_angle_rank);
    }
    // Exact equality is right for this double, since the time is stored as a double and not
    // scaled. Format 0 has no time, so 0.0 is expected there.
    EXPECT_EQ(point_format_has_gps_time(format) ? want.gps_time : 0.0, got.gps_time);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(point_format_has_rgb(format) ? want.rgb[c] : 0, got.rgb[c]);
    // The fourth channel is checked apart from the other three because a format can have colour
    // without near infrared: format 7 must give 0 here.
    EXPECT_EQ(point_format_has_nir(format) ? want.rgb[3] : 0, got.rgb[3]);
    if (point_format_has_wave_packet(format))
        EXPECT_EQ(want.wave_packet, got.wave_packet);
    EXPECT_EQ(want.extra_bytes, got.extra_bytes);
}

// Writes 257 random points per format, checks the file bytes at fixed positions and then reads the
// file back. The byte checks are there because a writer and reader sharing the same layout error
// would still agree with each other.
TEST(LasWriter, RoundTripsEveryFieldOfFormats0To10WithExtraBytes) {
    test::TempDir dir;
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        const std::filesystem::path path = dir / ("format" + std::to_string(c.format) + ".las");
        const LasHeader header = make_header(c.format, c.minor);
        // A fixed seed per format makes a failure repeatable while giving the formats different
        // points.
        std::mt19937 rng(1000 + c.format);
        std::vector<LasPoint> points;
        for (int i = 0; i < 257; ++i)
            points.push_back(random_point(rng, c.format));

        LasWriter writer;
        ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
        ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
        for (const LasPoint& p : points) {
            writer.set_point(p);
            // The call works on the point set just before, so it stays between set_point() and the
            // next set_point(), once per written point; a second call would risk counting the
            // point twice.
            ASSERT_TRUE(writer.update_inventory());
            ASSERT_TRUE(writer.write_point()) << writer.get_error();
        }
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();

        // The public layout, checked on the bytes.
        const std::vector<std::uint8_t> bytes = test::read_bytes(path);
        const std::uint16_t header_size = c.minor >= 4 ? 375 : (c.minor == 3 ? 235 : 227);
        ASSERT_GE(bytes.size(), header_size);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "LASF");
        EXPECT_EQ(bytes[25], c.minor);
        EXPECT_EQ(get_u16(bytes, 94), header_size);
        // The point data begins after the header and one VLR, made of a 54-byte VLR header and 576
        // bytes of payload. For LAS 1.0 that is 227 + 54 + 576 = 857, and for LAS 1.4 it is 1005.
        EXPECT_EQ(get_u32(bytes, 96), header_size + 54u + 3 * 192u);
        // Equality with the bare format also shows that the high bit, which marks compressed
        // points, is clear.
        EXPECT_EQ(bytes[104], c.format);
        // Nothing may follow the last record. For format 0 the size is 857 + 257 * 27 = 7796
        // bytes.
        EXPECT_EQ(bytes.size(), get_u32(bytes, 96) + points.size() * header.point_data_record_length);

        LasReader reader;
        // Starts as true so that the expected false has to come from open_reader().
        bool compressed = true;
        ASSERT_TRUE(reader.open_reader(path, &compressed)) << reader.get_error();
        EXPECT_FALSE(compressed);
        const LasHeader& h = reader.header();
        EXPECT_EQ(h.version_minor, c.minor);
        EXPECT_EQ(h.point_data_format, c.format);
        EXPECT_EQ(h.point_data_record_length, header.point_data_record_length);
        EXPECT_EQ(h.global_encoding, header.global_encoding);
        EXPECT_EQ(h.system_identifier, "round trip");
        // The file names the program that wrote it, not the copied header's.
        EXPECT_EQ(h.generating_software, "Tarvik 0.1.8.11");
        EXPECT_EQ(h.scale_z, 0.0001);
        EXPECT_EQ(h.offset_y, 4000000.0);
        ASSERT_EQ(reader.point_count(), points.size());
        EXPECT_EQ(h.extra_bytes_per_point(), kExtraSize);

        const std::vector<ExtraBytesField> fields = parse_extra_bytes_fields(h);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0].name, "height");
        EXPECT_EQ(fields[0].description, "height above ground");
        EXPECT_EQ(fields[0].scale[0], 0.01);
        // The offset counts from the start of the extra bytes, not of the record: 2 is the size of
        // the ushort before it, and 6 below adds the four bytes of the float.
        EXPECT_EQ(fields[1].byte_offset, 2u);
        EXPECT_EQ(fields[2].byte_offset, 6u);
        EXPECT_EQ(fields[2].total_size(), 1u);

        for (std::size_t i = 0; i < points.size(); ++i) {
            ASSERT_TRUE(reader.read_point()) << reader.get_error();
            expect_same_point(points[i], reader.point(), c.format, i);
        }
        // The end of the points is reported like a failure, with false and a message, so callers
        // that loop must stop at point_count().
        EXPECT_FALSE(reader.read_point());
        EXPECT_FALSE(reader.get_error().empty());
    }
}

// A point that carries only legacy members can be written to an extended format: the writer
// converts return numbers, class, flags and angle. The point type is left at its default, which is
// what tells this case from random_point().
TEST(LasWriter, WritesFormats6To10FromLegacyMembersWhenNoExtendedOnesAreSet) {
    test::TempDir dir;
    LasHeader header = make_header(7, 4);
    // Its extra bytes are not filled although the header declares seven, and write_point() still
    // accepts the point.
    LasPoint p;
    p.return_number = 2;
    p.number_of_returns = 3;
    p.classification = 17;
    p.withheld_flag = 1;
    p.scan_angle_rank = -12;
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    ASSERT_TRUE(writer.open_writer(dir / "legacy.las", false));
    writer.set_point(p);
    ASSERT_TRUE(writer.write_point());
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    LasReader reader;
    ASSERT_TRUE(reader.open_reader(dir / "legacy.las"));
    ASSERT_TRUE(reader.read_point());
    EXPECT_EQ(reader.point().extended_return_number, 2);
    EXPECT_EQ(reader.point().extended_number_of_returns, 3);
    EXPECT_EQ(reader.point().extended_classification, 17);
    // Equality, not a bit test: the separate legacy withheld flag becomes its bit in the combined
    // flags, and the other flag bits stay clear.
    EXPECT_EQ(reader.point().extended_classification_flags, kExtendedFlagWithheld);
    // The legacy rank is in whole degrees and the extended angle in steps of 0.006 degrees, so -12
    // / 0.006 = -2000.
    EXPECT_EQ(reader.point().extended_scan_angle, -2000);
}

struct InventoryCase {
    std::uint8_t format;
    std::uint8_t minor;
};

// Gives the writer a header with false counts and bounds, then checks that the closed file holds
// values computed from the points. The expected values are gathered in the test itself, beside the
// writer's own inventory.
TEST(LasWriter, InventoryOfWrittenPointsReplacesCopiedCounts) {
    test::TempDir dir;
    // The rows differ in which counts must be filled: format 1 in LAS 1.2 has legacy counts alone,
    // format 3 in LAS 1.4 has both sets, and formats 6 and 8 have extended counts with the legacy
    // ones at zero.
    const InventoryCase cases[] = {{1, 2}, {3, 4}, {6, 4}, {8, 4}};
    for (const InventoryCase& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " LAS 1." + std::to_string(c.minor));
        LasHeader source = make_header(c.format, c.minor);
        // Counts and bounds as a source file would carry them.
        source.legacy_point_count = 999999;
        source.legacy_points_by_return = {5, 4, 3, 2, 1};
        source.extended_point_count = 888888;
        source.extended_points_by_return.fill(77);
        source.min_x = source.min_y = source.min_z = -1e9;
        source.max_x = source.max_y = source.max_z = 1e9;

        const bool extended = is_extended_point_format(c.format);
        // The return number has four bits in the extended formats and three in the others.
        const int max_return = extended ? 15 : 7;
        // Slot k counts return k + 1. For legacy formats slots 7 to 14 stay 0, which the LAS 1.4
        // check of format 3 relies on to see the copied 77s replaced.
        std::vector<std::uint64_t> by_return(15, 0);
        // The limits start reversed, lowest at the largest value and highest at the smallest, so
        // the first point replaces both.
        std::int32_t lo[3] = {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                              std::numeric_limits<std::int32_t>::max()};
        std::int32_t hi[3] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::min()};
        const std::filesystem::path path = dir / ("inventory" + std::to_string(c.format) + ".las");
        LasWriter writer;
        ASSERT_TRUE(writer.set_header(source));
        ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
        std::mt19937 rng(7);
        const int n = 1000;
        for (int i = 0; i < n; ++i) {
            LasPoint p;
            // The cast comes before the subtraction to keep it signed; x runs from -100000 to
            // 99999.
            p.x = static_cast<std::int32_t>(rng() % 200000) - 100000;
            p.y = static_cast<std::int32_t>(rng() % 300000);
            p.z = static_cast<std::int32_t>(rng() % 5000) - 2500;
            // Return 0 (none) is counted in no slot.
            const int rn = i % (max_return + 1);
            if (extended) {
                p.extended_point_type = 1;
                p.extended_return_number = static_cast<std::uint8_t>(rn);
                p.extended_number_of_returns = 15;
            } else {
                p.return_number = static_cast<std::uint8_t>(rn);
                p.number_of_returns = 7;
            }
            // Points with return 0 still count in the total, so the slots add up to less than n.
            // With a legacy format 125 of the 1000 points have return 0, leaving 875 in the slots.
            if (rn > 0)
                ++by_return[rn - 1];
            const std::int32_t xyz[3] = {p.x, p.y, p.z};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], xyz[k]);
                hi[k] = std::max(hi[k], xyz[k]);
            }
            writer.set_point(p);
            ASSERT_TRUE(writer.update_inventory());
            ASSERT_TRUE(writer.write_point());
        }
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();

        LasHeader h;
        ASSERT_TRUE(read_las_header_block(path, h, nullptr, nullptr));
        EXPECT_EQ(h.point_count(), static_cast<std::uint64_t>(n));
        // The same values at their public byte positions.
        const std::vector<std::uint8_t> bytes = test::read_bytes(path);
        // Reading at fixed positions ties the parsed header to the file layout. The bounds are six
        // doubles from byte 179, maximum before minimum for each axis, so min_z is at 179 + 5 * 8
        // = 219.
        EXPECT_EQ(get_u32(bytes, 107), h.legacy_point_count);
        EXPECT_EQ(get_u32(bytes, 111), h.legacy_points_by_return[0]);
        EXPECT_EQ(test::get_f64(bytes, 179), h.max_x);
        EXPECT_EQ(test::get_f64(bytes, 219), h.min_z);
        // These fields exist only in the 375-byte header. The last of the fifteen return counts
        // starts at 255 + 112 = 367 and ends exactly at the header's end.
        if (c.minor >= 4) {
            EXPECT_EQ(get_u64(bytes, 247), static_cast<std::uint64_t>(n));
            EXPECT_EQ(get_u64(bytes, 255 + 8 * 14), h.extended_points_by_return[14]);
        }
        if (extended) {
            EXPECT_EQ(h.legacy_point_count, 0u);
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(h.legacy_points_by_return[k], 0u);
        } else {
            // The legacy table has five slots, so returns 6 and 7 are part of the total but show
            // up in no legacy slot.
            EXPECT_EQ(h.legacy_point_count, static_cast<std::uint32_t>(n));
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(h.legacy_points_by_return[k], by_return[k]) << "return " << k + 1;
        }
        if (c.minor >= 4) {
            EXPECT_EQ(h.extended_point_count, static_cast<std::uint64_t>(n));
            for (int k = 0; k < 15; ++k)
                EXPECT_EQ(h.extended_points_by_return[k], by_return[k]) << "return " << k + 1;
        } else {
            EXPECT_EQ(h.extended_point_count, 0u);
        }
        // Stored bounds are real coordinates, not raw integers: a lowest raw x of -100000 would
        // give -100000 * 0.001 + 500000 = 499900. The comparison allows for rounding in the last
        // places.
        EXPECT_DOUBLE_EQ(h.min_x, lo[0] * source.scale_x + source.offset_x);
        EXPECT_DOUBLE_EQ(h.max_x, hi[0] * source.scale_x + source.offset_x);
        EXPECT_DOUBLE_EQ(h.min_y, lo[1] * source.scale_y + source.offset_y);
        EXPECT_DOUBLE_EQ(h.max_y, hi[1] * source.scale_y + source.offset_y);
        EXPECT_DOUBLE_EQ(h.min_z, lo[2] * source.scale_z + source.offset_z);
        EXPECT_DOUBLE_EQ(h.max_z, hi[2] * source.scale_z + source.offset_z);
    }
}

// Closing without a single point is valid and gives a file that opens. The bounds must be 0, not
// the copied 5 and 9 and not the offset of 500000 that a raw 0 would scale to.
TEST(LasWriter, EmptyOutputHasZeroCountsAndBounds) {
    test::TempDir dir;
    LasHeader source = make_header(3, 2);
    source.legacy_point_count = 12;
    source.min_x = 5;
    source.max_x = 9;
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(source));
    ASSERT_TRUE(writer.open_writer(dir / "empty.las", false));
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    LasReader reader;
    ASSERT_TRUE(reader.open_reader(dir / "empty.las")) << reader.get_error();
    EXPECT_EQ(reader.point_count(), 0u);
    EXPECT_EQ(reader.header().min_x, 0.0);
    EXPECT_EQ(reader.header().max_x, 0.0);
    EXPECT_FALSE(reader.read_point());
}

TEST(LasWriter, RefusesScalesThatAreNotPositive) {
    // A negative scale mirrors the points: readers refuse it, so it is never written.
    for (const double scale : {-0.5, 0.0, -0.01}) {
        // Only the x scale is spoiled, so one bad axis is enough for a refusal. It comes from
        // set_header(), before any output is opened.
        LasHeader source = make_header(0, 2);
        source.scale_x = scale;
        LasWriter writer;
        EXPECT_FALSE(writer.set_header(source)) << scale;
        EXPECT_EQ(writer.get_error(), "The header's scale factors must be positive.");
    }
}

// Records added after set_header() go before the points if they fit a VLR and after them if they
// do not. Both kinds are added before open_writer(), as the VLRs take part in the offset to the
// points.
TEST(LasWriter, AddedVlrsAndLargeRecordsLandWhereTheyFit) {
    test::TempDir dir;
    LasHeader header = make_header(6, 4);
    const std::string wkt = "PROJCS[\"test\"]";
    std::vector<std::uint8_t> wkt_bytes(wkt.begin(), wkt.end());
    // The text is stored with a closing zero byte, and wkt_text() is expected to return it without
    // that byte.
    wkt_bytes.push_back(0);
    // A VLR states its payload size in 16 bits, at most 65535 bytes, so 70000 bytes have to go
    // into an extended record.
    const std::vector<std::uint8_t> big(70000, 0xAB);
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    ASSERT_TRUE(writer.add_vlr(kProjectionUserId, kWktRecordId, "OGC WKT", wkt_bytes));
    ASSERT_TRUE(writer.add_vlr("big", 1, "too large for a VLR", big));
    // The user id field holds 16 bytes. The id is refused rather than cut, and the refusal leaves
    // the writer usable, as the open below shows.
    EXPECT_FALSE(writer.add_vlr("a user id longer than sixteen", 1, "", {}));
    ASSERT_TRUE(writer.open_writer(dir / "vlrs.las", false));
    // point() gives access to the writer's current point, so it can be filled in place without
    // set_point().
    writer.point().x = 1;
    ASSERT_TRUE(writer.write_point());
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();

    LasReader reader;
    ASSERT_TRUE(reader.open_reader(dir / "vlrs.las")) << reader.get_error();
    const LasHeader& h = reader.header();
    EXPECT_EQ(h.vlrs.size(), 2u); // Extra Bytes and WKT
    EXPECT_EQ(wkt_text(h), wkt);
    ASSERT_EQ(h.evlrs.size(), 1u);
    EXPECT_EQ(h.evlrs[0].data, big);
    EXPECT_EQ(h.number_of_evlrs, 1u);
    // The extended record begins right after the single point record, with no gap.
    EXPECT_EQ(h.start_of_first_evlr, h.offset_to_point_data + h.point_data_record_length);
    ASSERT_TRUE(reader.read_point());
    EXPECT_EQ(reader.point().x, 1);

    // LAS 1.2 has no extended records to fall back on, so the same payload is refused with a
    // message that names the size limit.
    LasWriter old_version;
    ASSERT_TRUE(old_version.set_header(make_header(1, 2)));
    EXPECT_FALSE(old_version.add_vlr("big", 1, "", big));
    EXPECT_NE(old_version.get_error().find("65535"), std::string::npos);
}

TEST(LasWriter, RefusesHeadersItCannotWrite) {
    struct Case {
        const char* what;
        std::uint8_t format;
        std::uint8_t minor;
        // Added to the core size of the format: -1 makes a format 3 record of 33 bytes where 34
        // are needed, and 0 gives the exact size.
        int record_delta;
        double scale;
        const char* message;
    };
    // Each row breaks one rule, and the message fragment shows that the refusal came from that
    // rule and not from another check.
    const Case cases[] = {
        {"unknown format", 11, 4, 0, 0.01, "Unknown point data format 11"},
        {"record too short", 3, 2, -1, 0.01, "smaller than"},
        {"format 6 in LAS 1.2", 6, 2, 0, 0.01, "needs LAS 1.4"},
        {"waveform format in LAS 1.2", 4, 2, 0, 0.01, "needs LAS 1.3"},
        {"version 1.5", 1, 5, 0, 0.01, "Unsupported LAS version"},
        {"zero scale", 1, 2, 0, 0.0, "scale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LasHeader h;
        h.version_minor = c.minor;
        h.point_data_format = c.format;
        // Format 11 has no size to look up, so the size of format 0 stands in for it.
        h.point_data_record_length = static_cast<std::uint16_t>(point_format_size(c.format <= 10 ? c.format : 0) + c.record_delta);
        h.scale_x = c.scale;
        LasWriter writer;
        EXPECT_FALSE(writer.set_header(h));
        EXPECT_NE(writer.get_error().find(c.message), std::string::npos) << writer.get_error();
        // A refused header leaves the writer without a usable one, so the open must fail too. The
        // path is relative, and an open that succeeded would put output in the working directory.
        EXPECT_FALSE(writer.open_writer("never.las", false));
    }
}

// The target changes only when close_writer() succeeds. Both other endings are tried, destruction
// and discard(), first with no earlier file and then with one.
TEST(LasWriter, UnfinishedOutputLeavesNoFileAndKeepsThePreviousOne) {
    test::TempDir dir;
    const std::filesystem::path target = dir / "out.las";
    {
        LasWriter writer;
        ASSERT_TRUE(writer.set_header(make_header(1, 2)));
        ASSERT_TRUE(writer.open_writer(target, false));
        ASSERT_TRUE(writer.write_point());
        // Destroyed without close_writer(), as after a failure.
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    // An empty folder shows that no temporary output stays behind either, which checking the
    // target alone would miss.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    test::write_text_file(target, "previous result");
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(make_header(1, 2)));
    ASSERT_TRUE(writer.open_writer(target, false));
    ASSERT_TRUE(writer.write_point());
    writer.discard();
    EXPECT_EQ(test::read_text_file(target), "previous result");
    // discard() ends the output for good: without a new open_writer(), writing and closing both
    // fail.
    EXPECT_FALSE(writer.write_point());
    EXPECT_FALSE(writer.close_writer());

    LasWriter missing_folder;
    ASSERT_TRUE(missing_folder.set_header(make_header(1, 2)));
    // The writer does not create the parent folder; the open fails with a message.
    EXPECT_FALSE(missing_folder.open_writer(dir / "no such folder" / "x.las", false));
    EXPECT_FALSE(missing_folder.get_error().empty());
}

// Passes in builds with and without a LAZ encoder: a failed open must leave no trace, and a
// successful one must give a compressed file with the same points.
TEST(LasWriter, CompressedOutputIsLazOrFailsCleanly) {
    test::TempDir dir;
    const std::filesystem::path target = dir / "out.laz";
    LasHeader header = make_header(3, 2);
    std::mt19937 rng(3);
    std::vector<LasPoint> points;
    for (int i = 0; i < 500; ++i)
        points.push_back(random_point(rng, 3));
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    if (!writer.open_writer(target, true)) {
        // Without a LAZ encoder in the build the open fails with a message and
        // leaves nothing behind.
        EXPECT_FALSE(writer.get_error().empty());
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        return;
    }
    for (const LasPoint& p : points) {
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    const std::vector<std::uint8_t> bytes = test::read_bytes(target);
    // The compressed file keeps format 3 and sets the high bit of the byte, giving 0x83.
    EXPECT_EQ(bytes.at(104), 3 | 0x80);
    LasReader reader;
    bool compressed = false;
    ASSERT_TRUE(reader.open_reader(target, &compressed)) << reader.get_error();
    EXPECT_TRUE(compressed);
    EXPECT_NE(find_vlr(reader.header(), kLaszipVlrUserId, kLaszipVlrRecordId), nullptr);
    // The count is right although this test never calls update_inventory(), so counting the
    // records does not depend on that call.
    ASSERT_EQ(reader.point_count(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_TRUE(reader.read_point()) << reader.get_error();
        expect_same_point(points[i], reader.point(), 3, i);
    }
}

// The LASzip record describes compressed points, so it has no place in a plain file even when the
// source header carries it. Other records are kept: of the two in this header, the Extra Bytes one
// remains.
TEST(LasWriter, CopyingACompressedSourceHeaderDropsItsLaszipRecord) {
    LasHeader header = make_header(1, 2);
    LasVlr laszip;
    laszip.user_id = kLaszipVlrUserId;
    laszip.record_id = kLaszipVlrRecordId;
    // The payload is filler. The record is recognised by its user id and record id.
    laszip.data.assign(52, 1);
    header.vlrs.push_back(laszip);
    test::TempDir dir;
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    ASSERT_TRUE(writer.open_writer(dir / "plain.las", false));
    ASSERT_TRUE(writer.close_writer());
    LasReader reader;
    bool compressed = true;
    ASSERT_TRUE(reader.open_reader(dir / "plain.las", &compressed)) << reader.get_error();
    EXPECT_FALSE(compressed);
    EXPECT_EQ(find_vlr(reader.header(), kLaszipVlrUserId, kLaszipVlrRecordId), nullptr);
    EXPECT_EQ(reader.header().vlrs.size(), 1u);
}

} // namespace
} // namespace tarvik::las

namespace tarvik::las {
namespace {

TEST(LasWriter, WritesAndReadsPathsWithNonAsciiNames) {
    test::TempDir dir;
    const std::filesystem::path folder = dir / "Mätsä ålue";
    // The folder has to exist first, because open_writer() fails on a missing one.
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / std::filesystem::path(u8"kuusikko_ø.las");
    LasWriter writer;
    ASSERT_TRUE(writer.set_header(make_header(1, 2)));
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    // A value other than the default, so that reading it back shows this point reached the file.
    writer.point().z = 77;
    ASSERT_TRUE(writer.write_point());
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    LasReader reader;
    ASSERT_TRUE(reader.open_reader(path)) << reader.get_error();
    ASSERT_TRUE(reader.read_point());
    EXPECT_EQ(reader.point().z, 77);
}

} // namespace
} // namespace tarvik::las
