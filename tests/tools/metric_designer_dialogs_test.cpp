// The Custom Metric Designer (rows from the text and the pool, its buttons,
// OK refusing an invalid metric, the pool kept after Cancel), the Metric
// Groups dialog, and the metric buttons of the tool dialogs and the voxel
// page. Dialogs are answered through the modal answerer.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <iterator>

#include "metrics/cloud_metrics_params.h"
#include "metrics/metric_definition_text.h"
#include "metrics/metric_groups.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/custom_metric_designer.h"
#include "tools/geometry_voxel_run.h"
#include "tools/metric_groups_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

// The dialog tests queue handlers on a modal answerer and then call the code that opens a dialog;
// that call returns after the handler has closed it. Handlers are used up in the order they were
// queued, so the queue must match the order in which the dialogs open. A handler works on the live
// widgets through small helpers that find them by object name, and it copies what it sees into
// captured locals, which are checked once the dialog is gone. The designer tests share one thing
// outside memory, the metric pool file, so they start with a scoped home before the pool path or
// the designer is used.
std::string readAll(const std::filesystem::path& path)
{
    // Binary mode keeps line ends as they were written, so the pool can be compared byte for byte.
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts the two strings of a row into a definition, the form the validator takes, and so fits the
// callback signature of the designer. The reason for a refusal comes back through `error`.
bool userMetricCheck(const std::string& name, const std::string& expression, std::string& error)
{
    return validate_custom_metric(MetricDefinition{name, expression}, error);
}

// These helpers use the found widget without a null check, so the object names and widget types
// here must match those the designer sets.
QTableWidget* table(QWidget& w) { return w.findChild<QTableWidget*>(QStringLiteral("CustomMetricTable")); }
QString status(QWidget& w) { return w.findChild<QLabel*>(QStringLiteral("CustomMetricStatus"))->text(); }
void click(QWidget& w, const char* name) { w.findChild<QPushButton*>(QString::fromLatin1(name))->click(); }
// Pressing OK doesn't mean the dialog closes: with an invalid ticked metric the designer stays
// open, and the handler can go on to read the status and press again.
void pressOk(QWidget& w) { test::ModalAnswerer::press(w, QDialogButtonBox::Ok); }

// Reads the rows through the designer's own row reader, in table order. The result holds copies,
// so it can still be checked after the dialog has closed.
std::vector<CustomMetricRow> rowsOf(QWidget& w)
{
    std::vector<CustomMetricRow> rows;
    for (int r = 0; r < table(w)->rowCount(); ++r)
        rows.push_back(customMetricRowAt(table(w), r));
    return rows;
}

// Column 0 carries the tick, column 1 the name and column 2 the expression. The cell must already
// have an item, so add the row first.
void setCell(QWidget& w, int row, int column, const QString& text)
{
    table(w)->item(row, column)->setText(text);
}

TEST(CustomMetricDesigner, RowsComeFromTheTextThenThePoolOfTheContext)
{
    test::ScopedHome home;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // designer opens the file. Of the six lines only g1 is offered, and once: the context match is
    // case-sensitive, two lines belong to other contexts, one repeats a metric of the text and the
    // last repeats g1.
    std::ofstream(customMetricPoolPath()) << "GridMetrics\tg1\tp95 - p50\n"
                                             "gridmetrics\tlower\tmean(Z)\n"
                                             "CloudMetrics\tc1\tmax(Z)\n"
                                             "Voxel\tv1\tmean(Z)\n"
                                             "GridMetrics\ta\tmean(Z)\n" // repeats a metric of the text
                                             "GridMetrics\tg1\tp95 - p50\n";
    std::vector<CustomMetricRow> seenRows;
    QString title;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        title = w.windowTitle();
        seenRows = rowsOf(w);
        test::ModalAnswerer::press(w, QDialogButtonBox::Cancel);
    });
    // Two of the four lines give no row: `junk` has no equals sign and `=x` has no name. The last
    // line splits at its first equals sign, so the expression keeps its own `>=`, and the blanks
    // around both parts are dropped.
    const QString text = QStringLiteral("a=mean(Z)\r\njunk\n=x\nb = p95 >= 10");
    // Cancel hands back the text exactly as given, with its carriage return and the two lines that
    // made no row.
    EXPECT_EQ(showCustomMetricDesigner(nullptr, QStringLiteral("GridMetrics"), text, userMetricCheck), text);
    EXPECT_EQ(title, QStringLiteral("GridMetrics Custom Metric Designer"));
    // Stops the test on a wrong count, since the indexing below would otherwise run past the end.
    ASSERT_EQ(seenRows.size(), 3u);
    EXPECT_EQ(seenRows[0].name, "a");
    EXPECT_TRUE(seenRows[0].enabled);
    EXPECT_EQ(seenRows[1].name, "b");
    EXPECT_EQ(seenRows[1].expression, "p95 >= 10");
    EXPECT_EQ(seenRows[2].name, "g1");
    EXPECT_FALSE(seenRows[2].enabled);
}

TEST(CustomMetricDesigner, AddMetricDefaultFollowsTheContext)
{
    test::ScopedHome home;
    const std::pair<const char*, const char*> cases[] = {
        {"Voxel", "new_metric=mean(Z)"},
        {"CloudMetrics", "new_metric=p95 - p50"},
        {"GridMetrics", "new_metric=p95 - p50"},
    };
    for (const auto& [context, expected] : cases) {
        test::ModalAnswerer answer;
        answer.then([](QWidget& w) {
            click(w, "CustomMetricAdd");
            // A new row becomes current with its name cell selected. The Remove click further down
            // relies on this to hit the row added last.
            EXPECT_EQ(table(w)->currentRow(), 0);
            EXPECT_EQ(table(w)->currentColumn(), 1);
            click(w, "CustomMetricAddRaw");
            click(w, "CustomMetricAdd");
            click(w, "CustomMetricRemove"); // the current row: the last one added
            pressOk(w);
        });
        // Accepts everything, so the returned text depends on the buttons alone and not on whether
        // a default expression is valid in its context.
        const auto accept = [](const std::string&, const std::string&, std::string&) { return true; };
        EXPECT_EQ(showCustomMetricDesigner(nullptr, QString::fromLatin1(context), QString(), accept),
                  QString::fromLatin1(expected) + "\nz_intensity_weighted_mean=sum(Z*Intensity)/sum(Intensity)")
            << context;
    }
}

TEST(CustomMetricDesigner, OkRefusesAnInvalidEnabledMetricWithTheValidatorsMessage)
{
    test::ScopedHome home;
    std::string expectedError;
    // Takes the message from the validator itself, so the test checks that the designer passes it
    // on without fixing its wording here.
    ASSERT_FALSE(userMetricCheck("bad", "mean(Z", expectedError));
    QString afterFirstOk, afterEmpty, afterSave, afterValidate;
    bool stayedOpen = false;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        pressOk(w);
        stayedOpen = w.isVisible();
        afterFirstOk = status(w);
        // The same row unticked: OK closes, but the row still blocks saving.
        click(w, "CustomMetricSavePool");
        afterSave = status(w);
        // Validate judges the current row alone: with row 0 current it reports `ok` as valid
        // although row 1 is still broken.
        table(w)->setCurrentCell(0, 1);
        click(w, "CustomMetricValidate");
        afterValidate = status(w);
        // An expression of blanks counts as empty. It is refused with the bare prefix, with no
        // validator message after it.
        setCell(w, 1, 2, QStringLiteral("  "));
        pressOk(w);
        afterEmpty = status(w);
        // Unticked rows are neither checked by OK nor written to the result. With rows 0 and 1
        // off, the blank expression no longer blocks closing and only `spread` is returned, its
        // blanks trimmed.
        table(w)->item(0, 0)->setCheckState(Qt::Unchecked);
        table(w)->item(1, 0)->setCheckState(Qt::Unchecked);
        pressOk(w);
    });
    const QString result = showCustomMetricDesigner(nullptr, QStringLiteral("CloudMetrics"),
                                                    QStringLiteral("ok=max(Z)\nbad=mean(Z\nspread = p95 - p50 "),
                                                    userMetricCheck);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(afterFirstOk, QStringLiteral("Invalid metric: ") + QString::fromStdString(expectedError));
    EXPECT_EQ(afterSave, afterFirstOk);
    EXPECT_EQ(afterValidate, QStringLiteral("Validated: ok"));
    EXPECT_EQ(afterEmpty, QStringLiteral("Invalid metric: "));
    EXPECT_EQ(result, QStringLiteral("spread=p95 - p50"));
    EXPECT_FALSE(std::filesystem::exists(customMetricPoolPath())); // blocked saving wrote nothing
}

TEST(CustomMetricDesigner, SavedPoolOutlivesCancelAndIsOfferedNextTime)
{
    test::ScopedHome home;
    const QString text = QStringLiteral("a=mean(Z)\nb=max(Z)");
    QString saved;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        table(w)->item(1, 0)->setCheckState(Qt::Unchecked); // saved all the same
        click(w, "CustomMetricSavePool");
        // Saving appends without looking for repeats, so two clicks on two rows leave four lines
        // in the file. Repeats are dropped when the pool is read, which the second half of this
        // test checks.
        click(w, "CustomMetricSavePool");
        saved = status(w);
        // Closing the window counts as Cancel: the original text is returned, while the pool
        // already on disk stays.
        w.close();
    });
    EXPECT_EQ(showCustomMetricDesigner(nullptr, QStringLiteral("Voxel"), text, validateVoxelMetricDefinition), text);
    EXPECT_EQ(saved, QStringLiteral("Validated metrics saved to reusable pool."));
    EXPECT_EQ(readAll(customMetricPoolPath()), "Voxel\ta\tmean(Z)\nVoxel\tb\tmax(Z)\nVoxel\ta\tmean(Z)\nVoxel\tb\tmax(Z)\n");

    // The next opening offers each pooled metric once, not ticked; other
    // contexts see none of them.
    std::vector<CustomMetricRow> voxelRows, cloudRows;
    answer.then([&](QWidget& w) {
        voxelRows = rowsOf(w);
        pressOk(w);
    });
    answer.then([&](QWidget& w) {
        cloudRows = rowsOf(w);
        w.close();
    });
    // OK with no row ticked gives an empty text, so merely being offered pooled metrics adds
    // nothing to the caller's settings.
    EXPECT_EQ(showCustomMetricDesigner(nullptr, QStringLiteral("Voxel"), QString(), validateVoxelMetricDefinition),
              QString());
    EXPECT_EQ(voxelRows.size(), 2u);
    for (const CustomMetricRow& row : voxelRows)
        EXPECT_FALSE(row.enabled);
    showCustomMetricDesigner(nullptr, QStringLiteral("CloudMetrics"), QString(), userMetricCheck);
    EXPECT_TRUE(cloudRows.empty());
}

TEST(MetricGroupsDialog, NumberListsReadAndWriteAsTheyStand)
{
    // Entries that are blank, not numbers or not finite are skipped, and the rest keep their order
    // and repeats: `10,2` isn't sorted, `1,1,0.15` keeps both ones, and `nan,3,inf` leaves just 3.
    const std::pair<const char*, std::vector<double>> cases[] = {
        {"2, ,5 ", {2.0, 5.0}}, {"10,2", {10.0, 2.0}}, {"", {}}, {"x,y", {}},
        {"1,1,0.15", {1.0, 1.0, 0.15}}, {"nan,3,inf", {3.0}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_number_list(QString::fromLatin1(text)), expected) << text;
    const MetricGroupSettings defaults;
    EXPECT_EQ(format_number_list(defaults.percent_above_thresholds), QStringLiteral("2,5"));
    EXPECT_EQ(format_number_list(defaults.height_breaks), QStringLiteral("0,0.15,2,5,10,20,30"));
}

// Finds a descendant by both type and object name and gives null if either differs. Callers use
// the result directly, so a renamed widget must be renamed here too.
template <class W>
W* child(QWidget& w, const char* name)
{
    return w.findChild<W*>(QString::fromLatin1(name));
}

TEST(MetricGroupsDialog, OkWritesTheChoiceAndCancelKeepsTheRecord)
{
    MetricGroupSettings record;
    record.percent_above = true; // hidden flag and double stay as held
    record.lad_k = 0.7;
    record.kde_max_peaks = 50;
    {
        // Works on a copy so that `record` stays the reference for the comparisons. An OK without
        // edits brings the peak count of 50 back as 20, the dialog's upper limit, while the
        // compared lists and flags come back as they were.
        MetricGroupSettings unchanged = record;
        test::ModalAnswerer answer;
        answer.then([](QWidget& w) { pressOk(w); });
        showMetricGroupsDialog(nullptr, unchanged);
        EXPECT_EQ(unchanged.kde_max_peaks, 20);
        unchanged.kde_max_peaks = 50;
        EXPECT_EQ(unchanged.percent_above_thresholds, record.percent_above_thresholds);
        EXPECT_EQ(unchanged.height_breaks, record.height_breaks);
        EXPECT_EQ(unchanged.basic, record.basic);
        EXPECT_EQ(unchanged.home, record.home);
        EXPECT_EQ(unchanged.lad_bin, record.lad_bin);
    }
    MetricGroupSettings cancelled = record;
    test::ModalAnswerer answer;
    answer.then([](QWidget& w) {
        auto* tree = child<QTreeWidget>(w, "MetricGroupTree");
        EXPECT_EQ(tree->topLevelItemCount(), 13);
        EXPECT_EQ(tree->topLevelItem(12)->text(1), QStringLiteral("HOME"));
        // Index 12 is the last of the 13 groups, HOME. Ticking it before Cancel gives the dialog a
        // real change to throw away.
        tree->topLevelItem(12)->setCheckState(0, Qt::Checked);
        test::ModalAnswerer::press(w, QDialogButtonBox::Cancel);
    });
    showMetricGroupsDialog(nullptr, cancelled);
    EXPECT_FALSE(cancelled.home);

    MetricGroupSettings edited = record;
    answer.then([](QWidget& w) {
        auto* tree = child<QTreeWidget>(w, "MetricGroupTree");
        // Turns off every listed group except HOME. `percent_above` has no row in this tree, so it
        // must still be true afterwards.
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            tree->topLevelItem(i)->setCheckState(0, i == 12 ? Qt::Checked : Qt::Unchecked);
        child<QLineEdit>(w, "PercentAboveThresholds")->setText(QStringLiteral("10,2"));
        child<QLineEdit>(w, "HeightIntervalBreaks")->setText(QStringLiteral("3"));
        // Zero is below the range of this box and comes back as 0.1, whereas the kernel bandwidth
        // below accepts zero and keeps it.
        child<QDoubleSpinBox>(w, "LadBin")->setValue(0.0);
        child<QDoubleSpinBox>(w, "VoxelSize")->setValue(2.5);
        child<QDoubleSpinBox>(w, "KdeBandwidth")->setValue(0.0);
        child<QSpinBox>(w, "CanopyDensityLayers")->setValue(4);
        pressOk(w);
    });
    showMetricGroupsDialog(nullptr, edited);
    EXPECT_TRUE(edited.home);
    EXPECT_FALSE(edited.basic);
    EXPECT_FALSE(edited.extended_echo);
    EXPECT_TRUE(edited.percent_above);
    EXPECT_DOUBLE_EQ(edited.lad_k, 0.7);
    // The thresholds are stored in the order typed, not sorted.
    EXPECT_EQ(edited.percent_above_thresholds, (std::vector<double>{10.0, 2.0}));
    EXPECT_EQ(edited.height_breaks, record.height_breaks); // one number is not a break list
    EXPECT_DOUBLE_EQ(edited.lad_bin, 0.1);
    EXPECT_DOUBLE_EQ(edited.voxel_size, 2.5);
    EXPECT_DOUBLE_EQ(edited.kde_bandwidth, 0.0);
    EXPECT_EQ(edited.canopy_density_layers, 4);
}

TEST(MetricToolButtons, DesignerReplacesTheMetricTextAndGroupsEditTheirOwnRecord)
{
    test::ScopedHome home;
    QDialog dialog;
    // The dialog owns the widgets created here and is never shown: clicking a button from code
    // works all the same.
    auto* text = new QPlainTextEdit(QStringLiteral("a=mean(Z)"), &dialog);
    auto* designer = new QPushButton(QStringLiteral("Custom Metric Designer / Library..."), &dialog);
    auto* groups = new QPushButton(QStringLiteral("Metric groups..."), &dialog);
    auto* otherGroups = new QPushButton(QStringLiteral("Metric groups..."), &dialog);
    wireCustomMetricDesignerButton(&dialog, designer, QStringLiteral("CloudMetrics"), text);
    // Each button edits the record it was wired with in place, so a record must live as long as
    // its button can be clicked. Two records show that one button's change doesn't reach the
    // other.
    MetricGroupSettings cloud, grid;
    wireMetricGroupsButton(&dialog, groups, cloud);
    wireMetricGroupsButton(&dialog, otherGroups, grid);

    QString title;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        title = w.windowTitle();
        click(w, "CustomMetricAdd");
        pressOk(w);
    });
    designer->click();
    EXPECT_EQ(title, QStringLiteral("CloudMetrics Custom Metric Designer"));
    EXPECT_EQ(text->toPlainText(), QStringLiteral("a=mean(Z)\nnew_metric=p95 - p50"));

    // The default check is the user-metric check: a bad name keeps the designer open.
    QString refused;
    answer.then([&](QWidget& w) {
        click(w, "CustomMetricAdd");
        // The text already holds two metrics by now, so the added one is row 2. A name starting
        // with a digit is refused.
        setCell(w, 2, 1, QStringLiteral("9bad"));
        pressOk(w);
        refused = status(w);
        test::ModalAnswerer::press(w, QDialogButtonBox::Cancel);
    });
    designer->click();
    EXPECT_TRUE(refused.startsWith(QStringLiteral("Invalid metric: Invalid metric name: 9bad"))) << refused.toStdString();
    EXPECT_EQ(text->toPlainText(), QStringLiteral("a=mean(Z)\nnew_metric=p95 - p50"));

    answer.then([](QWidget& w) {
        child<QTreeWidget>(w, "MetricGroupTree")->topLevelItem(12)->setCheckState(0, Qt::Checked);
        pressOk(w);
    });
    groups->click();
    EXPECT_TRUE(cloud.home);
    EXPECT_FALSE(grid.home);
    // An unused handler would mean that a dialog never opened and the checks inside that handler
    // never ran.
    EXPECT_EQ(answer.pending(), 0u);
}

TEST(VoxelMetricPage, CustomizeMetricsStoresTheDesignersTextInTheNode)
{
    test::ScopedHome home;
    WorkflowNode node;
    node.type = WorkflowTaskType::VoxelMetrics;
    // The raw string needs its `j` delimiter, because `mean(Z)"` contains the bracket and quote
    // that would end a plain one.
    node.node_settings = R"j({"xy":2,"custom":[{"name":"a","expression":"mean(Z)"}]})j";

    QString seenTitle, refused;
    test::ModalAnswerer answer;
    answer.then([](QWidget& page) {
        // The designer is modal itself: open it from the event loop, then accept the page.
        QTimer::singleShot(0, &page, [&page] {
            // This click returns only when the designer has closed, so the page is accepted with
            // the new text already in it.
            click(page, "VoxelCustomizeMetrics");
            pressOk(page);
        });
    });
    answer.then([&](QWidget& w) {
        seenTitle = w.windowTitle();
        click(w, "CustomMetricAdd");
        // Row 0 is the metric from the node, so the added one is row 1. The same opening then sees
        // the name corrected and accepted, which shows that a refusal doesn't block a later OK.
        setCell(w, 1, 1, QStringLiteral("1bad"));
        pressOk(w);
        refused = status(w);
        setCell(w, 1, 1, QStringLiteral("dense"));
        setCell(w, 1, 2, QStringLiteral("count(Z)"));
        pressOk(w);
    });
    ASSERT_TRUE(tarvikConfigureGeometryVoxels(nullptr, node, nullptr, {}));
    EXPECT_EQ(seenTitle, QStringLiteral("Voxel Custom Metric Designer"));
    EXPECT_TRUE(refused.startsWith(QStringLiteral("Invalid metric: Invalid, duplicate or reserved voxel metric name: 1bad")))
        << refused.toStdString();
    // The designer works on lines of text, but the node stores an array of name and expression
    // objects. Reading the JSON back checks that conversion, with the old metric first and the new
    // one after it.
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(node.node_settings)).object();
    const QJsonArray custom = json.value(QStringLiteral("custom")).toArray();
    ASSERT_EQ(custom.size(), 2);
    EXPECT_EQ(custom[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("a"));
    EXPECT_EQ(custom[1].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("dense"));
    EXPECT_EQ(custom[1].toObject().value(QStringLiteral("expression")).toString(), QStringLiteral("count(Z)"));
}

} // namespace
} // namespace tarvik
