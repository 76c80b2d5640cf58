/*
 * Turns a tool's name into the folder, file name and extension of its product, builds the input
 * page and output group of a tool dialog, and runs that dialog. prepareToolDialog puts the input
 * page into the finished dialog and then makes it scrollable; execToolDialog shows it and, after
 * OK, lets resolveToolInput settle what the run works on. The widgets write straight into the
 * ToolRunContext through pointers and references, so the run has to outlive them. The names are
 * compared literally, so renaming a tool also moves its product.
 */
#include "tools/tool_dialog.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"
#include "window/processing_files.h"

namespace tarvik {

namespace {

// Tools whose product folder is not their base name.
struct FolderRow {
    // Compared with the whole tool name, case included.
    const char* tool;
    const char* folder;
};
// The first matching row wins. Both classification tools share one folder, but their files stay
// apart because file names come from outputBaseName: classification and geometry_classification.
constexpr FolderRow kProductFolders[] = {
    {"Classification", "classification"},
    {"Geometry Classification", "classification"},
    {"Voxel Metrics", "voxel_metrics"},
    {"Canopy Gap", "canopy_gap"},
    {"Clip Point Cloud", "clip"},
    {"Noise Removal", "noise_removal"},
    {"Homogenize Point Density", "density"},
    {"Ground Filtering", "ground"},
    {"Height Normalization", "normalization"},
    {"Individual Tree Detection & Extraction", "tree_detection"},
    {"Individual Tree Metrics", "tree_metrics"},
    {"Grid Metrics", "grid_metrics"},
    {"Cloud Metrics", "cloud_metrics"},
};

// Example: "Individual Tree Detection & Extraction" becomes individual_tree_detection_extraction.
// The " & " has to go first, as one piece; if single spaces were replaced before it, "_&_" would
// stay in the name. A slash is replaced because it would otherwise start a subfolder.
QString outputBaseName(const QString& tool)
{
    QString base = tool.toLower();
    base.replace(QStringLiteral(" & "), QStringLiteral("_"));
    base.replace(QLatin1Char(' '), QLatin1Char('_'));
    base.replace(QLatin1Char('/'), QLatin1Char('_'));
    return base;
}

bool withoutInputPage(const QString& tool)
{
    return tool == QStringLiteral("Virtual Forest") || tool == QStringLiteral("Create Virtual Forest") ||
           tool == QStringLiteral("Clip Point Cloud");
}

// A form layout is no box layout, so each kind needs its own way to insert at the front. A dialog
// without a layout gets a vertical one, installed by the constructor's parent argument; a layout
// of another kind takes the page through plain addWidget.
void insertAsFirst(QDialog& dialog, QWidget* page)
{
    QLayout* layout = dialog.layout();
    if (auto* form = qobject_cast<QFormLayout*>(layout)) {
        form->insertRow(0, page);
        return;
    }
    if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
        box->insertWidget(0, page);
        return;
    }
    if (!layout)
        layout = new QVBoxLayout(&dialog);
    layout->addWidget(page);
}

QWidget* buildDtmSourcePage(ToolRunContext& run, QDialog& dialog)
{
    auto* group = new QGroupBox(QStringLiteral("Input"), &dialog);
    group->setObjectName(QStringLiteral("ToolInputGroup"));
    auto* form = new QFormLayout(group);
    auto* source = new QComboBox(group);
    source->setObjectName(QStringLiteral("ToolInputDtmSource"));
    source->addItem(QStringLiteral("Current loaded DTM"));
    source->addItem(QStringLiteral("GeoTIFF DTM file..."));
    auto* path = new QLineEdit(group);
    path->setObjectName(QStringLiteral("ToolInputDtmPath"));
    path->setReadOnly(true);
    path->setText(run.dtmPath);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), group);
    browse->setObjectName(QStringLiteral("ToolInputDtmBrowse"));
    form->addRow(QStringLiteral("Source"), source);
    form->addRow(path);
    form->addRow(browse);

    // Without a DTM in the scene the only useful source is a file.
    run.dtmSource = run.window.sceneModel->dtm.usable() ? 0 : 1;
    // Set before the handler is connected, so no signal does the rest of the work here and the
    // next line has to set the button's state itself.
    source->setCurrentIndex(run.dtmSource);
    browse->setEnabled(run.dtmSource == 1);

    // The handlers keep this pointer for as long as the group exists; with the group as context
    // the connections end together with it.
    ToolRunContext* r = &run;
    QObject::connect(source, &QComboBox::currentIndexChanged, group, [r, browse](int index) {
        r->dtmSource = index;
        browse->setEnabled(index == 1);
    });
    // The path field is read-only, so this button is the way to change the file on this page. A
    // cancelled picker returns an empty string, which applyDtmInputChoice ignores.
    QObject::connect(browse, &QPushButton::clicked, group, [r, path] {
        const QString chosen = toolFileDialogs().openFile(path->window(), QStringLiteral("Select DTM input"),
                                                          path->text(), QStringLiteral("GeoTIFF (*.tif *.tiff)"));
        applyDtmInputChoice(*r, *path, chosen);
    });
    return group;
}

QWidget* buildSourceChecklist(ToolRunContext& run, QDialog& dialog)
{
    QStringList sources;
    for (const auto& p : run.window.sceneModel->source_paths)
        sources.append(QString::fromStdString(p.string()));
    auto* files = new ProcessingFiles(&dialog, sources);
    // Stores the initial ticks at once and keeps a reference to run.checkedInputs for later
    // changes.
    wireInputChecklist(files, run.checkedInputs);
    return files;
}

} // namespace

// The order of the tests decides: exact names and DTM analysis tools come before the loose
// "Metrics" match, so an analysis tool with that word in its name still gets ".tif". What no test
// catches is taken as a point cloud.
QString tarvikToolOutputExtension(const QString& tool)
{
    if (tool == QStringLiteral("Boundary") || tool == QStringLiteral("Contours"))
        return QStringLiteral(".geojson");
    if (tool == QStringLiteral("DTM") || tool == QStringLiteral("CHM") || tarvikIsDtmAnalysisTool(tool))
        return QStringLiteral(".tif");
    if (tool.contains(QStringLiteral("Metrics"), Qt::CaseInsensitive))
        return QStringLiteral(".csv");
    return QStringLiteral(".laz");
}

QString tarvikToolOutputFolder(const QString& tool)
{
    for (const FolderRow& row : kProductFolders)
        if (tool == QLatin1String(row.tool))
            return QString::fromLatin1(row.folder);
    return outputBaseName(tool);
}

QString tarvikToolOutputFileName(const QString& tool) { return outputBaseName(tool) + tarvikToolOutputExtension(tool); }

// Example: project /p and tool "Boundary" give /p/Standalone/Products/boundary/boundary.geojson.
QString tarvikToolDefaultOutputPath(const QString& projectFolder, const QString& tool)
{
    return QDir(projectFolder).filePath(QStringLiteral("Standalone/Products/") + tarvikToolOutputFolder(tool) +
                                        QLatin1Char('/') + tarvikToolOutputFileName(tool));
}

// Derived from the extension and not from the tool, so the filter and the default path cannot
// disagree. The last return stands for ".laz".
QString tarvikToolOutputFileFilter(const QString& tool)
{
    const QString ext = tarvikToolOutputExtension(tool);
    if (ext == QStringLiteral(".tif"))
        return QStringLiteral("GeoTIFF (*.tif *.tiff)");
    if (ext == QStringLiteral(".geojson"))
        return QStringLiteral("GeoJSON (*.geojson)");
    if (ext == QStringLiteral(".csv"))
        return QStringLiteral("CSV (*.csv)");
    return QStringLiteral("LAS/LAZ (*.las *.laz)");
}

QString toolDefaultOutputPath(const ToolRunContext& run)
{
    return tarvikToolDefaultOutputPath(run.window.projectFolder(), run.tool);
}

QString toolOutputFileFilter(const ToolRunContext& run) { return tarvikToolOutputFileFilter(run.tool); }

// The completed path is written back to the run, so later readers of run.outputPath see the name
// with its extension and not the raw text of the field.
QString toolPreparedOutputPath(ToolRunContext& run)
{
    QString path = run.outputPath.isEmpty() ? toolDefaultOutputPath(run) : run.outputPath;
    path = toolOutputFormat(toolOutputFileFilter(run), path);
    run.outputPath = path;
    // For a bare file name this is ".", and creating that is harmless.
    const QString folder = QFileInfo(path).path();
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    return path;
}

QGroupBox* buildToolOutputGroup(ToolRunContext& run, QWidget* parent)
{
    auto* group = new QGroupBox(QStringLiteral("Output"), parent);
    group->setObjectName(QStringLiteral("ToolOutputGroup"));
    auto* layout = new QVBoxLayout(group);
    auto* save =
        toolCheckBox(QStringLiteral("Save output after processing"), false, QStringLiteral("ToolOutputSave"), group);
    layout->addWidget(save);
    auto* row = new QHBoxLayout;
    auto* path = new QLineEdit(toolDefaultOutputPath(run), group);
    path->setObjectName(QStringLiteral("ToolOutputPath"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), group);
    browse->setObjectName(QStringLiteral("ToolOutputBrowse"));
    row->addWidget(path, 1);
    row->addWidget(browse, 0);
    layout->addLayout(row);
    // The box starts unticked and toggled fires on changes alone, so the matching disabled state
    // is set by hand.
    path->setEnabled(false);
    browse->setEnabled(false);

    ToolRunContext* r = &run;
    // Unticking clears the flag but leaves run.outputPath alone, so a path typed before is still
    // there when the box is ticked again.
    QObject::connect(save, &QCheckBox::toggled, group, [r, path, browse](bool on) {
        r->saveOutput = on;
        path->setEnabled(on);
        browse->setEnabled(on);
    });
    // textEdited, not textChanged: the default text set above is no choice of
    // the user's, so an untouched field keeps the run on the default path.
    QObject::connect(path, &QLineEdit::textEdited, group, [r](const QString& text) { r->outputPath = text.trimmed(); });
    QObject::connect(browse, &QPushButton::clicked, group, [r, path] {
        const QString chosen = toolFileDialogs().saveFile(path->window(), QStringLiteral("Save output"), path->text(),
                                                          toolOutputFileFilter(*r));
        applyToolOutputChoice(*r, *path, chosen);
    });
    return group;
}

// setText from code does not emit textEdited, so the handler in buildToolOutputGroup stays silent
// and the path has to be stored here as well.
void applyToolOutputChoice(ToolRunContext& run, QLineEdit& pathField, const QString& chosen)
{
    if (chosen.isEmpty())
        return;
    pathField.setText(chosen);
    run.outputPath = chosen.trimmed();
}

void buildToolInputPage(ToolRunContext& run, QDialog& dialog)
{
    // A run that is not interactive or not on the checked inputs gets no page, and inputPageAdded
    // then stays as it was.
    if (!run.interactive || !run.useCheckedInputs || withoutInputPage(run.tool))
        return;
    // resolveToolInput looks at this flag first; without it the choices made on the page would not
    // be checked after OK.
    run.inputPageAdded = true;
    QWidget* page = tarvikIsDtmAnalysisTool(run.tool) ? buildDtmSourcePage(run, dialog)
                                                      : buildSourceChecklist(run, dialog);
    insertAsFirst(dialog, page);
}

void applyDtmInputChoice(ToolRunContext& run, QLineEdit& pathField, const QString& chosen)
{
    if (chosen.isEmpty())
        return;
    run.dtmPath = chosen;
    pathField.setText(chosen);
}

// Three ways lead to an input: the checked files alone for a merge from disk, the checked sources
// made resident by the run's resolver, or a DTM from file or scene.
bool resolveToolInput(ToolRunContext& run)
{
    // No page was shown, so there is no choice to check and the tool goes on with the input it
    // has.
    if (!run.inputPageAdded || !run.interactive || !run.useCheckedInputs)
        return true;
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    if (!tarvikIsDtmAnalysisTool(run.tool)) {
        // The merge of a collection read from disk copies the checked files
        // themselves, record by record; it never reads the displayed sample,
        // so it needs no resident subset of them.
        if (run.tool == QLatin1String("Merge Point Clouds") && scene.point_total != scene.points.size()) {
            std::vector<std::uint64_t> indices;
            if (!tarvikCheckedSourceIndices(window, run.checkedInputs, indices))
                return false;
            // Sorting and removing duplicates makes the merge take each file once and in the order
            // of the scene's source list: 3, 1, 3 becomes 1, 3.
            std::sort(indices.begin(), indices.end());
            indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
            run.checkedSourceFiles.clear();
            QStringList names;
            for (const std::uint64_t i : indices) {
                run.checkedSourceFiles.push_back(scene.source_paths[i]);
                names.append(QString::fromStdString(scene.source_paths[i].string()));
            }
            window.appendLog(QStringLiteral("Processing checked input: %1 file(s): %2")
                                 .arg(names.size())
                                 .arg(names.join(QStringLiteral("; "))));
            return true;
        }
        // Without the run's resolver the checked choice cannot be honoured,
        // and processing everything instead would ignore the user's choice.
        if (!run.resolveCheckedInputs || !run.resolveCheckedInputs(run.checkedInputs))
            return false;
        // Equal counts mean that the whole cloud is in memory. The test follows the resolver
        // because that call may change what the scene holds.
        if (scene.point_total == scene.points.size())
            return true;
        QMessageBox::warning(&window, QStringLiteral("Processing input"),
                             QStringLiteral("Complete source points are required. Use Catalog for this dataset."));
        return false;
    }
    // 1 is the "GeoTIFF DTM file..." entry of the source combo; 0 falls through to the DTM already
    // in the scene.
    if (run.dtmSource == 1) {
        if (run.dtmPath.isEmpty()) {
            QMessageBox::warning(&window, QStringLiteral("Input"), QStringLiteral("Choose a DTM GeoTIFF first."));
            return false;
        }
        if (window.addGeoTiffLayer(run.dtmPath, QStringLiteral("DTM")))
            return true;
        // The loader keeps the old surface and says nothing; OK must not end
        // without a word.
        QMessageBox::warning(&window, QStringLiteral("Input"),
                             QStringLiteral("Could not read a DTM from %1.").arg(QDir::toNativeSeparators(run.dtmPath)));
        return false;
    }
    if (scene.dtm.usable())
        return true;
    QMessageBox::warning(&window, QStringLiteral("Input"), QStringLiteral("No DTM is loaded."));
    return false;
}

void prepareToolDialog(ToolRunContext& run, QDialog& dialog, int width, int height)
{
    // Has to come before the scroll wrapping at the end, because the page is inserted into the
    // layout the tool body gave the dialog.
    buildToolInputPage(run, dialog);
    // Closing this window must not end the application, even if Qt sees it as the last one open.
    dialog.setAttribute(Qt::WA_QuitOnClose, false);
    dialog.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // This is Qt's own upper limit for widget sizes, so a maximum set earlier is lifted and the
    // maximize button can work.
    dialog.setMaximumSize(16777215, 16777215);
    dialog.setSizeGripEnabled(false);
    if (QLayout* layout = dialog.layout()) {
        layout->setSpacing(6);
        // Replaces a fixed-size constraint, under which the layout would keep the user from
        // resizing the dialog.
        layout->setSizeConstraint(QLayout::SetDefaultConstraint);
    }
    tarvikMakeDialogScrollable(dialog, width, height);
}

// The two ways to fail differ for the caller: a rejected dialog sets dialogCancelled, a failed
// input check does not. The start line is logged after the check, so a run without input leaves no
// start in the log.
bool execToolDialog(ToolRunContext& run, QDialog& dialog)
{
    if (dialog.exec() != QDialog::Accepted) {
        run.dialogCancelled = true;
        return false;
    }
    if (!resolveToolInput(run))
        return false;
    run.window.logToolStart();
    return true;
}

} // namespace tarvik
