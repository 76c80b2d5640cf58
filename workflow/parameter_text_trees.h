#pragma once
// Text forms of the tree-detection and per-tree measurement records.

#include <string>
#include <string_view>

#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"

namespace tarvik {

std::string tree_params_to_text(const TreeDetectionParams& params);
// Members whose key is missing or unusable keep their values. The loader of a
// workflow calls TreeDetectionParams::repair_blank afterwards; this does not.
void tree_params_from_text(std::string_view text, TreeDetectionParams& params);

std::string tree_metrics_params_to_text(const TreeAnalysisParams& params);
// Besides the common rule: `alpha_radius_v2` falls back to the older key
// `alpha_radius` (its former default 0.75 and an absent key give 0, automatic),
// never to the value held before; then mode 0 turns the alpha volume and
// surface off, mode 2 keeps both as read, and any other mode turns the
// surface off.
void tree_metrics_params_from_text(std::string_view text, TreeAnalysisParams& params);

} // namespace tarvik
