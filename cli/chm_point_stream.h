#pragma once
// Reads the points of the CHM tool's inputs on several threads and hands each
// kept point to every algorithm of the run on the calling thread, file by file
// in list order and point by point in file order, so the algorithms see the
// same sequence whatever the timing of the readers.
//
// The inputs are cut into blocks of whole LAZ chunks; reader threads decode
// blocks ahead of the calling thread (a bounded window of them) into compact
// points in buffers they touch first themselves, and the calling thread hands
// the blocks on in order while later ones are still being decoded.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A point as the stream carries it: only what the algorithms read. x and y are
// the record's integers (the file's scale and offset make them world
// coordinates again, exactly as make_chm_point computes them); a return number
// of 0 marks a dropped point.
// Trivial, so that a block of them can be allocated without being written:
// make one with ChmStreamPoint{} for zeros.
struct ChmStreamPoint {
    std::int32_t x;
    std::int32_t y;
    float z;
    std::uint8_t return_number;
};

// make_chm_point's values for the stream.
ChmStreamPoint make_chm_stream_point(const las::LasPoint& record, const las::LasHeader& header);
// The algorithms' point of a stream point of a file with this header.
chm::Point chm_point_of(const ChmStreamPoint& point, const las::LasHeader& header);

// What reading one whole file achieved.
struct ChmFileRead {
    bool opened = false;
    std::uint64_t expected = 0; // the header's point count
    std::uint64_t read = 0;     // records read before the end or the first error
    std::string error;          // empty when every record was read

    bool complete() const { return opened && read == expected && error.empty(); }
};

// Appends the kept points of the file, in file order, to `points`, on the
// calling thread. A file that cannot be opened adds nothing; a read error
// keeps the points before it. The outcome says which of the two happened.
ChmFileRead read_chm_points(const std::filesystem::path& path, std::vector<chm::Point>& points);

// Opens the file's header with the point reader's own checks, so the point
// count has been held against the LAZ chunk table or the size of the point
// data before anything is planned from it. False with the reader's message.
bool read_checked_las_header(const std::filesystem::path& path, las::LasHeader& header, std::string& error);

// Points per block of a file of `count` points read by `threads` readers:
// about four blocks per reader, at most 500,000 points, whole chunks of
// `chunk` points when the file has chunks of one size (0: none).
std::uint64_t chm_block_size(std::uint64_t count, int threads, std::uint64_t chunk);

struct ChmStreamOptions {
    int threads = 0;               // 0: worker_count(); 1 reads on the calling thread
    std::uint64_t block_points = 0; // 0: chm_block_size
    // Told on the calling thread, after each input's last points reached the
    // algorithms, how many inputs are through; may be empty.
    std::function<void(std::size_t inputs_done)> input_done;
};

struct ChmStreamResult {
    // False when the run must not be reported as a success: an input could not
    // be opened or read to its end. `failed_path` names the first such input.
    bool complete = true;
    std::string failed_path;
    // "could not read <path>" / "read stopped at point i of n in <path>".
    std::vector<std::string> warnings;
    std::uint64_t points_streamed = 0; // kept points handed to each algorithm
};

// Streams every input to every algorithm (add only; they were begun before).
// The points of a file up to a read error reach the algorithms, the rest of
// that file does not, and the next file follows. An algorithm that throws
// ends the stream (the readers are stopped first); a reader thread that
// cannot be started raises std::system_error the same way.
ChmStreamResult stream_chm_points(const std::vector<std::filesystem::path>& inputs,
                                  const std::vector<chm::Algorithm*>& algorithms,
                                  const ChmStreamOptions& options = {});

} // namespace tarvik
