#pragma once
// Streams the raw records of stretches of a LAS/LAZ file, a block at a time,
// to a consumer on several threads: LAZ chunk by chunk through the codec's
// chunk decoder, plain LAS in blocks read straight from the file. Nothing is
// kept beyond one block per thread, so counts and grids over a large file
// cost their own results only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_index.h"

namespace tarvik {

// Called with `count` consecutive raw records (record_length bytes each) from
// one thread; `slot` in [0, workers) tells the threads apart, so a consumer
// may keep one accumulator per slot and combine them afterwards.
using RecordBlockSink = std::function<void(int slot, const std::uint8_t* records, std::uint64_t count)>;

// Hands every record of `runs` (sorted, disjoint stretches of point indices,
// held to the file's count) of the file `reader` has open to `sink`, each
// record checked as the reader checks it. `workers` <= 0 means worker_count().
// The order of the blocks is not defined. False with a message on the first
// record or chunk that cannot be read.
bool scan_record_blocks(const las::LasReader& reader, const std::vector<PointRun>& runs, int workers,
                        const RecordBlockSink& sink, std::string& error);

// The same, each block handed on with the point index of its first record.
using IndexedRecordBlockSink =
    std::function<void(int slot, std::uint64_t first, const std::uint8_t* records, std::uint64_t count)>;
bool scan_indexed_record_blocks(const las::LasReader& reader, const std::vector<PointRun>& runs, int workers,
                                const IndexedRecordBlockSink& sink, std::string& error);

} // namespace tarvik
