#pragma once
// The single door to ground classification: the table of the eight ground
// methods (which the dispatcher, the command-line parser, the workflow node and
// the dialogs all read), the range check of `GroundParams`, and
// `GroundProcessor`, which dispatches a cloud to one method.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/ground_params.h"
#include "terrain/ground_stop.h"

namespace tarvik {

// How a failed run's closing message begins; the engine's reason follows.
inline constexpr std::string_view kGroundClassificationFailed = "Ground classification failed: ";
// The closing message of a run its caller stopped.
inline constexpr std::string_view kGroundClassificationStopped = "Ground classification stopped";

using GroundPointFilter = GroundResult (*)(const std::vector<Point>&, const GroundParams&, GroundProgressCallback);
using GroundCompactFilter = GroundResult (*)(const std::vector<TerrainWorkPoint>&, const GroundParams&,
                                             GroundProgressCallback);

struct GroundMethodInfo {
    std::int32_t id;            // value of GroundParams::algorithm
    const char* code;           // stable short name ("ptd", "csf", ...)
    const char* display_name;   // as offered to users
    const char* description;    // one line
    GroundPointFilter run;      // over full records
    GroundCompactFilter run_compact; // over compact XYZ records
    // True when the compact path sends its own closing message, so the
    // compact dispatcher adds none.
    bool compact_closes_itself;
    // Over compact XYZ records with the messages and failures of `run` and the
    // mask `run` gives for the same coordinates, for a caller that keeps only
    // the mask (no terrain mesh is built); null for a method that reads more
    // of a record than its coordinates.
    GroundCompactFilter run_mask_only;
};

// The eight methods in id order (0 PTD ... 7 AMT v2).
const std::vector<GroundMethodInfo>& ground_methods();
// nullptr when no method has that id or code (codes compare case-blind).
const GroundMethodInfo* find_ground_method(std::int32_t id);
const GroundMethodInfo* find_ground_method(std::string_view code);

// Refuses only values of the selected method that would crash, hang or
// allocate without bound: a non-finite number anywhere, a cloth resolution or
// a PMF or SMRF cell size of 0 or less. The message names the option and the
// value. Everything the filters define for themselves runs as they define it
// (negative windows, cell sizes below a filter's floor, PTD's own checks,
// counts they clamp), so their own messages reach the user. An unknown
// `algorithm` passes: it yields an empty mask by contract.
bool check_ground_params(const GroundParams& params, std::string& error);

// Metres per unit of a cloud's axis as the filters take it: a value that is
// not a positive number counts as a metre.
inline double ground_unit_or_metre(double metres_per_unit)
{
    return std::isfinite(metres_per_unit) && metres_per_unit > 0.0 ? metres_per_unit : 1.0;
}

// How far, in the cloud's units (`params` as the dispatcher takes them: its
// lengths in metres, with the cloud's units), the ground verdict of a point
// depends on the points around it under these settings (the selected method's largest window, seed
// cell or cloth reach with its margin). With grids on the shared lattice
// (GroundParams::grid_anchor_x) a tile read with at least this buffer
// classifies its own points as the whole cloud does; only the points within
// this distance of the buffer's outer edge may differ. A Catalog run reads at
// least this buffer by default and warns when it is given less.
double ground_filter_reach(const GroundParams& params);

// The record with every metre-valued length of methods 0 to 6 expressed in the
// cloud's units (`horizontal_unit_m`, `vertical_unit_m`; a unit that is not a
// positive number counts as a metre). AMT v2's values and the units stay as
// they are: that filter converts its own after resolving its preset.
GroundParams ground_params_in_cloud_units(const GroundParams& params);

// The AMT v2 filter as a ground method: fills its parameters from the amt_*
// fields (mode clamped to 0..3), runs it and sends (98, "AMT v2: <n> candidate
// tests, <m> plane fits in <s.ssssss> s").
GroundResult run_amt(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress);
AMTFastParams amt_params_from(const GroundParams& params);

class GroundProcessor {
public:
    GroundProcessor() = default;
    // With a stop query (thread-safe; polled between the filter's passes and
    // inside its long loops): when it answers true the run ends within about
    // a second, its threads having finished, and the call returns a result
    // marked `stopped` with an empty mask after sending (100,
    // kGroundClassificationStopped). Without one, nothing changes.
    explicit GroundProcessor(GroundStopQuery stop) : stop_(std::move(stop)) {}

    // Full records. With `last_and_single_returns_only` and a mix of hidden
    // and last/single returns, only the latter are classified; hidden returns
    // stay 0. A standard exception from a filter (or a refused parameter)
    // becomes (100, "Ground classification failed: " + text) and a mask of
    // zeros of full length. Sends (100, "Ground classification complete") at
    // the end of a run; an empty cloud gives an empty result and no message.
    GroundResult classify(const std::vector<Point>& points, const GroundParams& params,
                          GroundProgressCallback progress) const;
    // The same run, messages and mask as classify, on a cloud the caller gives
    // up: where classify copies the last and single returns, this moves them
    // to the front of `points` and gives the memory of the rest back, so the
    // cloud is held once. Afterwards `points` holds the classified points in
    // their order (all of them when nothing was left out).
    GroundResult classify_in_place(std::vector<Point>& points, const GroundParams& params,
                                   GroundProgressCallback progress) const;
    // The same run, messages and mask as classify on a cloud the caller gives
    // up entirely: a method that reads only coordinates runs on x, y and z
    // copied out of the classified records, whose memory is given back as the
    // copy proceeds, so the cloud is never held as records and copies at once.
    // `points` is empty afterwards and the result holds no terrain mesh. A
    // method that reads whole records runs as classify_in_place runs it.
    GroundResult classify_consuming(std::vector<Point>& points, const GroundParams& params,
                                    GroundProgressCallback progress) const;
    // Compact records, always all points. Failures read "Compact ground
    // classification failed: ".
    GroundResult classify_xyz(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                              GroundProgressCallback progress) const;
    // Compact records with one byte per record, non-zero for a last or single
    // return: the return rule of classify on them. With
    // `last_and_single_returns_only` and a mix of both kinds, only the last
    // and single returns are classified and the others stay 0; otherwise (or
    // when the bytes do not match the records) every record takes part.
    GroundResult classify_xyz(const std::vector<TerrainWorkPoint>& points,
                              const std::vector<std::uint8_t>& last_or_single, const GroundParams& params,
                              GroundProgressCallback progress) const;
    GroundResult filter_ptd_xyz(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                                GroundProgressCallback progress) const;

private:
    // Runs `run` with the stop installed and the progress checking it; the
    // run's own processor calls (nested ones included) go through unchanged.
    template <class Run>
    GroundResult stoppable(GroundProgressCallback& progress, const Run& run) const;
    // The runs themselves, as described above without a stop.
    GroundResult classify_unstoppable(const std::vector<Point>& points, const GroundParams& params,
                                      GroundProgressCallback progress) const;
    GroundResult classify_in_place_unstoppable(std::vector<Point>& points, const GroundParams& params,
                                               GroundProgressCallback progress) const;
    GroundResult classify_consuming_unstoppable(std::vector<Point>& points, const GroundParams& params,
                                                GroundProgressCallback progress) const;
    GroundResult classify_xyz_unstoppable(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                                          GroundProgressCallback progress) const;

    GroundStopQuery stop_;
};

} // namespace tarvik
