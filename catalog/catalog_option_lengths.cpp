/*
 * Converts the length settings of one catalog run's options in place, from the units they were
 * given in to those of the source files. Each engine's parameter record goes to its own helper,
 * while the plain buffer, cell and density values are converted here.
 */
#include "catalog/catalog_option_lengths.h"

#include "workflow/parameter_lengths.h"

namespace tarvik {

// Call this once per options object: nothing checks whether `o` was already converted, so a second
// call would scale the values again.
void catalog_lengths_to_file(CatalogTerrainPipelineOptions& o, const LengthConversion& c) {
    o.lengths = c;
    ground_units_from(o.ground, c);
    dtm_lengths_to_file(o.dtm, c);
    normalization_lengths_to_file(o.normalization, c);
    // Converted whatever its value, unlike the Homogenize values below.
    o.buffer = c.x(o.buffer);
    o.index_cell = c.x(o.index_cell);
    chm_lengths_to_file(o.chm_params, c);
    grid_metrics_lengths_to_file(o.grid_params, c);
    // The further nodes of a kind measure in the same units as the first.
    for (CatalogTerrainPipelineOptions::GroundStep& step : o.more_grounds)
        ground_units_from(step.params, c);
    for (CatalogTerrainPipelineOptions::DtmStep& step : o.more_dtms)
        dtm_lengths_to_file(step.params, c);
    for (CatalogTerrainPipelineOptions::ChmStep& step : o.more_chms)
        chm_lengths_to_file(step.params, c);
    for (CatalogTerrainPipelineOptions::GridStep& step : o.more_grids)
        grid_metrics_lengths_to_file(step.params, c);
    for (CatalogTerrainPipelineOptions::NormalizationStep& step : o.more_normalizations)
        normalization_lengths_to_file(step.params, c);
    tree_lengths_to_file(o.tree_params, c);
    tree_analysis_lengths_to_file(o.tree_analysis, c);
    noise_lengths_to_file(o.noise_params, c);
    // A cell or density not above 0 asks for the step's own default.
    if (o.steps.homogenize_cell > 0.0)
        o.steps.homogenize_cell = c.x(o.steps.homogenize_cell);
    // A density counts per area, so it changes by the inverse square of the length factor: if
    // lengths double in number, 8 becomes 2.
    if (o.steps.homogenize_density > 0.0)
        o.steps.homogenize_density = c.per_area(o.steps.homogenize_density);
}

} // namespace tarvik
