#pragma once
// Text forms of the ground-filter, DTM and height-normalisation records. The
// key order and number form are part of the identity of cached terrain
// results: change neither without changing the cache key's version.

#include <string>
#include <string_view>

#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "terrain/height_normalization.h"

namespace tarvik {

std::string ground_params_to_text(const GroundParams& params);
// Members whose key is missing or unusable keep their values; members without
// a key (`last_and_single_returns_only`) are never touched.
void ground_params_from_text(std::string_view text, GroundParams& params);

std::string dtm_params_to_text(const DTMParams& params);
void dtm_params_from_text(std::string_view text, DTMParams& params);

// The scalars, then "terrain_classes_csv=" with the class codes joined by ",".
std::string normalization_params_to_text(const HeightNormalizationParams& params);
// One-byte codes and class values keep their low 8 bits; the class list is
// replaced only when at least one class was read.
void normalization_params_from_text(std::string_view text, HeightNormalizationParams& params);

} // namespace tarvik
