/*
 * Reduces an imported plot table to the rows that pass a row range, hand-set ticks and a value
 * filter, in that order, and describes the choice in one line. The imported table is left
 * unchanged and kept rows are copied in their original order. The filter test is a separate
 * function working on cell text, so it can be used without a table.
 */
#include "modelling_ui/aba_sample_selection.h"

#include <QStringList>

#include <cmath>

namespace tarvik {

namespace {

// Must equal the operator text the settings carry for "no filter", since it is compared as a
// string.
const QString kNoFilter = QStringLiteral("(no value filter)");

// The parser accepts a numeric prefix, so the consumed length is checked too: "12.5" passes, "12
// m" does not. Infinity and NaN are refused.
bool wholeNumber(const QString& text, double& value)
{
    const std::string bytes = text.toStdString();
    std::size_t consumed = 0;
    return !bytes.empty() && tarvik_aba::parse_number_prefix(bytes, value, consumed) && consumed == bytes.size() &&
           std::isfinite(value);
}

} // namespace

bool abaValueFilterMatches(const QString& cellText, const QString& op, const QString& valueText)
{
    const QString cell = cellText.trimmed();
    const QString value = valueText.trimmed();
    if (op == QStringLiteral("contains"))
        return cell.contains(value, Qt::CaseInsensitive);
    // Items are trimmed and compared without case, so "A1, b2" matches a cell "B2"; empty items
    // are dropped and cannot match an empty cell.
    if (op == QStringLiteral("in list")) {
        for (const QString& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (cell.compare(item.trimmed(), Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
    // Equality is a text test, not a numeric one: "10" and "10.0" differ.
    if (op == QStringLiteral("="))
        return cell.compare(value, Qt::CaseInsensitive) == 0;
    if (op == QString::fromUtf8("\u2260"))
        return cell.compare(value, Qt::CaseInsensitive) != 0;
    const bool less = op == QStringLiteral("<");
    const bool lessEqual = op == QString::fromUtf8("\u2264");
    const bool greater = op == QStringLiteral(">");
    const bool greaterEqual = op == QString::fromUtf8("\u2265");
    // An unknown operator filters nothing out.
    if (!less && !lessEqual && !greater && !greaterEqual)
        return true;
    double c = 0.0;
    double v = 0.0;
    // With "<", a cell "9" passes against "10" because both are read as numbers; an empty cell
    // fails.
    if (!wholeNumber(cell, c) || !wholeNumber(value, v))
        return false;
    return less ? c < v : lessEqual ? c <= v : greater ? c > v : c >= v;
}

int abaRowBound(const QString& text)
{
    bool ok = false;
    const int bound = text.trimmed().toInt(&ok);
    // Zero, negative and overflowing numbers also mean no bound.
    return ok && bound > 0 ? bound : 0;
}

AbaSampleSelectionResult abaSelectPlots(const tarvik_aba::Table& imported, const std::vector<bool>& ticks,
                                        const AbaSampleSelectionSettings& settings)
{
    AbaSampleSelectionResult result;
    result.working.columns = imported.columns;
    const auto n = static_cast<int>(imported.rows.size());
    const QString value = settings.value.trimmed();
    int column = -1;
    // The column stays -1 without a filter or with an empty value, and every row then passes the
    // value test.
    if (settings.op != kNoFilter && !value.isEmpty())
        column = imported.column_index(settings.filterColumn.toStdString());
    const int first = std::max(settings.firstRow, 0);
    const int last = std::max(settings.lastRow, 0);

    int unticked = 0;
    for (int i = 0; i < n; ++i) {
        const int rowNumber = i + 1;
        // Bounds are inclusive and 1-based: first 3 and last 5 keep indexes 2 to 4.
        if ((first > 0 && rowNumber < first) || (last > 0 && rowNumber > last))
            continue;
        if (static_cast<std::size_t>(i) < ticks.size() && !ticks[static_cast<std::size_t>(i)]) {
            // Only rows inside the range are counted, as those outside were skipped above.
            ++unticked;
            continue;
        }
        const std::vector<std::string>& row = imported.rows[static_cast<std::size_t>(i)];
        // A row too short to reach the filter column is kept: nothing in it
        // contradicts the filter.
        const bool passes = column < 0 || static_cast<int>(row.size()) < column + 1 ||
                            abaValueFilterMatches(QString::fromStdString(row[static_cast<std::size_t>(column)]),
                                                  settings.op, value);
        if (passes)
            result.working.rows.push_back(row);
    }

    QStringList parts;
    if (column >= 0)
        parts << QStringLiteral("column %1 %2 %3").arg(settings.filterColumn, settings.op, value);
    // An open end is shown as the table's own limit: with 40 rows, first 0 and last 20 read "rows
    // 1-20".
    if (first > 0 || last > 0)
        parts << QStringLiteral("rows %1-%2").arg(first > 0 ? first : 1).arg(last > 0 ? last : n);
    if (unticked > 0)
        parts << QStringLiteral("%1 row(s) unticked by hand").arg(unticked);
    // If that range also has 2 unticked rows and no filter, the text is "Using 18 of 40 row(s) -
    // rows 1-20 | 2 row(s) unticked by hand".
    result.summary = QStringLiteral("Using %1 of %2 row(s)%3%4")
                         .arg(result.working.rows.size())
                         .arg(n)
                         .arg(parts.isEmpty() ? QStringLiteral(" - no filter applied") : QStringLiteral(" - "),
                              parts.join(QStringLiteral(" | ")));
    return result;
}

} // namespace tarvik
