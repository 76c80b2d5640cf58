#pragma once
// The list fields that the metric tools' dialogs and the workflow editor's
// metric pages share: the percentile and class-code texts and the class
// entries of "Classes used".

#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

// Comma-separated decimal integers: empty parts are skipped, each part is
// trimmed, and the values that read and lie in [low, high] are kept in order.
std::vector<std::int32_t> tarvikParseIntegerList(const QString& text, std::int32_t low, std::int32_t high);
QString tarvikJoinIntegerList(const std::vector<std::int32_t>& values);

// The LAS classes of a "Classes used" entry: 0 all (empty), 1 {2}, 2 {3, 4, 5},
// 3 {6}, 4 {9}, 5 the custom codes (0..255); any other entry keeps all.
std::vector<std::uint8_t> tarvikMetricClassCodes(int entry, const QString& customCodes);

} // namespace tarvik
