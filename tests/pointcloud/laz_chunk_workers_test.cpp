// The sequential LAZ reader and writer spread whole chunks over the worker
// pool. Whatever the number of workers, a reader must give the same records
// (and, on damaged data, the same message) and a writer the same bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "laz_test_util.h"
#include "pointcloud/laz/laszip_vlr.h"
#include "pointcloud/laz/laz_stream.h"
#include "runtime/worker_pool.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using tarvik::las::LazStreamInfo;

namespace {

// Workers seen by readers and writers made on this thread, for one scope.
struct Workers {
    explicit Workers(int n) : saved(tarvik::thread_worker_override) { tarvik::thread_worker_override = n; }
    ~Workers() { tarvik::thread_worker_override = saved; }
    int saved;
};

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What one reading gives: the records up to the first failure and its message.
struct Reading {
    std::vector<std::uint8_t> records;
    std::string error;
    bool opened = false;
};

// Reads the file sequentially; `seek_to` (when below the count) first reads
// 100 records there, then seeks back to 0 and reads everything.
Reading read_with(const LazStreamInfo& info, int workers, std::uint64_t seek_to = ~std::uint64_t(0)) {
    Workers scope(workers);
    Reading r;
    auto reader = tarvik::las::open_laz_record_reader(info, &r.error);
    if (!reader)
        return r;
    r.opened = true;
    std::vector<std::uint8_t> record(info.record_length);
    if (seek_to < info.point_count) {
        if (!reader->seek(seek_to, &r.error))
            return r;
        for (std::uint64_t i = seek_to; i < std::min(info.point_count, seek_to + 100); ++i)
            if (!reader->read(record.data(), &r.error))
                return r;
        if (!reader->seek(0, &r.error))
            return r;
    }
    for (std::uint64_t i = 0; i < info.point_count; ++i) {
        if (!reader->read(record.data(), &r.error))
            return r;
        r.records.insert(r.records.end(), record.begin(), record.end());
    }
    return r;
}

struct FormatCase {
    std::uint8_t format;
    std::uint32_t chunk_size;
};

const FormatCase kFormats[] = {{1, 5000}, {3, 4096}, {6, 5000}, {7, 3000}, {8, 5000}, {10, 2500}};

TEST(LazChunkWorkers, OneOrManyWorkersWriteTheSameBytesAndReadTheSameRecords) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        const std::uint16_t length = static_cast<std::uint16_t>(tarvik::laz::core_record_length(c.format) + 3);
        const std::uint64_t count = 61234; // a short last chunk
        const std::vector<std::uint8_t> records = tarvik::test::make_random_records(c.format, length, count, 17);
        tarvik::test::TempDir dir;
        std::vector<std::vector<std::uint8_t>> written;
        for (const int workers : {1, 2, 5}) {
            Workers scope(workers);
            const fs::path path = dir / ("w" + std::to_string(workers) + ".laz");
            std::string error;
            ASSERT_TRUE(tarvik::test::write_laz_file(path, c.format, length, records, c.chunk_size, &error)) << error;
            written.push_back(file_bytes(path));
        }
        EXPECT_TRUE(written[1] == written[0]) << "2 workers wrote other bytes than 1";
        EXPECT_TRUE(written[2] == written[0]) << "5 workers wrote other bytes than 1";

        LazStreamInfo info;
        std::string error;
        ASSERT_TRUE(tarvik::test::read_laz_stream_info(dir / "w1.laz", info, &error)) << error;
        for (const int workers : {1, 4}) {
            for (const std::uint64_t seek_to : {~std::uint64_t(0), std::uint64_t(c.chunk_size * 3 + 7)}) {
                const Reading r = read_with(info, workers, seek_to);
                EXPECT_TRUE(r.error.empty()) << r.error;
                EXPECT_TRUE(r.records == records) << workers << " workers";
            }
        }
    }
}

TEST(LazChunkWorkers, ASampleFileReadsTheSameWithOneOrManyWorkers) {
    TARVIK_REQUIRE_SHARED_FILE(path, "bcts/bcts_2.laz");
    LazStreamInfo info;
    std::string error;
    ASSERT_TRUE(tarvik::test::read_laz_stream_info(path, info, &error)) << error;
    std::vector<std::uint8_t> all;
    ASSERT_TRUE(tarvik::laz::decode_laz_records(info, all, &error)) << error;
    for (const int workers : {1, 3, 8}) {
        const Reading r = read_with(info, workers, info.point_count / 2);
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_TRUE(r.records == all) << workers << " workers";
    }
}

// One byte changed in a chunk or in the chunk table: reading with several
// workers ends as reading with one does — the same message, and records that
// are the one-worker records, or those up to a chunk border (a chunk decoded
// whole before it is handed out gives none of its records when it fails).
TEST(LazChunkWorkers, DamagedChunksAndTablesEndTheSameWithManyWorkers) {
    const std::uint8_t format = 7;
    const std::uint16_t length = static_cast<std::uint16_t>(tarvik::laz::core_record_length(format) + 2);
    const std::uint64_t count = 40000;
    const std::uint32_t chunk = 2000;
    const std::vector<std::uint8_t> records = tarvik::test::make_random_records(format, length, count, 23);
    tarvik::test::TempDir dir;
    const fs::path path = dir / "damaged.laz";
    std::string error;
    ASSERT_TRUE(tarvik::test::write_laz_file(path, format, length, records, chunk, &error)) << error;
    LazStreamInfo info;
    ASSERT_TRUE(tarvik::test::read_laz_stream_info(path, info, &error)) << error;
    const std::vector<std::uint8_t> good = file_bytes(path);
    std::int64_t table = 0;
    std::memcpy(&table, &good[info.point_data_offset], 8);
    ASSERT_GT(table, 0);

    tarvik::test::SyntheticRandom rnd(77);
    int refused = 0;
    for (int round = 0; round < 40; ++round) {
        // Even rounds hit the chunks, odd rounds the table.
        const std::size_t from = round % 2 == 0 ? info.point_data_offset + 8 : static_cast<std::size_t>(table);
        const std::size_t to = round % 2 == 0 ? static_cast<std::size_t>(table) : good.size();
        std::vector<std::uint8_t> bad = good;
        const std::size_t at = from + rnd.next() % (to - from);
        bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1u << (rnd.next() % 8)));
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));

        const Reading one = read_with(info, 1);
        const Reading many = read_with(info, 4);
        SCOPED_TRACE("byte " + std::to_string(at));
        EXPECT_EQ(one.opened, many.opened);
        EXPECT_EQ(one.error, many.error);
        if (!one.error.empty()) {
            ++refused;
            EXPECT_NE(one.error.find("LAZ"), std::string::npos) << one.error;
        }
        ASSERT_LE(many.records.size(), one.records.size());
        EXPECT_EQ(0, std::memcmp(many.records.data(), one.records.data(), many.records.size()));
        // The first chunk of a run is still decoded record by record.
        if (many.records.size() != one.records.size())
            EXPECT_EQ(0u, many.records.size() / length % chunk);
        if (one.error.empty())
            EXPECT_TRUE(many.records == one.records);
    }
    EXPECT_GE(refused, 20);
}

} // namespace
