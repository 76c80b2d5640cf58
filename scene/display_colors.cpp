/*
 * Turns point values, identifiers and ramp positions into display colours. A drawing pass first
 * has tarvikPointColorRanges work out its stretch ranges, then calls tarvikPointColor for each
 * point; that picks the style of the point's source or the model's own, and hands over to
 * tarvikColorByMode, which ends in tarvikRampColor for elevation and intensity. The ramp reads
 * either the fixed palette table or the custom stop list, which is shared by the whole process and
 * has to stay sorted. The polygon test and the percentile stand apart and keep no state.
 */
#include "scene/display_colors.h"

#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

struct Rgb {
    float r, g, b; // 0..1
};

// Unpacks red from the top byte of the 24 bits, then green, then blue: 0xff3300 becomes (1.0, 0.2,
// 0.0).
constexpr Rgb hex(std::uint32_t v)
{
    return Rgb{static_cast<float>((v >> 16) & 0xffu) / 255.0f, static_cast<float>((v >> 8) & 0xffu) / 255.0f,
               static_cast<float>(v & 0xffu) / 255.0f};
}

struct NamedPalette {
    const char* name;
    // Evenly spaced from 0 to 1, so a stop's place in the list is its position.
    std::vector<Rgb> stops;
};

const std::vector<NamedPalette>& namedPalettes()
{
    // The order is part of the interface: callers pass a row number as the palette,
    // kTarvikDefaultPalette counts on "Height" being row 14, and kTarvikCustomPalette has to equal
    // the number of rows. A row added or moved means changing those constants too.
    static const std::vector<NamedPalette> table = {
        {"Turbo", {hex(0x30123b), hex(0x466be3), hex(0x28bbec), hex(0x32f298), hex(0xa2fc3c), hex(0xf9ba38),
                   hex(0xe4450a), hex(0x7a0403)}},
        {"Viridis", {hex(0x440154), hex(0x3b528b), hex(0x21918c), hex(0x5ec962), hex(0xfde725)}},
        {"Grayscale", {hex(0x000000), hex(0xffffff)}},
        {"Terrain", {hex(0x0b3d02), hex(0x5f9f35), hex(0xc2a35b), hex(0xf2e7c4), hex(0xffffff)}},
        {"Magma", {hex(0x000004), hex(0x51127c), hex(0xb73779), hex(0xfc8961), hex(0xfcfdbf)}},
        {"Plasma", {hex(0x0d0887), hex(0x7e03a8), hex(0xcc4778), hex(0xf89540), hex(0xf0f921)}},
        {"Inferno", {hex(0x000004), hex(0x420a68), hex(0x932667), hex(0xdd513a), hex(0xfca50a), hex(0xfcffa4)}},
        {"Spectral", {hex(0x00204c), hex(0x2c7bb6), hex(0xabd9e9), hex(0xffffbf), hex(0xfdae61), hex(0xd7191c)}},
        {"Red-Blue", {hex(0x053061), hex(0x2166ac), hex(0xf7f7f7), hex(0xb2182b), hex(0x67001f)}},
        {"Cool-Warm", {hex(0x313695), hex(0x74add1), hex(0xffffbf), hex(0xf46d43), hex(0xa50026)}},
        {"Jet", {hex(0x0000ff), hex(0x00ffff), hex(0x00ff00), hex(0xffff00), hex(0xff0000)}},
        {"Ice", {hex(0x000033), hex(0x0000aa), hex(0x00aaff), hex(0xffffaa), hex(0xffffff)}},
        {"Fire", {hex(0x000000), hex(0x7f0000), hex(0xff3300), hex(0xffcc00), hex(0xffffff)}},
        {"Ocean", {hex(0x001219), hex(0x005f73), hex(0x0a9396), hex(0x94d2bd), hex(0xe9d8a6)}},
        {"Height", {hex(0x0000ff), hex(0x00eeee), hex(0xffff00), hex(0xff0000)}},
        {"Earth", {hex(0x3d405b), hex(0x81b29a), hex(0xf2cc8f), hex(0xe07a5f)}},
        {"Oranges", {hex(0xfff7ec), hex(0xfdbb84), hex(0xe34a33), hex(0x7f0000)}},
        {"Greens", {hex(0xf7fcf5), hex(0x74c476), hex(0x238b45), hex(0x00441b)}},
        {"Blues", {hex(0xf7fbff), hex(0x6baed6), hex(0x2171b5), hex(0x08306b)}},
        {"Purple-Red", {hex(0xfff7fb), hex(0xc994c7), hex(0xdd1c77), hex(0x67001f)}},
        {"Cividis", {hex(0x00224e), hex(0x324d70), hex(0x6c6b6b), hex(0xa98f52), hex(0xfdea45)}},
        {"Forest", {hex(0x061a0e), hex(0x155d27), hex(0x4aa64d), hex(0xa5d85f), hex(0xeef7b2)}},
        {"Canopy", {hex(0x193b2d), hex(0x3f7f52), hex(0x88b96b), hex(0xd9d98b), hex(0xf5e8b4)}},
        {"Deep Blue", {hex(0x0b1f33), hex(0x174a7e), hex(0x4f94c4), hex(0xa9d6e5), hex(0xf7fbff)}},
        {"Sunset", {hex(0x3b0f70), hex(0x8c2981), hex(0xde4968), hex(0xfe9f6d), hex(0xfcfdbf)}},
        {"Copper", {hex(0x111111), hex(0x7a3e00), hex(0xc97b26), hex(0xf0c36b), hex(0xfff4d6)}},
        {"Twilight", {hex(0x2b1055), hex(0x5b2a86), hex(0xb24a8d), hex(0xf28482), hex(0xf6bd60)}},
        {"Blue-Yellow",
         {hex(0x08306b), hex(0x2171b5), hex(0x6baed6), hex(0xfee391), hex(0xfec44f), hex(0xd95f0e)}},
        {"Purple-Green", {hex(0x40004b), hex(0x762a83), hex(0xf7f7f7), hex(0x7fbf7b), hex(0x00441b)}},
        {"Red-Yellow-Green",
         {hex(0x7f0000), hex(0xd7301f), hex(0xfc8d59), hex(0xfee08b), hex(0x91cf60), hex(0x1a9850), hex(0x006837)}},
    };
    return table;
}

const std::array<QColor, 8>& classColours()
{
    // Looked up with the low three bits of the classification, so the table needs exactly eight
    // entries.
    static const std::array<QColor, 8> table = {
        QColor(160, 160, 164), QColor(128, 128, 128), QColor(140, 92, 50), QColor(255, 255, 0),
        QColor(0, 255, 0),     QColor(20, 160, 20),   QColor(255, 0, 0),  QColor(0, 255, 255),
    };
    return table;
}

QColor greyFallback() { return QColor(128, 128, 128); }

} // namespace

const std::vector<QString>& tarvikPaletteNames()
{
    // Built from the palette table itself, so names and ramp indices cannot drift apart.
    static const std::vector<QString> names = [] {
        std::vector<QString> out;
        for (const NamedPalette& p : namedPalettes())
            out.push_back(QString::fromLatin1(p.name));
        return out;
    }();
    return names;
}

QColor tarvikRampColor(double t, int palette, bool reverse)
{
    // Tested before the clamp, which would let a NaN through to the conversion to an index below.
    if (!std::isfinite(t))
        return greyFallback();
    t = std::clamp(t, 0.0, 1.0);
    // Reversal comes before the choice of palette, so it works for the custom stops as well.
    if (reverse)
        t = 1.0 - t;
    if (palette == kTarvikCustomPalette)
        return tarvikInterpolateStops(t, tarvikCustomPaletteStops());

    const std::vector<NamedPalette>& table = namedPalettes();
    // An index outside the table takes the nearest row: -1 gives row 0 and 31 gives row 29. Only
    // 30 itself means the custom palette.
    const int index = std::clamp(palette, 0, static_cast<int>(table.size()) - 1);
    const std::vector<Rgb>& c = table[static_cast<std::size_t>(index)].stops;
    const std::size_t n = c.size();
    // A single stop has no segment to blend, and n - 2 below would wrap around.
    if (n == 1)
        return QColor::fromRgbF(c[0].r, c[0].g, c[0].b);
    const double s = t * static_cast<double>(n - 1);
    // The segment index stops at n - 2 so that c[i + 1] exists. With five stops, t = 0.6 gives s =
    // 2.4, hence segment 2 and f = 0.4; t = 1 gives s = 4, hence segment 3 and f = 1, which is
    // exactly the last stop.
    const std::size_t i = std::min(static_cast<std::size_t>(std::floor(s)), n - 2);
    const double f = s - static_cast<double>(i);
    const auto mix = [f](float a, float b) { return static_cast<float>(a + (b - a) * f); };
    return QColor::fromRgbF(mix(c[i].r, c[i + 1].r), mix(c[i].g, c[i + 1].g), mix(c[i].b, c[i + 1].b), 1.0f);
}

QColor tarvikRampColorInRange(double value, int palette, bool reverse, double low, double high)
{
    // The floor on the width avoids a division by zero when low equals high: a value at low then
    // takes the start of the ramp and any clearly larger one the end.
    return tarvikRampColor((value - low) / std::max(high - low, 1e-12), palette, reverse);
}

std::vector<TarvikPaletteStop> tarvikDefaultCustomPaletteStops()
{
    return {{0.0, QColor(0x00, 0x1a, 0x70)},
            {0.25, QColor(0x00, 0xb8, 0xd4)},
            {0.5, QColor(0x3d, 0xdc, 0x84)},
            {0.75, QColor(0xff, 0xe4, 0x5e)},
            {1.0, QColor(0xd7, 0x19, 0x1c)}};
}

std::vector<TarvikPaletteStop>& tarvikCustomPaletteStops()
{
    // Starts from the defaults on first use; the reference handed out is the live list, not a
    // copy.
    static std::vector<TarvikPaletteStop> stops = tarvikDefaultCustomPaletteStops();
    return stops;
}

std::vector<TarvikPaletteStop> tarvikCustomPaletteCopy() { return tarvikCustomPaletteStops(); }

void tarvikSetCustomPaletteStops(const std::vector<TarvikPaletteStop>& stops)
{
    std::vector<TarvikPaletteStop> copy = stops;
    // NaN becomes 0 because the sort needs positions that can be ordered, and clamp would leave a
    // NaN as it is.
    for (TarvikPaletteStop& stop : copy)
        stop.first = std::isnan(stop.first) ? 0.0 : std::clamp(stop.first, 0.0, 1.0);
    // Stable, so stops at the same position keep the caller's order. Two stops at 0.5 make a hard
    // edge: 0.5 itself shows the first one's colour, and values just above start from the
    // second's.
    std::stable_sort(copy.begin(), copy.end(),
                     [](const TarvikPaletteStop& a, const TarvikPaletteStop& b) { return a.first < b.first; });
    if (copy.size() < 2)
        return;
    tarvikCustomPaletteStops() = std::move(copy);
}

QColor tarvikInterpolateStops(double t, const std::vector<TarvikPaletteStop>& stops)
{
    if (stops.empty())
        return QColor(255, 255, 255);
    // Outside the stops the end colours continue unchanged. For a finite t these two tests also
    // deal with a one-stop list, so the search below has at least two stops.
    if (t <= stops.front().first)
        return stops.front().second;
    if (t >= stops.back().first)
        return stops.back().second;
    std::size_t k = 1;
    // Finds the first stop at or beyond t. With the default stops, t = 0.6 ends at k = 3, between
    // 0.5 and 0.75, and f becomes 0.4.
    while (k < stops.size() - 1 && t > stops[k].first)
        ++k;
    const TarvikPaletteStop& a = stops[k - 1];
    const TarvikPaletteStop& b = stops[k];
    const double f = (t - a.first) / std::max(b.first - a.first, 1e-12);
    const auto mix = [f](float x, float y) { return static_cast<float>(x + (y - x) * f); };
    return QColor::fromRgbF(mix(a.second.redF(), b.second.redF()), mix(a.second.greenF(), b.second.greenF()),
                            mix(a.second.blueF(), b.second.blueF()), 1.0f);
}

QColor tarvikColorByMode(const Point& point, int mode, double low, double high, int palette, bool reverse)
{
    // Keeps the divisions below defined for flat data, where low equals high.
    const double range = std::max(high - low, 1e-9);
    switch (mode) {
    case 0: {
        // A point stored as pure black counts as having no colour and falls through to the
        // elevation grey.
        if (point.has_rgb != 0 && (point.red != 0 || point.green != 0 || point.blue != 0))
            return QColor(point.red, point.green, point.blue, 255);
        double g = (static_cast<double>(point.z) - low) / range;
        // A NaN elevation takes the lowest grey rather than an undefined cast.
        g = std::isnan(g) ? 0.0 : std::clamp(g, 0.0, 1.0);
        // Greys run from 60 to 170, so the lowest point is not black and the highest not white; g
        // = 0.5 gives 115.
        const int level = static_cast<int>(g * 110.0) + 60;
        return QColor(level, level, level, 255);
    }
    case 3:
        // Codes above 7 wrap round and share a colour: 9 takes entry 1.
        return classColours()[point.classification & 7u];
    case 4: {
        const std::uint32_t id = point.tree_id;
        // Identifier 0 gets a plain grey; multiplied below, it would come out black.
        if (id == 0)
            return QColor(128, 128, 128, 255);
        // The unsigned product wraps at 32 bits and scatters neighbouring identifiers over unlike
        // colours, the same ones on each run. Identifier 1 gives 0x9e3779b1, whose lower three
        // bytes make (55, 121, 177).
        const std::uint32_t h = id * 0x9e3779b1u;
        return QColor(static_cast<int>((h >> 16) & 255u), static_cast<int>((h >> 8) & 255u),
                      static_cast<int>(h & 255u), 255);
    }
    default: {
        // Mode 2 reads intensity, while mode 1 and any unlisted mode read elevation.
        const double v = mode == 2 ? static_cast<double>(point.intensity) : static_cast<double>(point.z);
        const double t = (v - low) / range;
        // NaN passes through to the ramp's grey; infinities cannot occur after the division.
        return tarvikRampColor(std::isnan(t) ? t : std::clamp(t, 0.0, 1.0), palette, reverse);
    }
    }
}

PointColorRanges tarvikPointColorRanges(const QtSceneModel& model, double low, double high)
{
    PointColorRanges ranges;
    ranges.low = low;
    ranges.high = high;
    bool wantsElevation = false;
    bool wantsIntensity = false;
    for (const QtSceneModel::SourceColorStyle& own : model.sourceColorStyles) {
        // Skips styles left from another generation, and those in the global mode, since low and
        // high already fit them.
        if (!own.valid || own.generation != model.colorStyleGeneration || own.mode == model.colorMode)
            continue;
        wantsElevation = wantsElevation || own.mode == 1;
        wantsIntensity = wantsIntensity || own.mode == 2;
    }
    // Worked out once for the pass rather than per point. If no range is reported, the flag stays
    // false and tarvikPointColor keeps the global low and high.
    if (wantsElevation)
        ranges.ownElevation = model.colorValueRange(1, ranges.elevationLow, ranges.elevationHigh);
    if (wantsIntensity)
        ranges.ownIntensity = model.colorValueRange(2, ranges.intensityLow, ranges.intensityHigh);
    return ranges;
}

QColor tarvikPointColor(const QtSceneModel& model, const Point& point, const PointColorRanges& ranges)
{
    double low = ranges.low;
    double high = ranges.high;
    const std::size_t source = point.source_index;
    if (source < model.sourceColorStyles.size()) {
        const QtSceneModel::SourceColorStyle& own = model.sourceColorStyles[source];
        // The same conditions as in tarvikPointColorRanges; the two must change together, or a
        // style would be drawn with a range that was not worked out for it.
        if (own.valid && own.generation == model.colorStyleGeneration && own.mode != model.colorMode) {
            if (own.mode == 1 && ranges.ownElevation) {
                low = ranges.elevationLow;
                high = ranges.elevationHigh;
            } else if (own.mode == 2 && ranges.ownIntensity) {
                low = ranges.intensityLow;
                high = ranges.intensityHigh;
            }
        }
    }
    // The other overload looks the style up again for mode, palette and direction; only the range
    // was settled here.
    return tarvikPointColor(model, point, low, high);
}

QColor tarvikPointColor(const QtSceneModel& model, const Point& point, double low, double high)
{
    int mode = model.colorMode;
    int palette = model.paletteIndex;
    bool reverse = model.reversePalette;
    // Points into the model or the style, so no colour is copied for a point that does not use it.
    const QColor* solid = &model.singleColor;
    const std::size_t source = point.source_index;
    if (source < model.sourceColorStyles.size()) {
        const QtSceneModel::SourceColorStyle& own = model.sourceColorStyles[source];
        if (own.valid && own.generation == model.colorStyleGeneration) {
            mode = own.mode;
            palette = own.palette;
            reverse = own.reverse;
            solid = &own.colour;
        }
    }
    // Answered here because tarvikColorByMode would treat mode 5 as elevation.
    if (mode == 5)
        return *solid;
    return tarvikColorByMode(point, mode, low, high, palette, reverse);
}

QColor tarvikIdColor(double id, int alpha)
{
    const int a = std::clamp(alpha, 0, 255);
    if (!std::isfinite(id))
        return QColor(255, 190, 30, a);
    // The sign is dropped, so 1 and -1 look alike. Identifier 1 gets hue 138, and 3 gets 412.52 -
    // 360, rounded to 53. The last remainder turns a hue rounded up to 360 into 0, as fromHsv
    // takes 0 to 359.
    const int hue = static_cast<int>(std::lround(std::fmod(std::fabs(id) * 137.50776405003785, 360.0))) % 360;
    return QColor::fromHsv(hue, 190, 245, a);
}

bool tarvikPolygonContains(double x, double y, const std::vector<QPointF>& ring)
{
    if (ring.size() < 3)
        return false;
    const auto near = [](const QPointF& a, const QPointF& b) { return std::hypot(a.x() - b.x(), a.y() - b.y()) < 1e-6; };
    QPolygonF kept;
    kept.reserve(static_cast<qsizetype>(ring.size()));
    for (const QPointF& p : ring)
        if (kept.isEmpty() || !near(kept.back(), p))
            kept.append(p);
    // The repeated closing vertex goes, as closeSubpath draws the closing edge itself.
    if (kept.size() > 2 && near(kept.back(), kept.front()))
        kept.removeLast();
    if (kept.size() <= 2)
        return false;
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addPolygon(kept);
    path.closeSubpath();
    return path.contains(QPointF(x, y));
}

double tarvikPercentileSorted(const std::vector<double>& sorted, double percent)
{
    const std::size_t n = sorted.size();
    if (n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const double p = std::clamp(percent, 0.0, 100.0);
    // A fractional index into the list: for 10, 20, 30, 40 and 50 percent, c is 1.5 and the result
    // 25. At 100 percent i is already the last index, so the upper neighbour is held at n - 1.
    const double c = p / 100.0 * static_cast<double>(n - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(std::floor(c)), n - 1);
    const double f = c - static_cast<double>(i);
    return (1.0 - f) * sorted[i] + f * sorted[std::min(i + 1, n - 1)];
}

} // namespace tarvik
