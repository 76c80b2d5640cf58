#pragma once
// The second filling of the processing-report template: the header, dataset,
// input manifest, pipeline and performance tables, raster sections with
// statistic tiles and 16-bin histograms, extra terrain products (aspect as
// circular data), trees with a density map, the Catalog and the final
// products, drawn with the figure kit of report_figures_v2.h. Placeholders
// and blocks the template lacks are skipped; the modelling section is spliced
// in last.

#include <string>

#include "report/report_data.h"

namespace tarvik {

std::string render_report_html_v2(const ReportData& data, const std::string& template_html);

} // namespace tarvik
