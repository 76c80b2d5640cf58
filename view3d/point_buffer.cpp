/*
 * Gathers scene state into the inputs from which point vertices are filled, and supplies the
 * checks and lookups around that step. A signature snapshots the point storage and display
 * settings, so comparing two snapshots shows whether these have changed. For a fill, the caller
 * passes in the colour range and the shift; the visibility and colour callbacks then read the
 * model while the vertices and the drawn mask are written. That mask can afterwards be reduced to
 * a list of point indices.
 */
#include "view3d/point_buffer.h"

#include "scene/display_colors.h"
#include "scene/scene_model.h"

#include <algorithm>
#include <cmath>

namespace tarvik {

PointUploadSignature pointUploadSignature(const QtSceneModel& model)
{
    PointUploadSignature s;
    // An empty vector may still return a non-null data(), so null is forced here to make all empty
    // clouds compare equal on this field.
    s.firstPoint = model.points.empty() ? nullptr : static_cast<const void*>(model.points.data());
    s.pointCount = model.points.size();
    s.colorMode = model.colorMode;
    s.colorStyleGeneration = model.colorStyleGeneration;
    s.palette = model.paletteIndex;
    s.paletteReversed = model.reversePalette;
    s.normalizedDisplay = model.normalizedDisplay;
    s.opacity = model.pointOpacity;
    s.solidColor = model.singleColor;
    // Per-source style edits raise colorRevision without a new generation;
    // the display revision alone would miss them.
    s.displayRevision = model.displayRevision ^ (model.colorRevision * 0x9E3779B97F4A7C15ull);
    return s;
}

// Opacity may differ by up to 1e-9 and still match; every other field must be identical. The point
// address is only compared, so edits made in place show up only through the other fields.
bool sameUploadSignature(const PointUploadSignature& a, const PointUploadSignature& b)
{
    return a.firstPoint == b.firstPoint && a.pointCount == b.pointCount && a.colorMode == b.colorMode &&
           a.colorStyleGeneration == b.colorStyleGeneration && a.palette == b.palette &&
           a.paletteReversed == b.paletteReversed && a.normalizedDisplay == b.normalizedDisplay &&
           std::abs(a.opacity - b.opacity) <= 1e-9 && a.solidColor == b.solidColor &&
           a.displayRevision == b.displayRevision;
}

// The shift is the midpoint of the extent on each axis, so x from 100 to 300 gives 200. An axis
// whose midpoint is not finite falls back to 0 without affecting the other two.
std::array<double, 3> pointDisplayShift(const QtSceneModel& model)
{
    const Extent6& e = model.has_header_extent ? model.header_extent : model.extent;
    std::array<double, 3> shift{(e[0] + e[3]) * 0.5, (e[1] + e[4]) * 0.5, (e[2] + e[5]) * 0.5};
    for (double& v : shift)
        if (!std::isfinite(v))
            v = 0.0;
    return shift;
}

// The result is a view into the model, valid only until its elevations are resized or replaced. It
// is empty unless there is exactly one elevation per point.
std::span<const float> pointOrderElevations(const QtSceneModel& model)
{
    if (model.heightAboveGroundCloud && !model.normalizedDisplay &&
        model.pointElevations.size() == model.points.size())
        return model.pointElevations;
    return {};
}

// An empty source list counts as nothing hidden.
bool someSourcesHidden(const QtSceneModel& model)
{
    return std::find(model.source_enabled.begin(), model.source_enabled.end(), false) != model.source_enabled.end();
}

void fillScenePointVertices(const QtSceneModel& model, double low, double high,
                            const std::array<double, 3>& shift, std::span<PointVertex> vertices,
                            std::span<std::uint8_t> drawnMask)
{
    PointVertexFillInputs in;
    in.points = model.points;
    in.heightAboveGround = model.heightAboveGroundCloud;
    in.secondDisplaySwitch = model.normalizedDisplay;
    in.displayElevations = model.pointElevations;
    in.visibilityBits = model.visibility_mask;
    in.highlight = model.quickClipPreview;
    in.highlightColorChoice = model.quickClipKeepSelected;
    in.highlightBytes = model.quickClipMask;
    in.shiftX = shift[0];
    in.shiftY = shift[1];
    in.shiftZ = shift[2];
    in.colorLow = low;
    in.colorHigh = high;
    in.opacity = model.pointOpacity;
    in.isPointVisible = [&model](const Point& p, std::uint64_t i) {
        return model.isPointVisible(p, static_cast<std::size_t>(i));
    };
    const Point* first = model.points.data();
    const bool useElevations = model.heightAboveGroundCloud && !model.normalizedDisplay;
    // Sources coloured by a value of their own get that value's range; the
    // global mode keeps the range the pass was given.
    const PointColorRanges globalRanges = tarvikPointColorRanges(model, low, high);
    in.pointColor = [&model, first, useElevations, globalRanges](const Point& p, double lo, double hi) {
        // The colour follows the displayed elevation, not the stored height.
        Point shown = p;
        // The index comes from the address, so p must refer to an element of model.points; a copy
        // would give a meaningless index.
        const auto i = static_cast<std::size_t>(&p - first);
        if (useElevations && i < model.pointElevations.size())
            shown.z = model.pointElevations[i];
        PointColorRanges ranges = globalRanges;
        ranges.low = lo;
        ranges.high = hi;
        const QColor c = tarvikPointColor(model, shown, ranges);
        return PointDisplayColor{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                                 static_cast<std::uint8_t>(c.blue())};
    };
    fillPointVertices(in, vertices, drawnMask);
}

// Indices come out in ascending order, so a mask of 1, 0, 1 gives 0 and 2. They are stored in 32
// bits, which limits the mask size this can represent.
std::vector<std::uint32_t> markedPointIndices(std::span<const std::uint8_t> drawnMask)
{
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(std::count(drawnMask.begin(), drawnMask.end(), std::uint8_t(1))));
    for (std::size_t i = 0; i < drawnMask.size(); ++i)
        if (drawnMask[i])
            out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

} // namespace tarvik
