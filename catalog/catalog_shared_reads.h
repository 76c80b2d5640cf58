#pragma once
// Sources read once for every tile of a Catalog run that needs their points.
// A tile reads its own source whole and the strips of its neighbours that
// its buffer reaches into; read one by one, a neighbour's strip costs a
// decode of most of the neighbour's file (its records are spread over every
// chunk), and each source is decoded by up to eight tiles. Here the first
// tile that asks for a source runs one pass over it that serves every tile's
// request of that source: its own asks for it the records, the others get
// them kept until they ask, each within the run's memory gate (a request
// that does not fit is left to its tile, which reads it itself). Each tile
// gets exactly what its own read would give; on any failure of the pass the
// tiles read for themselves, with their own reads' messages.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "pointcloud/spatial_las_reader.h"
#include "pointcloud/terrain_work_point.h"

namespace tarvik {

class CatalogMemoryGate;

// What one tile reads of one source (see RectXyzTarget).
struct CatalogSourceRequest {
    std::uint64_t tile = 0;
    LaxRectangleReadOptions options;
    bool bytes = false;
    bool tags = false;
    RecordByte byte = RecordByte::GroundClass;
    // Also the class code each record stores.
    bool classes = false;
    // Records to reserve room for (a whole source's count for its own tile);
    // a request with a reservation is kept only when the gate lets it in
    // before the pass.
    std::uint64_t reserve = 0;
};

// The records of one request, the lists as RectXyzTarget fills them.
struct CatalogSourceRecords {
    std::vector<TerrainWorkPoint> xyz;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> tags;
    std::vector<std::uint8_t> classes;
};

class CatalogSharedReads {
public:
    // `requests(source)`: every request the run's tiles make of `source`
    // (the asking tile's among them); called once per source, under the
    // object's lock (it must not call back). `gate` may be null (nothing is kept then); what is kept leaves
    // `headroom` bytes of the gate free, so a tile waiting for memory can
    // always start.
    using Requests = std::function<std::vector<CatalogSourceRequest>(std::uint64_t source)>;
    CatalogSharedReads(std::size_t sources, CatalogMemoryGate* gate, std::uint64_t headroom, Requests requests);
    ~CatalogSharedReads();
    CatalogSharedReads(const CatalogSharedReads&) = delete;
    CatalogSharedReads& operator=(const CatalogSharedReads&) = delete;

    // The records of `want` (tile want.tile reading `source` through
    // `reader`) into `out`: taken from an earlier pass, or from a pass run
    // now. False: the caller reads the request itself (a second read of the
    // same source by the same tile, a source that is not read in one pass,
    // a request that did not fit in memory, a pass that failed).
    bool take(const SpatialLasReader& reader, std::uint64_t source, const CatalogSourceRequest& want,
              CatalogSourceRecords& out);
    // The tile reads nothing more: what is kept for it is let go and later
    // passes keep nothing for it.
    void forget(std::uint64_t tile);

    // Passes run and requests served from a pass (for benches).
    std::uint64_t passes() const;
    std::uint64_t served() const;

private:
    struct Kept {
        CatalogSourceRequest request;
        CatalogSourceRecords records;
        std::uint64_t bytes = 0; // held in the gate
    };
    enum class State : std::uint8_t { Idle, Reading, Done };
    void drop(Kept& kept);

    CatalogMemoryGate* gate_;
    std::uint64_t headroom_;
    Requests requests_;
    mutable std::mutex lock_;
    std::condition_variable done_;
    std::vector<State> state_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Kept> kept_; // (tile, source)
    std::set<std::pair<std::uint64_t, std::uint64_t>> claimed_;     // (tile, source) asked for
    std::set<std::uint64_t> finished_;
    std::uint64_t passes_ = 0, served_ = 0;
};

} // namespace tarvik
