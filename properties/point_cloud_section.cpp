#include "properties/point_cloud_section.h"

#include <QLocale>

namespace tarvik {
namespace {

const char* const kClassNames[] = {
    "Never classified", "Unclassified",   "Ground",          "Low vegetation",     "Medium vegetation",
    "High vegetation",  "Building",       "Low point / noise", "Reserved",         "Water",
    "Rail",             "Road surface",   "Reserved",        "Wire guard",         "Wire conductor",
    "Transmission tower", "Wire connector", "Bridge deck",   "High noise",
};
constexpr int kNamedClasses = static_cast<int>(std::size(kClassNames));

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
    return -1;
}

QString tarvikClassLabel(int code)
{
    if (code >= 0 && code < kNamedClasses)
        return QStringLiteral("%1  %2").arg(code).arg(QString::fromLatin1(kClassNames[code]));
    return QStringLiteral("Class %1").arg(code);
}

std::vector<int> tarvikPresentClasses(const std::vector<Point>& points)
{
    std::array<bool, 256> seen{};
    for (const Point& point : points)
        seen[point.classification] = true;
    std::vector<int> codes;
    for (int code = 0; code < 256; ++code)
        if (seen[static_cast<std::size_t>(code)])
            codes.push_back(code);
    return codes;
}

bool tarvikApplyClassSelection(std::array<bool, 256>& visible, const QString& button)
{
    if (button == QLatin1String("All"))
        visible.fill(true);
    else if (button == QLatin1String("Ground"))
        showOnly(visible, {2});
    else if (button == QLatin1String("Vegetation"))
        showOnly(visible, {3, 4, 5});
    else if (button == QLatin1String("Non-ground")) {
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
    const double share = total > 0 ? 100.0 * static_cast<double>(visible) / static_cast<double>(total) : 0.0;
    return QStringLiteral("Visible: %1 / %2 (%3%)")
        .arg(visible)
        .arg(total)
        .arg(QLocale::c().toString(share, 'f', 1));
}

QString tarvikStretchError(int mode, double lowPercent, double highPercent, double userMin, double userMax)
{
    if (mode == 1 && !(lowPercent < highPercent))
        return QStringLiteral("Low percentile must be smaller than high percentile.");
    if (mode == 3 && !(userMin < userMax))
        return QStringLiteral("Display minimum must be smaller than display maximum.");
    return {};
}

} // namespace tarvik
