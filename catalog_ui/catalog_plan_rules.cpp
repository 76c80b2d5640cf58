/*
 * Holds the arithmetic behind the plan's display and advice: time left, tile colors, how many
 * tiles to run at once and when larger tiles would pay off. The memory estimate starts from the
 * largest populated tile and feeds the tiles-at-once suggestion, whose result is in turn a
 * sensible input for the small-tile check and the cores line. Display codes are chosen in one
 * function and colored in another, so the two must agree on the numbers. Every function works on
 * its arguments alone, and texts are produced beside the values they explain.
 */
#include "catalog_ui/catalog_plan_rules.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "catalog/catalog_plan.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

QString fixed(double value, int decimals)
{
    return QString::fromStdString(format_fixed(value, decimals));
}

QString shortest(double value)
{
    return QString::fromStdString(format_number(value));
}

// Tile sides the warning may suggest: round numbers a user would type.
constexpr std::array<double, 21> kSuggestedSides{50,   75,   100,  150,  200,  250,  300,  400,  500,  600,  750,
                                                  1000, 1250, 1500, 2000, 2500, 3000, 4000, 5000, 7500, 10000};

// Points a tile at work holds besides its own records: the working state of
// the terrain engines per point, and a fixed share for rasters and caches.
constexpr double kBytesPerTilePoint = 180.0;
constexpr double kFixedBytesPerTile = 128'000'000.0;
// The largest tile assumed before a plan gives real counts.
constexpr std::uint64_t kUnplannedTilePoints = 3'500'000;

} // namespace

// Extrapolates at the average speed so far: 25% done after 100 s leaves 0.75 * 100 / 0.25 = 300 s,
// shown as 5 min. The result is empty until more than 2% is done and 10 s have passed.
QString catalogTimeLeftText(double elapsedSeconds, double fractionDone)
{
    // The conditions are written as negated comparisons so that a NaN in either argument also ends
    // here.
    if (!(fractionDone > 0.02) || !(elapsedSeconds >= 10.0) || !(fractionDone < 1.0))
        return {};
    const double left = (1.0 - fractionDone) * elapsedSeconds / fractionDone;
    // Short times are rounded up to a multiple of 5 s, so 41 s reads 45 and the text never says 0
    // s.
    if (left < 90.0)
        return QStringLiteral("about %1 s left").arg(static_cast<long long>(std::ceil(left / 5.0) * 5.0));
    if (left < 3600.0)
        return QStringLiteral("about %1 min left").arg(std::llround(left / 60.0));
    // Rounding to whole minutes comes before the split into hours and minutes. 7190 s becomes 120
    // min and reads "2 h 00 min"; splitting first could show 60 minutes.
    const long long m = std::llround(left / 60.0);
    return QStringLiteral("about %1 h %2 min left").arg(m / 60).arg(m % 60, 2, 10, QLatin1Char('0'));
}

int tarvikCatalogTileDisplayCode(const CatalogPlanTile& tile, bool runInProgress, bool parallelStages)
{
    switch (tile.state) {
    case kTileRunning:
        return 1;
    case kTileFailed:
        return 3;
    case kTileDone:
        if (!runInProgress)
            return 2;
        // During a run a done tile has two looks: 4 while the parallel stages are on and the tile
        // is not yet marked finished in this run, 5 otherwise. Code 2 is kept for when no run is
        // in progress.
        return parallelStages && !tile.finished_in_run ? 4 : 5;
    default:
        return 0;
    }
}

// The copy's state holds a display code afterwards, not a plan state, so it is for drawing only
// and must not be written back into the plan or passed through here again.
CatalogPlanTile tarvikCatalogMapTile(const CatalogPlanTile& tile, bool runInProgress, bool parallelStages)
{
    CatalogPlanTile shown = tile;
    shown.state = tarvikCatalogTileDisplayCode(tile, runInProgress, parallelStages);
    return shown;
}

// Takes the codes of tarvikCatalogTileDisplayCode: orange for running, green for done, red for
// failed, blue and purple for the two looks of a done tile during a run, and grey for the rest.
// The last number is the opacity, kept partial so the map shows through.
QColor tarvikCatalogTileDisplayColor(int code)
{
    switch (code) {
    case 1:
        return QColor(245, 150, 35, 170);
    case 2:
        return QColor(45, 180, 90, 160);
    case 3:
        return QColor(215, 55, 55, 170);
    case 4:
        return QColor(66, 133, 244, 160);
    case 5:
        return QColor(150, 95, 215, 160);
    default:
        return QColor(140, 148, 156, 110);
    }
}

QString tarvikCatalogPlanReadyText(std::uint64_t activeTiles, double tileSize, bool automaticBuffer, double buffer)
{
    return QStringLiteral("%1 active chunks | tile %2 m | %3 buffer %4 m | buffer shown as dashed lines")
        .arg(activeTiles)
        .arg(fixed(tileSize, 1), automaticBuffer ? QStringLiteral("auto") : QStringLiteral("manual"),
             fixed(buffer, 1));
}

// Tiles without points are dropped, so the length of the result also serves as the number of
// active tiles in tarvikSuggestTilesAtOnce.
std::vector<std::uint64_t> tarvikPopulatedTilePoints(const CatalogPlan& plan)
{
    std::vector<std::uint64_t> points;
    for (const CatalogPlanTile& tile : plan.tiles)
        if (tile.points > 0)
            points.push_back(tile.points);
    return points;
}

// A setting below 1 means every hardware thread, and a larger one is capped: 12 on a machine with
// 8 gives 8. An unknown thread count of 0 is taken as 1, so the result is at least 1.
int tarvikAllowedCores(int coresSetting, int hardwareThreads)
{
    const int hw = std::max(1, hardwareThreads);
    return coresSetting >= 1 ? std::min(coresSetting, hw) : hw;
}

double tarvikGbPerTile(const std::vector<std::uint64_t>& populatedTilePoints)
{
    std::uint64_t largest = 0;
    for (std::uint64_t p : populatedTilePoints)
        largest = std::max(largest, p);
    if (largest == 0)
        largest = kUnplannedTilePoints;
    return (static_cast<double>(largest) * kBytesPerTilePoint + kFixedBytesPerTile) / 1e9;
}

// The smallest of three limits wins: memory, cores and tiles. On 8 threads with no core setting,
// 16 GB free, 40 tiles and a largest tile of 10,000,000 points, 7 cores are left for tiles and
// 12.8 / 1.93 lets 6 tiles fit, so the result is 6, "limited by memory".
TilesAtOnceSuggestion tarvikSuggestTilesAtOnce(const TilesAtOnceInputs& in)
{
    const int hw = std::max(1, in.hardwareThreads);
    const int u = tarvikAllowedCores(in.coresSetting, hw);
    const double gbPerTile = tarvikGbPerTile(in.populatedTilePoints);
    const double freeGb = static_cast<double>(in.freeBytes) / 1e9;
    // A fifth of the free memory stays unplanned, and a partly fitting tile does not count. The
    // cap on the next line keeps the value in range for the integer conversion.
    const double fitReal = std::floor(freeGb * 0.8 / std::max(gbPerTile, 0.05));
    const long long fit = static_cast<long long>(std::min(fitReal, 1e9));
    // With every core allowed, one stays with the window.
    const int coresForTiles = u == hw ? std::max(1, u - 1) : std::max(1, u);
    const long long active = static_cast<long long>(in.populatedTilePoints.size());
    // Before there is a plan the tile count is unknown, so this limit is set equal to the core
    // limit and has no effect.
    const long long tileLimit = active >= 1 ? active : coresForTiles;
    const long long m = std::min({fit, static_cast<long long>(coresForTiles), tileLimit});
    // When not even one tile fits in memory the minimum is 0, and the suggestion still stays at 1.
    const int result = m >= 1 ? static_cast<int>(std::min<long long>(std::max(u, 1), m)) : 1;

    TilesAtOnceSuggestion out;
    out.tiles = result;
    // The tile count is named as the reason only when it is strictly below both other limits. With
    // 3 tiles, room for 3 and 7 cores, the next branch names memory instead.
    if (result == tileLimit && active >= 1 && tileLimit < std::min<long long>(coresForTiles, fit))
        out.explanation = QStringLiteral("all %1 tiles at once").arg(active);
    else if (fit == result && fit < coresForTiles)
        out.explanation = QStringLiteral("limited by memory");
    else if (u == hw)
        out.explanation = QStringLiteral("one core left for the window");
    else
        out.explanation = QStringLiteral("the %1 cores set to be used").arg(u);
    out.text = QStringLiteral("Suggested: %1 - %2 (%3 cores, %4 GB free, about %5 GB per tile%6%7)")
                   .arg(result)
                   .arg(out.explanation)
                   .arg(u)
                   .arg(fixed(freeGb, 1), fixed(gbPerTile, 2),
                        active >= 1 ? QStringLiteral(", %1 tiles").arg(active) : QString(),
                        active >= 1 ? QString() : QStringLiteral(" before the tiles are planned"));
    return out;
}

// Example: 400 tiles of 100 m with a 20 m buffer, 50,000 points each, 4 at once. The lower bound
// is 200 m, the wanted side about 632 m and the upper bound about 707 m, so 600 m is suggested,
// leaving about 11 tiles. `points` is taken by value because it is sorted here.
double tarvikSmallTilesSuggestion(double tileSize, double buffer, std::vector<std::uint64_t> points, int tilesAtOnce,
                                  QString* text)
{
    if (text)
        text->clear();
    const double size = tileSize;
    const double b = std::max(buffer, 0.0);
    std::sort(points.begin(), points.end());
    const std::size_t n = points.size();
    if (n < 2 || !(size > 0.0))
        return 0.0;
    // For an even count this is the upper of the two middle values.
    const double median = static_cast<double>(points[n / 2]);
    const double largest = static_cast<double>(points.back());
    const int t = std::max(tilesAtOnce, 1);
    const double readFactor = std::pow((size + 2.0 * b) / size, 2.0);
    // There must be more than four times as many tiles as run at once. Beyond that, either reading
    // at least twice the tile's own area or a median below 200,000 points is enough to go on.
    if (n <= 4 * static_cast<std::size_t>(t) || (readFactor < 2.0 && median >= 200'000.0))
        return 0.0;
    // At ten times the buffer a tile reads 1.2 * 1.2 = 1.44 times its own area. The current size
    // is the other floor, because the advice is only ever to enlarge.
    const double lower = std::max(10.0 * b, size);
    // The median tile would hold 2,000,000 points at this side.
    const double wanted = std::sqrt(2'000'000.0 / std::max(median, 1.0)) * size;
    // The largest tile stays under 20,000,000 points, and at least twice as
    // many tiles remain as run at once.
    const double upper = std::min(std::sqrt(20'000'000.0 / std::max(largest, 1.0)) * size,
                                  std::sqrt(static_cast<double>(n) / (2.0 * t)) * size);
    // The bounds can cross, for instance with a wide buffer and few tiles, and std::clamp requires
    // them in order. The upper bound then wins, but not below the current size.
    double target = lower <= upper ? std::clamp(wanted, lower, upper) : std::max(upper, size);
    // Lets a target that rounding left a hair under a listed side still reach that side.
    target += 1e-9;
    double s = 0.0;
    // The table must stay in ascending order, as the last side that fits is the one kept. A target
    // under the first entry leaves 0, which the next check turns into no suggestion.
    for (double side : kSuggestedSides)
        if (side <= target)
            s = side;
    // A gain under 20% is not worth replanning: tiles of 1000 m need a suggestion of at least 1250
    // m, the first listed side past 1200.
    if (s < 1.2 * size)
        return 0.0;
    if (text) {
        // Estimates the new tile count from the ratio of areas, as if the same ground were
        // covered, and shows at least 1.
        const double ratio = size / s;
        *text = QStringLiteral("Many small tiles: %1 tiles of %2 m with a %3 m buffer. Each tile reads %4 times its "
                               "own area and holds about %5 points, so most of the work is repeated in the buffers. "
                               "Suggested: %6 m tiles (about %7 tiles, each reading %8 times its area, about %9 "
                               "points each).")
                    .arg(QString::number(n), shortest(size), shortest(b), fixed(readFactor, 1),
                         tarvikGroupedCount(median), shortest(s),
                         QString::number(std::max(1LL, std::llround(ratio * ratio * static_cast<double>(n)))),
                         fixed(std::pow((s + 2.0 * b) / s, 2.0), 2), tarvikGroupedCount((s / size) * (s / size) * median));
    }
    return s;
}

// Cores per tile is a whole-number division, so 8 cores over 3 tiles reads 2 per tile, and more
// tiles than cores reads 1. The arguments are filled into the second line alone, which keeps a
// percent sign in `suggestionText` from being taken as a placeholder.
QString tarvikCatalogCoresLine(const QString& suggestionText, int allowedCores, int hardwareThreads, int tilesAtOnce)
{
    const int t = std::max(1, tilesAtOnce);
    return suggestionText + QStringLiteral("\nCores: %1 of %2 used, %3 per tile at %4 tile(s) at a time.")
                                .arg(allowedCores)
                                .arg(hardwareThreads)
                                .arg(std::max(1, allowedCores / t))
                                .arg(t);
}

// The warning starts at 80% of the free memory, the same share tarvikSuggestTilesAtOnce plans
// with, so its memory limit and this text agree. Four tiles of 1.93 GB need 7.7 GB, which is past
// the 6.4 GB allowed when 8 GB are free.
QString tarvikCoresDialogInfo(int cores, int tiles, double gbPerTile, double freeGb)
{
    const double need = tiles * gbPerTile;
    return QStringLiteral("Each tile gets %1 core(s)%2. The tiles take about %3 GB of memory at once (%4 GB free)%5.")
        .arg(std::max(1, cores / std::max(1, tiles)))
        .arg(cores < tiles ? QStringLiteral(", and more tiles than cores share them") : QString(), fixed(need, 1),
             fixed(freeGb, 1),
             need > 0.8 * freeGb ? QStringLiteral(" - more than is free: run fewer tiles at a time") : QString());
}

QString tarvikGroupedCount(double value)
{
    const long long whole = std::llround(value);
    QString digits = QString::number(whole < 0 ? -whole : whole);
    // Works from the right so that inserting a comma does not shift the positions still to come:
    // 1234567 becomes 1234,567 and then 1,234,567. The sign is held back until the end, or -123456
    // would get a comma right after the minus.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return whole < 0 ? QLatin1Char('-') + digits : digits;
}

} // namespace tarvik
