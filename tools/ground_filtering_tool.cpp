/*
 * Classifies the resident cloud into ground and other points and stores the outcome in the scene.
 * A run starts from a fresh GroundFilteringChoice, lets the dialog fill it when interactive, sets
 * the length units on a copy of its parameters and passes that copy to the classifier. This code
 * changes the scene only once ground points have come back: the mask first, then the point classes
 * derived from it, then colouring, method name and count. The optional copy on disk comes after
 * that because it exports the updated classes, and a failed write is reported without undoing the
 * classification.
 */
#include "tools/ground_filtering_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>

#include "pointcloud/crs_units.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_export.h"
#include "scene/ground_classified_path.h"
#include "scene/layer_file_io.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/ground_method_pages.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/vertical_domain_guard.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// A cloud can have several source files, so the target is compared with each of them, not just
// with the first. With no source paths the answer is false and the target is accepted.
bool isCloudSource(const QtSceneModel& scene, const QString& path)
{
    for (const std::filesystem::path& source : scene.source_paths)
        if (tarvikSameFile(QString::fromStdString(source.string()), path))
            return true;
    return false;
}

// The classified copy is a copy of the source: written from the elevations,
// so a height-normalised cloud gives the same file as before normalisation.
bool writeClassifiedCopy(TarvikMainWindow& window, const QString& tool, const QString& path, std::string& error)
{
    QtSceneModel& scene = *window.sceneModel;
    // The writer replaces its target; a source file must never be that target.
    if (isCloudSource(scene, path)) {
        // Returning before the writer is called leaves the source file as it is; the text ends up
        // in the log and, in an interactive run, in the warning.
        error = "The target is a source file of the loaded point cloud. Choose another file name.";
        return false;
    }
    try {
        // This object has to live until the export has returned. It is destroyed on leaving the
        // try block, also when the export throws, so the switch to elevations lasts only as long
        // as the write.
        const ElevationDomainScope elevations(scene, tool, {});
        return export_classification_las(scene, std::filesystem::path(path.toStdString()), error, false, false,
                                         [](std::uint64_t, std::uint64_t) {
                                             // Keep the window painted; user input could change the cloud
                                             // being written.
                                             QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                                         });
    } catch (const std::exception& e) {
        // An exception becomes an ordinary failure with a text here. The caller can then log it
        // and still finish the run, whose classification is already in the scene.
        error = e.what();
        return false;
    }
}

} // namespace

QString tarvikGroundMethodShortName(std::int32_t algorithm)
{
    // The position in this table is the algorithm number, and the dialog takes that number from
    // the index of its method list, so both must keep the same order. For example 2 gives "CSF",
    // while -1 and 8 fail the range test below.
    static const char* const names[] = {"PTD", "MCC", "CSF", "PMF", "SMRF", "WLS/IRI", "MV-HCS", "AMT v2"};
    if (algorithm < 0 || algorithm >= static_cast<std::int32_t>(std::size(names)))
        return QStringLiteral("Unknown");
    return QString::fromLatin1(names[algorithm]);
}

bool showGroundFilteringDialog(ToolRunContext& run, GroundFilteringChoice& choice)
{
    TarvikMainWindow& window = run.window;
    QDialog dialog(&window);
    dialog.setWindowTitle(run.tool + QStringLiteral(" Parameters"));
    dialog.setObjectName(QStringLiteral("GroundFilteringDialog"));
    dialog.resize(560, 520);
    auto* layout = new QVBoxLayout(&dialog);

    auto* intro = new QLabel(QStringLiteral("Select the ground-classification method you want to use. Tarvik does not "
                                            "recommend or automatically select a method; all supported methods remain "
                                            "available with their method-specific parameters."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* methodForm = new QFormLayout;
    auto* method = new QComboBox;
    method->setObjectName(QStringLiteral("GroundMethod"));
    for (const char* entry : groundMethodTitles())
        method->addItem(QString::fromLatin1(entry));
    method->setCurrentIndex(0);
    methodForm->addRow(QStringLiteral("Method"), method);
    layout->addLayout(methodForm);

    auto* scroll = new QScrollArea;
    // The stack follows the width of the scroll area and scrolls when a page is taller than the
    // space the dialog leaves for it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* stack = new QStackedWidget;
    stack->setObjectName(QStringLiteral("GroundMethodPages"));
    scroll->setWidget(stack);
    layout->addWidget(scroll, 1);
    // The widgets are filled from a default record, not from `choice`, so whatever the caller
    // passes in does not show up in the dialog.
    GroundParams params;
    const GroundMethodWidgets pages = buildGroundMethodPages(stack, params);
    // The method index is used directly as the page index. Titles and pages must therefore be in
    // the same order, or the user would edit the parameters of another method.
    QObject::connect(method, &QComboBox::currentIndexChanged, stack, &QStackedWidget::setCurrentIndex);
    // The signal fires only on a change, and index 0 was set before the connection existed, so the
    // first page is selected by hand.
    stack->setCurrentIndex(method->currentIndex());

    auto* tiles = new QLabel(QStringLiteral("Catalog/tiled processing should include a spatial buffer because every "
                                            "ground classifier loses neighborhood context at tile edges."));
    tiles->setWordWrap(true);
    layout->addWidget(tiles);

    auto* output = new QGroupBox(QStringLiteral("Classification output"));
    auto* outputLayout = new QVBoxLayout(output);
    auto* save = toolCheckBox(QStringLiteral("Save classified LAS/LAZ after processing"), false,
                              QStringLiteral("GroundSaveClassified"));
    outputLayout->addWidget(save);
    auto* pathRow = new QHBoxLayout;
    auto* path = new QLineEdit(tarvikGroundClassifiedPath(*window.sceneModel));
    path->setObjectName(QStringLiteral("GroundOutputPath"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."));
    browse->setObjectName(QStringLiteral("GroundOutputBrowse"));
    pathRow->addWidget(path, 1);
    pathRow->addWidget(browse);
    outputLayout->addLayout(pathRow);
    auto* note = new QLabel(QStringLiteral("Ground filtering always updates LAS classification in memory immediately. "
                                           "The original source file is never overwritten. Enable this option to "
                                           "write a new classified LAS/LAZ copy."));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color:#888;"));
    outputLayout->addWidget(note);
    layout->addWidget(output);
    wireGroundFilteringSaveRow(&dialog, save, path, browse);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;

    // The widgets belong to the local dialog and are destroyed with it on return, so their values
    // are copied out here. Nothing is written to `choice` before this point.
    choice.save = save->isChecked();
    // A field holding only blanks becomes empty, which the run later replaces with the default
    // path.
    choice.outputPath = path->text().trimmed();
    // Keeps the number within the eight methods; -1, which a combo box reports when nothing is
    // selected, becomes 0.
    params.algorithm = std::clamp(method->currentIndex(), 0, 7);
    readGroundMethodPages(pages, params);
    choice.params = params;
    return true;
}

// Point i belongs to mask entry i. Moving a former 2 back to 1 removes the ground of an earlier
// run, so repeated runs do not add up. Example: classes 2, 5, 1 with mask 0, 0, 1 become 1, 5, 2.
void tarvikApplyGroundClasses(std::vector<Point>& points, const std::vector<std::uint8_t>& mask)
{
    const std::size_t n = std::min(points.size(), mask.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] != 0)
            points[i].classification = 2;
        else if (points[i].classification == 2)
            points[i].classification = 1;
    }
}

// At a scale of 0.5 one resident unit stands for 2 source units. The lower bound of 1e-15 keeps a
// zero or negative scale out of that reciprocal.
void tarvikSetGroundUnits(const PointCloud& cloud, GroundParams& params)
{
    // A resident unit is 1/scale of a source unit.
    ground_units_from(params, cloud_length_conversion(cloud.source_paths, std::max(cloud.transform.scale, 1e-15)));
}

// Returns false when the dialog was not accepted or no ground was found. A failed copy still
// returns true, because the classification in memory stands on its own.
bool runGroundFilteringTool(ToolRunContext& run, bool interactive, bool /*useCheckedInputs*/)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const QString& tool = run.tool;

    // Every run starts from the record's defaults; nothing is remembered.
    GroundFilteringChoice choice;
    if (interactive && !showGroundFilteringDialog(run, choice))
        return false;
    GroundParams params = choice.params;
    // Must follow the dialog: the dialog hands over a whole new record, which would replace units
    // set earlier.
    tarvikSetGroundUnits(scene, params);

    std::string failure;
    GroundResult result = runOnElevationZ(run, params, &failure);
    // Both cases leave before the scene's mask is replaced, so a ground result from an earlier run
    // survives a failed one.
    if (!failure.empty() || result.ground_count == 0) {
        // A classifier that gave up says why; only a run that ended normally
        // without finding ground gets the general hint.
        const QString text = failure.empty()
                                 ? QStringLiteral("The selected ground classifier returned zero ground points. Check "
                                                  "the parameters and input elevations.")
                                 : QStringLiteral("Ground filtering failed: ") + QString::fromStdString(failure);
        if (!failure.empty())
            window.appendLog(text);
        window.finishToolRun(QStringLiteral("Ground filtering failed"), false);
        QMessageBox::warning(&window, QStringLiteral("Ground Filtering"), text, QMessageBox::Ok);
        return false;
    }

    // The mask moves into the scene first because the next line reads it from there; `result.mask`
    // must not be used afterwards, while `result.ground_count` stays valid.
    scene.groundMask = std::move(result.mask);
    tarvikApplyGroundClasses(scene.points, scene.groundMask);
    scene.colorMode = 3;
    // If the cloud was already in colour mode 3, this counter is the only colour setting that
    // changes, although the classes behind the colours are new.
    ++scene.colorRevision;
    window.appendLog(QStringLiteral("Ground Filtering: LAS classification updated in memory (ground=class 2). Source "
                                    "LAS/LAZ on disk was NOT overwritten; save/export explicitly to persist "
                                    "classifications."));
    const QString method = tarvikGroundMethodShortName(params.algorithm);
    // Name, count and mask describe one and the same result and are replaced together, so a reader
    // of the scene does not pair a new mask with an old method.
    scene.groundMethod = method;
    scene.groundPointCount = result.ground_count;
    scene.groundCode = 0;
    window.appendLog(QStringLiteral("Ground filtering complete: %1 ground points (%2). LAS class 2 updated in memory; "
                                    "original source unchanged.")
                         .arg(result.ground_count)
                         .arg(method));

    // Without the dialog `save` keeps its default of false, so a run that is not interactive
    // writes no copy.
    if (choice.save) {
        const QString path = choice.outputPath.isEmpty() ? tarvikGroundClassifiedPath(scene) : choice.outputPath;
        std::string error;
        if (writeClassifiedCopy(window, tool, path, error)) {
            window.appendLog(QStringLiteral("Classified point cloud saved: ") + path);
        } else {
            const QString text = QString::fromStdString(error);
            window.appendLog(QStringLiteral("Classified point-cloud export failed: ") + text);
            // Only an interactive run may stop at a message box here; otherwise the log line above
            // is the sole report.
            if (interactive)
                QMessageBox::warning(&window, QStringLiteral("Save classified LAS/LAZ"), text, QMessageBox::Ok);
        }
    }

    window.setStatus(QStringLiteral("Ground filtering complete"), 100);
    window.finishToolRun(QStringLiteral("Ground filtering complete"), true);
    window.refreshViews(2);
    return true;
}

// Registration happens through this explicit call and not through a static initialiser, so the run
// frame does not know the body until the call has been made.
void tarvikRegisterGroundFilteringToolBodies()
{
    tarvikRegisterToolBody(ToolKind::GroundFiltering, runGroundFilteringTool);
}

} // namespace tarvik
