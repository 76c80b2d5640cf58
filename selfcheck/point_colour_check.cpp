/*
 * Opens one file, adds three more beside it and judges start colours, the Properties choice,
 * drawing colours and removal on those four sources. The steps share one scene and build on each
 * other: source 2 gets its own mode, the project-wide change then has to override it, and the
 * removal comes last because it renumbers the sources. Every verdict goes through one list of
 * lines and one pass flag, and the list is written as the report whether or not the first file
 * opened. A repeating timer answers message boxes in the meantime.
 */
#include "selfcheck/point_colour_check.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <string>

#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "project/source_removal.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Rows of the Layers tree are recognised by these two roles, the kind text and the source number.
// They have to match the roles the tree is filled with, or fileRow finds nothing.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIndexRole = Qt::UserRole + 1;

// Modes other than the two allowed at the start are printed as numbers, so an unexpected one can
// be read in the report line.
QString modeName(int mode)
{
    return mode == 0 ? QStringLiteral("RGB") : mode == 1 ? QStringLiteral("Elevation") : QString::number(mode);
}

// Searches the tree at every depth and gives null without a tree or a match. The row belongs to
// the tree, so look it up again after the tree is rebuilt.
QTreeWidgetItem* fileRow(QTreeWidget* tree, int source)
{
    if (!tree)
        return nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, kKindRole).toString() == QLatin1String("cloudsource") &&
            (*it)->data(0, kIndexRole).toInt() == source)
            return *it;
    return nullptr;
}

} // namespace

bool tarvikSourceCarriesColours(const std::vector<Point>& points, std::uint32_t source)
{
    std::uint64_t resident = 0, coloured = 0;
    for (const Point& p : points) {
        if (p.source_index != source)
            continue;
        ++resident;
        // The flag alone does not count: points that have colour fields holding only zeros are
        // taken as uncoloured.
        coloured += p.has_rgb && (p.red != 0 || p.green != 0 || p.blue != 0);
    }
    // One in ten in whole numbers: of 25 points, 3 coloured ones are enough (30 >= 25) and 2 are
    // not (20). The first test keeps a source without points from passing as 0 >= 0.
    return resident > 0 && 10 * coloured >= resident;
}

bool tarvikRunPointColorCheck(TarvikMainWindow& window, const QString& first, const QString& second,
                              const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    const QDir out(outputFolder);
    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    // Nothing may wait on a box in an unattended run.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", ("Point colour check answered a message box: " + box.text()).toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    // A modal box runs its own event loop, so the timer also fires while a call below is held up
    // by one.
    answerer.start(300);
    QtSceneModel& scene = *window.sceneModel;
    if (!tarvikOpenPointCloudPaths(window, {first}, QString(), true)) {
        tarvikCheckResultLine(lines, passed, false, QStringLiteral("the source file opens"));
    } else {
        const QString copyA = out.filePath(QStringLiteral("colour_check_a.laz"));
        const QString copyB = out.filePath(QStringLiteral("colour_check_b.laz"));
        // QFile::copy does not overwrite, so copies left by an earlier run have to go first.
        QFile::remove(copyA);
        QFile::remove(copyB);
        QFile::copy(second, copyA);
        QFile::copy(second, copyB);
        // The later steps use fixed numbers: 0 is the first file, 1 the second, 2 and 3 its
        // copies.
        const bool added = tarvikAddPointCloudPaths(window, {second, copyA, copyB}, QString(), true);
        tarvikCheckResultLine(lines, passed, added && scene.source_paths.size() == 4,
                              QStringLiteral("three more files are added beside the first (%1 sources)")
                                  .arg(scene.source_paths.size()));
        const std::size_t n = scene.source_paths.size();
        QStringList entries;
        bool allRight = true;
        for (std::size_t i = 0; i < n; ++i) {
            const bool colours = tarvikSourceCarriesColours(scene.points, static_cast<std::uint32_t>(i));
            const int mode = scene.colorStyleFor(static_cast<std::int64_t>(i)).mode;
            entries << QStringLiteral("%1:%2").arg(i).arg(modeName(mode));
            // Tested both ways: a coloured file in Elevation fails, and so does an uncoloured one
            // in RGB or either of them in a third mode.
            allRight = allRight && ((colours && mode == 0) || (!colours && mode == 1));
        }
        tarvikCheckResultLine(lines, passed, allRight,
                              QStringLiteral("each file starts as RGB when it carries colours and as Elevation otherwise (") +
                                  entries.join(QStringLiteral(", ")) + QLatin1Char(')'));

        window.refreshLayerTree();
        int rows = 0;
        if (window.layerTree)
            for (QTreeWidgetItemIterator it(window.layerTree); *it; ++it)
                rows += (*it)->data(0, kKindRole).toString() == QLatin1String("cloudsource");
        QTreeWidgetItem* row2 = fileRow(window.layerTree, 2);
        tarvikCheckResultLine(lines, passed, row2 != nullptr,
                              QStringLiteral("the Layers list shows every file (%1 file rows)").arg(rows));
        if (row2) {
            const auto modeOf = [&scene](int i) { return scene.colorStyleFor(i).mode; };
            // Source 2 is about to change, so only the modes of the other three are kept for
            // comparison.
            const int before0 = modeOf(0), before1 = modeOf(1), before3 = modeOf(3);
            if (window.updatePropertiesHook)
                window.updatePropertiesHook(row2);
            QCoreApplication::processEvents();
            QComboBox* colorBy = window.propertiesDock
                                     ? window.propertiesDock->findChild<QComboBox*>(QStringLiteral("PointColorBy"))
                                     : nullptr;
            tarvikCheckResultLine(lines, passed, colorBy != nullptr, QStringLiteral("the file's Properties shows 'Color by'"));
            if (colorBy) {
                // The test below counts on entry 5 of the list giving mode 5.
                colorBy->setCurrentIndex(5);
                QCoreApplication::processEvents();
            }
            tarvikCheckResultLine(lines, passed,
                                  modeOf(2) == 5 && modeOf(0) == before0 && modeOf(1) == before1 && modeOf(3) == before3,
                                  QStringLiteral("changing the colour of one file leaves every other file as it was"));
            // The probe is coloured twice with nothing but source_index changed, so a difference
            // between the two results comes from the style of the source.
            Point probe;
            probe.x = 0;
            probe.y = 0;
            probe.z = 1;
            probe.intensity = 0;
            probe.classification = 0;
            probe.red = probe.green = probe.blue = 255;
            probe.has_rgb = 0;
            probe.return_number = 1;
            probe.number_of_returns = 1;
            probe.source_index = 2;
            const QColor own = tarvikPointColor(scene, probe, 0.0, 10.0);
            probe.source_index = 0;
            const QColor other = tarvikPointColor(scene, probe, 0.0, 10.0);
            tarvikCheckResultLine(lines, passed, own == scene.colorStyleFor(2).colour && own != other,
                                  QStringLiteral("the views draw that file in its own colour and the others in theirs"));
            // Set directly on the scene, with the style generation raised alongside. Source 2,
            // which has just been given mode 5, must report 3 like the rest.
            scene.colorMode = 3;
            ++scene.colorStyleGeneration;
            bool everyFile = true;
            for (std::size_t i = 0; i < n; ++i)
                everyFile = everyFile && modeOf(static_cast<int>(i)) == 3;
            tarvikCheckResultLine(lines, passed, everyFile,
                                  QStringLiteral("a project-wide colour change made by a tool still reaches every file"));
        }

        std::vector<std::uint64_t> indices;
        QTreeWidgetItem* lastSelected = nullptr;
        if (window.layerTree) {
            window.layerTree->clearSelection();
            // Sources 1 and 3 are not neighbours, so the removal has to cope with shifting
            // numbers: old 0 and 2 remain, and old 2 becomes 1.
            for (const int source : {1, 3})
                if (QTreeWidgetItem* row = fileRow(window.layerTree, source)) {
                    row->setSelected(true);
                    lastSelected = row;
                }
        }
        // Only one row is passed although two are selected; the answer has to cover the whole
        // selection.
        if (lastSelected)
            indices = tarvikSourceIndicesOfItem(window, lastSelected);
        // std::unique drops neighbouring duplicates only, hence the sort. A repeated number would
        // spoil the count of two tested below.
        std::sort(indices.begin(), indices.end());
        indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
        // Read before the removal, because afterwards this path is expected at index 1.
        const std::filesystem::path path2 = n > 2 ? scene.source_paths[2] : std::filesystem::path();
        const bool removed = indices.size() == 2 && tarvikRemoveSources(window, indices, false);
        tarvikCheckResultLine(lines, passed,
                              removed && scene.source_paths.size() == 2 && scene.source_paths[1] == path2,
                              QStringLiteral("removing two selected files removes both (%1 selected, %2 files left)")
                                  .arg(indices.size())
                                  .arg(scene.source_paths.size()));
    }
    answerer.stop();
    lines << QStringLiteral("POINT COLOR CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    const QString path = out.filePath(QStringLiteral("point_color_check.txt"));
    std::string error;
    if (!write_file_atomically(tarvikFsPath(path), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                               &error))
        write_log_line("ERROR", "The point colour check could not write " + path.toStdString() + ": " + error);
    return passed;
}

} // namespace tarvik
