/*
 * Lets the user choose a CRS for the whole project or for one layer and records it in the window
 * or its scene, without touching source files. Both dialogs collect offered codes from the scene
 * into one ordered list without duplicates, fill an editable combo with it, read a code or typed
 * text back, and go on only if that text is recognised. Project-wide choices end in
 * window.projectCrs. Layer choices end in the layer record or, for point clouds, in the scene's
 * crsAssignments, keyed by absolute path. Reprojection writes a new file and then loads it as a
 * layer.
 */
#include "project/crs_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <string>

#include "pointcloud/crs_reprojection.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "project/source_removal.h"
#include "scene/scene_model.h"
#include "window/crs_search_box.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Joins a layer or file name to its CRS in choice labels, and the panel title to the layer name.
// It is for display only: codes travel as item data, so no label has to be split again.
const QString kDash = QStringLiteral(" \u2014 ");
const QString kPlaceholder = QStringLiteral("Search or enter EPSG code/name, e.g. EPSG:26910");
const QString kNotRecognized = QStringLiteral("Enter or select a recognized coordinate reference system.");

// Builds the key used for scene.crsAssignments. Every lookup and insert here must go through it,
// otherwise a relative and an absolute spelling of one file would count as two files and an
// assignment would seem lost.
QString absolutePath(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

// Offers the CRS of each raster, then of each vector. Because `offered` is shared with the caller,
// a layer whose code is already listed adds nothing: of two rasters in EPSG:26910, only the first
// one's name appears.
void addLayerChoices(const QtSceneModel& scene, QList<CrsChoice>& choices, QSet<QString>& offered)
{
    for (const RasterLayerRecord& layer : scene.rasters) {
        // A raster's CRS comes from a helper rather than straight from its `crs` field, while
        // vectors below use the field itself.
        const QString code = tarvikRasterLayerCrs(layer);
        tarvikAddCrsChoice(choices, offered, code, QStringLiteral("Raster: ") + layer.name + kDash + code);
    }
    for (const VectorLayerRecord& layer : scene.vectors)
        tarvikAddCrsChoice(choices, offered, layer.crs, QStringLiteral("Vector: ") + layer.name + kDash + layer.crs);
}

// Runs last in both choice lists, so a code already offered by the project, a layer or a point
// cloud keeps that earlier label and position and is skipped here.
void addEpsgChoices(QList<CrsChoice>& choices, QSet<QString>& offered)
{
    for (const auto& [code, label] : tarvikKnownCrsList())
        tarvikAddCrsChoice(choices, offered, code, label);
}

// The refresh that follows an accepted Set or Clear.
void refreshAfterProjectCrsChange(TarvikMainWindow& window)
{
    window.refreshLayerTree();
    window.refreshPointCloudInfo();
    tarvikShowProjectCrs(window);
}

// Source path as a QString, or an empty string when the index is past the end. Callers rely on
// this for an empty project, where index 0 does not exist, and for source indices gathered
// earlier.
QString sourceText(const QtSceneModel& scene, std::size_t index)
{
    return index < scene.source_paths.size() ? tarvikQtPath(scene.source_paths[index]) : QString();
}

} // namespace

// --- Choices ---------------------------------------------------------------------------------

void tarvikAddCrsChoice(QList<CrsChoice>& choices, QSet<QString>& offered, const QString& code,
                        const QString& label)
{
    // Trimming comes before both tests, so " EPSG:26910" and "EPSG:26910" count as one code. The
    // trimmed form is also what gets stored, while the label is kept as passed.
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty() || offered.contains(trimmed))
        return;
    offered.insert(trimmed);
    choices.append({trimmed, label});
}

QString tarvikPointCloudChoiceCode(const QString& crsText)
{
    // Static, so the pattern is built once. The match is case-sensitive and takes the first hit:
    // "UTM 10N (EPSG:26910)" gives "EPSG:26910", and "EPSG:26910+5703" gives "EPSG:26910" too,
    // dropping the second part. Text with no such number, WKT for example, is returned unchanged.
    static const QRegularExpression epsg(QStringLiteral("EPSG:(\\d+)"));
    const QRegularExpressionMatch match = epsg.match(crsText);
    return match.hasMatch() ? QStringLiteral("EPSG:") + match.captured(1) : crsText;
}

QList<CrsChoice> tarvikProjectCrsDialogChoices(const QtSceneModel& scene, const QString& projectCrs)
{
    QList<CrsChoice> choices;
    QSet<QString> offered;
    // Added first because the combo opens on its first item, so a project that has a CRS starts
    // with it selected. With none set, this adds nothing and the next choice found leads the list.
    tarvikAddCrsChoice(choices, offered, projectCrs, projectCrs);
    // Only the first source that names a CRS is offered: the others of a
    // collection normally share it, and differing ones belong in the layer panel.
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
        const QString text = tarvikLasHeaderCrsText(sourceText(scene, i)).trimmed();
        if (text.isEmpty())
            continue;
        // The code may be shortened to its EPSG number while the label shows the full header text.
        tarvikAddCrsChoice(choices, offered, tarvikPointCloudChoiceCode(text), QStringLiteral("Point cloud: ") + text);
        // Stops at the first source that has a CRS, even if its code was already offered and
        // nothing was appended. Headers of later sources are then not read.
        break;
    }
    addLayerChoices(scene, choices, offered);
    addEpsgChoices(choices, offered);
    return choices;
}

QList<CrsChoice> tarvikLayerCrsPanelChoices(const QtSceneModel& scene, const QString& projectCrs,
                                            const QString& assigned, const QString& detected)
{
    QList<CrsChoice> choices;
    QSet<QString> offered;
    // The assigned text goes before the detected one so that the panel opens on what the project
    // uses now. When both are the same, as for a file without an assignment, a single entry
    // remains.
    tarvikAddCrsChoice(choices, offered, assigned, assigned);
    tarvikAddCrsChoice(choices, offered, detected, detected);
    if (!projectCrs.trimmed().isEmpty())
        tarvikAddCrsChoice(choices, offered, projectCrs, QStringLiteral("Project CRS") + kDash + projectCrs);
    addLayerChoices(scene, choices, offered);
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
        const QString path = sourceText(scene, i);
        // An assignment made in the project outranks the file's own header, and the header is read
        // only when the assignment is missing or blank. Unlike in the project dialog, the text is
        // offered in full and not cut to its EPSG number.
        QString code = scene.crsAssignments.value(absolutePath(path));
        if (code.trimmed().isEmpty())
            code = tarvikLasHeaderCrsText(path);
        // Sources that share a CRS collapse into one entry under the first file's name: ten tiles
        // in EPSG:26910 give one line.
        tarvikAddCrsChoice(choices, offered, code,
                           QStringLiteral("Point cloud: ") + QFileInfo(path).fileName() + kDash + code.trimmed());
    }
    addEpsgChoices(choices, offered);
    return choices;
}

// Expects an empty combo: the labels are appended, but the codes are then written to rows 0 to n -
// 1, so rows already present would shift labels and codes apart.
void tarvikFillCrsCombo(QComboBox* combo, const QList<CrsChoice>& choices)
{
    if (!combo)
        return;
    // Has to come before lineEdit() is used, since a combo that is not editable has no line edit
    // and returns null.
    combo->setEditable(true);
    // Keeps typed text from becoming a new item when Enter is pressed; such an item would carry no
    // code in its user data.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->lineEdit()->setPlaceholderText(kPlaceholder);
    // One insert of the whole list: adding about 7,000 items one by one
    // re-lays out the view each time.
    QStringList labels;
    labels.reserve(choices.size());
    for (const CrsChoice& choice : choices)
        labels.append(choice.label);
    combo->addItems(labels);
    for (int i = 0; i < choices.size(); ++i)
        combo->setItemData(i, choices[i].crs, Qt::UserRole);
    if (combo->count() > 0)
        combo->setCurrentIndex(0);
    tarvikSetCrsSearchCompleter(combo);
}

// With "Raster: dem — EPSG:26910" selected and untouched, the edit text equals the item text and
// the result is the code "EPSG:26910". If the user types "EPSG:4326" over it, the index may still
// point at the raster, but the texts differ and the typed text wins.
QString tarvikCrsFromCombo(const QComboBox* combo)
{
    if (!combo)
        return {};
    const int current = combo->currentIndex();
    QString text = current >= 0 ? combo->itemData(current, Qt::UserRole).toString() : QString();
    // With no current item the comparison is against an empty string, so text typed into a combo
    // without a selection is still returned.
    if (combo->currentText() != (current >= 0 ? combo->itemText(current) : QString()))
        text = combo->currentText();
    return text.trimmed();
}

bool tarvikCrsRecognized(const QString& crsText)
{
    const QString text = crsText.trimmed();
    return !text.isEmpty() && !crs_identify(text.toStdString()).empty();
}

// --- Project CRS dialog ----------------------------------------------------------------------

void tarvikApplyProjectCrsFromCombo(TarvikMainWindow& window, QComboBox* combo, QDialog* dialog)
{
    // The combo is read again at the moment of the click, so the result includes edits made since
    // the dialog opened.
    const QString text = tarvikCrsFromCombo(combo);
    if (!tarvikCrsRecognized(text)) {
        QMessageBox::warning(dialog, QStringLiteral("Project CRS"), kNotRecognized, QMessageBox::Ok);
        return;
    }
    // Keeps the accepted text as chosen or typed, apart from trimming; it is not rewritten to a
    // canonical code. The dialog is accepted last, after the new value is in place, because the
    // caller refreshes the window as soon as exec() returns.
    window.projectCrs = text;
    window.appendLog(QStringLiteral("Project CRS set to ") + text +
                     QStringLiteral(". Layers without a CRS of their own use it."));
    window.markProjectModified(QStringLiteral("project CRS"));
    if (dialog)
        dialog->accept();
}

void tarvikShowProjectCrsDialog(TarvikMainWindow& window)
{
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("ProjectCrsDialog"));
    dialog.setWindowTitle(QStringLiteral("Project CRS"));
    dialog.setMinimumWidth(600);
    auto* layout = new QVBoxLayout(&dialog);

    auto* intro = new QLabel(
        QStringLiteral("The project CRS is used for every point cloud, raster and vector that has no CRS of its own, "
                       "and as the default in the tools that ask for one. Files that already carry a CRS keep it, "
                       "and nothing is reprojected."),
        &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    auto* current = new QLabel(window.projectCrs.isEmpty() ? QStringLiteral("Not set") : window.projectCrs, &dialog);
    current->setObjectName(QStringLiteral("ProjectCrsCurrent"));
    current->setWordWrap(true);
    form->addRow(QStringLiteral("Project CRS"), current);
    auto* combo = new QComboBox(&dialog);
    combo->setObjectName(QStringLiteral("ProjectCrsChoice"));
    tarvikFillCrsCombo(combo, tarvikProjectCrsDialogChoices(*window.sceneModel, window.projectCrs));
    form->addRow(QStringLiteral("Coordinate system"), combo);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* set = buttons->addButton(QStringLiteral("Set project CRS"), QDialogButtonBox::AcceptRole);
    set->setObjectName(QStringLiteral("ProjectCrsSet"));
    QPushButton* clear = buttons->addButton(QStringLiteral("Clear"), QDialogButtonBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("ProjectCrsClear"));
    // There is nothing to clear without a project CRS, and leaving the button active would mark
    // the project modified for no change.
    clear->setEnabled(!window.projectCrs.isEmpty());
    buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);

    TarvikMainWindow* w = &window;
    QDialog* d = &dialog;
    // The handler, not the button's role, closes the dialog: the button box's accepted signal is
    // not connected, which is why an unrecognised text leaves the dialog open. The captured
    // pointers stay valid because exec() below blocks until the dialog is done.
    QObject::connect(set, &QPushButton::clicked, d, [w, combo, d] { tarvikApplyProjectCrsFromCombo(*w, combo, d); });
    QObject::connect(clear, &QPushButton::clicked, d, [w, d] {
        w->projectCrs.clear();
        w->appendLog(QStringLiteral("Project CRS cleared."));
        w->markProjectModified(QStringLiteral("project CRS"));
        d->accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);

    // One refresh serves both Set and Clear, since each of them accepts the dialog. Cancel skips
    // it because nothing changed.
    if (dialog.exec() == QDialog::Accepted)
        refreshAfterProjectCrsChange(window);
}

// --- Layer CRS panel -------------------------------------------------------------------------

LayerCrsPanelValues tarvikLayerCrsPanelValues(const QtSceneModel& scene, const QString& kind, int index,
                                              const std::vector<std::uint64_t>& selectedSources,
                                              const std::function<QString(const QString&)>& headerCrs)
{
    LayerCrsPanelValues v;
    v.kind = kind;
    v.index = index;
    const auto inside = [index](std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; };
    if (kind == QLatin1String("raster") && inside(scene.rasters.size())) {
        const RasterLayerRecord& r = scene.rasters[static_cast<std::size_t>(index)];
        v.path = r.path;
        v.detected = r.fileCrs;
        v.assigned = r.crs;
        v.name = r.name;
        return v;
    }
    if (kind == QLatin1String("vector") && inside(scene.vectors.size())) {
        const VectorLayerRecord& r = scene.vectors[static_cast<std::size_t>(index)];
        v.path = r.path;
        // A raster's file CRS is already in its record, while a vector's is read from its file
        // each time the panel opens. A layer without a path has no file to ask.
        v.detected = r.path.isEmpty() ? QString() : tarvikVectorCrsText(r.path);
        v.assigned = r.crs;
        v.name = r.name;
        return v;
    }

    const std::size_t sources = scene.source_paths.size();
    const bool oneSource = kind == QLatin1String("cloudsource");
    // Kinds that stand for the whole cloud take the first source as their representative file.
    // With no sources the path stays empty, and so do both CRS texts.
    v.path = oneSource && inside(sources) ? sourceText(scene, static_cast<std::size_t>(index)) : sourceText(scene, 0);
    v.name = QFileInfo(v.path).fileName();
    if (!v.path.isEmpty()) {
        v.detected = headerCrs(v.path);
        // Tests for the entry itself, not for a non-empty text, so a recorded assignment wins
        // whatever it holds. Without one, the header's CRS counts as assigned.
        v.assigned = scene.crsAssignments.contains(absolutePath(v.path)) ? scene.crsAssignments.value(absolutePath(v.path))
                                                                         : v.detected;
    }

    // The whole cloud covers every source, so one assignment labels all of them.
    if (kind == QLatin1String("cloud") || kind == QLatin1String("cloudcollection")) {
        for (std::size_t i = 0; i < sources; ++i)
            v.fileSet.push_back(i);
    } else if (oneSource && index >= 0) {
        bool among = false;
        for (std::uint64_t s : selectedSources)
            among = among || s == static_cast<std::uint64_t>(index);
        // The selection applies only if the item the panel was opened for belongs to it. With
        // sources 1, 3 and 4 selected, opening on 3 gives {1, 3, 4}, while opening on 2 gives just
        // {2}.
        if (among)
            v.fileSet = selectedSources;
        else
            v.fileSet = {static_cast<std::uint64_t>(index)};
    }

    // Collects the distinct texts of the set. A file without a CRS contributes an empty text, so
    // two files in EPSG:26910 and one with none give "Differs between the files (2 different)". If
    // all lack one, the summary is empty and the panel shows its "not detected" wording. `path`
    // still names a single file.
    if (v.fileSet.size() >= 2) {
        QStringList detected;
        QStringList assigned;
        for (std::uint64_t i : v.fileSet) {
            const QString path = sourceText(scene, static_cast<std::size_t>(i));
            const QString d = headerCrs(path).trimmed();
            const QString key = absolutePath(path);
            const QString a = scene.crsAssignments.contains(key) ? scene.crsAssignments.value(key) : d;
            if (!detected.contains(d))
                detected.append(d);
            if (!assigned.contains(a))
                assigned.append(a);
        }
        const auto summary = [](const QStringList& texts) {
            return texts.size() == 1 ? texts.first()
                                     : QStringLiteral("Differs between the files (%1 different)").arg(texts.size());
        };
        v.detected = summary(detected);
        v.assigned = summary(assigned);
        v.name = QStringLiteral("%1 point-cloud files").arg(v.fileSet.size());
    }
    return v;
}

// The suffix is compared without regard to case and decides between two formats per kind. A vector
// that is not a GeoPackage is proposed as .shp, and a cloud that is not LAZ as .las.
QString tarvikReprojectLayerProposal(const QString& kind, const QString& path, QString* filter)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    QString extension;
    QString dialogFilter;
    if (kind == QLatin1String("raster")) {
        extension = QStringLiteral(".tif");
        dialogFilter = QStringLiteral("GeoTIFF (*.tif *.tiff)");
    } else if (kind == QLatin1String("vector")) {
        extension = suffix.compare(QStringLiteral("gpkg"), Qt::CaseInsensitive) == 0 ? QStringLiteral(".gpkg")
                                                                                     : QStringLiteral(".shp");
        dialogFilter = QStringLiteral("Vector (*.shp *.gpkg)");
    } else {
        extension = suffix.compare(QStringLiteral("laz"), Qt::CaseInsensitive) == 0 ? QStringLiteral(".laz")
                                                                                    : QStringLiteral(".las");
        dialogFilter = QStringLiteral("Point cloud (*.las *.laz)");
    }
    if (filter)
        *filter = dialogFilter;
    // completeBaseName() drops only the last suffix, so "site.tile1.laz" becomes
    // "site.tile1_reprojected.laz". Cutting at the first dot would give tiles with a common prefix
    // the same proposed name.
    return QDir(info.absolutePath()).filePath(info.completeBaseName() + QStringLiteral("_reprojected") + extension);
}

bool tarvikAssignLayerCrs(TarvikMainWindow& window, QComboBox* combo, QWidget* dialog,
                          const LayerCrsPanelValues& values, QLabel* assignedLabel, QString& assigned)
{
    const QString text = tarvikCrsFromCombo(combo);
    if (!tarvikCrsRecognized(text)) {
        QMessageBox::warning(dialog, QStringLiteral("Assign CRS"), kNotRecognized, QMessageBox::Ok);
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    // Checked against the scene as it is now, because `values` was gathered when the panel opened.
    const auto inside = [&values](std::size_t size) {
        return values.index >= 0 && static_cast<std::size_t>(values.index) < size;
    };
    if (values.kind == QLatin1String("raster")) {
        if (inside(scene.rasters.size()))
            scene.rasters[static_cast<std::size_t>(values.index)].crs = text;
    } else if (values.kind == QLatin1String("vector")) {
        if (inside(scene.vectors.size())) {
            VectorLayerRecord& layer = scene.vectors[static_cast<std::size_t>(values.index)];
            layer.crs = text;
            // Vectors carry a separate flag beside the text that tells a CRS assigned here from
            // one that was not.
            layer.crsAssigned = true;
        }
    } else if (values.fileSet.empty()) {
        if (!values.path.isEmpty())
            scene.crsAssignments.insert(absolutePath(values.path), text);
    } else {
        for (std::uint64_t i : values.fileSet) {
            const QString path = sourceText(scene, static_cast<std::size_t>(i));
            // An index no longer in the scene yields an empty path, which must not become a key in
            // the assignments.
            if (!path.isEmpty())
                scene.crsAssignments.insert(absolutePath(path), text);
        }
        window.appendLog(QStringLiteral("Assigned %1 to %2 point-cloud file(s).").arg(text).arg(values.fileSet.size()));
    }
    if (assignedLabel)
        assignedLabel->setText(text);
    // Hands the new text back to the panel, whose reprojection handler takes it as the source CRS.
    // `values` is const and keeps the text from opening time.
    assigned = text;
    window.markProjectModified(QStringLiteral("layer CRS assigned"));
    window.refreshLayerTree();
    tarvikShowProjectCrs(window);
    return true;
}

// Runs synchronously and blocks the window until the writer returns. The layer is added only after
// success, so a failed run leaves the layer list as it was.
bool tarvikReprojectLayerTo(TarvikMainWindow& window, QWidget* dialog, const QString& kind, const QString& path,
                            const QString& sourceCrs, const QString& targetCrs, const QString& output)
{
    const std::filesystem::path source(path.toStdString());
    const std::filesystem::path target(output.toStdString());
    std::string error;
    bool ok = false;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (kind == QLatin1String("raster"))
            ok = reproject_raster(source, target, sourceCrs.toStdString(), targetCrs.toStdString(), error, 1);
        else if (kind == QLatin1String("vector"))
            ok = reproject_vector(source, target, sourceCrs.toStdString(), targetCrs.toStdString(), error);
        else
            ok = reproject_las(source, target, sourceCrs.toStdString(), targetCrs.toStdString(), error);
        // Override cursors form a stack, so this must balance the call above, and it comes before
        // any message box so that the box does not show a wait cursor.
        QApplication::restoreOverrideCursor();
    }
    if (!ok) {
        QMessageBox::warning(dialog, QStringLiteral("Reproject layer"), QString::fromStdString(error), QMessageBox::Ok);
        return false;
    }
    if (kind == QLatin1String("raster"))
        window.addRasterLayer(output, true);
    else if (kind == QLatin1String("vector"))
        window.addVectorLayer(output, true);
    else
        tarvikOpenPointCloudPath(window, output);
    window.appendLog(QStringLiteral("Reprojected layer created: ") + QDir::toNativeSeparators(output));
    QMessageBox::information(dialog, QStringLiteral("Reproject layer"),
                             QStringLiteral("The reprojected copy was created and added to the layer list."),
                             QMessageBox::Ok);
    return true;
}

void tarvikShowLayerCrsPanel(TarvikMainWindow& window, const QString& kind, int index)
{
    const std::vector<std::uint64_t> selected = tarvikSourceIndicesOfItem(window, nullptr);
    // Gathered once and then kept unchanged, so the file set an assignment applies to is the one
    // described when the panel opened.
    LayerCrsPanelValues values = tarvikLayerCrsPanelValues(*window.sceneModel, kind, index, selected,
                                                           [](const QString& p) { return tarvikLasHeaderCrsText(p); });

    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("LayerCrsDialog"));
    dialog.setWindowTitle(QStringLiteral("Projection / CRS") + kDash + values.name);
    dialog.setMinimumWidth(590);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    auto* detected = new QLabel(values.detected.isEmpty() ? QStringLiteral("Not detected in source file") : values.detected,
                                &dialog);
    detected->setObjectName(QStringLiteral("LayerCrsDetected"));
    detected->setWordWrap(true);
    detected->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Detected source CRS"), detected);
    auto* assignedLabel = new QLabel(
        values.assigned.isEmpty() ? QStringLiteral("Unknown / not assigned") : values.assigned, &dialog);
    assignedLabel->setObjectName(QStringLiteral("LayerCrsAssigned"));
    assignedLabel->setWordWrap(true);
    form->addRow(QStringLiteral("Assigned in project"), assignedLabel);
    auto* combo = new QComboBox(&dialog);
    combo->setObjectName(QStringLiteral("LayerCrsChoice"));
    combo->setToolTip(QStringLiteral(
        "Start typing an EPSG code or CRS name; matching coordinate systems appear automatically."));
    tarvikFillCrsCombo(combo,
                       tarvikLayerCrsPanelChoices(*window.sceneModel, window.projectCrs, values.assigned, values.detected));
    form->addRow(QStringLiteral("CRS / use CRS from layer"), combo);
    layout->addLayout(form);

    auto* explanation = new QLabel(
        values.fileSet.size() > 1
            ? QStringLiteral("Assign CRS labels the existing coordinates of all %1 files in this project at once. "
                             "Reproject works on one file at a time.")
                  .arg(values.fileSet.size())
            : QStringLiteral("Assign CRS labels the existing coordinates in this project. Reproject transforms "
                             "coordinates into a separate output file and preserves the original dataset."),
        &dialog);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* assign = buttons->addButton(QStringLiteral("Assign CRS"), QDialogButtonBox::ActionRole);
    assign->setObjectName(QStringLiteral("LayerCrsAssign"));
    QPushButton* reproject = buttons->addButton(QStringLiteral("Reproject to new file..."), QDialogButtonBox::ActionRole);
    reproject->setObjectName(QStringLiteral("LayerCrsReproject"));
    // Reprojection handles one existing file. The limit is "at most one" because rasters and
    // vectors have an empty file set and would fail a test for exactly one.
    reproject->setEnabled(values.fileSet.size() <= 1 && !values.path.isEmpty() && QFileInfo::exists(values.path));
    layout->addWidget(buttons);

    TarvikMainWindow* w = &window;
    QDialog* d = &dialog;
    // A changeable copy shared by both handlers below: Assign writes it and Reproject reads it.
    // Assigning EPSG:26910 and then reprojecting in the same panel therefore starts from
    // EPSG:26910.
    QString assigned = values.assigned;
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    // `values` and `assigned` are captured by reference, which holds only while this function is
    // running. The panel must stay modal; shown without blocking, the handlers would refer to
    // destroyed locals.
    QObject::connect(assign, &QPushButton::clicked, d, [w, combo, d, &values, assignedLabel, &assigned] {
        tarvikAssignLayerCrs(*w, combo, d, values, assignedLabel, assigned);
    });
    QObject::connect(reproject, &QPushButton::clicked, d, [w, combo, d, &values, &assigned] {
        const QString target = tarvikCrsFromCombo(combo);
        // What the project says comes before what the file says; the detected text is used only
        // when nothing is assigned.
        const QString source = assigned.isEmpty() ? values.detected : assigned;
        if (source.trimmed().isEmpty()) {
            QMessageBox::warning(d, QStringLiteral("Reproject layer"), QStringLiteral("Assign the source CRS first."),
                                 QMessageBox::Ok);
            return;
        }
        if (!tarvikCrsRecognized(target)) {
            QMessageBox::warning(d, QStringLiteral("Reproject layer"),
                                 QStringLiteral("Enter or select a recognized target CRS."), QMessageBox::Ok);
            return;
        }
        QString filter;
        const QString proposal = tarvikReprojectLayerProposal(values.kind, values.path, &filter);
        const QString output = QFileDialog::getSaveFileName(d, QStringLiteral("Reproject layer"), proposal, filter);
        // The file dialog returns an empty string on cancel. The panel then stays open with
        // nothing written.
        if (output.isEmpty())
            return;
        tarvikReprojectLayerTo(*w, d, values.kind, values.path, source, target, output);
    });
    dialog.exec();
}

// The commands are stored in the window they point to, and each call reads the layer tree's
// current item afresh.
void tarvikInstallCrsDialogs(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showProjectCrsDialog"), [w] { tarvikShowProjectCrsDialog(*w); });
    window.windowCommands.insert(QStringLiteral("showLayerCrsPanel"), [w] {
        // The layer tree's items carry their kind and index in the first two user roles.
        QTreeWidgetItem* item = w->layerTree ? w->layerTree->currentItem() : nullptr;
        // With no tree or no current item the panel opens for the whole cloud with index -1. An
        // item that has an empty kind is also treated as the cloud, but keeps its index if it has
        // one.
        const QString kind = item ? item->data(0, Qt::UserRole).toString() : QStringLiteral("cloud");
        const QVariant index = item ? item->data(0, Qt::UserRole + 1) : QVariant();
        tarvikShowLayerCrsPanel(*w, kind.isEmpty() ? QStringLiteral("cloud") : kind,
                                index.isValid() ? index.toInt() : -1);
    });
}

} // namespace tarvik
