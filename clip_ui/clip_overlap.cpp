/*
 * Decides whether the shapes of a clip meet the rectangle of the point cloud, and prepares those
 * shapes for the clip. tarvikCheckClipOverlap takes boxes through tarvikClipBoxToFeature, or reads
 * a vector file, settles which coordinate system its polygons are in, builds plot polygons and
 * counts those that touch. The touch test runs from cheap to costly: vertices, bounding boxes,
 * corners, then edges. One ClipCheckResult gathers features, notes and log lines on the way, and
 * finish stamps the verdict on it at each exit. Trouble with a CRS becomes a note in the status
 * and does not stop the check.
 */
#include "clip_ui/clip_overlap.h"

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <utility>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/vector_import.h"
#include "clip_ui/clip_plot_shapes.h"

namespace tarvik {

namespace {

using Vertex = std::pair<double, double>;

bool inRect(const Vertex& v, const ClipRect& r)
{
    return v.first >= r.min_x && v.first <= r.max_x && v.second >= r.min_y && v.second <= r.max_y;
}

// Two rectangles are apart when one ends before the other begins, in x or in y. The comparisons
// include equality, so x ranges 0..10 and 10..20 still touch.
bool rectsTouch(const ClipRect& a, const ClipRect& b)
{
    return a.min_x <= b.max_x && a.max_x >= b.min_x && a.min_y <= b.max_y && a.max_y >= b.min_y;
}

// Even-odd rule: a ray runs from the point towards larger x and each edge it crosses flips the
// answer. For the square (0,0)-(10,10) and the point (5,5), the side at x = 10 flips once and the
// side at x = 0 does not, which gives inside. Both ends of an edge use the same strict y test, so
// a ray through a vertex is not counted twice where the ring passes on through it.
bool insideRing(const std::vector<Vertex>& ring, double px, double py)
{
    bool inside = false;
    // j trails i by one and begins at the last vertex, so the closing edge is tested without the
    // ring repeating its first point. An empty ring skips the loop, although size() - 1 wraps
    // around.
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const auto [xi, yi] = ring[i];
        const auto [xj, yj] = ring[j];
        // The tiny term keeps a horizontal edge, which never flips, from
        // dividing by zero.
        if ((yi > py) != (yj > py) && px < (py - yi) * (xj - xi) / (yj - yi + 1e-30) + xi)
            inside = !inside;
    }
    return inside;
}

// Tells on which side of the line a-b the point c lies: 1 left, -1 right, 0 on the line. With a
// (0,0), b (10,0) and c (5,2) the cross product is 10 * 2 - 0 * 5 = 20, so 1. The tolerance
// applies to that product, not to a distance.
int orientSign(const Vertex& a, const Vertex& b, const Vertex& c)
{
    const double v = (b.first - a.first) * (c.second - a.second) - (b.second - a.second) * (c.first - a.first);
    return v > 1e-12 ? 1 : (v < -1e-12 ? -1 : 0);
}

// Each segment must have its two ends on different sides of the other's line. A sign of 0 differs
// from 1 and from -1, so an end that lies on the other segment counts as a crossing, while two
// segments on one line give 0 four times and do not.
bool properlyCross(const Vertex& p1, const Vertex& p2, const Vertex& q1, const Vertex& q2)
{
    return orientSign(p1, p2, q1) != orientSign(p1, p2, q2) && orientSign(q1, q2, p1) != orientSign(q1, q2, p2);
}

bool readCrs(const std::string& text, OGRSpatialReference& srs)
{
    // Keeps x as easting or longitude and y as northing or latitude. Without it EPSG:4326 would
    // expect latitude first, and transformed vertices would come out with their axes swapped.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // Limited: a CRS text never makes GDAL open a file or fetch a URL.
    return !text.empty() &&
           srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) == OGRERR_NONE;
}

} // namespace

// Each ring is tested on its own and the first hit ends the search. Three cases need separate
// tests: a ring vertex inside the rectangle, a ring that swallows the rectangle, and a ring that
// passes across it with neither.
bool tarvikPolygonTouchesRect(const MetricPolygon& feature, const ClipRect& rect)
{
    const std::array<Vertex, 4> corners{Vertex{rect.min_x, rect.min_y}, Vertex{rect.max_x, rect.min_y},
                                        Vertex{rect.max_x, rect.max_y}, Vertex{rect.min_x, rect.max_y}};
    for (const auto& ring : feature.rings) {
        if (ring.size() < 3)
            continue;
        // The bounding box begins at the first vertex; a box begun at zero would stretch to the
        // origin and defeat the quick rejection below.
        ClipRect box{ring[0].first, ring[0].second, ring[0].first, ring[0].second};
        for (const Vertex& v : ring) {
            if (inRect(v, rect))
                return true;
            box.min_x = std::min(box.min_x, v.first);
            box.max_x = std::max(box.max_x, v.first);
            box.min_y = std::min(box.min_y, v.second);
            box.max_y = std::max(box.max_y, v.second);
        }
        if (!rectsTouch(box, rect))
            continue;
        for (const Vertex& c : corners)
            if (insideRing(ring, c.first, c.second))
                return true;
        // Catches a strip that crosses the rectangle without a vertex or a corner inside the
        // other. For the rectangle 0..10 in x and y, a strip from x = -5 to 15 and y = 4 to 6 is
        // found by its long edges alone.
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
            for (std::size_t k = 0; k < corners.size(); ++k)
                if (properlyCross(ring[j], ring[i], corners[k], corners[(k + 1) % corners.size()]))
                    return true;
    }
    return false;
}

bool tarvikAnyPolygonTouchesRect(const std::vector<MetricPolygon>& features, const ClipRect& rect)
{
    for (const MetricPolygon& f : features)
        if (tarvikPolygonTouchesRect(f, rect))
            return true;
    return false;
}

bool tarvikClipBoxToFeature(const ClipRect& box, const std::string& name, std::int64_t id, const ClipRect& reference,
                            std::vector<MetricPolygon>& features)
{
    // The negated comparisons also refuse a box with a NaN bound, which a plain "max <= min" would
    // let through. A box of zero width or height is refused too.
    if (!(box.max_x > box.min_x) || !(box.max_y > box.min_y) || !rectsTouch(box, reference))
        return false;
    MetricPolygon feature;
    feature.id = id;
    feature.name = name;
    feature.rings.push_back({{box.min_x, box.min_y}, {box.max_x, box.min_y}, {box.max_x, box.max_y},
                             {box.min_x, box.max_y}});
    features.push_back(std::move(feature));
    return true;
}

bool tarvikCrsTextsSame(const std::string& a, const std::string& b)
{
    // The texts are compared as parsed systems, not as strings, so an EPSG code and a WKT of the
    // same system can match.
    register_ogr_drivers();
    OGRSpatialReference sa;
    OGRSpatialReference sb;
    if (!readCrs(a, sa) || !readCrs(b, sb))
        return false;
    return sa.IsSame(&sb) != 0;
}

} // namespace tarvik

namespace tarvik {

namespace {

// Callers move their result in, so the feature list is not copied. ok and style are independent: a
// partial overlap is ok but takes the warning colour.
ClipCheckResult finish(ClipCheckResult r, bool ok, std::string status, const char* style)
{
    r.ok = ok;
    r.status = std::move(status);
    r.style = style;
    return r;
}

// Changes A to Z alone. The bytes of multi-byte UTF-8 letters pass through unchanged, so "É" and
// "é" stay different names.
std::string lowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Every vertex from `from` to `to`; false (and `import` unchanged) when a CRS
// does not read, no transformation exists, a vertex fails or there is nothing
// to transform.
bool transformImport(VectorImport& import, const std::string& from, const std::string& to)
{
    if (import.parts.empty())
        return false;
    OGRSpatialReference source;
    OGRSpatialReference target;
    if (!readCrs(from, source) || !readCrs(to, target))
        return false;
    std::unique_ptr<OGRCoordinateTransformation> transform(OGRCreateCoordinateTransformation(&source, &target));
    if (!transform)
        return false;
    // The work is done on a copy, because a vertex that fails halfway would otherwise leave some
    // parts in the old system and some in the new.
    VectorImport copy = import;
    for (VectorPart& part : copy.parts)
        for (VectorVertex& v : part.points)
            if (!transform->Transform(1, &v.x, &v.y))
                return false;
    // Records the new system with the moved vertices, so that the rest of the check sees these
    // polygons as lying in the point cloud's CRS.
    copy.crs_wkt = crs_text_wkt(to);
    import = std::move(copy);
    return true;
}

} // namespace

bool tarvikVectorHoldsPoints(const std::string& path)
{
    register_ogr_drivers();
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds)
        return false;
    bool points = false;
    if (GDALDatasetGetLayerCount(ds) > 0) {
        // wkbFlatten drops the Z and M variants, so a layer of 3D points counts as points. The
        // type is the one the layer declares; features are not looked at.
        const OGRwkbGeometryType type = wkbFlatten(OGR_L_GetGeomType(GDALDatasetGetLayer(ds, 0)));
        points = type == wkbPoint || type == wkbMultiPoint;
    }
    GDALClose(ds);
    return points;
}

ClipRect tarvikClipRectUnion(const ClipRect& a, const ClipRect& b)
{
    return {std::min(a.min_x, b.min_x), std::min(a.min_y, b.min_y), std::max(a.max_x, b.max_x),
            std::max(a.max_y, b.max_y)};
}

ClipCheckResult tarvikCheckClipOverlap(const ClipCheckInput& in)
{
    ClipCheckResult r;
    ClipRect reference = in.full_extent;
    bool narrower = false;
    if (!in.ticked_extents.empty()) {
        // The union grows from the first extent, since a default ClipRect sits at the origin and
        // would pull the result there. Extents 0..10 and 20..30 in x give 0..30.
        reference = in.ticked_extents.front();
        for (const ClipRect& e : in.ticked_extents)
            reference = tarvikClipRectUnion(reference, e);
        // True when the ticked files cover less than the whole set of sources. It serves the hint
        // about unticked files at the end.
        narrower = reference.min_x > in.full_extent.min_x || reference.max_x < in.full_extent.max_x ||
                   reference.min_y > in.full_extent.min_y || reference.max_y < in.full_extent.max_y;
    }

    if (in.geometry == 0) {
        if (in.rows.empty()) {
            if (tarvikClipBoxToFeature(in.box, "bbox", 1, reference, r.features))
                return finish(std::move(r), true, "Overlap validated: BBox intersects the LiDAR coverage.",
                              kClipStatusPass);
            return finish(std::move(r), false,
                          "Invalid or non-overlapping BBox. Min values must be smaller than Max values and intersect "
                          "the LiDAR extent.",
                          kClipStatusFailure);
        }
        int accepted = 0;
        for (std::size_t i = 0; i < in.rows.size(); ++i) {
            const ClipBoxRow& row = in.rows[i];
            // Ids follow the row numbers, skipped rows included: with rows 1 and 3 accepted the
            // features carry ids 1 and 3, which also go into the default names.
            const std::int64_t id = static_cast<std::int64_t>(i) + 1;
            const std::string name = row.name.empty() ? "BBox_" + std::to_string(id) : row.name;
            if (row.complete && tarvikClipBoxToFeature(row.box, name, id, reference, r.features))
                ++accepted;
        }
        if (accepted > 0)
            return finish(std::move(r), true,
                          "Overlap validated: " + std::to_string(accepted) + " BBox(es) will be clipped.",
                          kClipStatusPass);
        return finish(std::move(r), false, "No valid BBoxes in the list overlap the extent of the ticked input file(s).",
                      kClipStatusFailure);
    }

    std::error_code ec;
    // The error_code overload reports an unreadable path as "not a file" instead of throwing.
    if (in.vector_path.empty() || !std::filesystem::is_regular_file(in.vector_path, ec))
        return finish(std::move(r), false, "Select an existing shapefile/vector dataset.", kClipStatusFailure);
    register_ogr_drivers();
    VectorImport record;
    std::string error;
    if (!load_vector_features(in.vector_path, "", record, error))
        return finish(std::move(r), false, "Vector read failed: " + error, kClipStatusFailure);
    r.vector_holds_points = tarvikVectorHoldsPoints(in.vector_path);
    if (r.vector_holds_points && !(in.plot_size > 0.0))
        return finish(std::move(r), false,
                      "This vector holds points (plot centres), not plots. Tick Circular plot or Square plot and "
                      "enter its radius or side length in metres, or make polygons first with Vector > Buffer.",
                      kClipStatusWarning);
    if (r.vector_holds_points)
        savePointPlotShape(QString::fromStdString(in.vector_path), PointPlotShape{in.square_plots, in.plot_size, ""});

    // Which CRS the polygons are in, and whether they must be moved into the
    // point cloud's.
    const std::string& chosen = in.chosen_crs;
    const std::string& cloud = in.cloud_crs;
    bool chosenFailed = false;
    // The chosen CRS counts for a file that records none, and a transform is needed when it
    // differs from the cloud's. An unreadable text also compares as different, so it reaches
    // transformImport, fails there and is explained in the note.
    if (!chosen.empty() && record.crs_wkt.empty() && !cloud.empty() && !tarvikCrsTextsSame(chosen, cloud)) {
        if (transformImport(record, chosen, cloud)) {
            r.transformed_from = chosen;
            r.transformed_to = cloud;
            r.crs_note = "The polygon file records no coordinate reference system, so the polygons were read as " +
                         chosen + " and transformed to the point-cloud CRS " + cloud + ".";
            r.log.push_back("Clip: the polygon file has no CRS, so the polygons were read as " + chosen +
                            " and transformed to " + cloud + ".");
        } else {
            chosenFailed = true;
            r.crs_note = "The polygon file records no coordinate reference system and the transform from " + chosen +
                         " to the point-cloud CRS " + cloud + " failed, so the coordinates were used as they are.";
        }
    } else if (!chosen.empty() && !record.crs_wkt.empty()) {
        r.log.push_back("Clip: the polygon CRS chosen in the panel was ignored because the shapefile already declares "
                        "its own CRS.");
    }
    // Read after a possible transform, so for polygons moved from the chosen CRS this already
    // identifies the point cloud's system.
    r.declared_crs = crs_identify(record.crs_wkt);
    if (cloud.empty()) {
        if (!r.declared_crs.empty())
            r.crs_note = "The point cloud has no coordinate reference system assigned, so the polygons are used as "
                         "they are. Assign the same CRS to the LAS/LAZ source (Raster/Vector > Assign CRS) if the "
                         "layers do not line up.";
    } else if (r.declared_crs.empty()) {
        if (!chosenFailed && r.transformed_from.empty())
            r.crs_note = "The polygon file records no coordinate reference system, so its coordinates are used as "
                         "they are while the point cloud is in " +
                         cloud + ". If the polygons do not line up, assign the CRS to the vector (Tools > Vector > "
                                 "Assign Vector CRS) or reproject it to " +
                         cloud + ".";
    } else if (!tarvikCrsTextsSame(record.crs_wkt, cloud) && r.transformed_from.empty()) {
        VectorImport reprojected;
        std::string reprojectError;
        const bool done = load_vector_features(in.vector_path, cloud, reprojected, reprojectError) &&
                          !reprojected.parts.empty();
        const std::string& declared = r.declared_crs;
        if (!done) {
            r.crs_note = "The polygons are in " + declared + " and the point cloud is in " + cloud +
                         " and the transform could not be applied (" + reprojectError + "). Reproject the vector to " +
                         cloud + " with Tools > Vector > Reproject Vector.";
        } else {
            // Both placements are tried, because a file can declare the wrong CRS. Polygons stored
            // in degrees near x = 24 cannot touch a cloud near x = 500000, but their transformed
            // copy can, and then the copy is used. When both touch, the stored coordinates stay
            // and the user is warned.
            const bool storedTouch = tarvikAnyPolygonTouchesRect(build_plot_polygons(record), reference);
            const bool movedTouch = tarvikAnyPolygonTouchesRect(build_plot_polygons(reprojected), reference);
            if (movedTouch && !storedTouch) {
                record = std::move(reprojected);
                r.transformed_from = declared;
                r.transformed_to = cloud;
                r.log.push_back("Clip: the polygons are in " + declared + " and the point cloud is in " + cloud +
                                ", so the polygons were transformed to " + cloud + " before the overlap test.");
            } else if (movedTouch) {
                r.crs_note = "Heads-up: the polygon file declares " + declared + " while the point cloud is in " +
                             cloud + ", and the same coordinates overlap in both. If the clip selects nothing, the CRS "
                                     "assignment on the vector is the first thing to check (Tools > Vector > Assign "
                                     "Vector CRS), or reproject it to " +
                             cloud + ".";
            } else {
                r.crs_note = "The polygon file declares " + declared + " and the point cloud is in " + cloud +
                             "; transforming the polygons to " + cloud +
                             " did not produce an overlap either, so check which CRS the vector really is (Tools > "
                             "Vector > Assign Vector CRS).";
            }
        }
    }

    // Plot sizes are metres, laid in the units of the coordinates: a file
    // without a CRS has its coordinates taken as the point cloud's, so its
    // plots take the cloud's units (feet for a cloud in feet).
    if (record.crs_wkt.empty() && !cloud.empty()) {
        VectorImport laid = record;
        laid.crs_wkt = crs_text_wkt(cloud);
        r.features = build_plot_polygons(laid);
    } else {
        r.features = build_plot_polygons(record);
    }
    if (!in.name_field.empty()) {
        // Field names are matched without regard to ASCII case. A feature whose attribute is empty
        // keeps the name it was built with.
        const std::string wanted = lowerAscii(in.name_field);
        for (MetricPolygon& f : r.features)
            for (const auto& [key, value] : f.attributes)
                if (!value.empty() && lowerAscii(key) == wanted) {
                    f.name = value;
                    break;
                }
    }
    if (r.features.empty())
        return finish(std::move(r), false, "The vector dataset contains no polygon features.", kClipStatusFailure);

    std::size_t touching = 0;
    for (const MetricPolygon& f : r.features)
        touching += tarvikPolygonTouchesRect(f, reference) ? 1 : 0;
    const std::string total = std::to_string(r.features.size());
    // One touching polygon is enough for ok. With 3 of 5 touching the clip may run, in the warning
    // colour.
    if (touching > 0) {
        std::string status = "Overlap validated: " + std::to_string(touching) + " of " + total +
                             " polygon feature(s) intersect the LiDAR coverage. Non-overlapping polygons will "
                             "produce no output.";
        if (!r.transformed_from.empty())
            status += " The polygons were transformed from " + r.transformed_from + " to the point-cloud CRS " +
                      r.transformed_to + ".";
        if (!r.crs_note.empty())
            status += " " + r.crs_note;
        // The pass colour needs an empty note as well. A file reprojected from its declared CRS
        // can still pass, since that path writes to the log and leaves the note empty.
        const bool clean = r.crs_note.empty() && touching == r.features.size();
        return finish(std::move(r), true, std::move(status), clean ? kClipStatusPass : kClipStatusWarning);
    }
    std::string tail = r.crs_note.empty()
                           ? " Polygon CRS: " + (r.declared_crs.empty() ? std::string("not recorded in the file")
                                                                        : r.declared_crs) +
                                 ". Point-cloud CRS: " + (cloud.empty() ? std::string("not assigned") : cloud) + "."
                           : " " + r.crs_note;
    // Tests again with the full extent: a hit here means that the polygons lie over files which
    // are loaded but not ticked.
    if (narrower && tarvikAnyPolygonTouchesRect(r.features, in.full_extent))
        tail += " Note: the polygons do overlap other loaded file(s) that are not ticked in the input list above, so "
                "tick the file(s) you meant to clip.";
    return finish(std::move(r), false,
                  "No overlap: none of the " + total +
                      " polygon feature(s) intersect the LiDAR coverage. The polygon and the point cloud must be in "
                      "the same coordinate system." +
                      tail,
                  kClipStatusFailure);
}

} // namespace tarvik
