/*
 * Predicts the column names of a Cloud Metrics node from its settings, and converts the class
 * lists, percentiles and metric definitions of the metric pages between text and values.
 * tarvikFlowMetricNames lists one node's names; tarvikFlowUpstreamMetricNames follows the links
 * backwards and merges the lists of the nodes it meets. A single table of metric groups serves
 * both the Cloud and the Grid dialog. The last functions name, write and read metric library
 * files. The shared tables are constant, so the functions can be called in any order.
 */
#include "editor/flow_metric_logic.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <QSet>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "gui/metric_list_text.h"
#include "metrics/cloud_metric_set.h"
#include "metrics/metric_definition_text.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

// The names every Cloud Metrics run writes, whatever its options.
const char* const kBaseNames[] = {
    "polygon_area",
    "n",
    "point_density",
    "zmin",
    "zmax",
    "zmean",
    "zvariance",
    "zsd",
    "zcv",
    "zskewness",
    "zkurtosis",
    "zaad",
    "zmode",
    "zmedian",
    "ziqr",
    "p90_p10",
    "p95_p05",
    "canopy_relief_ratio",
    "canopy_cover_pct",
    "all_returns_above_threshold_pct",
    "all_returns_above_threshold_count",
    "all_returns_below_threshold_count",
    "density_above_canopy",
    "density_below_canopy",
    "first_return_count",
    "first_return_density",
    "first_returns_above_canopy",
};

// "p05" for 5: the percentile columns of the engine carry two digits at least.
QString percentileName(std::int32_t p)
{
    return QStringLiteral("%1").arg(p, 2, 10, QLatin1Char('0'));
}

// For plain ASCII names, which Latin-1 reads unchanged.
void add(QStringList& names, std::initializer_list<const char*> list)
{
    for (const char* name : list)
        names << QString::fromLatin1(name);
}

// Repeats dropped (the first kept), then sorted without regard to case.
QStringList uniqueSorted(const QStringList& names)
{
    // Repeats are matched with case but sorted without it: "n", "HOME", "n" becomes "HOME", "n",
    // while two names that differ only in case both stay, in their first order.
    QStringList unique;
    QSet<QString> seen;
    for (const QString& name : names) {
        if (seen.contains(name))
            continue;
        seen.insert(name);
        unique << name;
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return unique;
}

} // namespace

// The position in this list is the preset index passed on to tarvikMetricClassCodes, so entries
// cannot be reordered here alone. The list is built at the first call and the reference stays
// valid for the rest of the program.
const QList<QString>& tarvikFlowClassPresets()
{
    static const QList<QString> presets = {
        QStringLiteral("All classes"),     QStringLiteral("Ground (class 2)"),
        QStringLiteral("Vegetation (classes 3, 4, 5)"), QStringLiteral("Buildings (class 6)"),
        QStringLiteral("Water (class 9)"), QStringLiteral("Custom classes"),
    };
    return presets;
}

std::vector<std::uint8_t> tarvikFlowClassPresetClasses(int index)
{
    // The custom entry's codes come from its text field, not from the preset.
    return index == kFlowCustomClassPreset ? std::vector<std::uint8_t>{} : tarvikMetricClassCodes(index, QString());
}

// Finds the preset that stands for a stored list. The list is a copy because it is sorted: 5, 3, 4
// is compared as 3, 4, 5, so the order of entry does not matter. Without an equal preset the
// answer is the custom entry.
int tarvikFlowClassPresetIndex(std::vector<std::uint8_t> classes)
{
    std::sort(classes.begin(), classes.end());
    for (int index = 0; index < kFlowCustomClassPreset; ++index)
        if (tarvikFlowClassPresetClasses(index) == classes)
            return index;
    return kFlowCustomClassPreset;
}

QString tarvikFlowClassListText(const std::vector<std::uint8_t>& classes)
{
    // Widened first, as the joining function takes 32-bit integers.
    return tarvikJoinIntegerList(std::vector<std::int32_t>(classes.begin(), classes.end()));
}

std::vector<std::uint8_t> tarvikFlowParseClassList(const QString& text)
{
    // The custom index makes the codes come from the text, not from a preset.
    return tarvikMetricClassCodes(kFlowCustomClassPreset, text);
}

std::vector<std::int32_t> tarvikFlowParsePercentiles(const QString& text)
{
    // 0 and 100 are the limits handed to the parser, the range of a percentile.
    return tarvikParseIntegerList(text, 0, 100);
}

std::vector<std::pair<std::string, std::string>> tarvikFlowParseMetricLines(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    // The parsed rows are a temporary that lives until the loop ends, so their strings can be
    // moved out.
    for (CustomMetricRow& row : tarvikParseMetricDefinitions(text))
        pairs.emplace_back(std::move(row.name), std::move(row.expression));
    return pairs;
}

const std::vector<FlowMetricGroupRow>& tarvikFlowMetricGroupRows()
{
    using G = MetricGroupSettings;
    // The two flags are the row's place in the Cloud and then the Grid dialog. All but the voxel
    // row are in the Cloud dialog, which makes 13; the Grid dialog also lacks the percent-above
    // row, which makes 12. The voxel row is in neither, so no dialog changes its flag and it needs
    // no label.
    static const std::vector<FlowMetricGroupRow> rows = {
        {&G::basic, "Basic descriptive statistics", true, true},
        {&G::percentiles, "Height percentiles", true, true},
        {&G::percent_above, "Percent above thresholds", true, false},
        {&G::dispersion, "Dispersion and shape", true, true},
        {&G::canopy_density, "Canopy density", true, true},
        {&G::l_moments, "L-moments", true, true},
        {&G::lad, "Leaf-area-density profile", true, true},
        {&G::height_intervals, "Height intervals", true, true},
        {&G::echo, "Echo/return metrics", true, true},
        {&G::extended_echo, "Extended echo metrics", true, true},
        {&G::rumple, "Rumple index", true, true},
        {&G::voxel_structure, "", false, false},
        {&G::kde, "KDE modes", true, true},
        {&G::home, "HOME", true, true},
    };
    return rows;
}

std::vector<FlowMetricGroupRow> tarvikFlowMetricGroupDialogRows(bool grid)
{
    std::vector<FlowMetricGroupRow> shown;
    // Copies the rows in table order, which is the order on screen.
    for (const FlowMetricGroupRow& row : tarvikFlowMetricGroupRows())
        if (grid ? row.gridRow : row.cloudRow)
            shown.push_back(row);
    return shown;
}

QString tarvikFlowMetricNumberText(double value)
{
    return QString::fromStdString(metric_number_suffix(value));
}

QString tarvikFlowMetricNamePart(const QString& text)
{
    return QString::fromStdString(sanitize_metric_name(text.toStdString()));
}

// Each block follows one option of the node, and the order of the blocks does not matter, since
// the end sorts and drops repeats. A column added to the engine has to be added here as well,
// under the same condition and spelling, or the list will not offer it. Nodes of other types give
// an empty list.
QStringList tarvikFlowMetricNames(const WorkflowNode& node)
{
    if (node.type != WorkflowTaskType::CloudMetrics)
        return {};
    const CloudMetricsParams& p = node.cloud_metrics;
    const MetricGroupSettings& g = p.metric_groups;
    QStringList names;
    for (const char* name : kBaseNames)
        names << QString::fromLatin1(name);
    for (const std::int32_t percentile : p.percentiles)
        names << QStringLiteral("p") + percentileName(percentile);
    if (p.compute_lai)
        add(names, {"effective_lai", "corrected_lai", "plant_area_index", "gap_fraction", "ground_light_transmittance",
                    "leaf_area_height_volume", "mean_leaf_area_height", "foliage_height_diversity",
                    "foliage_height_evenness", "foliage_gini_simpson", "foliage_gini_simpson_evenness"});
    if (p.compute_return_metrics)
        add(names, {"single_return_pct", "first_of_many_pct", "last_return_pct", "intermediate_return_pct"});
    if (p.compute_intensity) {
        add(names, {"intensity_mean", "intensity_sd", "intensity_min", "intensity_max", "intensity_median"});
        // The intensity columns reuse the height percentiles: 5 gives both "p05" and
        // "intensity_p05".
        for (const std::int32_t percentile : p.percentiles)
            names << QStringLiteral("intensity_p") + percentileName(percentile);
    }
    if (p.compute_strata)
        for (const HeightStratum& stratum : p.strata) {
            // A name part x gives the four columns strata_x_count, strata_x_pct, strata_x_density
            // and strata_x_first_pct.
            const QString prefix = QStringLiteral("strata_") + tarvikFlowMetricNamePart(QString::fromStdString(stratum.name));
            for (const char* suffix : {"_count", "_pct", "_density", "_first_pct"})
                names << prefix + QString::fromLatin1(suffix);
        }
    if (p.compute_class_metrics)
        for (const std::uint8_t code : p.classes)
            names << QStringLiteral("class_%1_count").arg(code) << QStringLiteral("class_%1_pct").arg(code);
    if (g.basic)
        add(names, {"zvar", "zskew", "zkurt"});
    // No padding in this group: percentile 5 is "zq5" here but "p05" above.
    if (g.percentiles)
        for (const std::int32_t percentile : p.percentiles)
            names << QStringLiteral("zq%1").arg(percentile);
    if (g.percent_above) {
        // Does not depend on the thresholds, so it is listed even when there are none.
        names << QStringLiteral("pzabovemean");
        for (const double threshold : g.percent_above_thresholds)
            names << QStringLiteral("pzabove") + tarvikFlowMetricNumberText(threshold);
    }
    if (g.dispersion)
        add(names, {"zMADmean", "zMADmedian", "CRR", "zentropy", "VCI"});
    if (g.canopy_density) {
        // Limited to 2 to 100 layers, and one name fewer than layers: 10 layers give zpcum1 to
        // zpcum9, and a setting of 0 counts as 2 and gives zpcum1 alone.
        const std::int32_t layers = std::clamp(g.canopy_density_layers, 2, 100);
        for (std::int32_t i = 1; i < layers; ++i)
            names << QStringLiteral("zpcum%1").arg(i);
    }
    if (g.l_moments)
        add(names, {"L1", "L2", "L3", "L4", "Lskew", "Lkurt", "Lcoefvar"});
    if (g.lad)
        add(names, {"lad_max", "lad_min", "lad_mean", "lad_cv", "lad_sum"});
    // The test for empty also protects front and back, which need at least one element.
    if (g.height_intervals && !g.height_breaks.empty()) {
        // A copy, as the node is const and its breaks may be in any order. Breaks 10, 2, 5 give
        // four names: below 2, 2 to 5, 5 to 10 and above 10.
        std::vector<double> breaks = g.height_breaks;
        std::sort(breaks.begin(), breaks.end());
        names << QStringLiteral("pz_below_") + tarvikFlowMetricNumberText(breaks.front());
        for (std::size_t i = 0; i + 1 < breaks.size(); ++i)
            names << QStringLiteral("pz_") + tarvikFlowMetricNumberText(breaks[i]) + QLatin1Char('_') +
                         tarvikFlowMetricNumberText(breaks[i + 1]);
        names << QStringLiteral("pz_above_") + tarvikFlowMetricNumberText(breaks.back());
    }
    if (g.echo)
        add(names, {"n_first", "n_intermediate", "n_last", "n_single", "n_multiple", "p_first", "p_intermediate",
                    "p_last", "p_single", "p_multiple", "ratio_last_first", "ratio_intermediate_first",
                    "ratio_multiple_single"});
    // The extended echo group writes one count per return number found in the
    // data: nothing the parameters alone can name.
    if (g.rumple)
        names << QStringLiteral("rumple");
    // This flag has no check box, yet its columns are listed whenever the node has it set.
    if (g.voxel_structure)
        add(names, {"vn", "vFRall", "vFRcanopy", "vzsd", "vzcv", "vzrumple", "OpenGapSpace", "ClosedGapSpace",
                    "Euphotic", "Oligophotic"});
    if (g.kde) {
        names << QStringLiteral("kde_peaks_count");
        // At least one peak is named, even for a setting of 0. Three peaks give nine names beside
        // the count.
        for (std::int32_t i = 1; i <= std::max(g.kde_max_peaks, 1); ++i)
            names << QStringLiteral("kde_peak%1_elev").arg(i) << QStringLiteral("kde_peak%1_value").arg(i)
                  << QStringLiteral("kde_peak%1_diff").arg(i);
    }
    if (g.home)
        names << QStringLiteral("HOME");
    // The user's own metrics need only their names here; the expressions are left alone. One that
    // repeats a name from above is merged into it.
    for (const auto& [name, expression] : tarvikFlowParseMetricLines(node.node_settings))
        names << QString::fromStdString(name);
    return uniqueSorted(names);
}

// Collects what a node can receive from anywhere before it, by a depth-first walk against the
// direction of the links. The start node is marked as visited at once, so its own names stay out
// and a cycle ends.
QStringList tarvikFlowUpstreamMetricNames(const WorkflowGraph& graph, std::uint32_t nodeId)
{
    QStringList names;
    std::unordered_set<std::uint32_t> visited{nodeId};
    std::vector<std::uint32_t> stack{nodeId};
    while (!stack.empty()) {
        const std::uint32_t id = stack.back();
        stack.pop_back();
        for (const WorkflowLink& link : graph.links) {
            // The order of the two tests matters: insert marks the source as visited, and must run
            // only for links that end at this node. Swapped, it would mark sources of unrelated
            // links and lose them later.
            if (link.to_node != id || !visited.insert(link.from_node).second)
                continue;
            // A link may name a node that is not found; it is then passed over.
            if (const WorkflowNode* source = graph.find_node(link.from_node)) {
                // A node without metrics adds no names but is still walked through: with links 1
                // to 2 and 2 to 3, node 3 gets the names of metrics node 1 even if 2 is of another
                // type.
                names << tarvikFlowMetricNames(*source);
                stack.push_back(source->id);
            }
        }
    }
    // Two sources with the same settings list the same names, which are merged here.
    return uniqueSorted(names);
}

// Only builds the path; the folder is not created here.
QString tarvikFlowMetricLibraryFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("MetricLibrary"));
}

// Any suffix the user typed is kept: "heights" becomes "heights.tkmetrics", while "heights.txt"
// stays.
QString tarvikFlowMetricLibraryFileName(const QString& chosen)
{
    return QFileInfo(chosen).suffix().isEmpty() ? chosen + QStringLiteral(".tkmetrics") : chosen;
}

bool tarvikFlowWriteMetricLibrary(const QString& path, const QString& text, QString& error)
{
    std::string message;
    // Held in a variable because the view passed to the writer points into it. The text is written
    // as UTF-8, which tarvikFlowReadMetricLibrary expects.
    const QByteArray bytes = text.toUtf8();
    if (write_file_atomically(std::filesystem::path(path.toStdString()),
                              std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), &message))
        return true;
    // Set only on failure; after a success the caller's string is as it was.
    error = QString::fromStdString(message);
    return false;
}

// A file that cannot be opened leaves the text untouched. Text mode turns Windows line ends into
// plain newlines, so the definitions read the same from either kind of file.
bool tarvikFlowReadMetricLibrary(const QString& path, QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    text = QString::fromUtf8(file.readAll());
    return true;
}

} // namespace tarvik
