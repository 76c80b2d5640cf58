// Throughput of the LAZ codec: decoding and encoding points per second on one
// core and on all cores (chunks in parallel), whole blocks at once and through
// the sequential record reader and writer.
// Usage: bench_laz_codec [file.laz ...]. Without files it uses the LAZ samples
// of $TARVIK_SHARED_DATA or ../shared/data when present, else a synthetic
// format 1 file of 2,000,000 points written to the temporary folder.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

#include "pointcloud/las/point_record_stream.h"
#include "pointcloud/laz/laszip_vlr.h"
#include "pointcloud/laz/laz_stream.h"
#include "runtime/worker_pool.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the calling thread: on a busy machine the wall clock of a
// one-core run says more about the neighbours than about the codec.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <typename T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v{};
    if (at + sizeof(T) <= b.size())
        std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

// The header fields and the LASzip VLR, read directly (the benchmark measures the codec alone).
bool stream_info(const fs::path& path, tarvik::las::LazStreamInfo& info) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(375, 0);
    in.read(reinterpret_cast<char*>(head.data()), 375);
    if (in.gcount() < 227 || std::memcmp(head.data(), "LASF", 4) != 0)
        return false;
    info = {};
    info.path = path;
    info.point_data_offset = get<std::uint32_t>(head, 96);
    info.point_format = head[104] & 0x3F;
    info.record_length = get<std::uint16_t>(head, 105);
    info.point_count = get<std::uint32_t>(head, 107);
    if (head[25] >= 4 && get<std::uint64_t>(head, 247))
        info.point_count = get<std::uint64_t>(head, 247);
    std::uint64_t pos = get<std::uint16_t>(head, 94);
    const std::uint32_t vlrs = get<std::uint32_t>(head, 100);
    for (std::uint32_t i = 0; i < vlrs; ++i) {
        std::vector<std::uint8_t> vh(54, 0);
        in.clear();
        in.seekg(static_cast<std::streamoff>(pos));
        in.read(reinterpret_cast<char*>(vh.data()), 54);
        const std::uint16_t length = get<std::uint16_t>(vh, 20);
        if (std::strncmp(reinterpret_cast<const char*>(&vh[2]), tarvik::las::kLaszipVlrUserId, 16) == 0 &&
            get<std::uint16_t>(vh, 18) == tarvik::las::kLaszipVlrRecordId) {
            info.laszip_vlr.resize(length);
            in.read(reinterpret_cast<char*>(info.laszip_vlr.data()), length);
        }
        pos += 54 + length;
    }
    return !info.laszip_vlr.empty();
}

fs::path synthetic_file() {
    const fs::path path = fs::temp_directory_path() / "tarvik_bench_laz_codec.laz";
    const std::uint64_t count = 2000000;
    std::vector<std::uint8_t> records(count * 28, 0);
    std::uint64_t state = 42;
    std::int32_t x = 0, y = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::uint8_t* p = &records[i * 28];
        x += static_cast<std::int32_t>((state >> 33) % 200) - 60;
        y += static_cast<std::int32_t>((state >> 40) % 20) - 10;
        const std::int32_t z = 10000 + static_cast<std::int32_t>((state >> 20) % 3000);
        std::memcpy(p, &x, 4);
        std::memcpy(p + 4, &y, 4);
        std::memcpy(p + 8, &z, 4);
        const std::uint16_t intensity = static_cast<std::uint16_t>((state >> 50) % 300);
        std::memcpy(p + 12, &intensity, 2);
        p[14] = static_cast<std::uint8_t>(1 | (1 << 3));
        p[15] = static_cast<std::uint8_t>(1 + (state >> 60) % 2);
        const double gps = 1e5 + static_cast<double>(i) * 1e-5;
        std::memcpy(p + 20, &gps, 8);
    }
    const std::vector<std::uint8_t> vlr = tarvik::las::make_laszip_vlr(1, 28, 50000);
    std::vector<std::uint8_t> header(227 + 54, 0);
    std::memcpy(header.data(), "LASF", 4);
    header[24] = 1;
    header[25] = 2;
    const std::uint16_t header_size = 227;
    const std::uint32_t offset = 227 + 54 + static_cast<std::uint32_t>(vlr.size()), one = 1,
                        legacy = static_cast<std::uint32_t>(count);
    const std::uint16_t record_length = 28, record_id = tarvik::las::kLaszipVlrRecordId,
                        vlr_length = static_cast<std::uint16_t>(vlr.size());
    std::memcpy(&header[94], &header_size, 2);
    std::memcpy(&header[96], &offset, 4);
    std::memcpy(&header[100], &one, 4);
    header[104] = 0x81;
    std::memcpy(&header[105], &record_length, 2);
    std::memcpy(&header[107], &legacy, 4);
    std::memcpy(&header[227 + 2], tarvik::las::kLaszipVlrUserId, std::strlen(tarvik::las::kLaszipVlrUserId));
    std::memcpy(&header[227 + 18], &record_id, 2);
    std::memcpy(&header[227 + 20], &vlr_length, 2);
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f)
        return {};
    std::string error;
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(vlr.data(), 1, vlr.size(), f) == vlr.size() &&
              tarvik::laz::encode_laz_records(f, 1, 28, 50000, records.data(), count, &error);
    ok = std::fclose(f) == 0 && ok;
    return ok ? path : fs::path();
}

void bench_file(const fs::path& path) {
    tarvik::las::LazStreamInfo info;
    if (!stream_info(path, info)) {
        std::fprintf(stderr, "%s: not a LAZ file\n", path.string().c_str());
        return;
    }
    const double n = static_cast<double>(info.point_count);
    std::string error;
    std::vector<std::uint8_t> records;

    const int cores = tarvik::worker_count();
    // The sequential reader, as a streaming load uses it: with one worker it
    // decodes chunk by chunk on this thread, with all of them it decodes the
    // chunks ahead on the pool.
    double decode_1 = 0, decode_1_cpu = 0, decode_reader_all = 0;
    for (const int workers : {1, cores}) {
        tarvik::thread_worker_override = workers;
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        auto reader = tarvik::las::open_laz_record_reader(info, &error);
        std::vector<std::uint8_t> record(info.record_length);
        for (std::uint64_t i = 0; reader && i < info.point_count; ++i)
            if (!reader->read(record.data(), &error)) {
                reader.reset();
                break;
            }
        tarvik::thread_worker_override = 0;
        if (!reader) {
            std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
            return;
        }
        if (workers == 1) {
            decode_1 = seconds_since(start);
            decode_1_cpu = thread_cpu_seconds() - cpu_start;
        } else {
            decode_reader_all = seconds_since(start);
        }
    }

    auto t0 = Clock::now();
    double cpu0 = 0;
    if (!tarvik::laz::decode_laz_records(info, records, &error, cores)) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
        return;
    }
    const double decode_all = seconds_since(t0);

    const fs::path out = fs::temp_directory_path() / "tarvik_bench_laz_codec_out.laz";
    double encode_1 = 0, encode_all = 0, encode_1_cpu = 0;
    for (const int workers : {1, cores}) {
        std::FILE* f = std::fopen(out.c_str(), "w+b");
        if (!f)
            return;
        t0 = Clock::now();
        cpu0 = thread_cpu_seconds();
        // One worker runs on the calling thread, so its CPU time is the codec's.
        const bool ok = tarvik::laz::encode_laz_records(f, info.point_format, info.record_length, 50000, records.data(),
                                                        info.point_count, &error, workers);
        (workers == 1 ? encode_1 : encode_all) = seconds_since(t0);
        if (workers == 1)
            encode_1_cpu = thread_cpu_seconds() - cpu0;
        std::fclose(f);
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
            return;
        }
    }
    // The record writer (what the LAS writer uses) with all workers.
    double encode_writer_all = 0;
    {
        std::FILE* f = std::fopen(out.c_str(), "w+b");
        if (!f)
            return;
        t0 = Clock::now();
        auto writer = tarvik::las::open_laz_record_writer(f, info.point_format, info.record_length, 50000, &error);
        bool ok = writer != nullptr;
        for (std::uint64_t i = 0; ok && i < info.point_count; ++i)
            ok = writer->write(records.data() + i * info.record_length, &error);
        ok = ok && writer->finish(&error);
        encode_writer_all = seconds_since(t0);
        std::fclose(f);
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
            return;
        }
    }
    const double las_bytes = n * info.record_length;
    std::printf("%-40s format %2d  %9.0f points  %5.1f %% of LAS\n", path.filename().string().c_str(),
                static_cast<int>(info.point_format), n, 100.0 * static_cast<double>(fs::file_size(out)) / las_bytes);
    std::printf("  decode  1 core %7.2f M points/s (%.2f per CPU second) | %d cores %7.2f M points/s"
                " | sequential reader, %d cores %7.2f M points/s\n",
                n / decode_1 / 1e6, n / decode_1_cpu / 1e6, cores, n / decode_all / 1e6, cores,
                n / decode_reader_all / 1e6);
    std::printf("  encode  1 core %7.2f M points/s (%.2f per CPU second) | %d cores %7.2f M points/s"
                " | record writer, %d cores %7.2f M points/s\n",
                n / encode_1 / 1e6, n / encode_1_cpu / 1e6, cores, n / encode_all / 1e6, cores,
                n / encode_writer_all / 1e6);
    fs::remove(out);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i)
        files.emplace_back(argv[i]);
    if (files.empty()) {
        std::vector<fs::path> roots;
        if (const char* env = std::getenv("TARVIK_SHARED_DATA"))
            roots.emplace_back(env);
        roots.emplace_back("../shared/data");
        roots.emplace_back("../../shared/data");
        for (const fs::path& root : roots) {
            std::error_code ec;
            if (!fs::is_directory(root, ec))
                continue;
            for (const char* name : {"MixedConifer.laz", "Topography.laz", "autzen_trim.laz", "bcts/bcts_3.laz",
                                     "las_with_several_extra_byte_bloc.laz", "lone-star.copc.laz"})
                if (fs::exists(root / name))
                    files.push_back(root / name);
            break;
        }
    }
    if (files.empty()) {
        const fs::path synthetic = synthetic_file();
        if (synthetic.empty()) {
            std::fprintf(stderr, "cannot write the synthetic LAZ file\n");
            return 1;
        }
        files.push_back(synthetic);
    }
    for (const fs::path& f : files)
        bench_file(f);
    return 0;
}
