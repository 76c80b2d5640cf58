/*
 * Takes one point cloud through the window's own tools up to the individual tree metrics, then
 * checks the tables, the crowns layer and the rendered frames that result. The tools share the
 * scene and run in a fixed order, since each step builds on what the earlier ones left there. Two
 * timers answer message boxes and the metrics dialog while the tool calls are still running.
 * Findings collect in one log, so a failed step does not hide the later ones; only a cloud that
 * does not open ends the run early. The last part switches layers and display modes, repaints, and
 * compares the states before and after.
 */
#include "selfcheck/tree_metrics_check.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

#include "canopy/tree_attributes.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "tools/alpha_shape_layer.h"
#include "tools/run_frame.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kCompactTable = QStringLiteral("individual_tree_metrics.csv");
const QString kFullTable = QStringLiteral("individual_tree_metrics_full.csv");
// The dialog is recognised by this exact title; with another title it would stay open unanswered.
const QString kMetricsDialogTitle = QStringLiteral("Individual Tree Metrics Parameters");

// The one place that fixes where the tables are saved, removed and looked for first; it only
// builds the path and creates nothing.
QString productsFolder(const QString& outputFolder)
{
    return QDir(outputFolder).filePath(QStringLiteral("Standalone/Products/tree_metrics"));
}

// The 33 per-tree metrics the crowns' attribute table must carry.
const QStringList& crownMetricNames()
{
    static const QStringList names = {
        "tree_id", "HMAX",  "HMEAN", "HSD",  "HVAR",  "HSKEW", "HKUR", "H5TH", "H15TH", "H20TH", "H25TH",
        "H30TH",   "H50TH", "H70TH", "H80TH", "H90TH", "H95TH", "H99TH", "CBH", "CL",    "CRAT",  "CRAD",
        "CPA", "crown_diameter_major", "crown_diameter_minor", "CV", "CSA", "CDEN", "CRT", "CFI", "CTI", "CSR",
        "condition"};
    return names;
}

// The pointers lead into scene.vectors, so callers fetch the list anew after events have run
// instead of keeping it.
std::vector<VectorLayerRecord*> crownLayers(QtSceneModel& scene)
{
    std::vector<VectorLayerRecord*> layers;
    for (VectorLayerRecord& layer : scene.vectors)
        if (layer.name == QLatin1String(kAlphaShapeCrownLayerName))
            layers.push_back(&layer);
    return layers;
}

// Also called just to make the view paint, with the image thrown away. Without a 3D view the image
// is null, which the frame comparison turns into its default result.
QImage grabView(TarvikMainWindow& window)
{
    return window.cloudView ? window.cloudView->grabFramebuffer() : QImage();
}

// Dialog and message boxes are answered from the event loop a modal run spins.
void answerMessageBoxes(CheckResultLog& log)
{
    tarvikCheckEachMessageBox([&log](QMessageBox& box) {
        // Shortened and put on one line, so that each box takes a single line of the log.
        QString text = box.text().left(200);
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        log.info(QStringLiteral("message box: ") + text);
        // OK is preferred to Yes, and a box with neither is rejected, so the run does not wait for
        // a click.
        if (QAbstractButton* ok = box.button(QMessageBox::Ok))
            ok->click();
        else if (QAbstractButton* yes = box.button(QMessageBox::Yes))
            yes->click();
        else
            box.reject();
    });
}

// Fills the Individual Tree Metrics dialog as a user does: the balanced
// preset, volumes and the crowns shown, the output saved to the products
// folder; then OK.
void answerTreeMetricsDialog(const QString& outputFolder, bool& answered)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        // A QMessageBox is a QDialog too; those belong to the other timer.
        if (!dialog || !dialog->isVisible() || qobject_cast<QMessageBox*>(dialog) ||
            dialog->windowTitle() != kMetricsDialogTitle)
            continue;
        // The preset box is known by its shape, three entries with "Balanced" as the second,
        // because the dialog's fields are not reached by name here.
        for (QComboBox* combo : dialog->findChildren<QComboBox*>())
            if (combo->count() == 3 && combo->itemText(1) == QLatin1String("Balanced"))
                combo->setCurrentIndex(1);
        // Several boxes may mention saving the output; the last one found is the one ticked.
        QCheckBox* lastSave = nullptr;
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>()) {
            const QString text = box->text();
            if ((text.contains(QLatin1String("3D volume and surface")) ||
                 text.contains(QLatin1String("Display the 3D AlphaShape3D crowns"))) &&
                !box->isChecked())
                box->setChecked(true);
            if (text.contains(QLatin1String("Save output")))
                lastSave = box;
        }
        if (lastSave && !lastSave->isChecked())
            lastSave->setChecked(true);
        // The first field a user types into: spin and combo boxes carry line
        // edits of their own, which are no text fields of the dialog.
        for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
            // The parent tells them apart: the inner edit of a spin or combo box is a direct child
            // of that widget.
            if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) || qobject_cast<QComboBox*>(edit->parentWidget()))
                continue;
            const QString path = QDir::toNativeSeparators(QDir(productsFolder(outputFolder)).filePath(kCompactTable));
            edit->setText(path);
            // setText does not emit textEdited, which Qt keeps for typing by the user, so it is
            // sent by hand for any handler that listens to it.
            emit edit->textEdited(path);
            break;
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        if (QPushButton* ok = buttons ? buttons->button(QDialogButtonBox::Ok) : nullptr) {
            // Set before the click, so it holds whatever the click sets off. Without an OK button
            // it stays false and the next tick tries again; the fields can be filled twice without
            // harm, as boxes already ticked are left alone.
            answered = true;
            ok->click();
        }
    }
}

QString twoDecimals(double v) { return QString::number(v, 'f', 2); }
QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString threeDecimals(double v) { return QString::number(v, 'f', 3); }

} // namespace

// Compares every third pixel in both directions, so a 900 x 600 frame gives 300 x 200 = 60000
// samples. Null images or unequal sizes return the default result, as there are no matching pixels
// to compare.
FrameDifference tarvikCrownFrameDifference(const QImage& shown, const QImage& hidden)
{
    FrameDifference d;
    if (shown.isNull() || hidden.isNull() || shown.size() != hidden.size() || shown.height() <= 0)
        return d;
    // Both are brought to one format without alpha, so only the colours count.
    const QImage a = shown.convertToFormat(QImage::Format_RGB32);
    const QImage b = hidden.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < a.height(); y += 3)
        for (int x = 0; x < a.width(); x += 3) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            ++d.sampled;
            const int delta = std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
            // The three channel differences are added and must exceed 25, which leaves out faint
            // rendering noise: differences of 10, 8 and 7 make 25 and do not count, 10, 8 and 8
            // do.
            d.differing += delta > 25 ? 1 : 0;
        }
    return d;
}

// Counts lines and does not parse fields. A file that opens but is empty has read set, an empty
// header and no rows; one that does not open keeps read as the struct sets it.
CheckCsv tarvikCheckReadCsv(const QString& path)
{
    CheckCsv csv;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return csv;
    csv.read = true;
    QTextStream in(&file);
    bool first = true;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        // The first line is the header even when blank; later blank lines are not rows, so a
        // header, two records and a trailing blank line give 2.
        if (first) {
            csv.header = line;
            first = false;
        } else if (!line.trimmed().isEmpty()) {
            ++csv.rows;
        }
    }
    return csv;
}

// Tries the products folder, then "tree_metrics" directly below the output folder. If neither
// holds the table, the products path is returned all the same, so the failing line can name where
// it was expected.
QString tarvikCheckLocateTreeTable(const QString& outputFolder, const QString& table)
{
    const QString products = QDir(productsFolder(outputFolder)).filePath(table);
    for (const QString& candidate : {products, QDir(outputFolder).filePath(QStringLiteral("tree_metrics/") + table)})
        if (QFileInfo::exists(candidate))
            return candidate;
    return products;
}

bool tarvikRunTreeMetricsCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("tree_metrics_check.txt"));
    window.projectFolderPath = outputFolder;
    QtSceneModel& scene = *window.sceneModel;

    // Running before the cloud is opened, as that may already raise a box. The timer is declared
    // after the log its callback writes to, so it is destroyed first on every return.
    QTimer boxes;
    boxes.setInterval(300);
    QObject::connect(&boxes, &QTimer::timeout, &window, [&log] { answerMessageBoxes(log); });
    boxes.start();
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(300);

    // Nothing below can be judged without a cloud, so the log is written here and the check fails.
    if (!tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true)) {
        log.record(false, QStringLiteral("the point cloud opens"));
        boxes.stop();
        return log.write() && log.passed();
    }
    tarvikCheckPumpEvents(1200);
    // Only the metrics tool is run interactively, so that its dialog appears and can be answered;
    // the preparing tools run without one.
    const auto run = [&window](const char* tool, bool interactive) {
        return tarvikExecuteProcessingTool(window, QString::fromLatin1(tool), interactive, false);
    };

    const bool ground = run("Ground Filtering", false);
    tarvikCheckPumpEvents(600);
    // Information only: a failed ground filter shows as a failure in the DTM line below, because
    // the DTM is then not attempted.
    log.info(QStringLiteral("ground filtering: %1 ground points (%2)")
                 .arg(static_cast<qulonglong>(scene.groundPointCount))
                 .arg(scene.groundMethod));
    const bool dtm = ground && run("DTM", false);
    tarvikCheckPumpEvents(600);
    // Looks at the grid itself as well as the tool's return value, so a run that reports success
    // but leaves an empty DTM fails.
    log.record(dtm && scene.dtm.cols > 0 && scene.dtm.rows > 0 && !scene.dtm.values.empty(),
               QStringLiteral("the DTM the tool segments on is built (%1 x %2 cells at %3 m)")
                   .arg(scene.dtm.cols)
                   .arg(scene.dtm.rows)
                   .arg(twoDecimals(scene.dtm.cell_size)));
    // Stays false when the DTM, the normalisation or the CHM fails. Tree detection is then left
    // out without a line of its own, while the metrics tool is still run and judged.
    bool chm = false;
    if (dtm && run("Height Normalization", false)) {
        tarvikCheckPumpEvents(600);
        chm = run("CHM", false);
        tarvikCheckPumpEvents(600);
    }
    log.info(QStringLiteral("prepared: normalized=%1, CHM %2 x %3")
                 .arg(scene.heightAboveGroundCloud ? QStringLiteral("yes") : QStringLiteral("no"))
                 .arg(scene.chm.cols)
                 .arg(scene.chm.rows));
    if (chm) {
        const bool detected = run("Individual Tree Detection & Extraction", false);
        tarvikCheckPumpEvents(800);
        log.record(detected && !scene.trees.empty(),
                   QStringLiteral("tree detection labels the cloud first (%1 tree(s), %2 labelled points)")
                       .arg(scene.trees.size())
                       .arg(scene.pointTreeIds.size()));
    }

    // Old tables must never pass for new ones.
    QFile::remove(QDir(productsFolder(outputFolder)).filePath(kCompactTable));
    QFile::remove(QDir(productsFolder(outputFolder)).filePath(kFullTable));

    bool answered = false;
    QTimer dialogAnswer;
    dialogAnswer.setInterval(250);
    // The callback holds references to locals of this function, so the timer must not outlive it.
    QObject::connect(&dialogAnswer, &QTimer::timeout, &window,
                     [&outputFolder, &answered] { answerTreeMetricsDialog(outputFolder, answered); });
    dialogAnswer.start();
    // Does not return until the tool is done; meanwhile the dialog's own event loop delivers the
    // 250 ms ticks that fill it in and accept it.
    const bool metrics = run("Individual Tree Metrics", true);
    dialogAnswer.stop();
    tarvikCheckPumpEvents(600);

    const QString compactPath = tarvikCheckLocateTreeTable(outputFolder, kCompactTable);
    const QString fullPath = tarvikCheckLocateTreeTable(outputFolder, kFullTable);
    const CheckCsv compact = tarvikCheckReadCsv(compactPath);
    const CheckCsv full = tarvikCheckReadCsv(fullPath);
    // Taken from the metrics code itself, so a column added there is expected here without an
    // edit. The compact header is spelled out below and has to be changed by hand.
    const QString expectedFull = QString::fromStdString(tree_metrics_csv_header());
    // Counted after the metrics run, so the tables are held against the trees the scene has now.
    const auto trees = static_cast<int>(scene.trees.size());
    log.record(metrics, QStringLiteral("the Individual Tree Metrics tool runs to completion"));
    log.record(answered,
               QStringLiteral("the Individual Tree Metrics dialog was answered with Save output ticked, as a user does"));
    log.record(compact.read,
               QStringLiteral("the compact tree list is written (%1)").arg(QDir::toNativeSeparators(compactPath)));
    log.record(compact.read && compact.header.trimmed() == QLatin1String("tree_id,x,y,height,crown_radius,crown_base_height"),
               QStringLiteral("the compact list has the tree_id,x,y,height,crown_radius,crown_base_height columns "
                              "(header: %1)")
                   .arg(compact.header.trimmed()));
    log.record(full.read, QStringLiteral("the full per-tree table is written next to the compact one (%1)")
                              .arg(QDir::toNativeSeparators(fullPath)));
    const QString compactFolder = QFileInfo(compactPath).absolutePath();
    // Both tables must have been read: two missing ones would both get the products path from the
    // lookup and seem to share a folder.
    log.record(compact.read && full.read && compactFolder == QFileInfo(fullPath).absolutePath(),
               QStringLiteral("the compact list and the full table share one folder (%1)")
                   .arg(QDir::toNativeSeparators(compactFolder)));
    log.record(full.read && full.header.trimmed() == expectedFull,
               QStringLiteral("the full table has the complete tree_metrics.csv columns: %1 of them (header: %2)")
                   .arg(full.header.split(QLatin1Char(','), Qt::KeepEmptyParts).size())
                   .arg(full.header.trimmed()));
    // All three numbers must be equal, so 120 trees need 120 rows in each table. Zero everywhere
    // also agrees; the attribute line further down asks for at least one tree.
    log.record(compact.read && full.read && compact.rows == full.rows && full.rows == trees,
               QStringLiteral("both tables hold one row per tree (%1 compact, %2 full, %3 trees)")
                   .arg(compact.rows)
                   .arg(full.rows)
                   .arg(trees));

    std::size_t vertexTotal = 0, featureTotal = 0, withGeometry = 0;
    QStringList missing;
    for (VectorLayerRecord* layer : crownLayers(scene)) {
        // The array holds seven numbers per vertex, the third being its height, so 2100 numbers
        // count as 300 vertices.
        vertexTotal += layer->surfaceTriangles.size() / 7;
        featureTotal += layer->features.size();
        for (const QtVectorFeature& feature : layer->features)
            withGeometry += feature.vertices.empty() ? 0 : 1;
        // The first feature stands for its layer, and a name missing from several layers is listed
        // once.
        if (!layer->features.empty())
            for (const QString& name : crownMetricNames())
                if (!layer->features.front().attributes.contains(name) && !missing.contains(name))
                    missing << name;
    }
    const bool haveCrowns = !crownLayers(scene).empty();
    log.record(haveCrowns && vertexTotal > 0,
               QStringLiteral("ticking Display the 3D AlphaShape3D crowns adds the crowns to the 3D scene (%1 layer, "
                              "%2 triangles, %3 crown features)")
                   .arg(haveCrowns ? 1 : 0)
                   .arg(vertexTotal)
                   .arg(featureTotal));
    log.record(withGeometry == 0, QStringLiteral("the crowns layer carries no per-tree footprint outlines, which would "
                                                 "be stroked as a wireframe cage over the crowns (%1 feature(s) with "
                                                 "geometry)")
                                      .arg(withGeometry));
    log.record(trees > 0 && missing.isEmpty(),
               QStringLiteral("the crowns carry every per-tree metric of the exported table in their attribute table, "
                              "so all of them can be chosen to colour the crowns (missing: %1)")
                   .arg(missing.isEmpty() ? QStringLiteral("none") : missing.join(QStringLiteral(", "))));

    // Source elevations count only with exactly one per resident point.
    double sourceLow = 1e300, sourceHigh = -1e300;
    // Otherwise the limits keep their starting values, low above high, which is how the frame test
    // below knows there is nothing to compare.
    if (!scene.pointElevations.empty() && scene.pointElevations.size() == scene.points.size())
        for (const float z : scene.pointElevations)
            if (std::isfinite(z)) {
                sourceLow = std::min(sourceLow, static_cast<double>(z));
                sourceHigh = std::max(sourceHigh, static_cast<double>(z));
            }
    for (VectorLayerRecord* layer : crownLayers(scene)) {
        const std::size_t vertices = layer->surfaceTriangles.size() / 7;
        // These arrays run parallel to the vertices, so each must have exactly one entry per
        // vertex: 2100 numbers in the triangle array need 300 in each of the three.
        log.record(layer->meshArrayA.size() == vertices && layer->surfaceGroundZ.size() == vertices &&
                       layer->meshArrayE.size() == vertices,
                   QStringLiteral("every crown vertex carries what the Properties controls need: base alpha %1, ground "
                                  "offset %2, tree id %3 of %4 surface vertices")
                       .arg(layer->meshArrayA.size())
                       .arg(layer->surfaceGroundZ.size())
                       .arg(layer->meshArrayE.size())
                       .arg(vertices));
        double largest = 0.0, groundLow = 1e300, groundHigh = -1e300;
        for (const float g : layer->surfaceGroundZ) {
            // Taken as an absolute value, so ground below zero counts too: -12 m gives 12. The
            // signed limits beside it serve the overlap test.
            largest = std::max(largest, std::abs(static_cast<double>(g)));
            groundLow = std::min(groundLow, static_cast<double>(g));
            groundHigh = std::max(groundHigh, static_cast<double>(g));
        }
        log.record(largest > 1.0, QStringLiteral("the crowns know the ground under them, so Vertical placement can show "
                                                 "them at the original elevation as well (largest ground elevation %1 m)")
                                      .arg(oneDecimal(largest)));
        log.info(QStringLiteral("vertical frames: ground under the crowns %1..%2 m, source elevations %3..%4 m")
                     .arg(oneDecimal(groundLow), oneDecimal(groundHigh), oneDecimal(sourceLow), oneDecimal(sourceHigh)));
        // True when no finite source elevation was found; the frame test then passes without a
        // comparison.
        const bool sourcesAbsent = sourceLow > sourceHigh;
        // Two ranges overlap when each one's top reaches the other's bottom. Ground at 210..230 m
        // against points at 205..260 m passes; against heights of 0..30 m it fails, since 30 is
        // below 210, which reveals a mix of elevations and normalised heights.
        log.record(sourcesAbsent || (sourceHigh >= groundLow && sourceLow <= groundHigh),
                   QStringLiteral("the ground under the crowns is in the same vertical frame as the source elevations "
                                  "(crowns %1..%2 m against points %3..%4 m)")
                       .arg(oneDecimal(groundLow), oneDecimal(groundHigh), oneDecimal(sourceLow), oneDecimal(sourceHigh)));
    }

    TarvikPointCloudView* view = window.cloudView;
    // Switches every crowns layer together, then refreshes the tree and the views so that the next
    // grab shows the change.
    const auto setCrownsVisible = [&](bool on) {
        for (VectorLayerRecord* layer : crownLayers(scene))
            layer->visible = on;
        window.refreshLayerTree();
        window.refreshViews(4);
    };
    window.show3DView(true);
    tarvikCheckPumpEvents(1500);
    if (view) {
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        // Half the side of the square to look at, 80 units times the load scale. The lower bound
        // keeps the square from collapsing when the scale is zero. With scale 1 and a centre at x
        // = 500 the view covers 420 to 580.
        const double half = 80.0 * std::max(tarvikSceneLoadScale(scene), 1e-6);
        const double cx = 0.5 * (e[0] + e[3]), cy = 0.5 * (e[1] + e[4]);
        view->focusOnExtent(cx - half, cy - half, cx + half, cy + half);
        tarvikCheckPumpEvents(1500);
    }
    // The camera must stay where it is from here to the second grab, as any movement would count
    // as a difference between the frames.
    const QImage shown = grabView(window);
    setCrownsVisible(false);
    tarvikCheckPumpEvents(1200);
    const QImage hidden = grabView(window);
    // Shown again at once, since the crowns-only picture and the height test below need the layer.
    setCrownsVisible(true);
    tarvikCheckPumpEvents(800);
    const FrameDifference difference = tarvikCrownFrameDifference(shown, hidden);
    if (!shown.isNull())
        shown.save(QDir(outputFolder).filePath(QStringLiteral("tree_metrics_crowns_3d_shown.png")));
    if (!hidden.isNull())
        hidden.save(QDir(outputFolder).filePath(QStringLiteral("tree_metrics_crowns_3d_hidden.png")));
    // At least 0.2 % of the samples must differ, 120 of 60000, so a few stray pixels do not pass
    // for crowns. No samples at all, as without a view, is a failure.
    log.record(difference.sampled > 0 && difference.differing >= 0.002 * static_cast<double>(difference.sampled),
               QStringLiteral("the crowns are drawn in the 3D scene: the frame with the layer shown differs from the "
                              "same frame with it hidden at %1 of %2 sampled pixels")
                   .arg(difference.differing)
                   .arg(difference.sampled));
    // Hides the points for a picture of the crowns alone, then brings them back. The picture is
    // for a person to look at and has no verdict.
    scene.pointCloudVisible = false;
    window.refreshLayerTree();
    window.refreshViews(4);
    tarvikCheckPumpEvents(1500);
    if (view)
        grabView(window).save(QDir(outputFolder).filePath(QStringLiteral("tree_metrics_crowns_3d_only.png")));
    scene.pointCloudVisible = true;
    window.refreshLayerTree();
    window.refreshViews(4);
    tarvikCheckPumpEvents(600);

    // Without a 3D view nothing repaints the crowns, so their vertical placement is not tested.
    if (view) {
        window.show3DView(true);
        tarvikCheckPumpEvents(600);
        // The first crowns layer with vertices: its vertical mode and first
        // vertex height, after the view painted once under the switch.
        const auto firstCrowns = [&]() -> VectorLayerRecord* {
            for (VectorLayerRecord* layer : crownLayers(scene))
                if (layer->surfaceTriangles.size() >= 7)
                    return layer;
            return nullptr;
        };
        scene.normalizedDisplay = true;
        // The grab is there for the repaint it causes: the heights are read only after the view
        // has painted with the new setting.
        grabView(window);
        tarvikCheckPumpEvents(400);
        // Stays -1 when no crowns layer has vertices; that is neither of the expected modes, so
        // the line below fails.
        int m1 = -1;
        double z1 = 0.0;
        if (VectorLayerRecord* layer = firstCrowns()) {
            m1 = layer->surfaceShowsElevations ? 1 : 0;
            // Index 2 is the height of the first vertex; the lookup returned only a layer with at
            // least one full vertex.
            z1 = layer->surfaceTriangles[2];
        }
        scene.normalizedDisplay = false;
        grabView(window);
        tarvikCheckPumpEvents(400);
        int m2 = -1;
        double z2 = 0.0, g = 0.0;
        if (VectorLayerRecord* layer = firstCrowns()) {
            m2 = layer->surfaceShowsElevations ? 1 : 0;
            z2 = layer->surfaceTriangles[2];
            // The ground entry of that same first vertex, as the two arrays run in the same order.
            g = layer->surfaceGroundZ.empty() ? 0.0 : layer->surfaceGroundZ.front();
        }
        // Switching from normalised to elevation display must raise the vertex by its ground
        // height, within 0.05 m. With 14.2 m normalised and 212.35 m of ground, 226.55 m is
        // expected; a vertex still at 14.2 m would be off by 212.35 m and fail.
        log.record(m1 == 0 && m2 == 1 && std::abs(z2 - z1 - g) < 0.05,
                   QStringLiteral("the vertical placement follows the 3D scene automatically: shown normalized mode=%1 "
                                  "z=%2 m, shown in elevation mode=%3 z=%4 m (+%5 m of ground under the tree)")
                       .arg(m1)
                       .arg(threeDecimals(z1))
                       .arg(m2)
                       .arg(threeDecimals(z2), threeDecimals(g)));
        scene.normalizedDisplay = true;
        grabView(window);
        tarvikCheckPumpEvents(300);
    }
    log.info(QStringLiteral("full per-tree table columns: %1").arg(expectedFull));
    // Stopped before the log is written, so no box line can follow the final verdict.
    boxes.stop();
    // A verdict that cannot be written fails the check.
    return log.write() && log.passed();
}

} // namespace tarvik
