#include "modelling/stands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <geodesic.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "modelling/detail/uncertainty_run.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"

namespace tarvik_aba {

namespace {

constexpr double kPi = 3.14159265358979323846;


// GDAL prints its own complaints about files it cannot open; the run reports
// its own message instead.

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const
    {
        if (dataset)
            GDALClose(GDALDataset::ToHandle(dataset));
    }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

struct FeatureDeleter {
    void operator()(OGRFeature* feature) const { OGRFeature::DestroyFeature(feature); }
};
struct TransformDeleter {
    void operator()(OGRCoordinateTransformation* ct) const { OGRCoordinateTransformation::DestroyCT(ct); }
};

std::string general6(double value)
{
    char buffer[64];
    const auto out = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, out.ptr);
}

// |area| of a ring of lon/lat degrees on the ellipsoid, in square metres.
double ring_geodesic_area(const geod_geodesic& g, const OGRLinearRing& ring, double to_degrees)
{
    int n = ring.getNumPoints();
    if (n >= 2 && ring.getX(0) == ring.getX(n - 1) && ring.getY(0) == ring.getY(n - 1))
        --n; // the polygon routine closes the ring itself
    if (n < 3)
        return 0.0;
    std::vector<double> lats(static_cast<std::size_t>(n)), lons(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        lons[static_cast<std::size_t>(i)] = ring.getX(i) * to_degrees;
        lats[static_cast<std::size_t>(i)] = ring.getY(i) * to_degrees;
    }
    double area = 0.0;
    geod_polygonarea(&g, lats.data(), lons.data(), n, &area, nullptr);
    return std::fabs(area);
}

double geodesic_area(const geod_geodesic& g, const OGRGeometry& geometry, double to_degrees)
{
    switch (wkbFlatten(geometry.getGeometryType())) {
    case wkbPolygon: {
        const auto& polygon = *geometry.toPolygon();
        if (polygon.IsEmpty())
            return 0.0;
        double area = ring_geodesic_area(g, *polygon.getExteriorRing(), to_degrees);
        for (int i = 0; i < polygon.getNumInteriorRings(); ++i)
            area -= ring_geodesic_area(g, *polygon.getInteriorRing(i), to_degrees);
        return area;
    }
    case wkbMultiPolygon:
    case wkbGeometryCollection: {
        double area = 0.0;
        for (const OGRGeometry* part : *geometry.toGeometryCollection())
            area += geodesic_area(g, *part, to_degrees);
        return area;
    }
    case wkbCurvePolygon:
    case wkbMultiSurface: {
        std::unique_ptr<OGRGeometry> linear(geometry.getLinearGeometry());
        return linear ? geodesic_area(g, *linear, to_degrees) : 0.0;
    }
    default:
        return 0.0; // points and lines have no area
    }
}

std::shared_ptr<OGRSpatialReference> parse_user_crs(const std::string& text)
{
    tarvik::ensure_gdal_registered();
    auto srs = std::make_shared<OGRSpatialReference>();
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // A CRS text names a coordinate system, never a file or address to fetch.
    tarvik::QuietGdalErrors quiet;
    if (srs->SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
        OGRERR_NONE)
        return nullptr;
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

std::shared_ptr<OGRSpatialReference> traditional_copy(const OGRSpatialReference* srs)
{
    if (!srs)
        return nullptr;
    auto copy = std::shared_ptr<OGRSpatialReference>(srs->Clone());
    copy->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return copy;
}

// GeoPackage layers stored without a CRS report placeholder systems that name
// no real CRS.
bool is_placeholder_crs(const OGRSpatialReference& srs)
{
    const char* name = srs.GetName();
    return name && (std::string(name) == "Undefined geographic SRS" || std::string(name) == "Undefined Cartesian SRS");
}

std::string integer_text(long long value)
{
    char buffer[32];
    const auto out = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, out.ptr);
}

std::uint64_t block_key(std::int64_t cb, std::int64_t rb)
{
    return (static_cast<std::uint64_t>(cb) << 32) | static_cast<std::uint64_t>(rb);
}

} // namespace


double polygon_area(const OGRGeometry& geometry, const OGRSpatialReference* crs)
{
    double square_metres = 0.0;
    if (!crs) {
        square_metres = OGR_G_Area(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(&geometry)));
        require(std::isfinite(square_metres) && square_metres >= 0.0, "Could not calculate an area.");
        return square_metres / 10000.0;
    }
    const char* failure = "Could not calculate an area in this coordinate system.";
    if (crs->IsGeographic()) {
        OGRErr err = OGRERR_NONE;
        const double a = crs->GetSemiMajor(&err);
        require(err == OGRERR_NONE && a > 0.0, failure);
        const double inverse_flattening = crs->GetInvFlattening(&err);
        require(err == OGRERR_NONE, failure);
        const double f = inverse_flattening > 0.0 ? 1.0 / inverse_flattening : 0.0;
        // Angular unit in radians; coordinates in degrees give a factor of 1.
        const double radians = crs->GetAngularUnits(nullptr);
        double to_degrees = radians * 180.0 / kPi;
        if (std::fabs(to_degrees - 1.0) < 1e-12)
            to_degrees = 1.0;
        geod_geodesic g;
        geod_init(&g, a, f);
        square_metres = geodesic_area(g, geometry, to_degrees);
    } else {
        const double unit = crs->GetLinearUnits(nullptr);
        square_metres = OGR_G_Area(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(&geometry))) * unit * unit;
    }
    require(std::isfinite(square_metres) && square_metres >= 0.0, failure);
    return square_metres / 10000.0;
}

std::unique_ptr<OGRPolygon> cell_polygon(double centre_x, double centre_y, double width, double height)
{
    const double left = centre_x - width / 2.0;
    const double right = centre_x + width / 2.0;
    const double bottom = centre_y - height / 2.0;
    const double top = centre_y + height / 2.0;
    auto ring = std::make_unique<OGRLinearRing>();
    ring->addPoint(left, bottom);
    ring->addPoint(right, bottom);
    ring->addPoint(right, top);
    ring->addPoint(left, top);
    ring->addPoint(left, bottom);
    auto polygon = std::make_unique<OGRPolygon>();
    polygon->addRingDirectly(ring.release());
    return polygon;
}

std::size_t StandRegistry::index_of(const std::string& name)
{
    const auto found = index_.find(name);
    if (found != index_.end())
        return found->second;
    require(index_.size() < kMaxStandIds, "At most 10,000 stand IDs are supported per run.");
    StandSummary stand;
    stand.name = name;
    stands_.push_back(std::move(stand));
    const std::size_t index = stands_.size() - 1;
    index_.emplace(name, index);
    return index;
}

std::string stand_id_of_row(const std::vector<std::string>& row, int column)
{
    if (column < 0 || static_cast<std::size_t>(column) >= row.size())
        return {};
    return row[static_cast<std::size_t>(column)];
}

void append_polygon_rings(StandOutline& outline, const OGRGeometry& polygon)
{
    const auto add_ring = [&outline](const OGRLinearRing* ring) {
        if (!ring)
            return;
        std::vector<std::pair<double, double>> points;
        points.reserve(static_cast<std::size_t>(ring->getNumPoints()));
        for (int i = 0; i < ring->getNumPoints(); ++i)
            points.emplace_back(ring->getX(i), ring->getY(i));
        outline.rings.push_back(std::move(points));
    };
    const auto add_polygon = [&add_ring](const OGRPolygon& p) {
        add_ring(p.getExteriorRing());
        for (int i = 0; i < p.getNumInteriorRings(); ++i)
            add_ring(p.getInteriorRing(i));
    };
    const auto type = wkbFlatten(polygon.getGeometryType());
    if (type == wkbPolygon)
        add_polygon(*polygon.toPolygon());
    else if (type == wkbMultiPolygon)
        for (const OGRPolygon* part : *polygon.toMultiPolygon())
            add_polygon(*part);
}

namespace detail {

std::shared_ptr<OGRSpatialReference> parse_crs_text(const std::string& text) { return parse_user_crs(text); }

namespace {

// The polygons of a stand file, read and indexed by 64 × 64-cell blocks.
struct PolygonSource {
    std::vector<StandPolygon> polygons;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> blocks;
};

void read_stand_polygons(UncertaintyRun& run, StandRegistry& registry, PolygonSource& source)
{
    const UncertaintyOptions& request = run.request;
    UncertaintyResult& result = run.result;
    const PredictedGrid& grid = result.grid;
    tarvik::ensure_gdal_registered();
    require(OGRGeometryFactory::haveGEOS(), "Polygon intersections require a GDAL build with GEOS.");
    // Validity and transformation problems are reported by the run's own messages.
    tarvik::QuietGdalErrors quiet;
    std::string not_regular;
    require(tarvik::check_regular_dataset(request.stand_file, &not_regular), not_regular);
    DatasetPtr dataset(GDALDataset::Open(request.stand_file.string().c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    require(dataset != nullptr, "Could not open the stand polygon file.");
    OGRLayer* layer = request.polygon_layer.empty() ? (dataset->GetLayerCount() > 0 ? dataset->GetLayer(0) : nullptr)
                                                    : dataset->GetLayerByName(request.polygon_layer.c_str());
    require(layer != nullptr, "Polygon layer not found.");
    const int id_field = layer->GetLayerDefn()->GetFieldIndex(request.polygon_id.c_str());
    require(!request.polygon_id.empty() && id_field >= 0, "Choose the stand ID/name field.");

    std::shared_ptr<OGRSpatialReference> polygon_srs;
    if (!request.polygon_crs_override.empty()) {
        polygon_srs = parse_user_crs(request.polygon_crs_override);
        require(polygon_srs != nullptr, "Invalid assigned polygon CRS.");
    } else if (const OGRSpatialReference* own = layer->GetSpatialRef(); own && !is_placeholder_crs(*own)) {
        polygon_srs = traditional_copy(own);
    }
    if (!polygon_srs && run.grid_srs)
        run.coordinate_note = " The stand polygons have no CRS, so they were read in the grid CRS.";
    std::unique_ptr<OGRCoordinateTransformation, TransformDeleter> transform;
    if (polygon_srs && run.grid_srs && !polygon_srs->IsSame(run.grid_srs.get())) {
        transform.reset(OGRCreateCoordinateTransformation(polygon_srs.get(), run.grid_srs.get()));
        require(transform != nullptr, "Could not transform polygons into the grid CRS.");
    }

    const int nx = grid.cols;
    const int ny = grid.rows;
    std::vector<std::string> seen_ids;
    std::map<std::string, bool> seen;
    layer->ResetReading();
    for (;;) {
        std::unique_ptr<OGRFeature, FeatureDeleter> feature(layer->GetNextFeature());
        if (!feature)
            break;
        require(feature->IsFieldSetAndNotNull(id_field), "A polygon has a missing stand ID.");
        const std::string id = feature->GetFieldAsString(id_field);
        require(!id.empty() && id != kUnassignedCells && seen.emplace(id, true).second,
                "Polygon stand IDs must be nonempty, unique, and different from the reserved label [Unassigned "
                "cells]. Dissolve multiple features of the same stand first.");
        const OGRGeometry* geometry = feature->GetGeometryRef();
        const auto type = geometry ? wkbFlatten(geometry->getGeometryType()) : wkbUnknown;
        require(type == wkbPolygon || type == wkbMultiPolygon, "Stand features must be polygons or multipolygons.");
        std::unique_ptr<OGRGeometry> copy(geometry->clone());
        require(copy->IsValid(), "An invalid stand polygon must be repaired before importing.");
        if (transform) {
            require(copy->transform(transform.get()) == OGRERR_NONE,
                    "A polygon could not be transformed into the grid CRS.");
            require(copy->IsValid(), "Polygon is invalid after transformation.");
        }
        StandPolygon record;
        copy->getEnvelope(&record.envelope);
        record.stand = registry.index_of(id);
        result.stands[record.stand].polygon_ha = polygon_area(*copy, run.grid_srs.get());
        StandOutline outline;
        outline.name = id;
        append_polygon_rings(outline, *copy);
        result.stand_outlines.push_back(std::move(outline));
        record.geometry = std::move(copy);
        const std::size_t k = source.polygons.size();
        const OGREnvelope& e = record.envelope;
        source.polygons.push_back(std::move(record));

        // The envelope is widened by half a cell so that every cell it may touch is indexed.
        double cmin = std::floor((e.MinX - grid.x0) / grid.dx - 0.5);
        double cmax = std::ceil((e.MaxX - grid.x0) / grid.dx + 0.5);
        double rmin = std::floor((e.MinY - grid.y0) / grid.dy - 0.5);
        double rmax = std::ceil((e.MaxY - grid.y0) / grid.dy + 0.5);
        cmin = std::max(cmin, 0.0);
        rmin = std::max(rmin, 0.0);
        cmax = std::min(cmax, static_cast<double>(nx - 1));
        rmax = std::min(rmax, static_cast<double>(ny - 1));
        if (cmin <= cmax && rmin <= rmax) {
            const auto c0 = static_cast<std::int64_t>(cmin) / 64, c1 = static_cast<std::int64_t>(cmax) / 64;
            const auto r0 = static_cast<std::int64_t>(rmin) / 64, r1 = static_cast<std::int64_t>(rmax) / 64;
            for (std::int64_t cb = c0; cb <= c1; ++cb)
                for (std::int64_t rb = r0; rb <= r1; ++rb)
                    source.blocks[block_key(cb, rb)].push_back(k);
        }
        report_progress(run.progress, 0.06);
    }
    require(!source.polygons.empty(), "Polygon layer contains no stands.");
}

// Splits a cell among the polygons that cover it; the uncovered rest goes to
// "[Unassigned cells]".
void assign_cell_to_polygons(UncertaintyRun& run, StandRegistry& registry, const PolygonSource& source,
                             std::int64_t cell, const OGRPolygon& rectangle, double a)
{
    UncertaintyResult& result = run.result;
    const PredictedGrid& grid = result.grid;
    const std::int64_t col = cell % grid.cols;
    const std::int64_t row = cell / grid.cols;
    const auto found = source.blocks.find(block_key(col / 64, row / 64));
    std::vector<std::unique_ptr<OGRGeometry>> pieces;
    double sum = 0.0;
    if (found != source.blocks.end()) {
        OGREnvelope cell_envelope;
        rectangle.getEnvelope(&cell_envelope);
        for (std::size_t k : found->second) {
            const StandPolygon& polygon = source.polygons[k];
            if (!cell_envelope.Intersects(polygon.envelope))
                continue; // disjoint envelopes cannot share area
            std::unique_ptr<OGRGeometry> piece(rectangle.Intersection(polygon.geometry.get()));
            require(piece != nullptr, "Polygon/cell intersection failed.");
            if (piece->IsEmpty() || piece->getDimension() != 2)
                continue;
            const double piece_ha = polygon_area(*piece, run.grid_srs.get());
            if (piece_ha < a * 1e-10)
                continue;
            for (const auto& kept : pieces) {
                std::unique_ptr<OGRGeometry> overlap(piece->Intersection(kept.get()));
                require(overlap != nullptr, "Polygon overlap check failed.");
                if (!overlap->IsEmpty() && overlap->getDimension() == 2 && !run.request.independent_stand_summaries)
                    require(polygon_area(*overlap, run.grid_srs.get()) <= a * 1e-7,
                            "Stand polygons overlap within the mapped grid. Choose independent stand summaries to "
                            "allow overlaps, or repair boundaries for disjoint totals.");
            }
            result.stands[polygon.stand].cells.emplace_back(cell, piece_ha);
            sum += piece_ha;
            pieces.push_back(std::move(piece));
        }
    }
    double covered = 0.0;
    if (!pieces.empty()) {
        std::unique_ptr<OGRGeometry> merged(pieces.front()->clone());
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            merged.reset(merged->Union(pieces[i].get()));
            require(merged != nullptr, "Polygon union failed.");
        }
        covered = std::min(polygon_area(*merged, run.grid_srs.get()), a);
        result.repeated_polygon_ha += std::max(0.0, sum - covered);
        result.covered_ha += covered;
    }
    if (a - covered > a * 1e-7)
        result.stands[registry.index_of(kUnassignedCells)].cells.emplace_back(cell, a - covered);
}

struct StandRaster {
    std::vector<double> values;
    bool has_nodata = false;
    double nodata = 0.0;
};

void read_stand_raster(UncertaintyRun& run, StandRaster& raster)
{
    const PredictedGrid& grid = run.result.grid;
    tarvik::ensure_gdal_registered();
    DatasetPtr dataset;
    {
        std::string not_regular;
        require(tarvik::check_regular_dataset(run.request.stand_file, &not_regular), not_regular);
        tarvik::QuietGdalErrors quiet;
        dataset.reset(
            GDALDataset::Open(run.request.stand_file.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    }
    require(dataset != nullptr && dataset->GetRasterCount() == 1, "Stand-ID raster must have one band.");
    require(dataset->GetRasterXSize() == grid.cols && dataset->GetRasterYSize() == grid.rows,
            "Stand-ID raster dimensions must match the prediction grid.");
    const OGRSpatialReference* own = dataset->GetSpatialRef();
    require(own != nullptr && !own->IsEmpty(), "Stand-ID raster has no CRS.");
    const auto raster_srs = traditional_copy(own);
    require(run.grid_srs != nullptr && raster_srs->IsSame(run.grid_srs.get()),
            "Stand-ID raster CRS differs from the prediction grid. Reproject and align it first.");
    double transform[6] = {};
    require(dataset->GetGeoTransform(transform) == CE_None, "Stand-ID raster lacks a geotransform.");
    const double expected[6] = {grid.x0 - grid.dx / 2.0, grid.dx, 0.0, grid.y0 + grid.dy * (grid.rows - 0.5), 0.0,
                                -grid.dy};
    const double tolerance = 1e-6 * std::min(grid.dx, grid.dy);
    for (int i = 0; i < 6; ++i)
        require(std::fabs(transform[i] - expected[i]) < tolerance,
                "Stand-ID raster must be aligned with the prediction grid (including cell size and origin).");
    GDALRasterBand* band = dataset->GetRasterBand(1);
    raster.values.assign(static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows), 0.0);
    CPLErr read = CE_Failure;
    {
        tarvik::QuietGdalErrors quiet;
        read = band->RasterIO(GF_Read, 0, 0, grid.cols, grid.rows, raster.values.data(), grid.cols, grid.rows,
                              GDT_Float64, 0, 0, nullptr);
    }
    require(read == CE_None, "Could not read stand-ID raster.");
    int has_nodata = 0;
    raster.nodata = band->GetNoDataValue(&has_nodata);
    raster.has_nodata = has_nodata != 0;
}

std::string raster_stand_id(const StandRaster& raster, double v)
{
    if (!std::isfinite(v))
        return {};
    if (raster.has_nodata && std::isfinite(raster.nodata) && v == raster.nodata)
        return {};
    const double nearest = std::round(v);
    require(std::fabs(v - nearest) < 1e-8 && std::fabs(v) < 9e15, "Stand-ID raster values must be integer IDs.");
    return integer_text(static_cast<long long>(nearest));
}

void assign_by_id(StandRegistry& registry, UncertaintyResult& result, const std::string& id, std::int64_t cell,
                  double a)
{
    require(id != kUnassignedCells, "Rename the reserved stand ID [Unassigned cells] before importing.");
    const std::size_t stand = registry.index_of(id.empty() ? std::string(kUnassignedCells) : id);
    result.stands[stand].cells.emplace_back(cell, a);
}

} // namespace

void build_stands(UncertaintyRun& run)
{
    UncertaintyResult& result = run.result;
    const UncertaintyOptions& request = run.request;
    const PredictedGrid& grid = result.grid;
    result.stands.clear();
    result.stands.push_back(StandSummary{});
    result.stands[0].name = kEntireMappedArea;
    StandRegistry registry(result.stands);

    int stand_column = -1;
    PolygonSource polygons;
    StandRaster raster;
    if (request.stand_source == 1) {
        stand_column = run.grid_table.column_index(request.stand_column);
        require(!request.stand_column.empty() && stand_column >= 0, "Choose a gridmetrics stand-ID column.");
    } else if (request.stand_source == 2) {
        read_stand_polygons(run, registry, polygons);
    } else if (request.stand_source == 3) {
        read_stand_raster(run, raster);
    }

    const std::size_t n = run.cells.size();
    for (std::size_t j = 0; j < n; ++j) {
        if (j % 1024 == 0)
            report_progress(run.progress, 0.08 + 0.17 * static_cast<double>(j) / static_cast<double>(n));
        const std::int64_t cell = run.cells[j];
        const std::int64_t col = cell % grid.cols;
        const std::int64_t row = cell / grid.cols;
        const auto rectangle = cell_polygon(grid.x0 + static_cast<double>(col) * grid.dx,
                                            grid.y0 + static_cast<double>(row) * grid.dy, grid.dx, grid.dy);
        const double a = polygon_area(*rectangle, run.grid_srs.get());
        require(a > 0.0, "A grid cell has zero area.");
        result.stands[0].cells.emplace_back(cell, a);
        if (request.stand_source == 1) {
            assign_by_id(registry, result, stand_id_of_row(run.grid_table.rows[run.cell_rows[j]], stand_column), cell,
                         a);
        } else if (request.stand_source == 3) {
            const std::size_t raster_index = static_cast<std::size_t>(grid.rows - 1 - row) *
                                                 static_cast<std::size_t>(grid.cols) +
                                             static_cast<std::size_t>(col);
            assign_by_id(registry, result, raster_stand_id(raster, raster.values[raster_index]), cell, a);
        } else if (request.stand_source == 2) {
            assign_cell_to_polygons(run, registry, polygons, cell, *rectangle, a);
        }
    }
}

void summarise_stands(UncertaintyRun& run)
{
    UncertaintyResult& result = run.result;
    const std::vector<float>& values = result.grid.values;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (StandSummary& stand : result.stands) {
        double total = 0.0;
        for (const auto& [cell, w] : stand.cells)
            total += w;
        stand.valid_ha = total;
        if (stand.valid_ha == 0.0) {
            stand.mean = stand.spatial_sd = stand.variance_of_mean = stand.se = stand.lower = stand.upper = nan;
            continue;
        }
        double weighted = 0.0;
        for (const auto& [cell, w] : stand.cells)
            weighted += w * static_cast<double>(values[static_cast<std::size_t>(cell)]);
        stand.mean = weighted / stand.valid_ha;
        double spread = 0.0;
        for (const auto& [cell, w] : stand.cells) {
            const double d = static_cast<double>(values[static_cast<std::size_t>(cell)]) - stand.mean;
            spread += w * d * d;
        }
        stand.spatial_sd = std::sqrt(spread / stand.valid_ha);
    }

    if (run.request.stand_source != 2)
        return;
    long long intersecting = 0;
    for (std::size_t i = 1; i < result.stands.size(); ++i)
        if (result.stands[i].polygon_ha > 0.0 && result.stands[i].valid_ha > 0.0)
            ++intersecting;
    std::string report = "Polygon coverage: " + integer_text(intersecting) + " / " +
                         integer_text(static_cast<long long>(result.stand_outlines.size())) +
                         " stands intersect valid mapped cells; " + general6(result.covered_ha) +
                         " ha covered. Repeated area from stand overlaps: " +
                         general6(result.repeated_polygon_ha * 10000.0) + " m\u00b2. Grid CRS: " + run.request.crs +
                         ". ";
    if (result.repeated_polygon_ha > 1e-10)
        report += "Stands are summarized independently. Do not sum overlapping stand totals; Entire mapped area "
                  "counts cells once.";
    result.coverage_report = std::move(report);
    if (!run.request.coverage_preview_only)
        require(result.covered_ha > 0.0, "No stand polygon overlaps valid prediction cells after CRS alignment. "
                                         "Check the grid coordinates and assigned polygon CRS.");
}

} // namespace detail

} // namespace tarvik_aba
