#pragma once
// The points of one rectangle of a streamed collection, at most about a given
// number, in the catalog's float frame. This is where the streamed display
// decides where its points come from: the collection's overview, the preview
// points of sources whose display pyramid is being built, the top-surface
// entries, the display pyramids, or the files themselves through their
// spatial index. The profile, the flight corridor and full-resolution clips
// call it with the display caches off, so that every point of the rectangle
// comes from the files and only the final thinning limits the count.
//
// Where tiles overlap, each place is read from one tile only: the overlap of
// two tiles is split at its middle, across its longer side.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/region_read_workers.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/point.h"

namespace tarvik {

// The rectangle is in the float frame (min below max). attribute_bits goes to
// every direct read (bit 1 intensity, bit 2 classification, bit 3 colour; the
// display passes 15). source_filter limits the sources read (none: all).
// top_view thins each source of the budgeted pass to its highest point per
// grid cell (the 2D map) instead of an even stride (the 3D view).
//
// True with the points (possibly fewer than the budget, or none); false with
// the reader's or pyramid's message, or with "Cancelled" when the process-wide
// cancel flag stopped the read (the output is then empty). Points of clip
// products are all kept, so they may carry the result over the budget.
// The catalog is only read; several calls may run at once.
bool stream_catalog_region(const std::shared_ptr<const StreamingProjectCatalog>& catalog, double min_x,
                           double min_y, double max_x, double max_y, std::uint64_t max_points,
                           std::int32_t attribute_bits, std::vector<Point>& points, std::string& error,
                           const std::optional<std::vector<std::uint64_t>>& source_filter = std::nullopt,
                           bool use_display_caches = true, bool top_view = false);

// True when a display read of the collection may draw a source from its top
// surface entry: only when the sources that have no display pyramid hold more
// points than a read decodes directly. Otherwise the top surfaces change no
// read's points.
bool region_reads_use_top_surfaces(const StreamingProjectCatalog& catalog);

// The part of each candidate read in a region: its header extent, narrowed
// where it overlaps another candidate so that the overlap is split at its
// middle, in x when it is at least as tall as wide, else in y. The western
// (southern) tile by header centre keeps the western (southern) half; on equal
// centres the earlier candidate does. Clip products are never narrowed, nor
// narrow others. File coordinates.
std::vector<RegionRect> region_core_rectangles(const std::vector<const CatalogSource*>& candidates);

// The top-view grid of a region in the float frame: cells of about
// area / budget, one spare column and row.
RegionTopGrid region_top_grid(double min_x, double min_y, double max_x, double max_y, std::uint64_t budget);

} // namespace tarvik
