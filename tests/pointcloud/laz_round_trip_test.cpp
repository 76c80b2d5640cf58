// Our encoder against decoders: our own (records back byte for byte) and the
// independent laz-perf decoder (WebAssembly, run by Node), for every point
// format, with extra bytes and across chunk boundaries; plus the sample LAS
// files through LAZ and back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "laz_perf_oracle.h"
#include "laz_test_util.h"
#include "md5.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/laz/laszip_vlr.h"
#include "pointcloud/laz/laz_stream.h"
#include "runtime/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

using tarvik::test::laz_perf_digest;

namespace {

struct FormatCase {
    std::uint8_t format;
    std::uint16_t extra_bytes;
    std::uint64_t count;
    std::uint32_t chunk_size;
};

std::string case_name(const FormatCase& c) {
    return "format" + std::to_string(c.format) + "_extra" + std::to_string(c.extra_bytes) + "_points" +
           std::to_string(c.count) + "_chunk" + (c.chunk_size == 0xFFFFFFFFu ? std::string("variable") : std::to_string(c.chunk_size));
}

// Formats laz-perf 0.0.7 decodes; it has no wave packet support.
bool laz_perf_reads(std::uint8_t format) { return format != 4 && format != 5 && format != 9 && format != 10; }

class LazRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LazRoundTrip, EncodedRecordsDecodeIdenticallyHereAndInLazPerf) {
    const FormatCase& c = GetParam();
    const std::uint16_t record_length = static_cast<std::uint16_t>(tarvik::laz::core_record_length(c.format) + c.extra_bytes);
    const std::vector<std::uint8_t> records = tarvik::test::make_random_records(c.format, record_length, c.count, 7 + c.format);
    tarvik::test::TempDir dir;
    const fs::path path = dir / "points.laz";
    std::string error;
    ASSERT_TRUE(tarvik::test::write_laz_file(path, c.format, record_length, records, c.chunk_size, &error)) << error;

    tarvik::las::LazStreamInfo info;
    ASSERT_TRUE(tarvik::test::read_laz_stream_info(path, info, &error)) << error;
    std::vector<std::uint8_t> decoded;
    ASSERT_TRUE(tarvik::test::read_all_records(info, decoded, &error)) << error;
    ASSERT_EQ(decoded.size(), records.size());
    EXPECT_TRUE(decoded == records) << "our decoder does not return the encoded records";
    std::vector<std::uint8_t> parallel;
    ASSERT_TRUE(tarvik::laz::decode_laz_records(info, parallel, &error)) << error;
    EXPECT_TRUE(parallel == records);

    if (!laz_perf_reads(c.format))
        return; // checked above by our own decoder only
    TARVIK_REQUIRE_LAZ_PERF();
    std::string line;
    ASSERT_TRUE(laz_perf_digest(path, line, &error)) << error;
    EXPECT_EQ(line, std::to_string(c.count) + " " + tarvik::test::md5_hex(records.data(), records.size()));
}

const FormatCase kFormats[] = {
    {0, 3, 100001, 50000}, {1, 3, 100001, 50000}, {2, 3, 100001, 50000}, {3, 3, 100001, 50000},
    {4, 3, 100001, 50000}, {5, 3, 100001, 50000}, {6, 3, 100001, 50000}, {7, 3, 100001, 50000},
    {8, 3, 100001, 50000}, {9, 3, 100001, 50000}, {10, 3, 100001, 50000},
    // Chunk boundaries one point either side, and formats without extra bytes.
    {1, 0, 100000, 49999}, {1, 0, 100000, 50001}, {7, 0, 100000, 49999}, {7, 0, 100000, 50001},
    {3, 0, 1, 50000}, {6, 0, 1, 50000}, {8, 1, 2, 50000}, {1, 0, 0, 50000}, {7, 0, 0, 50000},
    // Variable chunks (as COPC writes them): the chunk table carries point counts.
    {7, 0, 3000, 0xFFFFFFFFu},
};

INSTANTIATE_TEST_SUITE_P(Formats, LazRoundTrip, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return case_name(i.param); });

TEST(LazParallelEncoder, WritesTheSameBytesAsTheSequentialWriter) {
    for (const std::uint8_t format : {1, 8}) {
        const std::uint16_t length = static_cast<std::uint16_t>(tarvik::laz::core_record_length(format) + 2);
        const std::uint64_t count = 120001;
        const std::vector<std::uint8_t> records = tarvik::test::make_random_records(format, length, count, 5);
        tarvik::test::TempDir dir;
        std::string error;
        ASSERT_TRUE(tarvik::test::write_laz_file(dir / "sequential.laz", format, length, records, 50000, &error)) << error;
        std::ifstream in(dir / "sequential.laz", std::ios::binary);
        const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tarvik::las::LazStreamInfo info;
        ASSERT_TRUE(tarvik::test::read_laz_stream_info(dir / "sequential.laz", info, &error)) << error;

        // Same header and VLR, then the parallel encoder for the point block.
        const fs::path parallel = dir / "parallel.laz";
        std::FILE* f = std::fopen(parallel.c_str(), "w+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(file.data(), 1, info.point_data_offset, f), info.point_data_offset);
        const bool ok = tarvik::laz::encode_laz_records(f, format, length, 50000, records.data(), count, &error, 3);
        std::fclose(f);
        ASSERT_TRUE(ok) << error;
        std::ifstream in2(parallel, std::ios::binary);
        const std::vector<std::uint8_t> file2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(file2 == file) << "format " << int(format);
    }
}

// The whole container path: the LAS writer with compression on, read back by
// the LAS reader and by laz-perf.
TEST(LazThroughLasWriter, CompressedFilesReadBackHereAndInLazPerf) {
    for (const std::uint8_t format : {1, 3, 6, 8}) {
        const std::uint16_t length = static_cast<std::uint16_t>(tarvik::laz::core_record_length(format) + 4);
        const std::uint64_t count = 60001;
        const std::vector<std::uint8_t> records = tarvik::test::make_random_records(format, length, count, 11);
        tarvik::las::LasHeader header;
        header.version_minor = format >= 6 ? 4 : 2;
        header.point_data_format = format;
        header.point_data_record_length = length;
        tarvik::test::TempDir dir;
        const fs::path path = dir / "written.laz";
        tarvik::las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
        ASSERT_TRUE(writer.open_writer(path, true)) << writer.get_error();
        for (std::uint64_t i = 0; i < count; ++i)
            ASSERT_TRUE(writer.write_record(records.data() + i * length)) << writer.get_error();
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();

        tarvik::las::LasReader reader;
        bool compressed = false;
        ASSERT_TRUE(reader.open_reader(path, &compressed)) << reader.get_error();
        EXPECT_TRUE(compressed);
        ASSERT_EQ(reader.point_count(), count);
        for (std::uint64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(reader.read_record()) << reader.get_error();
            ASSERT_EQ(0, std::memcmp(reader.record().data(), records.data() + i * length, length)) << "point " << i;
        }
        TARVIK_REQUIRE_LAZ_PERF();
        std::string line, error;
        ASSERT_TRUE(laz_perf_digest(path, line, &error)) << error;
        EXPECT_EQ(line, std::to_string(count) + " " + tarvik::test::md5_hex(records.data(), records.size()))
            << "format " << int(format);
    }
}

// The uncompressed samples through our encoder and back: byte-identical
// records, and a LAZ file of the size compression is known for.
struct LasCase {
    const char* file;
};

class LasThroughLaz : public ::testing::TestWithParam<LasCase> {};

TEST_P(LasThroughLaz, RecordsSurviveAndShrink) {
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 375u);
    std::uint32_t offset;
    std::uint16_t record_length;
    std::uint32_t legacy_count;
    std::memcpy(&offset, &file[96], 4);
    std::memcpy(&record_length, &file[105], 2);
    std::memcpy(&legacy_count, &file[107], 4);
    const std::uint8_t format = file[104] & 0x3F;
    std::uint64_t count = legacy_count;
    if (file[25] >= 4) {
        std::uint64_t count64;
        std::memcpy(&count64, &file[247], 8);
        if (count64)
            count = count64;
    }
    ASSERT_LE(offset + count * record_length, file.size());
    const std::vector<std::uint8_t> records(file.begin() + offset, file.begin() + offset + count * record_length);

    tarvik::test::TempDir dir;
    const fs::path laz = dir / "copy.laz";
    std::string error;
    ASSERT_TRUE(tarvik::test::write_laz_file(laz, format, record_length, records, 50000, &error)) << error;
    tarvik::las::LazStreamInfo info;
    ASSERT_TRUE(tarvik::test::read_laz_stream_info(laz, info, &error)) << error;
    std::vector<std::uint8_t> decoded;
    ASSERT_TRUE(tarvik::laz::decode_laz_records(info, decoded, &error)) << error;
    EXPECT_TRUE(decoded == records);

    const double ratio = static_cast<double>(fs::file_size(laz)) / static_cast<double>(file.size());
    EXPECT_GE(ratio, 0.07) << "LAZ / LAS size";
    EXPECT_LE(ratio, 0.25) << "LAZ / LAS size";

    TARVIK_REQUIRE_LAZ_PERF();
    std::string line;
    ASSERT_TRUE(laz_perf_digest(laz, line, &error)) << error;
    EXPECT_EQ(line, std::to_string(count) + " " + tarvik::test::md5_hex(records.data(), records.size()));
}

const LasCase kLasFiles[] = {
    {"MixedConifer.las"}, {"autzen_trim.las"}, {"autzen_trim_7.las"}, {"file_with_both_wkt_and_geotiff_vlrs.las"},
};

INSTANTIATE_TEST_SUITE_P(SampleData, LasThroughLaz, ::testing::ValuesIn(kLasFiles),
                         [](const ::testing::TestParamInfo<LasCase>& i) {
                             std::string name = i.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
