// Draws the built-in images of the desktop program at build time: the toolbar
// and menu icons, the window icon, the Home window pictures and the 3D sky
// backgrounds. Everything is drawn from shapes (no text), so the result does not
// depend on the fonts of the build machine, and the repository holds no binary
// images. Users replace any of them through the "EditableAssets" folder.
//
//   tarvik_draw_artwork <output folder> <icon name>...

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

namespace {

// Icons are drawn pale for the dark themes; the light themes darken them when
// they are loaded.
const QColor kInk(0xdf, 0xe5, 0xec);
// Accent colours that stand out from the pale strokes, such as green for the plus sign and red for
// the cross.
const QColor kBlue(0x5a, 0xa8, 0xea);
const QColor kGreen(0x8b, 0xc6, 0x26);
const QColor kOrange(0xe8, 0x89, 0x2b);
const QColor kRed(0xe0, 0x5a, 0x4f);

// A fixed linear congruential generator: the pictures come out the same on
// every build.
struct Lcg {
    // The seed goes in here. Each picture starts a generator of its own, so changing one drawing
    // does not disturb the random numbers of another; within a drawing, an added call shifts the
    // ones after it.
    std::uint32_t state;
    // Unsigned arithmetic wraps at 32 bits, which serves as the modulus. The low 8 bits are
    // dropped because they repeat quickly in this kind of generator, and the other 24 are divided
    // by 2^24, so the result is at least 0 and below 1. A state of 0 becomes 1013904223 and gives
    // about 0.236.
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    }
};

// A small drawing vocabulary over a QPainter. Coordinates are on a 64 by 64 grid with y growing
// downwards; for other sizes the caller scales the painter and the drawings stay unchanged. Pen
// and brush stay set from one call to the next.
class Icon {
public:
    explicit Icon(QPainter& p) : p_(p) { ink(kInk); }
    QPainter& painter() { return p_; }
    // Sets the stroke and also clears the brush, so a fill colour set earlier does not survive
    // this call.
    void ink(const QColor& c, double width = 4.0)
    {
        QPen pen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p_.setPen(pen);
        p_.setBrush(Qt::NoBrush);
    }
    void fill(const QColor& c) { p_.setBrush(c); }
    void noFill() { p_.setBrush(Qt::NoBrush); }
    void line(double x1, double y1, double x2, double y2) { p_.drawLine(QPointF(x1, y1), QPointF(x2, y2)); }
    // A closed shape joins its last point to the first and takes the current brush; an open one is
    // stroked and not filled.
    void poly(std::initializer_list<QPointF> pts, bool closed = false)
    {
        QPolygonF poly(pts);
        if (closed)
            p_.drawPolygon(poly);
        else
            p_.drawPolyline(poly);
    }
    void circle(double cx, double cy, double r) { p_.drawEllipse(QPointF(cx, cy), r, r); }
    // Saves and restores the painter, so filled dots can be mixed with outlines without setting
    // pen and brush again.
    void dot(double cx, double cy, double r, const QColor& c)
    {
        p_.save();
        p_.setPen(Qt::NoPen);
        p_.setBrush(c);
        p_.drawEllipse(QPointF(cx, cy), r, r);
        p_.restore();
    }
    void rect(double x, double y, double w, double h, double radius = 3)
    {
        p_.drawRoundedRect(QRectF(x, y, w, h), radius, radius);
    }
    // The head is two strokes running back from the tip, 0.55 radians (about 31 degrees) to either
    // side of the shaft. An arrow from (32, 46) to (32, 28) with a head of 7 gets strokes to about
    // (35.7, 34) and (28.3, 34).
    void arrow(double x1, double y1, double x2, double y2, double head = 9)
    {
        line(x1, y1, x2, y2);
        const double a = std::atan2(y2 - y1, x2 - x1);
        const double s = 0.55;
        line(x2, y2, x2 - head * std::cos(a - s), y2 - head * std::sin(a - s));
        line(x2, y2, x2 - head * std::cos(a + s), y2 - head * std::sin(a + s));
    }
    void path(const QPainterPath& path) { p_.drawPath(path); }

    // Shared pictograms.
    void magnifier() { circle(26, 26, 15); line(37, 37, 54, 54); }
    // Stacks three overlapping triangles on a trunk, with base as the y of the foot and h as the
    // full height. For base 60 and h 56 the tiers span y 4 to 30.9, 16.3 to 40.4 and 28.6 to 49.9,
    // while their half width grows from about 6.9 to 15.6.
    void conifer(double cx, double base, double h, const QColor& c)
    {
        p_.save();
        p_.setPen(Qt::NoPen);
        p_.setBrush(c);
        const double w = h * 0.55;
        for (int tier = 0; tier < 3; ++tier) {
            const double top = base - h + tier * h * 0.22;
            const double bottom = base - h * 0.18 - (2 - tier) * h * 0.17;
            const double half = w * (0.45 + tier * 0.28) / 1.0 * 0.5;
            p_.drawPolygon(QPolygonF({QPointF(cx, top), QPointF(cx + half, bottom), QPointF(cx - half, bottom)}));
        }
        // The trunk begins 0.2 h above the foot and the lowest tier ends at 0.18 h, so the two
        // overlap and leave no gap.
        p_.drawRect(QRectF(cx - h * 0.04, base - h * 0.2, h * 0.08, h * 0.2));
        p_.restore();
    }
    // The second, open line is the folded corner; it meets the outline at both ends of the slanted
    // edge.
    void page() { poly({{16, 6}, {38, 6}, {50, 18}, {50, 58}, {16, 58}}, true); poly({{38, 6}, {38, 18}, {50, 18}}); }
    void folder()
    {
        poly({{6, 16}, {24, 16}, {29, 22}, {58, 22}, {58, 52}, {6, 52}}, true);
    }
    void floppy()
    {
        poly({{8, 8}, {46, 8}, {56, 18}, {56, 56}, {8, 56}}, true);
        rect(18, 8, 24, 14, 1);
        rect(16, 34, 32, 22, 1);
    }
    void speaker()
    {
        poly({{8, 24}, {18, 24}, {30, 12}, {30, 52}, {18, 40}, {8, 40}}, true);
    }
    // The hexagon is the silhouette; the three inner edges meet at (32, 30) and make it read as a
    // solid.
    void cube()
    {
        poly({{32, 6}, {56, 18}, {56, 44}, {32, 58}, {8, 44}, {8, 18}}, true);
        poly({{8, 18}, {32, 30}, {56, 18}});
        line(32, 30, 32, 58);
    }
    void mountains()
    {
        poly({{4, 54}, {22, 24}, {32, 38}, {42, 18}, {60, 54}}, true);
    }
    void scissors()
    {
        circle(16, 46, 8);
        circle(36, 52, 8);
        line(21, 40, 52, 8);
        line(30, 45, 40, 8);
    }
    // Walks round the centre in 16 steps of 22.5 degrees, alternating between radius 26 for a
    // tooth and 20 for a gap. Each step adds two points, 0.18 radians before and after its angle,
    // so teeth and gaps get flat ends joined by slanted flanks.
    void gear()
    {
        QPainterPath g;
        const int teeth = 8;
        for (int i = 0; i < teeth * 2; ++i) {
            const double a0 = i * M_PI / teeth;
            const double r = (i % 2 == 0) ? 26 : 20;
            const QPointF a(32 + r * std::cos(a0 - 0.18), 32 + r * std::sin(a0 - 0.18));
            const QPointF b(32 + r * std::cos(a0 + 0.18), 32 + r * std::sin(a0 + 0.18));
            if (i == 0)
                g.moveTo(a);
            else
                g.lineTo(a);
            g.lineTo(b);
        }
        g.closeSubpath();
        path(g);
        circle(32, 32, 8);
    }
    // Scatters n dot centres over the box with a generator started from seed. Dots near the edge
    // reach past the box by up to r, so the box has to leave that much room. Two clouds in one
    // icon use different seeds to avoid repeating the same pattern.
    void cloud(std::uint32_t seed, double x0, double y0, double w, double h, int n, double r, const QColor& c)
    {
        Lcg rng{seed};
        for (int i = 0; i < n; ++i)
            dot(x0 + rng.next() * w, y0 + rng.next() * h, r, c);
    }
    // The bars stand on base and grow upwards, 3 units apart. With x0 = 6 and a width of 6, six
    // bars start at 6, 15, 24, 33, 42 and 51, so the last ends at 57, still inside the grid.
    void bars(std::initializer_list<double> heights, double x0, double base, double width, const QColor& c)
    {
        p_.save();
        p_.setPen(Qt::NoPen);
        p_.setBrush(c);
        double x = x0;
        for (double h : heights) {
            p_.drawRect(QRectF(x, base - h, width, h));
            x += width + 3;
        }
        p_.restore();
    }

private:
    // Borrowed, not owned: the painter has to outlive the Icon.
    QPainter& p_;
};

using Draw = std::function<void(Icon&)>;

// Maps the icon names accepted on the command line to their drawings. The map is built on the
// first call and kept, so references to its entries stay valid until the program ends. A drawing
// may rely on a cleared 64 unit canvas with the default ink set; to add an icon, add an entry here
// and pass its name to the program.
const std::map<std::string, Draw>& iconDrawings()
{
    static const std::map<std::string, Draw> drawings = {
        {"checkmark", [](Icon& i) { i.ink(kInk, 7); i.poly({{12, 34}, {26, 48}, {52, 16}}); }},
        {"close", [](Icon& i) { i.line(14, 14, 50, 50); i.line(50, 14, 14, 50); }},
        {"cancel_clip", [](Icon& i) { i.scissors(); i.ink(kRed, 5); i.line(40, 40, 58, 58); i.line(58, 40, 40, 58); }},
        {"apply_clip", [](Icon& i) { i.scissors(); i.ink(kGreen, 5); i.poly({{38, 48}, {46, 56}, {60, 38}}); }},
        {"scissors", [](Icon& i) { i.scissors(); }},
        {"stop", [](Icon& i) { i.fill(kRed); i.ink(kRed, 2); i.rect(14, 14, 36, 36, 4); }},
        {"run", [](Icon& i) { i.fill(kGreen); i.ink(kGreen, 3); i.poly({{18, 10}, {54, 32}, {18, 54}}, true); }},
        {"zoom_in", [](Icon& i) { i.magnifier(); i.line(19, 26, 33, 26); i.line(26, 19, 26, 33); }},
        {"zoom_out", [](Icon& i) { i.magnifier(); i.line(19, 26, 33, 26); }},
        {"pan", [](Icon& i) {
             i.arrow(32, 32, 32, 6); i.arrow(32, 32, 32, 58); i.arrow(32, 32, 6, 32); i.arrow(32, 32, 58, 32);
         }},
        {"full_extent", [](Icon& i) {
             i.poly({{6, 20}, {6, 6}, {20, 6}}); i.poly({{44, 6}, {58, 6}, {58, 20}});
             i.poly({{58, 44}, {58, 58}, {44, 58}}); i.poly({{20, 58}, {6, 58}, {6, 44}});
             i.mountains();
         }},
        {"new", [](Icon& i) { i.page(); i.ink(kGreen, 4); i.line(33, 30, 33, 48); i.line(24, 39, 42, 39); }},
        {"open", [](Icon& i) { i.folder(); i.ink(kBlue, 4); i.arrow(32, 46, 32, 28, 7); }},
        {"save", [](Icon& i) { i.floppy(); }},
        {"save_as", [](Icon& i) { i.floppy(); i.ink(kOrange, 5); i.line(34, 58, 58, 34); }},
        {"import", [](Icon& i) { i.poly({{8, 40}, {8, 56}, {56, 56}, {56, 40}}); i.ink(kBlue, 4); i.arrow(32, 6, 32, 44); }},
        {"export", [](Icon& i) { i.poly({{8, 40}, {8, 56}, {56, 56}, {56, 40}}); i.ink(kBlue, 4); i.arrow(32, 44, 32, 6); }},
        {"output", [](Icon& i) { i.rect(6, 14, 30, 36); i.ink(kBlue, 4); i.arrow(22, 32, 58, 32); }},
        {"undo", [](Icon& i) {
             QPainterPath p; p.moveTo(14, 26); p.cubicTo(30, 8, 58, 16, 52, 40); p.cubicTo(48, 52, 36, 54, 30, 54);
             i.path(p); i.line(14, 26, 14, 10); i.line(14, 26, 30, 28);
         }},
        {"clear", [](Icon& i) {
             i.poly({{10, 44}, {34, 12}, {54, 28}, {34, 54}, {22, 54}}, true); i.line(22, 28, 42, 44); i.line(8, 58, 56, 58);
         }},
        {"select", [](Icon& i) {
             i.fill(kInk); i.poly({{16, 6}, {16, 48}, {26, 38}, {34, 56}, {40, 53}, {32, 36}, {46, 36}}, true);
         }},
        {"polygon", [](Icon& i) {
             i.poly({{10, 20}, {36, 8}, {56, 28}, {44, 56}, {14, 50}}, true);
             // The dots come after the outline so that they cover the line at each corner.
             for (QPointF v : {QPointF(10, 20), QPointF(36, 8), QPointF(56, 28), QPointF(44, 56), QPointF(14, 50)})
                 i.dot(v.x(), v.y(), 5, kBlue);
         }},
        {"rectangle", [](Icon& i) {
             i.rect(10, 14, 44, 36, 1);
             for (QPointF v : {QPointF(10, 14), QPointF(54, 14), QPointF(54, 50), QPointF(10, 50)})
                 i.dot(v.x(), v.y(), 5, kBlue);
         }},
        {"area", [](Icon& i) {
             // The alpha of 90 out of 255 keeps the inside see-through, so the outline stays the
             // stronger part.
             i.fill(QColor(0x5a, 0xa8, 0xea, 90)); i.poly({{8, 22}, {30, 8}, {56, 20}, {50, 54}, {16, 52}}, true);
         }},
        {"measure", [](Icon& i) {
             i.poly({{4, 40}, {40, 4}, {60, 24}, {24, 60}}, true);
             // The marks start on the upper left edge, where x + y is 44, and run 6 units into the
             // ruler: for k = 1 from (10, 34) to (16, 40).
             for (int k = 1; k < 6; ++k) i.line(4 + k * 6, 40 - k * 6, 10 + k * 6, 46 - k * 6);
         }},
        {"layers", [](Icon& i) {
             i.poly({{32, 8}, {58, 22}, {32, 36}, {6, 22}}, true); i.poly({{6, 32}, {32, 46}, {58, 32}});
             i.poly({{6, 42}, {32, 56}, {58, 42}});
         }},
        {"settings", [](Icon& i) { i.ink(kInk, 3.5); i.gear(); }},
        {"console", [](Icon& i) { i.rect(4, 10, 56, 44); i.poly({{14, 24}, {24, 32}, {14, 40}}); i.line(30, 42, 46, 42); }},
        {"report", [](Icon& i) { i.page(); for (int k = 0; k < 4; ++k) i.line(22, 28 + k * 7, 44, 28 + k * 7); }},
        {"products", [](Icon& i) { i.rect(6, 30, 24, 24); i.rect(34, 30, 24, 24); i.rect(20, 6, 24, 22); }},
        {"add_data", [](Icon& i) {
             // A cylinder whose right side stops at y 30 and whose bottom curve ends at x 36,
             // which leaves the lower right corner free for the plus sign.
             QPainterPath c; c.addEllipse(QRectF(8, 8, 36, 12)); i.path(c); i.line(8, 14, 8, 46); i.line(44, 14, 44, 30);
             QPainterPath b; b.moveTo(8, 46); b.cubicTo(8, 54, 30, 56, 36, 52); i.path(b);
             i.ink(kGreen, 5); i.line(48, 36, 48, 60); i.line(36, 48, 60, 48);
         }},
        {"tile", [](Icon& i) { i.rect(6, 6, 52, 52, 1); i.line(32, 6, 32, 58); i.line(6, 32, 58, 32); }},
        {"snapshot", [](Icon& i) { i.rect(4, 18, 56, 38, 5); i.poly({{20, 18}, {24, 10}, {40, 10}, {44, 18}}); i.circle(32, 37, 11); }},
        {"profile", [](Icon& i) {
             i.line(6, 56, 58, 56); i.line(6, 56, 6, 8);
             i.ink(kGreen, 4); i.poly({{10, 46}, {20, 30}, {28, 40}, {38, 18}, {48, 34}, {56, 26}});
         }},
        {"split", [](Icon& i) { i.rect(4, 10, 56, 44); i.ink(kBlue, 4); i.line(32, 4, 32, 60); }},
        {"map2d", [](Icon& i) {
             i.poly({{4, 14}, {22, 8}, {42, 14}, {60, 8}, {60, 50}, {42, 56}, {22, 50}, {4, 56}}, true);
             i.line(22, 8, 22, 50); i.line(42, 14, 42, 56);
         }},
        {"view3d", [](Icon& i) { i.cube(); }},
        {"catalog", [](Icon& i) {
             // Tiles of 14 units at a pitch of 18 leave gaps of 4 and span 6 to 56 in both
             // directions.
             for (int r = 0; r < 3; ++r) for (int c = 0; c < 3; ++c) i.rect(6 + c * 18, 6 + r * 18, 14, 14, 2);
         }},
        {"mic", [](Icon& i) {
             i.rect(23, 4, 18, 32, 9); QPainterPath p; p.moveTo(14, 28); p.cubicTo(14, 50, 50, 50, 50, 28); i.path(p);
             i.line(32, 44, 32, 58); i.line(22, 58, 42, 58);
         }},
        {"mute", [](Icon& i) { i.speaker(); i.ink(kRed, 4); i.line(40, 22, 58, 42); i.line(58, 22, 40, 42); }},
        {"speak", [](Icon& i) {
             i.speaker(); QPainterPath w; w.moveTo(38, 22); w.cubicTo(44, 28, 44, 36, 38, 42);
             w.moveTo(44, 14); w.cubicTo(56, 24, 56, 40, 44, 50); i.path(w);
         }},
        {"road", [](Icon& i) { i.line(22, 6, 6, 58); i.line(42, 6, 58, 58); i.ink(kOrange, 4); for (int k = 0; k < 4; ++k) i.line(32, 10 + k * 13, 32, 16 + k * 13); }},
        {"slope", [](Icon& i) { i.poly({{6, 54}, {58, 54}, {58, 14}}, true); i.ink(kOrange, 3); QPainterPath a; a.moveTo(38, 54); a.cubicTo(38, 46, 42, 42, 44, 40); i.path(a); }},
        {"aspect", [](Icon& i) {
             i.circle(32, 32, 26); i.fill(kRed); i.ink(kRed, 2); i.poly({{32, 8}, {38, 32}, {26, 32}}, true);
             i.fill(kInk); i.ink(kInk, 2); i.poly({{32, 56}, {38, 32}, {26, 32}}, true);
         }},
        {"hillshade", [](Icon& i) { i.fill(QColor(0xdf, 0xe5, 0xec, 70)); i.mountains(); i.dot(50, 14, 7, kOrange); }},
        {"crown", [](Icon& i) {
             i.fill(QColor(0x8b, 0xc6, 0x26, 80)); i.ink(kGreen, 4);
             QPainterPath c; c.moveTo(32, 6); c.cubicTo(62, 8, 60, 40, 32, 40); c.cubicTo(4, 40, 2, 8, 32, 6); i.path(c);
             i.ink(kInk, 5); i.line(32, 40, 32, 58);
         }},
        {"tree", [](Icon& i) { i.conifer(32, 60, 56, kGreen); }},
        {"chm", [](Icon& i) {
             i.bars({10, 22, 34, 20, 44, 28}, 6, 58, 6, QColor(0x8b, 0xc6, 0x26, 200)); i.conifer(46, 34, 30, kInk);
         }},
        {"dtm", [](Icon& i) {
             i.ink(kInk, 2); for (int k = 0; k < 4; ++k) i.line(6, 30 + k * 8, 58, 30 + k * 8);
             // With a pitch of 13 the verticals fall on 6, 19, 32, 45 and 58, so the outer two
             // meet the ends of the horizontal lines.
             for (int k = 0; k < 5; ++k) i.line(6 + k * 13, 30, 6 + k * 13, 54);
             i.ink(kOrange, 4); i.poly({{4, 26}, {18, 14}, {30, 22}, {44, 8}, {60, 20}});
         }},
        {"ground", [](Icon& i) {
             i.ink(kOrange, 5); i.poly({{4, 36}, {20, 30}, {36, 38}, {60, 30}});
             // Six slanted strokes, 10 units apart, hatch the area below the surface line.
             i.ink(kInk, 3); for (int k = 0; k < 6; ++k) i.line(8 + k * 10, 46, 2 + k * 10, 58);
             i.cloud(11, 6, 6, 52, 18, 12, 2.5, kGreen);
         }},
        {"normalize", [](Icon& i) {
             i.ink(kOrange, 3); i.poly({{4, 30}, {20, 20}, {40, 34}, {60, 22}});
             i.ink(kInk, 4); i.line(4, 56, 60, 56); i.ink(kBlue, 4); i.arrow(32, 30, 32, 52, 7);
         }},
        {"height", [](Icon& i) {
             i.arrow(32, 56, 32, 6, 9); i.arrow(32, 6, 32, 56, 9);
             // Scale marks at y 14, 23, 32, 41 and 50 beside the arrow.
             i.ink(kInk, 3); for (int k = 0; k < 5; ++k) i.line(40, 14 + k * 9, 48, 14 + k * 9);
         }},
        {"metrics", [](Icon& i) { i.line(6, 58, 58, 58); i.bars({18, 34, 26, 46, 12}, 8, 56, 7, kBlue); }},
        {"flight", [](Icon& i) {
             i.fill(kInk); i.poly({{32, 4}, {36, 22}, {60, 36}, {60, 40}, {36, 34}, {35, 50}, {44, 58}, {20, 58}, {29, 50}, {28, 34}, {4, 40}, {4, 36}, {28, 22}}, true);
         }},
        {"walk", [](Icon& i) {
             i.dot(34, 9, 6, kInk); i.line(32, 18, 28, 36); i.poly({{28, 36}, {38, 46}, {40, 58}}); i.poly({{28, 36}, {22, 48}, {14, 56}});
             i.poly({{18, 30}, {31, 22}, {42, 30}});
         }},
        {"pointcloud", [](Icon& i) { i.cloud(5, 6, 6, 52, 52, 40, 2.6, kInk); i.cloud(9, 14, 24, 36, 30, 12, 2.6, kBlue); }},
        {"raster", [](Icon& i) {
             // Paints 16 cells of 12 units from 8 to 56, and the frame drawn afterwards covers
             // their outer edge exactly.
             i.painter().save(); Lcg rng{3};
             for (int r = 0; r < 4; ++r) for (int c = 0; c < 4; ++c) {
                 // The brightness v runs from 80 to 229. Using a third of it for red and half for
                 // blue keeps each cell green, whatever the random value.
                 const int v = 80 + static_cast<int>(rng.next() * 150);
                 i.painter().fillRect(QRectF(8 + c * 12, 8 + r * 12, 12, 12), QColor(v / 3, v, v / 2));
             }
             i.painter().restore(); i.rect(8, 8, 48, 48, 0);
         }},
        {"vector", [](Icon& i) {
             i.poly({{6, 50}, {22, 20}, {40, 38}, {58, 10}});
             for (QPointF v : {QPointF(6, 50), QPointF(22, 20), QPointF(40, 38), QPointF(58, 10)}) i.dot(v.x(), v.y(), 5, kBlue);
         }},
        {"toolbar_overflow", [](Icon& i) { i.poly({{14, 16}, {30, 32}, {14, 48}}); i.poly({{34, 16}, {50, 32}, {34, 48}}); }},
        {"toolbox", [](Icon& i) { i.rect(4, 22, 56, 34); i.poly({{22, 22}, {22, 12}, {42, 12}, {42, 22}}); i.line(4, 36, 60, 36); i.rect(28, 32, 8, 8, 1); }},
        {"tarvikflow", [](Icon& i) {
             i.line(16, 16, 48, 32); i.line(16, 48, 48, 32); i.fill(kBlue); i.ink(kBlue, 2);
             i.rect(6, 8, 18, 16); i.rect(6, 40, 18, 16); i.fill(kGreen); i.ink(kGreen, 2); i.rect(40, 24, 18, 16);
         }},
        {"tarvikai", [](Icon& i) {
             i.fill(kBlue); i.ink(kBlue, 2);
             i.poly({{28, 6}, {33, 23}, {50, 28}, {33, 33}, {28, 50}, {23, 33}, {6, 28}, {23, 23}}, true);
             i.fill(kGreen); i.ink(kGreen, 2); i.poly({{50, 40}, {52, 47}, {59, 49}, {52, 51}, {50, 58}, {48, 51}, {41, 49}, {48, 47}}, true);
         }},
    };
    return drawings;
}

// Reports a failure on stderr and through the result instead of stopping, so the caller can go on
// with the other images.
bool save(const QImage& image, const QString& path)
{
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    return true;
}

QImage drawIcon(const Draw& draw)
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so it has to be cleared before shapes are drawn on
    // a transparent ground.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Icon icon(p);
    draw(icon);
    return image;
}

// A conifer made of laser returns above a ground line: the product mark.
void drawMark(QPainter& p, const QRectF& box, bool dense)
{
    // The fixed seed gives the same tree at any size. Each dot uses two random numbers, so the
    // sparse mark has the same first 260 positions, relative to its box, as the dense one.
    Lcg rng{42};
    const double cx = box.center().x();
    // Proportions come from the box alone. For a box with its top at 10 and a height of 376, the
    // ground line lies at 386 - 37.6 = 348.4, and the tree is 300.8 high with its tip at 47.6.
    const double base = box.bottom() - box.height() * 0.1;
    const double h = box.height() * 0.8;
    const int n = dense ? 900 : 260;
    p.setPen(Qt::NoPen);
    for (int k = 0; k < n; ++k) {
        const double t = rng.next();           // 0 at the top, 1 at the crown base
        // The crown takes the upper 82 percent of the height; the trunk drawn later covers the
        // rest and overlaps the crown slightly.
        const double y = base - h + t * h * 0.82;
        // Runs from 0 to 1 three times on the way down, which makes the outline widen and jump
        // back in like three layers of branches. At t = 0.5 it is 0.5, and the half width becomes
        // h * 0.32 * 0.625 * 0.775, about 0.155 h.
        const double tier = std::fmod(t * 3.0, 1.0);
        const double half = h * 0.32 * (0.25 + 0.75 * t) * (0.55 + 0.45 * tier);
        const double x = cx + (rng.next() * 2 - 1) * half;
        // The sparse mark has fewer dots, so each is twice as large relative to the box to keep
        // the crown from looking empty.
        const double r = box.width() * (dense ? 0.008 : 0.016);
        // The hue falls from 135 at the tip to 95 at the crown base and the value from 250 to 150,
        // so the tree goes from bright green to a darker, yellower one.
        const QColor c = QColor::fromHsv(95 + static_cast<int>(40 * (1 - t)), 200, 150 + static_cast<int>(100 * (1 - t)));
        p.setBrush(c);
        p.drawEllipse(QPointF(x, y), r, r);
    }
    p.setBrush(QColor(0x12, 0x8f, 0xee));
    p.drawRect(QRectF(cx - h * 0.025, base - h * 0.2, h * 0.05, h * 0.2));
    // The lower limit keeps the line visible at small sizes: in the 104 pixel icon the box is 83.2
    // high, 2 percent of that is 1.7, and the pen is raised to 2.
    QPen ground(QColor(0x12, 0x8f, 0xee), std::max(2.0, box.height() * 0.02), Qt::SolidLine, Qt::RoundCap);
    p.setPen(ground);
    p.drawLine(QPointF(box.left() + box.width() * 0.12, base), QPointF(box.right() - box.width() * 0.12, base));
}

// All measures are fractions of size, so one function serves both icon sizes. From 128 pixels on,
// the mark is drawn dense: 256 gets 900 dots, 104 gets 260.
QImage appIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, QColor(0x12, 0x2a, 0x2a));
    g.setColorAt(1, QColor(0x04, 0x10, 0x12));
    p.setPen(QPen(QColor(0x63, 0x8c, 0x14), size / 64.0 * 2));
    p.setBrush(g);
    // Half of the border's width is size / 64, about 1.6 percent, which is less than the 4 percent
    // inset, so the stroke is not cut at the image edge.
    p.drawRoundedRect(QRectF(size * 0.04, size * 0.04, size * 0.92, size * 0.92), size * 0.18, size * 0.18);
    drawMark(p, QRectF(size * 0.14, size * 0.1, size * 0.72, size * 0.8), size >= 128);
    return image;
}

// Drawn at 1400 by 900, the size of the Home window, so it normally needs no scaling or cropping
// there. The layers go from back to front, and each ridge covers the lower part of the ones before
// it. The first fill covers the whole opaque image, so no clearing is needed.
QImage homeBackground()
{
    const int w = 1400;
    const int h = 900;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Bright sky at the top left, where the dark title stands.
    QLinearGradient sky(0, 0, w * 0.6, h * 0.7);
    sky.setColorAt(0, QColor(0xf2, 0xf6, 0xf7));
    sky.setColorAt(0.55, QColor(0xc9, 0xdc, 0xe3));
    sky.setColorAt(1, QColor(0x8f, 0xad, 0xb8));
    p.fillRect(image.rect(), sky);

    // Ridges from far (pale, high) to near (dark, low), each with a line of
    // conifers and terrain contour lines.
    Lcg rng{7};
    const int ridges = 5;
    for (int r = 0; r < ridges; ++r) {
        // Runs 0, 0.25, 0.5, 0.75, 1 from the farthest ridge to the nearest, and steers wave
        // height, colour, contour spacing and tree size together.
        const double depth = r / double(ridges - 1);
        // The mean crest height goes from y 324 for the farthest ridge to y 792 for the nearest.
        const double baseY = h * (0.36 + 0.13 * r);
        const double amp = 40 + 30 * depth;
        const double phase = rng.next() * 6.28;
        // Gives a wavelength between roughly 900 and 1570 pixels, so about one broad hill fits
        // across the picture.
        const double freq = 0.004 + rng.next() * 0.003;
        // Two sine waves whose lengths are not in a whole ratio, so the crest does not look
        // regular. It stays within 1.4 * amp of baseY, which is 56 pixels for the farthest ridge
        // and 98 for the nearest. The hill, the contours and the trees must share this function,
        // or they would come apart.
        auto ridgeY = [&](double x) {
            return baseY - amp * std::sin(x * freq + phase) - amp * 0.4 * std::sin(x * freq * 2.7 + phase * 1.3);
        };
        const QColor near(0x06, 0x1a, 0x14);
        const QColor far(0x7d, 0x9c, 0x95);
        // Mixes far and near colour channel by channel; a depth of 0 gives far, 1 gives near.
        const QColor hill = QColor::fromRgbF(far.redF() + (near.redF() - far.redF()) * depth,
                                             far.greenF() + (near.greenF() - far.greenF()) * depth,
                                             far.blueF() + (near.blueF() - far.blueF()) * depth);
        QPainterPath body;
        // Starts at the bottom left, follows the crest and returns along the bottom, so the closed
        // path is the whole hill. The width is a multiple of the step (1400 = 175 * 8), so the
        // last crest point lies on the right edge.
        body.moveTo(0, h);
        for (int x = 0; x <= w; x += 8)
            body.lineTo(x, ridgeY(x));
        body.lineTo(w, h);
        body.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(hill);
        p.drawPath(body);

        // Contour lines follow the ridge shape below its crest.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0xb8, 0xd8, 0x8a, 40 + static_cast<int>(40 * depth)), 1.2));
        for (int k = 1; k <= 4; ++k) {
            QPainterPath contour;
            for (int x = 0; x <= w; x += 10) {
                // Each line lies 14 to 20 pixels below the one before. The wobble is shifted by k
                // so the lines are not plain copies, yet two neighbours differ by less than 6
                // pixels through it and therefore cannot cross.
                const double y = ridgeY(x) + k * (14 + 6 * depth) + 6 * std::sin(x * 0.011 + k);
                if (x == 0)
                    contour.moveTo(x, y);
                else
                    contour.lineTo(x, y);
            }
            p.drawPath(contour);
        }

        // Conifers along the crest.
        const double treeH = 14 + 30 * depth;
        p.setPen(Qt::NoPen);
        p.setBrush(hill.darker(115));
        // The random start and steps of 0.35 to 0.85 tree heights avoid an even row. The far
        // ridge, with trees of 14, advances 4.9 to 11.9 pixels at a time, the near one, with trees
        // of 44, 15.4 to 37.4.
        for (double x = rng.next() * 12; x < w; x += treeH * (0.35 + rng.next() * 0.5)) {
            // Places the foot 4 pixels below the crest, so that no gap shows under a tree on a
            // slope.
            const double y = ridgeY(x) + 4;
            const double th = treeH * (0.7 + rng.next() * 0.6);
            p.drawPolygon(QPolygonF({QPointF(x, y - th), QPointF(x + th * 0.22, y), QPointF(x - th * 0.22, y)}));
        }
    }
    // Darken the bottom so the recent-project panel and footer stay readable.
    QLinearGradient shade(0, h * 0.55, 0, h);
    // Above its starting height the gradient keeps this fully transparent first colour, so the
    // upper 55 percent of the picture is left unchanged.
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0x01, 0x07, 0x0b, 230));
    p.fillRect(image.rect(), shade);
    return image;
}

// Drawn at 176 pixels, twice the 88 pixel label on the Home cards, so it is scaled down there and
// not up.
QImage cardIcon(bool open)
{
    const int s = 176;
    QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // One grid unit becomes 2.75 pixels, which lets the 64 unit coordinates of Icon be used as
    // they are.
    p.scale(s / 64.0, s / 64.0);
    Icon icon(p);
    icon.ink(QColor(0xf0, 0xf0, 0xf0), 3);
    if (open) {
        icon.poly({{6, 14}, {22, 14}, {27, 19}, {52, 19}, {52, 26}});
        icon.fill(QColor(0x8b, 0xc6, 0x26, 60));
        icon.poly({{6, 14}, {6, 52}, {50, 52}, {60, 28}, {16, 28}, {6, 52}}, false);
        icon.ink(kGreen, 3.5);
        icon.arrow(40, 44, 40, 30, 6);
    } else {
        // The fill is set after ink(), which would have cleared it, and the closed outline then
        // takes it.
        icon.fill(QColor(0x8b, 0xc6, 0x26, 60));
        icon.poly({{6, 14}, {22, 14}, {27, 19}, {58, 19}, {58, 52}, {6, 52}}, true);
        icon.ink(kGreen, 4);
        icon.line(32, 27, 32, 45);
        icon.line(23, 36, 41, 36);
    }
    return image;
}

// Works like drawIcon but scales the grid to the wanted size, line widths included: at 48 pixels
// the factor is 0.75 and the default pen of 4 becomes 3 pixels wide.
QImage smallIcon(const Draw& draw, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    Icon icon(p);
    draw(icon);
    return image;
}

// Paints a plain vertical gradient, with position 0 at the top edge and 1 at the bottom. The fill
// covers the whole opaque image, so nothing has to be cleared before it.
QImage skyBackground(bool sunset)
{
    const int w = 1024;
    const int h = 512;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, h);
    if (sunset) {
        g.setColorAt(0, QColor(0x1d, 0x22, 0x4a));
        g.setColorAt(0.5, QColor(0x8a, 0x4a, 0x6e));
        g.setColorAt(0.8, QColor(0xe8, 0x89, 0x2b));
        g.setColorAt(1, QColor(0xf6, 0xd3, 0x8a));
    } else {
        g.setColorAt(0, QColor(0x2f, 0x6d, 0xb0));
        g.setColorAt(0.7, QColor(0x8f, 0xbf, 0xe3));
        g.setColorAt(1, QColor(0xdd, 0xec, 0xf4));
    }
    p.fillRect(image.rect(), g);
    return image;
}

} // namespace

// Declared by hand and not through a header, so this line has to be kept in step with the
// definition.
bool writeThinkingAnimation(const QString& path);

// Writes the icons named in the arguments into the icons subfolder, then a fixed set of pictures
// beside it. The exit code is 2 for a missing folder argument, 1 when something could not be drawn
// or written, and 0 otherwise. Giving no icon names is allowed and skips the first part.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvik_draw_artwork <output folder> <icon name>...\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // mkpath makes the missing parent folders too, so this also creates the output folder itself.
    if (!QDir().mkpath(out + QStringLiteral("/icons")))
        return 1;
    bool ok = true;
    for (int a = 2; a < argc; ++a) {
        const auto found = iconDrawings().find(argv[a]);
        // An unknown name ends the run at once, so a missing drawing cannot go unnoticed; icons
        // written before it stay on disk.
        if (found == iconDrawings().end()) {
            std::fprintf(stderr, "no drawing for icon '%s'\n", argv[a]);
            return 1;
        }
        // The &= operator does not short-circuit, so saving goes on after a failure and each bad
        // path gets its own message, while ok remembers that one occurred.
        ok &= save(drawIcon(found->second), out + QStringLiteral("/icons/") + QString::fromLocal8Bit(argv[a]) +
                                                QStringLiteral(".png"));
    }
    ok &= save(appIcon(256), out + QStringLiteral("/tarvik_app_icon.png"));
    ok &= save(appIcon(104), out + QStringLiteral("/home_app_logo.png"));
    {
        // Exactly twice the 170 by 198 label that shows it in the Home window. The 10 pixel inset
        // keeps the mark off the image edge.
        QImage logo(340, 396, QImage::Format_ARGB32_Premultiplied);
        logo.fill(Qt::transparent);
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        drawMark(p, QRectF(10, 10, 320, 376), true);
        // Ends painting before the image is saved, while the painter is still in scope.
        p.end();
        ok &= save(logo, out + QStringLiteral("/home_main_logo.png"));
    }
    ok &= save(homeBackground(), out + QStringLiteral("/home_background.png"));
    ok &= save(cardIcon(false), out + QStringLiteral("/home_new_project.png"));
    ok &= save(cardIcon(true), out + QStringLiteral("/home_open_project.png"));
    ok &= save(smallIcon([](Icon& i) { i.conifer(32, 60, 56, kGreen); }, 48),
               out + QStringLiteral("/home_tree_icon.png"));
    // A calendar sheet: frame, header line, two binding rings that stick out at the top, and day
    // dots at x 17, 27, 37 and 47 in rows at y 34 and 45.
    ok &= save(smallIcon(
                   [](Icon& i) {
                       i.ink(QColor(0xc0, 0xc0, 0xc0), 4);
                       i.rect(8, 12, 48, 44, 4);
                       i.line(8, 24, 56, 24);
                       i.line(20, 6, 20, 16);
                       i.line(44, 6, 44, 16);
                       for (int r = 0; r < 2; ++r)
                           for (int c = 0; c < 4; ++c)
                               i.dot(17 + c * 10, 34 + r * 11, 2.5, QColor(0xc0, 0xc0, 0xc0));
                   },
                   48),
               out + QStringLiteral("/home_calendar_icon.png"));
    ok &= save(skyBackground(false), out + QStringLiteral("/sky_background.png"));
    ok &= save(skyBackground(true), out + QStringLiteral("/sky_background_sunset.png"));
    ok &= writeThinkingAnimation(out + QStringLiteral("/tarvik_ai_thinking.gif"));
    // Any failed write makes the exit code non-zero, which lets a calling build step notice it.
    return ok ? 0 : 1;
}
