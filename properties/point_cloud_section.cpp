/*
 * Turns point-cloud state into the text and decisions a properties view needs: class labels, a
 * 256-entry visibility mask, percentages and HTML summaries. The functions are free and keep no
 * state; the one that changes anything writes to the mask its caller passes in. Class codes serve
 * as positions in both the name table and the mask, which ties the labels to the button
 * selections. Fractional numbers go through the C locale, so they read the same whatever the
 * user's language.
 */
#include "properties/point_cloud_section.h"

#include <QLocale>

#include "catalog/streaming_project_catalog.h"

namespace tarvik {
namespace {

// The position is the class code: "Ground" sits at 2, "Building" at 6, "High noise" at 18.
// Inserting or removing an entry would shift each label after it, so the "Reserved" entries must
// stay.
const char* const kClassNames[] = {
    "Never classified", "Unclassified",   "Ground",          "Low vegetation",     "Medium vegetation",
    "High vegetation",  "Building",       "Low point / noise", "Reserved",         "Water",
    "Rail",             "Road surface",   "Reserved",        "Wire guard",         "Wire conductor",
    "Transmission tower", "Wire connector", "Bridge deck",   "High noise",
};
constexpr int kNamedClasses = static_cast<int>(std::size(kClassNames));

// Codes index the mask without a range check, so they must lie in 0 to 255.
void showOnly(std::array<bool, 256>& visible, std::initializer_list<int> codes)
{
    visible.fill(false);
    for (int code : codes)
        visible[static_cast<std::size_t>(code)] = true;
}

} // namespace

std::int64_t tarvikColorTargetFor(const QString& kind, int index)
{
    if (kind == QLatin1String("cloudsource"))
        return index;
    if (kind == QLatin1String("cloud"))
        return 0;
    // Catches unknown kinds as well as "cloudcollection".
    return -1;
}

QString tarvikClassLabel(int code)
{
    // The lower bound keeps a negative code from indexing the table. 6 gives "6  Building"; 19
    // gives "Class 19".
    if (code >= 0 && code < kNamedClasses)
        return QStringLiteral("%1  %2").arg(code).arg(QString::fromLatin1(kClassNames[code]));
    return QStringLiteral("Class %1").arg(code);
}

std::vector<int> tarvikPresentClasses(const std::vector<Point>& points)
{
    // One flag per possible code gives ascending, duplicate-free output without sorting: points of
    // class 6, 2, 6 yield {2, 6}.
    std::array<bool, 256> seen{};
    for (const Point& point : points)
        seen[point.classification] = true;
    std::vector<int> codes;
    for (int code = 0; code < 256; ++code)
        if (seen[static_cast<std::size_t>(code)])
            codes.push_back(code);
    return codes;
}

// Changes the mask in place. Button names must match exactly, including case.
bool tarvikApplyClassSelection(std::array<bool, 256>& visible, const QString& button)
{
    if (button == QLatin1String("All"))
        visible.fill(true);
    else if (button == QLatin1String("Ground"))
        showOnly(visible, {2});
    else if (button == QLatin1String("Vegetation"))
        showOnly(visible, {3, 4, 5});
    else if (button == QLatin1String("Non-ground")) {
        // Starting from all on keeps the unnamed codes 19 to 255 visible too; only ground is
        // dropped.
        visible.fill(true);
        visible[2] = false;
    } else if (button == QLatin1String("Buildings"))
        showOnly(visible, {6});
    else if (button == QLatin1String("Noise"))
        showOnly(visible, {7, 18});
    else if (button == QLatin1String("Invert")) {
        for (bool& shown : visible)
            shown = !shown;
    } else if (button == QLatin1String("Clear"))
        visible.fill(false);
    else
        return false;
    return true;
}

QString tarvikVisiblePointsText(std::uint64_t visible, std::uint64_t total)
{
    // The test avoids dividing by zero for an empty cloud. 1 of 3 points gives "33.3".
    const double share = total > 0 ? 100.0 * static_cast<double>(visible) / static_cast<double>(total) : 0.0;
    return QStringLiteral("Visible: %1 / %2 (%3%)")
        .arg(visible)
        .arg(total)
        .arg(QLocale::c().toString(share, 'f', 1));
}

namespace {

// The digits are significant digits, not decimals, so large coordinates need a higher count than
// scales do.
QString general(double value, int digits)
{
    return QLocale::c().toString(value, 'g', digits);
}

QString boundsText(const CatalogBounds* b, int xyDigits)
{
    if (!b)
        return QStringLiteral("Unavailable");
    return QStringLiteral("%1, %2, %3  to  %4, %5, %6")
        .arg(general(b->min_x, xyDigits), general(b->min_y, xyDigits), general(b->min_z, 10),
             general(b->max_x, xyDigits), general(b->max_y, xyDigits), general(b->max_z, 10));
}

} // namespace

QString tarvikSourceInformationText(const CatalogSource& source)
{
    const LasHeaderInfo& h = source.header;
    const auto yesNo = [](bool on) { return on ? QStringLiteral("Yes") : QStringLiteral("No"); };
    // One arg call fills the lowest placeholders left, nine at a time here: %1 to %9, %10 to %18,
    // then %19 and %20. The path goes in last, so a "%5" inside it is never taken for a
    // placeholder, and it is escaped because the text is HTML.
    return QStringLiteral("<b>LAS/LAZ source information</b><br>Points: %1 &nbsp; Format: %2 &nbsp; LAS: %3.%4<br>"
                          "Compressed: %5 &nbsp; Spatial index: %6 &nbsp; COPC: %7<br>Bounds X: %8 to %9<br>"
                          "Bounds Y: %10 to %11<br>Elevation Z: %12 to %13<br>Scale XYZ: %14, %15, %16<br>"
                          "Offset XYZ: %17, %18, %19<br>Path: %20")
        .arg(QString::number(h.point_count), QString::number(h.point_data_format), QString::number(h.version_major),
             QString::number(h.version_minor), yesNo(h.compressed),
             source.has_spatial_index ? QStringLiteral("Ready") : QStringLiteral("Not built"),
             yesNo(source.cloud_optimized), general(h.min_x, 14), general(h.max_x, 14))
        .arg(general(h.min_y, 14), general(h.max_y, 14), general(h.min_z, 12), general(h.max_z, 12),
             general(h.scale_x, 10), general(h.scale_y, 10), general(h.scale_z, 10), general(h.offset_x, 14),
             general(h.offset_y, 14))
        .arg(general(h.offset_z, 14), QString::fromStdString(source.path.string()).toHtmlEscaped());
}

QString tarvikCollectionInformationText(std::size_t files, std::uint64_t totalPoints, std::size_t displayed,
                                        const CatalogBounds* local, const CatalogBounds* source)
{
    return QStringLiteral("<b>Streamed collection information</b><br>Files: %1 &nbsp; Total source points: %2<br>"
                          "Selected for display: %3<br>Display mode: boundary-first / on-demand streaming<br>"
                          "Local bounds: %4<br>Source-coordinate bounds: %5<br><br><i>Visualization selection does "
                          "not limit TarvikFlow or Catalog processing. Shared point appearance settings below apply "
                          "to all displayed sources.</i>")
        .arg(files)
        .arg(totalPoints)
        .arg(displayed)
        .arg(boundsText(local, 12), boundsText(source, 14));
}

QString tarvikStretchError(int mode, double lowPercent, double highPercent, double userMin, double userMax)
{
    // The negated comparison refuses equal limits and NaN as well as reversed ones. Modes other
    // than 1 and 3 pass unchecked.
    if (mode == 1 && !(lowPercent < highPercent))
        return QStringLiteral("Low percentile must be smaller than high percentile.");
    if (mode == 3 && !(userMin < userMax))
        return QStringLiteral("Display minimum must be smaller than display maximum.");
    return {};
}

} // namespace tarvik
