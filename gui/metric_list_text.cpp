/*
 * Turns comma-separated number texts into integer vectors and back, and maps a class entry's index
 * to the LAS codes it selects. The custom entry sends its text through the same parser with the
 * limits 0 to 255.
 */
#include "gui/metric_list_text.h"

#include <QStringList>

namespace tarvik {

std::vector<std::int32_t> tarvikParseIntegerList(const QString& text, std::int32_t low, std::int32_t high)
{
    std::vector<std::int32_t> values;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.trimmed().toInt(&ok, 10);
        // toInt clears ok for text that is not a decimal integer or overflows int; with limits 0
        // and 255, "2, x,300,5" gives {2, 5}.
        if (ok && v >= low && v <= high)
            values.push_back(v);
    }
    return values;
}

QString tarvikJoinIntegerList(const std::vector<std::int32_t>& values)
{
    QStringList parts;
    for (const std::int32_t v : values)
        parts << QString::number(v);
    return parts.join(QLatin1Char(','));
}

std::vector<std::uint8_t> tarvikMetricClassCodes(int entry, const QString& customCodes)
{
    switch (entry) {
    case 1:
        return {2};
    case 2:
        return {3, 4, 5};
    case 3:
        return {6};
    case 4:
        return {9};
    case 5: {
        std::vector<std::uint8_t> codes;
        for (const std::int32_t v : tarvikParseIntegerList(customCodes, 0, 255))
            codes.push_back(static_cast<std::uint8_t>(v));
        return codes;
    }
    default:
        return {};
    }
}

} // namespace tarvik
