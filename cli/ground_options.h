#pragma once
// The command-line options of the ground step, declared once for every tool
// that runs a ground filter (the ground tool, the catalog pipeline): the
// returns the filter searches among and one set per method, each option with
// its field of GroundParams and its range. Every default is the record's own
// (GroundParams, which the workflow node and the desktop tools start from as
// well), the method ids and words are the ground method table's. A tool joins
// the rows into its table and writes its own usage lines for them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli_options.h"
#include "terrain/ground_params.h"

namespace tarvik {

// "fast", "balanced", "high" (or "high_accuracy") into the AMT mode; any
// other word is refused with "Unknown AMT preset: <word>".
bool read_amt_preset(std::int32_t& mode, const std::string& value, std::string_view typed, std::string& error);

// The rows of every ground method's options. `Params` is the member path from
// the tool's parse target to its GroundParams (pointers on the way are
// followed). The rows carry no usage lines.
template <auto... Params>
constexpr auto cli_ground_method_options() {
    using Target = cli_detail::Root<Params...>;
    using G = GroundParams;
    return std::to_array<CliOption<Target>>({
        // Which returns are candidates: by default the last and single ones.
        cli_flag<false, Params..., &G::last_and_single_returns_only>({.names = {"--all-returns"}}),
        // Progressive TIN densification.
        cli_value<Params..., &G::ptd_seed_resolution>({.names = {"--ptd-res"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::ptd_max_angle_deg>({.names = {"--ptd-angle"}, .range = cli_from_to(0.0, 90.0)}),
        cli_value<Params..., &G::ptd_max_distance>({.names = {"--ptd-distance"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::ptd_spacing>({.names = {"--ptd-spacing"}, .range = cli_at_least(0.0)}),
        // Multiscale curvature classification.
        cli_value<Params..., &G::mcc_scale>({.names = {"--mcc-scale"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::mcc_curvature>({.names = {"--mcc-curvature"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::mcc_passes>({.names = {"--mcc-passes"}, .range = cli_at_least(1)}),
        // Cloth simulation.
        cli_value<Params..., &G::csf_cloth_resolution>({.names = {"--csf-resolution"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::csf_class_threshold>({.names = {"--csf-threshold"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::csf_rigidness>({.names = {"--csf-rigidness"}, .range = cli_from_to(1, 3)}),
        cli_value<Params..., &G::csf_iterations>({.names = {"--csf-iterations"}, .range = cli_at_least(1)}),
        cli_value<Params..., &G::csf_time_step>({.names = {"--csf-time-step"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::csf_slope_smooth>({.names = {"--csf-slope-smooth"}}),
        // Progressive morphological filter.
        cli_value<Params..., &G::pmf_cell_size>({.names = {"--pmf-cell"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::pmf_max_window_size>({.names = {"--pmf-window"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::pmf_slope>({.names = {"--pmf-slope"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::pmf_initial_distance>(
            {.names = {"--pmf-initial-distance"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::pmf_max_distance>({.names = {"--pmf-max-distance"}, .range = cli_at_least(0.0)}),
        // Simple morphological filter.
        cli_value<Params..., &G::smrf_cell>({.names = {"--smrf-cell"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::smrf_slope>({.names = {"--smrf-slope"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::smrf_window>({.names = {"--smrf-window"}, .range = cli_above(0.0)}),
        cli_value<Params..., &G::smrf_scalar>({.names = {"--smrf-scalar"}, .range = cli_at_least(0.0)}),
        cli_value<Params..., &G::smrf_threshold>({.names = {"--smrf-threshold"}, .range = cli_at_least(0.0)}),
        // AMT v2.
        cli_value_read_by<read_amt_preset, Params..., &G::amt_mode>({.names = {"--preset"}}),
    });
}

} // namespace tarvik
