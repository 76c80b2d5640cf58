/*
 * Answers each tile's request for a source's records from one pass over that source, run by the
 * first tile to ask. A source goes from Idle to Reading to Done and never back, so a pass that
 * failed is not tried again. One mutex guards the shared state but is let go while the file is
 * read; tiles asking for that source meanwhile wait on the condition variable. Records kept for
 * others stay charged to the memory gate until they are collected, forgotten or destroyed with the
 * object, so the gate must outlive it.
 */
#include "catalog/catalog_shared_reads.h"

#include <string>

#include "catalog/catalog_tile_support.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

// Reserve is left out, as it decides memory and not which records come back. An option that
// changes the records must be compared here, or a tile could be handed points read under other
// settings.
bool same_request(const CatalogSourceRequest& a, const CatalogSourceRequest& b)
{
    const LaxRectangleReadOptions& p = a.options;
    const LaxRectangleReadOptions& q = b.options;
    return a.tile == b.tile && a.bytes == b.bytes && a.tags == b.tags && a.byte == b.byte && a.classes == b.classes &&
           p.min_x == q.min_x &&
           p.min_y == q.min_y && p.max_x == q.max_x && p.max_y == q.max_y && p.point_budget == q.point_budget &&
           p.use_index == q.use_index && p.clip == q.clip && p.exact_edges == q.exact_edges &&
           p.transform == q.transform && p.shift_x == q.shift_x && p.shift_y == q.shift_y &&
           p.shift_z == q.shift_z && p.scale == q.scale;
}

std::uint64_t bytes_per_record(const CatalogSourceRequest& r)
{
    return sizeof(TerrainWorkPoint) + (r.bytes ? 1 : 0) + (r.classes ? 1 : 0) + (r.tags ? sizeof(std::uint64_t) : 0);
}

// Capacity, not size: a vector that grew can hold more memory than its records fill.
std::uint64_t held_bytes(const CatalogSourceRecords& r)
{
    return r.xyz.capacity() * sizeof(TerrainWorkPoint) + r.bytes.capacity() + r.classes.capacity() +
           r.tags.capacity() * sizeof(std::uint64_t);
}

} // namespace

CatalogSharedReads::CatalogSharedReads(std::size_t sources, CatalogMemoryGate* gate, std::uint64_t headroom,
                                       Requests requests)
    : gate_(gate), headroom_(headroom), requests_(std::move(requests)), state_(sources, State::Idle)
{
}

CatalogSharedReads::~CatalogSharedReads()
{
    for (auto& [key, kept] : kept_)
        drop(kept);
}

void CatalogSharedReads::drop(Kept& kept)
{
    if (gate_ && kept.bytes > 0)
        gate_->release(kept.bytes);
    kept.bytes = 0;
    kept.records = CatalogSourceRecords{};
}

bool CatalogSharedReads::take(const SpatialLasReader& reader, std::uint64_t source, const CatalogSourceRequest& want,
                              CatalogSourceRecords& out)
{
    if (source >= state_.size() || !reader.shares_passes())
        return false;
    std::unique_lock<std::mutex> lock(lock_);
    // The claim stands even when the answer is false, and keeps another tile's pass from gathering
    // records for this pair.
    if (!claimed_.insert({want.tile, source}).second)
        return false;
    done_.wait(lock, [&] { return state_[source] != State::Reading; });
    if (state_[source] == State::Done) {
        const auto found = kept_.find({want.tile, source});
        if (found == kept_.end())
            return false;
        // Removed before the comparison, so a request that differs still gives back its share of
        // the gate.
        Kept kept = std::move(found->second);
        kept_.erase(found);
        if (gate_ && kept.bytes > 0)
            gate_->release(kept.bytes);
        if (!same_request(kept.request, want))
            return false;
        out = std::move(kept.records);
        ++served_;
        return true;
    }

    // The first to ask runs the pass.
    state_[source] = State::Reading;
    std::vector<CatalogSourceRequest> requests;
    try {
        requests = requests_(source);
    } catch (...) {
        requests.clear();
    }
    // Tiles that read this source already, or read nothing more, get nothing.
    std::vector<Kept> work;
    // The asking tile sits at index 0 and is not charged to the gate; the loop after the pass
    // starts at 1 for that reason.
    work.push_back(Kept{want, {}, 0});
    for (const CatalogSourceRequest& r : requests) {
        if (r.tile == want.tile || claimed_.count({r.tile, source}) || finished_.count(r.tile))
            continue;
        Kept kept{r, {}, 0};
        // A whole source kept for its tile is let in before it is read.
        if (r.reserve > 0) {
            const std::uint64_t bytes = r.reserve * bytes_per_record(r);
            if (!gate_ || !gate_->try_acquire(bytes, headroom_))
                continue;
            kept.bytes = bytes;
        }
        work.push_back(std::move(kept));
    }
    lock.unlock();

    // Points into the elements of work, which must not grow from here until the pass ends.
    std::vector<RectXyzTarget> targets;
    targets.reserve(work.size());
    for (Kept& k : work) {
        if (k.request.reserve > 0)
            k.records.xyz.reserve(static_cast<std::size_t>(k.request.reserve));
        targets.push_back(RectXyzTarget{k.request.options, &k.records.xyz, k.request.bytes ? &k.records.bytes : nullptr,
                                        k.request.tags ? &k.records.tags : nullptr, k.request.byte,
                                        k.request.classes ? &k.records.classes : nullptr});
    }
    std::string error;
    bool ok = false;
    try {
        ok = reader.read_rects_xyz(targets, error);
    } catch (const std::bad_alloc&) {
        ok = false;
    }

    lock.lock();
    ++passes_;
    for (std::size_t k = 1; k < work.size(); ++k) {
        Kept& kept = work[k];
        // A tile may have been forgotten during the read, when nothing was yet in kept_ to remove.
        if (ok && !finished_.count(kept.request.tile)) {
            const std::uint64_t bytes = held_bytes(kept.records);
            // With 1000 bytes reserved and 800 held, 200 go back; with 1200 held, the 200 missing
            // are asked for below, and a refusal drops the records along with the 1000.
            if (bytes <= kept.bytes) {
                if (gate_ && bytes < kept.bytes)
                    gate_->release(kept.bytes - bytes);
                kept.bytes = bytes;
                kept_[{kept.request.tile, source}] = std::move(kept);
                continue;
            }
            if (gate_ && gate_->try_acquire(bytes - kept.bytes, headroom_)) {
                kept.bytes = bytes;
                kept_[{kept.request.tile, source}] = std::move(kept);
                continue;
            }
        }
        drop(kept);
    }
    // Set after a failed read too: waiting tiles then find nothing kept and read for themselves.
    state_[source] = State::Done;
    lock.unlock();
    done_.notify_all();
    if (!ok)
        return false;
    out = std::move(work.front().records);
    lock.lock();
    ++served_;
    return true;
}

void CatalogSharedReads::forget(std::uint64_t tile)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Marked under the same lock, so a pass still reading drops this tile's records when it ends.
    finished_.insert(tile);
    for (auto at = kept_.begin(); at != kept_.end();) {
        if (at->first.first == tile) {
            drop(at->second);
            at = kept_.erase(at);
        } else {
            ++at;
        }
    }
}

std::uint64_t CatalogSharedReads::passes() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return passes_;
}

std::uint64_t CatalogSharedReads::served() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return served_;
}

} // namespace tarvik
