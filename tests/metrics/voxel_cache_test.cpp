/*
 * Exercises the on-disk cache of voxel accumulators, through files in temporary directories and
 * through single records in string streams. A cache is a 16-byte header, an index of 64 entries
 * with an offset and a record count each, then the records grouped by partition. The helpers build
 * a repeatable cloud, read or write raw bytes, load all partitions into one map and compare two
 * maps. The larger tests turn points into a map, write it, and then read it back, merge it with a
 * second cache or damage its bytes first. Reading a partition into a map that already holds voxels
 * combines the two, which the merge test depends on.
 */
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

std::string read_bytes(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes unchanged on platforms that translate line ends; a file that
    // cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream is flushed and closed when it leaves scope, so a caller can open the file again
    // straight after the call.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Decodes a little-endian value whatever the byte order of the host, by starting at the highest
// byte and shifting it up. The bytes 10 04 followed by six zeros give 0x0410, which is 1040. The
// cast to unsigned char matters: a plain char of 0x80 or more could be sign-extended and fill the
// upper bits with ones. The caller must leave eight bytes after the offset.
std::uint64_t u64_at(const std::string& bytes, std::size_t offset)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    return v;
}

// A small cloud with class votes, value series and PCA state in many voxels.
std::vector<Point> sample_points(int count, int seed)
{
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) {
        // Everything about a point derives from k, so the same count and seed give the same cloud
        // on each call. For i = 0 and seed = 1, k is 104729: x = 729 * 0.0125 - 3 = 6.1125, class
        // 1 + 2 = 3 and return number 3. Over many points x runs from -3 to just under 9.5 and y
        // from -2 to just under 8, so negative grid indices occur too.
        const int k = i * 7919 + seed * 104729;
        Point p;
        p.x = static_cast<float>(k % 1000) * 0.0125f - 3.0f;
        p.y = static_cast<float>((k / 7) % 800) * 0.0125f - 2.0f;
        p.z = static_cast<float>((k / 13) % 600) * 0.01f;
        p.classification = static_cast<std::uint8_t>(1 + k % 7);
        p.intensity = static_cast<std::uint16_t>(k % 4000);
        p.return_number = static_cast<std::uint8_t>(1 + k % 3);
        points.push_back(p);
    }
    return points;
}

VoxelMetricSettings sample_settings()
{
    VoxelMetricSettings s;
    s.xy = 1.0;
    s.z = 0.5;
    s.pca = true;
    // Expressions over ReturnNumber and Z and a metric over Intensity give the accumulators value
    // series to store, beside their plain sums.
    s.custom = {{"first", "mean(ReturnNumber == 1)"}, {"zq", "quantile(Z,90)"}};
    s.attribute_metrics = {{"Intensity", "imax", 3}};
    return s;
}

VoxelAccumulatorMap read_all(const std::filesystem::path& path)
{
    VoxelAccumulatorMap map;
    std::string error;
    // All 64 partitions go into the same map. EXPECT is used because ASSERT returns without a
    // value and cannot stand in a function that returns one.
    for (std::uint32_t k = 0; k < 64; ++k)
        EXPECT_TRUE(read_voxel_accumulator_partition(path, k, map, error)) << error;
    return map;
}

// Compares two maps voxel by voxel. With exact_moments the floating-point state must match to the
// last bit, as after a plain round trip; without it, means and moments may differ by rounding, as
// after a merge of parts. A failing ASSERT leaves this helper only, and the calling test goes on.
void expect_same(const VoxelAccumulatorMap& a, const VoxelAccumulatorMap& b, bool exact_moments)
{
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [key, x] : a) {
        const auto it = b.find(key);
        ASSERT_NE(it, b.end());
        const VoxelAccumulator& y = it->second;
        EXPECT_EQ(x.key, y.key);
        EXPECT_EQ(x.count, y.count);
        EXPECT_EQ(x.ground_count, y.ground_count);
        EXPECT_EQ(x.vegetation_count, y.vegetation_count);
        EXPECT_EQ(x.building_count, y.building_count);
        EXPECT_EQ(x.z_min, y.z_min);
        EXPECT_EQ(x.z_max, y.z_max);
        // Compared exactly in both modes: the sample intensities are whole numbers below 4000, so
        // their sum does not depend on the order of addition.
        EXPECT_EQ(x.intensity_sum, y.intensity_sum);
        EXPECT_EQ(x.size_xy, y.size_xy);
        EXPECT_EQ(x.size_z, y.size_z);
        EXPECT_EQ(x.class_votes, y.class_votes);
        EXPECT_EQ(x.shape.n, y.shape.n);
        if (exact_moments) {
            EXPECT_EQ(x.z_mean, y.z_mean);
            EXPECT_EQ(x.z_m2, y.z_m2);
            // A byte comparison is stricter than ==, since it tells 0.0 from -0.0 and accepts a
            // NaN with equal bits.
            EXPECT_EQ(0, std::memcmp(&x.shape, &y.shape, sizeof x.shape));
            EXPECT_EQ(x.variables.attributes, y.variables.attributes);
        } else {
            EXPECT_NEAR(x.z_mean, y.z_mean, 1e-12);
            EXPECT_NEAR(x.z_m2, y.z_m2, 1e-9);
            EXPECT_NEAR(x.shape.c_xz, y.shape.c_xz, 1e-9);
            EXPECT_NEAR(x.shape.mean_y, y.shape.mean_y, 1e-12);
            ASSERT_EQ(x.variables.attributes.size(), y.variables.attributes.size());
            for (const auto& [name, series] : x.variables.attributes) {
                // A merged series holds one tile's values followed by the other's, while a single
                // pass keeps the order of the points. Sorting copies compares the values without
                // their order.
                std::vector<double> s1 = series;
                std::vector<double> s2 = y.variables.attributes.at(name);
                std::sort(s1.begin(), s1.end());
                std::sort(s2.begin(), s2.end());
                EXPECT_EQ(s1, s2) << name;
            }
        }
    }
}

std::string read_error(const std::filesystem::path& path, std::uint32_t partition = 0)
{
    VoxelAccumulatorMap map;
    std::string error;
    // The read has to fail here; a success is reported as a test failure and the message is
    // returned for the caller to compare.
    EXPECT_FALSE(read_voxel_accumulator_partition(path, partition, map, error));
    return error;
}

} // namespace

TEST(VoxelCache, KeyHashIsFnv1aWithHashCombine)
{
    // Written out from the published FNV-1a constants for one key.
    const auto fnv = [](std::int64_t v) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        unsigned char bytes[8];
        // Takes the lowest byte first, so the hash does not depend on the host. The cast to
        // unsigned turns -3 into fd ff ff ff ff ff ff ff and keeps the shift well defined.
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
        for (unsigned char b : bytes) {
            h ^= b;
            h *= 0x100000001b3ull;
        }
        return h;
    };
    const VoxelKey key{-3, 17, 250000, 5};
    // The first field's hash is the seed itself; the other three are mixed in one after the other,
    // so the order of the fields changes the result.
    std::uint64_t seed = fnv(key.ix);
    for (std::int64_t v : {key.iy, key.iz, key.class_key})
        seed ^= fnv(v) + 0x9E3779B9ull + (seed << 6) + (seed >> 2);
    EXPECT_EQ(voxel_key_hash(key), seed);
    // The partition is the low six bits of the hash. A change to the hash would move keys to other
    // partitions, and caches already written would no longer line up with new ones.
    EXPECT_EQ(voxel_cache_partition(key), seed & 63u);
    // The FNV-1a basis over no bytes is the published offset; eight zero bytes
    // differ from it, so every key byte takes part.
    EXPECT_NE(voxel_key_hash(VoxelKey{}), voxel_key_hash(VoxelKey{0, 0, 0, 1}));
}

TEST(VoxelCache, EmptyMapGivesHeaderAndIndexOnly)
{
    test::TempDir dir;
    // The folder "sub" does not exist yet, so the writer has to create it.
    const auto path = dir / "sub" / "empty.vxc";
    std::string error;
    ASSERT_TRUE(write_voxel_accumulator_cache(path, VoxelAccumulatorMap{}, error)) << error;
    const std::string bytes = read_bytes(path);
    // 16 header bytes plus 64 index entries of 16 bytes make 1040.
    ASSERT_EQ(bytes.size(), 1040u);
    // Four little-endian words: the magic, version 1, 64 partitions (0x40) and a reserved zero.
    const unsigned char header[16] = {0x31, 0x41, 0x58, 0x56, 1, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes.data(), header, 16));
    EXPECT_EQ(bytes.substr(0, 4), "1AXV");
    for (std::size_t k = 0; k < 64; ++k) {
        // An empty partition still has an entry; its offset points to the end of the index, here
        // also the end of the file, and its count is 0.
        EXPECT_EQ(u64_at(bytes, 16 + k * 16), 1040u) << k;
        EXPECT_EQ(u64_at(bytes, 24 + k * 16), 0u) << k;
    }
    EXPECT_TRUE(check_voxel_accumulator_cache(path));
    EXPECT_TRUE(read_all(path).empty());
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
}

TEST(VoxelCache, RoundTripKeepsEveryField)
{
    test::TempDir dir;
    VoxelMetricSettings s = sample_settings();
    // Class 4, carried by about one sample point in seven, gets dimensions of its own beside the
    // shared 1.0 and 0.5.
    s.class_dimensions[4] = {0.5, 0.25};
    const VoxelAccumulatorMap map = compute_voxel_metrics(sample_points(3000, 1), PointCloudLoadTransform{}, s);
    ASSERT_GT(map.size(), 500u);
    std::string error;
    ASSERT_TRUE(write_voxel_accumulator_cache(dir / "tile.vxc", map, error)) << error;
    const VoxelAccumulatorMap back = read_all(dir / "tile.vxc");
    expect_same(map, back, true);

    // Records inside a partition follow the key order, and every key sits in its partition.
    const std::string bytes = read_bytes(dir / "tile.vxc");
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < 64; ++k) {
        VoxelAccumulatorMap part;
        ASSERT_TRUE(read_voxel_accumulator_partition(dir / "tile.vxc", k, part, error));
        for (const auto& [key, a] : part)
            EXPECT_EQ(voxel_cache_partition(key), k);
        // Starts at the partition's offset and runs to the end of the file; nothing but the index
        // count in the loop below marks where the partition stops.
        std::istringstream in(bytes.substr(u64_at(bytes, 16 + k * 16)));
        VoxelKey previous;
        for (std::uint64_t i = 0; i < u64_at(bytes, 24 + k * 16); ++i) {
            VoxelKey key;
            VoxelAccumulator a;
            ASSERT_TRUE(read_voxel_accumulator_record(in, key, a));
            // The first record has no predecessor, and previous is still a default key then.
            if (i > 0)
                EXPECT_TRUE(voxel_key_less(previous, key));
            previous = key;
        }
        // Each part starts empty, so a key stored in two partitions would be counted twice and
        // push the total above the size of the map.
        total += part.size();
    }
    EXPECT_EQ(total, map.size());
}

TEST(VoxelCache, RecordWithoutVotesAndSeriesIs208Bytes)
{
    VoxelAccumulator a;
    a.count = 3;
    std::ostringstream out;
    write_voxel_accumulator_record(out, VoxelKey{1, 2, 3, 4}, a);
    // 120 bytes of key and numbers and two 4-byte zero counts make 128; the other 80 are written
    // even with no votes or series.
    EXPECT_EQ(out.str().size(), 208u);
    std::istringstream in(out.str());
    VoxelKey key;
    VoxelAccumulator back;
    ASSERT_TRUE(read_voxel_accumulator_record(in, key, back));
    EXPECT_EQ(key, (VoxelKey{1, 2, 3, 4}));
    EXPECT_EQ(back.count, 3u);
    // z_min was not set, so the starting value 1e300 must survive the trip for a later merge to
    // find the true minimum.
    EXPECT_EQ(back.z_min, 1e300);
}

TEST(VoxelCache, TwoTilesMergeLikeOnePass)
{
    test::TempDir dir;
    const VoxelMetricSettings s = sample_settings();
    const std::vector<Point> points = sample_points(4000, 2);
    // Two "tiles" that share voxels: alternate points go to each.
    std::vector<Point> a, b;
    // Points 0, 3, 6 and so on go to a and the rest to b: 1334 and 2666 of the 4000.
    for (std::size_t i = 0; i < points.size(); ++i)
        (i % 3 == 0 ? a : b).push_back(points[i]);
    std::string error;
    ASSERT_TRUE(write_voxel_accumulator_cache(dir / "a.vxc", compute_voxel_metrics(a, {}, s), error)) << error;
    ASSERT_TRUE(write_voxel_accumulator_cache(dir / "b.vxc", compute_voxel_metrics(b, {}, s), error)) << error;
    VoxelAccumulatorMap merged;
    for (std::uint32_t k = 0; k < 64; ++k) {
        VoxelAccumulatorMap partition;
        ASSERT_TRUE(read_voxel_accumulator_partition(dir / "a.vxc", k, partition, error)) << error;
        // The map already holds the first tile's voxels, so a voxel found in both files is
        // combined here.
        ASSERT_TRUE(read_voxel_accumulator_partition(dir / "b.vxc", k, partition, error)) << error;
        // A key belongs to one partition, so no voxel in this map has a twin among those gathered
        // earlier.
        merged.merge(partition);
    }
    expect_same(compute_voxel_metrics(points, {}, s), merged, false);
}

TEST(VoxelCache, DamagedFilesAreRefused)
{
    test::TempDir dir;
    const VoxelAccumulatorMap map = compute_voxel_metrics(sample_points(500, 3), {}, sample_settings());
    std::string error;
    ASSERT_TRUE(write_voxel_accumulator_cache(dir / "good.vxc", map, error)) << error;
    const std::string good = read_bytes(dir / "good.vxc");

    // Valid partitions are 0 to 63, so 64 is the first one out of range.
    EXPECT_EQ(read_error(dir / "good.vxc", 64), "invalid voxel cache partition");
    EXPECT_EQ(read_error(dir / "missing.vxc"), "could not open voxel accumulator cache");
    EXPECT_FALSE(check_voxel_accumulator_cache(dir / "missing.vxc"));

    // Writes one altered copy under its own name and returns the path, so that it can be used
    // directly in a check. The good file stays as it was.
    const auto variant = [&](const std::string& name, std::string bytes) {
        write_bytes(dir / name, bytes);
        return dir / name;
    };
    std::string v2 = good;
    // Byte 4 is the low byte of the version, byte 8 that of the partition count.
    v2[4] = 2;
    EXPECT_EQ(read_error(variant("v2.vxc", v2)), "invalid or incompatible voxel accumulator cache");
    EXPECT_FALSE(check_voxel_accumulator_cache(dir / "v2.vxc"));
    std::string p32 = good;
    p32[8] = 32;
    EXPECT_EQ(read_error(variant("p32.vxc", p32)), "invalid or incompatible voxel accumulator cache");
    EXPECT_FALSE(check_voxel_accumulator_cache(dir / "p32.vxc"));
    std::string magic = good;
    magic[0] = 'X';
    EXPECT_EQ(read_error(variant("magic.vxc", magic)), "invalid or incompatible voxel accumulator cache");
    EXPECT_EQ(read_error(variant("short.vxc", good.substr(0, 10))), "invalid or incompatible voxel accumulator cache");
    std::string reserved = good;
    reserved[12] = 7; // the reserved word is not checked
    EXPECT_TRUE(check_voxel_accumulator_cache(variant("reserved.vxc", reserved)));

    // 500 bytes hold the header and partition 0's own entry at bytes 16 to 31, yet its read fails:
    // the index must be complete, whichever partition is asked for.
    EXPECT_EQ(read_error(variant("index.vxc", good.substr(0, 500))), "truncated voxel accumulator cache index");

    // Cut inside the last partition that holds records.
    std::uint32_t last = 0;
    for (std::uint32_t k = 0; k < 64; ++k)
        if (u64_at(good, 24 + k * 16) > 0)
            last = k;
    // The shortest record has 208 bytes, so dropping 100 always cuts into the last record and
    // leaves the index intact.
    const std::filesystem::path cut = variant("cut.vxc", good.substr(0, good.size() - 100));
    EXPECT_EQ(read_error(cut, last), "truncated voxel accumulator record");

    std::string count = good;
    // Partition 0's count fills bytes 24 to 31. Setting the highest to 0x10 gives at least 2^60.
    count[24 + 7] = 0x10; // a record count of about 10^18
    EXPECT_EQ(read_error(variant("count.vxc", count)), "invalid voxel accumulator record count");
    std::string offset = good;
    // Byte 6 of partition 0's offset adds 0x10 shifted by 48 bits, which is 2^52.
    offset[16 + 6] = 0x10; // an offset far beyond the end
    EXPECT_EQ(read_error(variant("offset.vxc", offset)), "invalid voxel accumulator partition offset");
}

TEST(VoxelCache, DeclaredLengthsBeyondTheDataAreRefusedBeforeAllocating)
{
    VoxelAccumulator a;
    a.count = 1;
    a.variables.attributes["Z"] = {1.0, 2.0};
    a.class_votes[2] = 1;
    std::ostringstream out;
    write_voxel_accumulator_record(out, VoxelKey{}, a);
    const std::string record = out.str();
    // Offsets inside the record: 32 key + 88 numbers, then V, one vote entry, S, L, name, K.
    const std::size_t votes_at = 120;
    // With one vote entry of 12 bytes and the one-letter name "Z", the positions are 120, 136, 140
    // and 145. Another vote or a longer name in the record above would shift them.
    const std::size_t series_at = votes_at + 4 + 12;
    const std::size_t length_at = series_at + 4;
    const std::size_t values_at = length_at + 4 + 1;
    struct Case {
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    const std::vector<Case> cases = {
        {votes_at, {0xff, 0xff, 0x00, 0x00}},                    // 65,535 votes, within the limit, not in the data
        {votes_at, {0x01, 0x00, 0x01, 0x00}},                    // beyond 65,536
        {series_at, {0x00, 0x01, 0x00, 0x00}},                   // 256 series
        {length_at, {0x00, 0x00, 0x10, 0x00}},                   // a 1 MB name
        {values_at, {0x00, 0xca, 0x9a, 0x3b, 0, 0, 0, 0}},       // 10^9 values
        {values_at, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    for (const Case& c : cases) {
        std::string damaged = record;
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            damaged[c.offset + i] = static_cast<char>(c.bytes[i]);
        std::istringstream in(damaged);
        VoxelKey key;
        VoxelAccumulator back;
        EXPECT_FALSE(read_voxel_accumulator_record(in, key, back)) << c.offset;
    }
    // The undamaged record reads back whole.
    std::istringstream in(record);
    VoxelKey key;
    VoxelAccumulator back;
    ASSERT_TRUE(read_voxel_accumulator_record(in, key, back));
    EXPECT_EQ(back.variables.attributes.at("Z"), (std::vector<double>{1.0, 2.0}));
}

TEST(VoxelCache, WriteFailuresReportAndLeaveNothingPartial)
{
    test::TempDir dir;
    std::string error;
    // A regular file in the place of a folder, so the parent of tile.vxc cannot be created.
    test::write_text_file(dir / "blocker", "x");
    EXPECT_FALSE(write_voxel_accumulator_cache(dir / "blocker" / "tile.vxc", VoxelAccumulatorMap{}, error));
    EXPECT_NE(error.find("create_directories"), std::string::npos) << error;

    // A directory in the way of the rename: the commit fails, nothing partial stays.
    std::filesystem::create_directories(dir / "taken" / "inner");
    // Cleared so that the message checked next can come only from the second write.
    error.clear();
    EXPECT_FALSE(write_voxel_accumulator_cache(dir / "taken", VoxelAccumulatorMap{}, error));
    EXPECT_EQ(error.rfind("could not commit voxel accumulator cache: ", 0), 0u) << error;
    // The two entries are "blocker" and "taken"; a leftover temporary file would be a third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}
