#pragma once
// Reads the points of the CHM tool's inputs on several threads and hands each
// kept point to every algorithm of the run on the calling thread, file by file
// in list order and point by point in file order, so the algorithms see the
// same sequence whatever the timing of the readers.
//
// One large file (at least 2,000,000 points, more than one worker) is read in
// chunks of at most 16,000,000 points, each chunk by several readers seeking to
// their own blocks; everything else goes through a pipeline of whole files
// with a bounded window of files in memory.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "canopy/chm_algorithm.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"

namespace tarvik {

// The CHM point of a record: world x, y and height z (computed in double,
// stored as float), the extended return number when set, else the legacy one,
// 0 read as 1, and the header's scales and offsets.
chm::Point make_chm_point(const las::LasPoint& record, const las::LasHeader& header, double& z);

// Heights below 0 and non-finite heights are dropped, never clamped.
inline bool chm_point_kept(double z) { return std::isfinite(z) && z >= 0.0; }

// What reading one whole file achieved.
struct ChmFileRead {
    bool opened = false;
    std::uint64_t expected = 0; // the header's point count
    std::uint64_t read = 0;     // records read before the end or the first error
    std::string error;          // empty when every record was read

    bool complete() const { return opened && read == expected && error.empty(); }
};

// Appends the kept points of the file, in file order, to `points`. A file that
// cannot be opened adds nothing; a read error keeps the points before it. The
// outcome says which of the two happened, if any.
ChmFileRead read_chm_points(const std::filesystem::path& path, std::vector<chm::Point>& points);

// One chunk of a range read: a point and a keep flag per point of the range.
struct ChmChunk {
    std::vector<chm::Point> points;
    std::vector<std::uint8_t> keep;
};

// Points per block of a range of `count` points read by `threads` readers:
// four blocks per reader, rounded up to a multiple of 50,000, never below
// 1,000,000.
std::uint64_t chm_range_block_size(std::uint64_t count, int threads);

// Reads points [first, end) of a file whose header holds `total` points into
// the chunk (index i - first), with up to `threads` readers, each opening the
// file itself. `chunk` must already hold end - first default points and zero
// flags. Returns TRUE WHEN THE READ FAILED: a reader could not open the file,
// its point count differs from `total`, or a seek or a read failed (`error`
// then says which). A thread that cannot be started raises std::system_error
// after the running readers were stopped and joined.
bool read_chm_point_range(const std::filesystem::path& path, std::uint64_t total, std::uint64_t first,
                          std::uint64_t end, int threads, ChmChunk& chunk, std::string* error = nullptr);

struct ChmStreamOptions {
    int threads = 0;                                  // 0: worker_count()
    std::uint64_t chunked_min_points = 2'000'000;     // single files this large are read in ranges
    std::uint64_t chunk_points = 16'000'000;          // points held at a time by the range read
};

struct ChmStreamResult {
    // False when the run must not be reported as a success: an input could not
    // be opened or read to its end. `failed_path` names the first such input.
    bool complete = true;
    std::string failed_path;
    // False only when a later chunk of the range read failed after points had
    // already reached the algorithms.
    bool chunk_failed = false;
    // "could not read <path>" / "read stopped at point i of n in <path>".
    std::vector<std::string> warnings;
    std::uint64_t points_streamed = 0; // kept points handed to each algorithm
    bool range_read = false;           // the chunked range read delivered the points
};

// Streams every input to every algorithm (add only; they were begun before).
ChmStreamResult stream_chm_points(const std::vector<std::filesystem::path>& inputs,
                                  const std::vector<chm::Algorithm*>& algorithms,
                                  const ChmStreamOptions& options = {});

} // namespace tarvik
