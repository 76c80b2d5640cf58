/*
 * Lets the user merge, buffer, clip, dissolve, assign a CRS to or reproject vector files through
 * modal dialogs. Each dialog offers the scene layers that have a file on disk, checks the entries
 * when OK is pressed and copies them into a VectorToolRequest. tarvikRunVectorTool then passes the
 * request to the matching vector_tool function, shows a failure in a warning box, or logs the
 * output, loads it if asked and marks the project modified. Request fields are read from the
 * widgets after the dialog closes but before it goes out of scope, since the dialog owns them. The
 * last function registers the dialogs as window commands.
 */
#include "raster_vector_ui/vector_tool_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>

#include "pointcloud/vector_tools.h"
#include "project/project_paths.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "window/crs_search_box.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Shared by the browse entries of the input combos and by Add files in the merge dialog. The save
// dialog in outputRow has its own list, so a new format has to be added in both places.
const QString kVectorFilter = QStringLiteral("Vector files (*.gpkg *.geojson *.json *.shp)");
const QString kBrowseInput = QStringLiteral("Browse for vector file...");

// The fixed wording of one tool. The title heads both the dialog and the failure box, the output
// path is appended directly to logPrefix, hence its trailing space, and reason is handed to
// markProjectModified.
struct ToolTexts {
    const char* title;
    const char* logPrefix;
    const char* reason;
};

// The enum value is the array index, so the rows must stay in the order of the VectorToolKind
// values. A new kind needs its row at the same position, otherwise the tools after it show another
// tool's title and log text.
const ToolTexts& textsOf(VectorToolKind kind)
{
    static const ToolTexts texts[] = {
        {"Merge Vectors", "Vectors merged: ", "Merged vectors"},
        {"Buffer Vector", "Vector buffer created: ", "Buffered vector"},
        {"Clip Vector", "Vector clipped: ", "Clipped vector"},
        {"Dissolve Vector", "Vector dissolved: ", "Dissolved vector"},
        {"Assign Vector CRS", "Vector CRS assigned: ", "Assigned vector CRS"},
        {"Reproject Vector", "Vector reprojected: ", "Reprojected vector"},
    };
    return texts[static_cast<int>(kind)];
}

// Blocks until the user presses OK, so code after a call runs only once the message has been
// dismissed.
void warnUser(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

// isFile is false for a folder as well as for a missing path, so a folder never counts as a usable
// input.
bool fileExists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// The dialog frame every vector tool shares: title, size, description.
QVBoxLayout* frame(QDialog& dialog, VectorToolKind kind, int width, int height, const QString& description)
{
    // onOk reads this title back from the dialog for its warnings, so it has to be set even where
    // a caller would want no visible title.
    dialog.setWindowTitle(tarvikVectorToolTitle(kind));
    dialog.resize(width, height);
    // Constructing the layout with the dialog as parent installs it there. Callers append their
    // groups to the returned layout, which puts them below the description, and the dialog deletes
    // everything with itself.
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(description, &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    return layout;
}

// An input combo: the usable layers, then the browse entry (empty data).
QComboBox* inputCombo(QWidget* parent, const std::vector<UsableVectorLayer>& layers, const QString& browseText,
                      const QString& objectName)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(objectName);
    // The file path is the item's data and the layer name is only its label. Usable layers never
    // have an empty path, so none of them can be mistaken for the browse entry.
    for (const UsableVectorLayer& layer : layers)
        combo->addItem(layer.name, layer.path);
    // Kept last: with two layers it sits at index 2. With no layers it is the only entry and
    // therefore the current one, so currentPath returns an empty string and the OK checks refuse
    // it.
    combo->addItem(browseText, QString());
    return combo;
}

// Activating the browse entry asks for a file and inserts it there; `after`
// runs after every activation (the dialogs refresh from the new input).
void browseOnActivation(QDialog* dialog, QComboBox* combo, const QString& title, const std::function<void()>& after)
{
    // activated comes from user choices only, also when the current entry is chosen again. The
    // index change made while inserting a file therefore does not run this handler a second time.
    // The dialog as context object ends the connection when it is destroyed.
    QObject::connect(combo, &QComboBox::activated, dialog, [dialog, combo, title, after](int index) {
        // The empty data identifies the browse entry wherever it has moved. Starting from two
        // layers and the browse entry at 2, the first chosen file takes index 2 and browse moves
        // to 3. A cancelled file dialog inserts nothing and leaves the browse entry current, which
        // counts as no input.
        if (combo->itemData(index).toString().isEmpty()) {
            const QString chosen = QFileDialog::getOpenFileName(dialog, title, QString(), kVectorFilter);
            if (!chosen.isEmpty())
                tarvikInsertVectorIntoCombo(combo, index, chosen);
        }
        // Buffer and Clip pass an empty function because none of their other fields depend on the
        // input; calling it untested would throw std::bad_function_call.
        if (after)
            after();
    });
}

// The output row ("Output vector") and "Load output into Layers".
struct OutputRow {
    // Both widgets belong to the dialog's widget tree, so these pointers are valid only as long as
    // the dialog exists. Copying the struct copies the pointers, not the widgets.
    QLineEdit* edit = nullptr;
    QCheckBox* load = nullptr;
};

OutputRow outputRow(QFormLayout* form, QDialog* dialog, const QString& browseTitle, const QString& initial,
                    const QString& objectName)
{
    auto* row = new QWidget(dialog);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    OutputRow out;
    out.edit = new QLineEdit(initial, row);
    out.edit->setObjectName(objectName);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), row);
    layout->addWidget(out.edit, 1);
    layout->addWidget(browse);
    form->addRow(QStringLiteral("Output vector"), row);
    // The lambda below needs its own copy of the pointer, because `out` is a local that is gone by
    // the time the button is clicked.
    QLineEdit* edit = out.edit;
    QObject::connect(browse, &QPushButton::clicked, dialog, [dialog, edit, browseTitle] {
        // The dialog opens at the path currently in the edit, so the suggested folder and name
        // carry over. Cancelling returns an empty string and the edit keeps its text.
        const QString chosen = QFileDialog::getSaveFileName(
            dialog, browseTitle, edit->text(),
            QStringLiteral("GeoPackage (*.gpkg);;GeoJSON (*.geojson);;Shapefile (*.shp)"));
        if (!chosen.isEmpty())
            edit->setText(chosen);
    });
    out.load = new QCheckBox(QStringLiteral("Load output into Layers"), dialog);
    out.load->setChecked(true);
    form->addRow(out.load);
    return out;
}

QDialogButtonBox* okCancel(QVBoxLayout* layout, QDialog* dialog, const QString& okText)
{
    // Only Cancel is wired here. OK does nothing until onOk connects it, so each dialog must call
    // onOk on the returned box or it cannot be accepted.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(okText);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// OK runs `check`: an empty answer accepts, any other text is a warning
// titled with the dialog's title and the dialog stays open.
void onOk(QDialogButtonBox* buttons, QDialog* dialog, const std::function<QString()>& check)
{
    // The check is copied into the connection and runs again on each press of OK. Whatever it
    // captures must live as long as the dialog, which is why the callers capture widget pointers
    // by value.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, check] {
        const QString problem = check();
        if (!problem.isEmpty()) {
            warnUser(dialog, dialog->windowTitle(), problem);
            return;
        }
        dialog->accept();
    });
}

// Only builds the text of a path under the project folder, such as
// Standalone/Products/Vector/merged_vectors.gpkg; nothing is created on disk here.
QString defaultOutput(const TarvikMainWindow& window, const QString& name)
{
    return QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/Vector/") + name);
}

// Empty while the browse entry is current, which is what the OK checks test for.
QString currentPath(const QComboBox* combo) { return combo->currentData().toString(); }

// A minimum size set on a dialog overrides what its layout needs, and the
// form rows then lose their labels; the dialog grows to its content instead.
int execFitted(QDialog& dialog)
{
    // expandedTo takes the larger value for width and height separately: a 680 x 470 dialog whose
    // content needs 700 x 450 opens at 700 x 470. The hint covers only widgets already in the
    // layout, so this has to run after the dialog is fully built.
    dialog.resize(dialog.size().expandedTo(dialog.minimumSizeHint()));
    return dialog.exec();
}

} // namespace

// Collects the layers the tools can work on, in scene order. The result is a snapshot of names,
// paths and CRS texts; the dialogs take it once when they open.
std::vector<UsableVectorLayer> tarvikUsableVectorLayers(const QtSceneModel& scene)
{
    std::vector<UsableVectorLayer> layers;
    for (const VectorLayerRecord& record : scene.vectors) {
        // The tools read files, not scene records, so a layer without a path, or whose file has
        // since been moved or deleted, is not offered.
        if (record.path.isEmpty() || !QFileInfo(record.path).isFile())
            continue;
        // A CRS assigned in the project takes precedence over the one in the layer record.
        // Assignments are keyed by absolute path, so a relative record path must be made absolute
        // before the lookup. A layer with neither is still listed, with an empty CRS.
        QString crs = scene.crsAssignments.value(QFileInfo(record.path).absoluteFilePath()).trimmed();
        if (crs.isEmpty())
            crs = record.crs.trimmed();
        layers.push_back({record.name, record.path, crs});
    }
    return layers;
}

QString tarvikVectorToolTitle(VectorToolKind kind) { return QString::fromUtf8(textsOf(kind).title); }

// Runs the tool without any dialog of its own except the failure box. Only the request fields that
// belong to the kind are read, for instance distance, segments and dissolve for Buffer. Returns
// true once the output was written; on failure the log, the layers and the project state are left
// as they were.
bool tarvikRunVectorTool(TarvikMainWindow& window, const VectorToolRequest& request)
{
    const fs::path output = tarvikFsPath(request.output);
    // front() on an empty list is undefined, so a request without inputs yields an empty path
    // here. Merge ignores this value and converts the whole list instead.
    const fs::path input = request.inputs.isEmpty() ? fs::path() : tarvikFsPath(request.inputs.front());
    std::string error;
    // Stays false unless a case below sets it, so a kind without a case ends in the failure branch
    // and not in a false success.
    bool ok = false;
    switch (request.kind) {
    case VectorToolKind::Merge: {
        std::vector<fs::path> inputs;
        for (const QString& path : request.inputs)
            inputs.push_back(tarvikFsPath(path));
        // The vector_tool functions take their text as UTF-8 std::string, so every QString is
        // converted explicitly here and non-ASCII field names or CRS texts survive.
        ok = vector_tool_merge(inputs, output, request.crs.toUtf8().toStdString(), error);
        break;
    }
    case VectorToolKind::Buffer:
        ok = vector_tool_buffer(input, output, request.distance, request.segments, request.dissolve, error);
        break;
    case VectorToolKind::Clip:
        ok = vector_tool_clip(input, tarvikFsPath(request.mask), output, error, true);
        break;
    case VectorToolKind::Dissolve:
        ok = vector_tool_dissolve(input, output, request.field.toUtf8().toStdString(), error);
        break;
    case VectorToolKind::AssignCrs:
        ok = vector_tool_assign_crs(input, output, request.crs.toUtf8().toStdString(), error);
        break;
    case VectorToolKind::Reproject:
        // Both CRS texts are passed in a fixed order, source first and target second. Swapping
        // them would still compile, since both are strings, but would transform in the wrong
        // direction.
        ok = vector_tool_reproject(input, output, request.crs.toUtf8().toStdString(),
                                   request.targetCrs.toUtf8().toStdString(), error);
        break;
    }
    const ToolTexts& texts = textsOf(request.kind);
    if (!ok) {
        warnUser(&window, QString::fromUtf8(texts.title), QString::fromStdString(error));
        return false;
    }
    window.appendLog(QString::fromUtf8(texts.logPrefix) + QDir::toNativeSeparators(request.output));
    // Loading is optional, but the project is marked modified either way, because the line after
    // this one does not depend on `load`.
    if (request.load)
        window.addVectorLayer(request.output, true);
    window.markProjectModified(QString::fromUtf8(texts.reason));
    return true;
}

void tarvikMergeVectorsAddFile(QListWidget* list, const QString& path)
{
    // A null list, an empty path or a file that no longer exists is ignored silently, so callers
    // can pass layer paths and file dialog results without testing them first.
    if (!list || path.isEmpty() || !QFileInfo::exists(path))
        return;
    // Duplicates are compared by absolute path, so a layer given by a relative path and the same
    // file picked through Add files make one row. The existing row is kept, together with its
    // tick.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == absolute)
            return;
    // Passing the list to the constructor appends the item and makes the list its owner. The label
    // is just the file name, so the tooltip is what tells apart two files of the same name in
    // different folders.
    auto* item = new QListWidgetItem(QFileInfo(absolute).fileName(), list);
    item->setData(Qt::UserRole, absolute);
    item->setToolTip(absolute);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The view draws a check box only for items that hold a check state, so the flag alone would
    // not show one. New rows start ticked and take part in the merge unless the user unticks them.
    item->setCheckState(Qt::Checked);
}

void tarvikInsertVectorIntoCombo(QComboBox* combo, int index, const QString& path)
{
    if (!combo || path.isEmpty())
        return;
    // Inserting at the current row pushes the current index down with the browse entry, so without
    // the next call the combo would still show the browse text and currentPath would be empty.
    combo->insertItem(index, QFileInfo(path).fileName(), path);
    combo->setCurrentIndex(index);
}

// Rebuilds the list for one file. The first entry has empty data, which stands for dissolving
// everything together; if the path is empty or the file cannot be opened, it is the only entry
// left.
void tarvikFillDissolveFields(QComboBox* fields, const QString& path)
{
    fields->clear();
    fields->addItem(QStringLiteral("(Dissolve all)"), QString());
    if (path.isEmpty())
        return;
    // GDAL recognizes a file only through registered drivers, so this must come before GDALOpenEx.
    ensure_gdal_registered();
    GDALDatasetH dataset = GDALOpenEx(path.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                                      nullptr, nullptr);
    if (!dataset)
        return;
    // Only the first layer of the dataset supplies field names. The layer and definition handles
    // belong to the dataset, so they must not be used after GDALClose; the names are copied into
    // QStrings before that.
    if (OGRLayerH layer = GDALDatasetGetLayer(dataset, 0)) {
        OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
        for (int i = 0; i < OGR_FD_GetFieldCount(definition); ++i) {
            const QString name = QString::fromUtf8(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(definition, i)));
            // The name is both label and data. The dialog reads the data, which is how a real
            // field differs from the entry for dissolving all.
            fields->addItem(name, name);
        }
    }
    GDALClose(dataset);
    fields->setCurrentIndex(0);
}

QString tarvikVectorToolOutput(const QString& projectFolder, const QString& input, const QString& suffix)
{
    // completeBaseName drops only the last extension: roads.v2.shp with the suffix
    // _reprojected.gpkg becomes roads.v2_reprojected.gpkg. The input's folder is dropped too, so
    // the result is always placed under the project folder.
    return QDir(projectFolder).filePath(QStringLiteral("Standalone/Products/Vector/") +
                                        QFileInfo(input).completeBaseName() + suffix);
}

// Puts the layers' CRSs at the top of a box that is already filled, without changing what the user
// sees as selected. The box has to be filled first, because existing entries are what the
// duplicate test looks at. Each insertion goes to index 0, so for layers A and B the new entries
// appear as B, A.
void tarvikAddVectorLayerCrsChoices(QComboBox* box, const std::vector<UsableVectorLayer>& layers, bool byData)
{
    // Taken before the loop, since insertions at the top shift the current entry and the text in
    // the edit may differ from any entry.
    const int current = box->currentIndex();
    const QString editText = box->currentText();
    int inserted = 0;
    for (const UsableVectorLayer& layer : layers) {
        if (layer.crs.isEmpty())
            continue;
        // With byData the CRS is compared with the entries' data, so a second layer with the same
        // CRS adds nothing. Without it an entry's visible text must equal the CRS. Both
        // comparisons are exact and case-sensitive.
        const bool present = byData ? box->findData(layer.crs, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0
                                    : box->findText(layer.crs, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0;
        if (present)
            continue;
        box->insertItem(0, layer.name + QStringLiteral(" — ") + layer.crs, layer.crs);
        ++inserted;
    }
    if (current >= 0) {
        // With entry 2 current and three insertions, the same entry is now at 5. Selecting it
        // writes its label into the edit, so the saved text has to be put back afterwards, not
        // before. If no entry was current, index and text are not restored.
        box->setCurrentIndex(current + inserted);
        box->setEditText(editText);
    }
}

// --- Merge, Buffer, Clip, Dissolve ---------------------------------------------------------------

void tarvikShowMergeVectorsTool(TarvikMainWindow& window)
{
    // Merge is the one tool with a list of inputs in place of a combo, and it starts with every
    // usable layer ticked.
    const std::vector<UsableVectorLayer> layers = tarvikUsableVectorLayers(*window.sceneModel);
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("MergeVectorsDialog"));
    QVBoxLayout* layout = frame(dialog, VectorToolKind::Merge, 720, 590,
                                QStringLiteral("Combine vector files into one layer. Attributes are preserved and "
                                               "inputs can be transformed to the selected output CRS."));
    layout->addWidget(new QLabel(QStringLiteral("Input vectors (from Layers or files)"), &dialog));
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("MergeVectorsInputs"));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Going through the same function as Add files means that two layers bound to one file give a
    // single row.
    for (const UsableVectorLayer& layer : layers)
        tarvikMergeVectorsAddFile(list, layer.path);
    layout->addWidget(list, 1);
    auto* listButtons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add files..."), &dialog);
    auto* remove = new QPushButton(QStringLiteral("Remove selected"), &dialog);
    listButtons->addWidget(add);
    listButtons->addWidget(remove);
    listButtons->addStretch(1);
    layout->addLayout(listButtons);

    auto* params = new QGroupBox(QStringLiteral("Parameters"), &dialog);
    auto* paramsForm = new QFormLayout(params);
    auto* crs = new QComboBox(params);
    crs->setObjectName(QStringLiteral("MergeVectorsCrs"));
    // The order matters: the box is set up for searching, then filled with the general choices,
    // and the layer CRSs come last because they are checked against what is already there.
    tarvikCrsSearchBox(crs, window.sceneModel->rasters);
    window.fillCrsChoices(crs, true);
    tarvikAddVectorLayerCrsChoices(crs, layers, true);
    paramsForm->addRow(QStringLiteral("Output CRS"), crs);
    layout->addWidget(params);
    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    const OutputRow out = outputRow(outputForm, &dialog, QStringLiteral("Output merged vector"),
                                    defaultOutput(window, QStringLiteral("merged_vectors.gpkg")),
                                    QStringLiteral("MergeVectorsOutput"));
    layout->addWidget(outputGroup);
    QDialogButtonBox* buttons = okCancel(layout, &dialog, QStringLiteral("Merge vectors"));

    QDialog* d = &dialog;
    // Several files can be picked at once; cancelling returns an empty list, so the loop adds
    // nothing.
    QObject::connect(add, &QPushButton::clicked, d, [d, list] {
        for (const QString& path :
             QFileDialog::getOpenFileNames(d, QStringLiteral("Add vector files"), QString(), kVectorFilter))
            tarvikMergeVectorsAddFile(list, path);
    });
    // Deleting a QListWidgetItem also takes it out of its list. selectedItems returns a separate
    // list of pointers, so deleting while walking through it does not disturb the iteration. Rows
    // go by selection here, not by tick.
    QObject::connect(remove, &QPushButton::clicked, d, [list] { qDeleteAll(list->selectedItems()); });
    // Used by the OK check and again for the request, so both see the same inputs, in list order.
    // Unticked rows stay visible but are left out.
    const auto ticked = [list] {
        QStringList paths;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->checkState() == Qt::Checked)
                paths.append(list->item(i)->data(Qt::UserRole).toString());
        return paths;
    };
    QLineEdit* output = out.edit;
    onOk(buttons, d, [ticked, output] {
        if (ticked().isEmpty() || output->text().trimmed().isEmpty())
            return QStringLiteral("Select at least one input and an output file.");
        return QString();
    });
    // Cancel leaves here before anything is written. After acceptance the widgets still hold their
    // values, because the dialog is a local that lives until the function returns.
    if (execFitted(dialog) != QDialog::Accepted)
        return;
    VectorToolRequest request;
    request.kind = VectorToolKind::Merge;
    request.inputs = ticked();
    request.crs = tarvikCrsFromSearchBox(crs);
    request.output = output->text();
    request.load = out.load->isChecked();
    tarvikRunVectorTool(window, request);
}

void tarvikShowBufferVectorTool(TarvikMainWindow& window)
{
    const std::vector<UsableVectorLayer> layers = tarvikUsableVectorLayers(*window.sceneModel);
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("BufferVectorDialog"));
    QVBoxLayout* layout = frame(dialog, VectorToolKind::Buffer, 680, 470,
                                QStringLiteral("Create polygon buffers around vector features. Distance uses the input "
                                               "layer's coordinate units; use a projected CRS for metre-based "
                                               "distances."));
    auto* inputGroup = new QGroupBox(QStringLiteral("Input"), &dialog);
    auto* inputForm = new QFormLayout(inputGroup);
    QComboBox* input = inputCombo(inputGroup, layers, kBrowseInput, QStringLiteral("BufferVectorInput"));
    inputForm->addRow(QStringLiteral("Vector"), input);
    layout->addWidget(inputGroup);
    auto* params = new QGroupBox(QStringLiteral("Parameters"), &dialog);
    auto* paramsForm = new QFormLayout(params);
    auto* distance = new QDoubleSpinBox(params);
    distance->setObjectName(QStringLiteral("BufferVectorDistance"));
    // Negative distances are allowed; in a buffer operation they shrink polygons. The number is
    // passed on without unit conversion, so the default of 10 means ten metres in a metre-based
    // CRS but ten degrees in a geographic one.
    distance->setRange(-100000000.0, 100000000.0);
    distance->setDecimals(4);
    distance->setValue(10.0);
    distance->setSuffix(QStringLiteral(" map units"));
    paramsForm->addRow(QStringLiteral("Buffer distance"), distance);
    auto* segments = new QSpinBox(params);
    segments->setObjectName(QStringLiteral("BufferVectorSegments"));
    // Counts the segments for a quarter circle: the default 16 draws a full circle around a point
    // with 64 segments, and 1 reduces it to a four-sided shape. Higher values give rounder but
    // heavier polygons.
    segments->setRange(1, 64);
    segments->setValue(16);
    paramsForm->addRow(QStringLiteral("Segments per quadrant"), segments);
    auto* dissolve = new QCheckBox(QStringLiteral("Dissolve overlapping buffers"), params);
    dissolve->setObjectName(QStringLiteral("BufferVectorDissolve"));
    paramsForm->addRow(dissolve);
    layout->addWidget(params);
    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    const OutputRow out = outputRow(outputForm, &dialog, QStringLiteral("Output buffer"),
                                    defaultOutput(window, QStringLiteral("vector_buffer.gpkg")),
                                    QStringLiteral("BufferVectorOutput"));
    layout->addWidget(outputGroup);
    QDialogButtonBox* buttons = okCancel(layout, &dialog, QStringLiteral("Create buffer"));
    QDialog* d = &dialog;
    browseOnActivation(d, input, QStringLiteral("Select vector"), {});
    QLineEdit* output = out.edit;
    // An empty current path means the browse entry is still selected, for example after a
    // cancelled file dialog or when the scene has no usable layer.
    onOk(buttons, d, [input, output] {
        if (currentPath(input).isEmpty() || output->text().trimmed().isEmpty())
            return QStringLiteral("Select valid input and output files.");
        return QString();
    });
    if (execFitted(dialog) != QDialog::Accepted)
        return;
    VectorToolRequest request;
    request.kind = VectorToolKind::Buffer;
    request.inputs = {currentPath(input)};
    request.distance = distance->value();
    request.segments = segments->value();
    request.dissolve = dissolve->isChecked();
    request.output = output->text();
    request.load = out.load->isChecked();
    tarvikRunVectorTool(window, request);
}

void tarvikShowClipVectorTool(TarvikMainWindow& window)
{
    const std::vector<UsableVectorLayer> layers = tarvikUsableVectorLayers(*window.sceneModel);
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("ClipVectorDialog"));
    QVBoxLayout* layout = frame(dialog, VectorToolKind::Clip, 680, 430,
                                QStringLiteral("Clip input features to a polygon mask. The mask is automatically "
                                               "transformed to the input CRS when both layers define a CRS."));
    auto* form = new QFormLayout;
    // Input and mask are separate combos with their own browse entries, so a file picked for one
    // is not added to the other.
    QComboBox* input = inputCombo(&dialog, layers, kBrowseInput, QStringLiteral("ClipVectorInput"));
    QComboBox* mask = inputCombo(&dialog, layers, QStringLiteral("Browse for mask file..."),
                                 QStringLiteral("ClipVectorMask"));
    form->addRow(QStringLiteral("Input vector"), input);
    form->addRow(QStringLiteral("Polygon mask"), mask);
    layout->addLayout(form);
    auto* outputForm = new QFormLayout;
    const OutputRow out = outputRow(outputForm, &dialog, QStringLiteral("Output clipped vector"),
                                    defaultOutput(window, QStringLiteral("vector_clipped.gpkg")),
                                    QStringLiteral("ClipVectorOutput"));
    layout->addLayout(outputForm);
    layout->addStretch(1);
    QDialogButtonBox* buttons = okCancel(layout, &dialog, QStringLiteral("Clip vector"));
    QDialog* d = &dialog;
    browseOnActivation(d, input, QStringLiteral("Select input vector"), {});
    browseOnActivation(d, mask, QStringLiteral("Select clipping mask"), {});
    QLineEdit* output = out.edit;
    // All three paths are tested together and share one message, so the user is told the full set
    // of requirements whichever one is absent.
    onOk(buttons, d, [input, mask, output] {
        if (currentPath(input).isEmpty() || currentPath(mask).isEmpty() || output->text().trimmed().isEmpty())
            return QStringLiteral("Select input, mask, and output files.");
        return QString();
    });
    if (execFitted(dialog) != QDialog::Accepted)
        return;
    VectorToolRequest request;
    request.kind = VectorToolKind::Clip;
    request.inputs = {currentPath(input)};
    request.mask = currentPath(mask);
    request.output = output->text();
    request.load = out.load->isChecked();
    tarvikRunVectorTool(window, request);
}

void tarvikShowDissolveVectorTool(TarvikMainWindow& window)
{
    const std::vector<UsableVectorLayer> layers = tarvikUsableVectorLayers(*window.sceneModel);
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("DissolveVectorDialog"));
    QVBoxLayout* layout = frame(dialog, VectorToolKind::Dissolve, 680, 440,
                                QStringLiteral("Combine touching or overlapping features. Dissolve all features "
                                               "together, or group them by one attribute value."));
    auto* form = new QFormLayout;
    QComboBox* input = inputCombo(&dialog, layers, kBrowseInput, QStringLiteral("DissolveVectorInput"));
    auto* field = new QComboBox(&dialog);
    field->setObjectName(QStringLiteral("DissolveVectorField"));
    form->addRow(QStringLiteral("Input vector"), input);
    form->addRow(QStringLiteral("Dissolve field"), field);
    layout->addLayout(form);
    auto* outputForm = new QFormLayout;
    const OutputRow out = outputRow(outputForm, &dialog, QStringLiteral("Output dissolved vector"),
                                    defaultOutput(window, QStringLiteral("vector_dissolved.gpkg")),
                                    QStringLiteral("DissolveVectorOutput"));
    layout->addLayout(outputForm);
    layout->addStretch(1);
    QDialogButtonBox* buttons = okCancel(layout, &dialog, QStringLiteral("Dissolve vector"));
    QDialog* d = &dialog;
    // The field list must always describe the current input, because a field name kept from an
    // earlier file need not exist in the new one. Each refresh therefore rebuilds the list and
    // goes back to dissolving all.
    const auto refresh = [input, field] { tarvikFillDissolveFields(field, currentPath(input)); };
    browseOnActivation(d, input, QStringLiteral("Select vector"), refresh);
    // The initial selection does not emit activated, so the fields of the first layer have to be
    // filled by hand once.
    refresh();
    QLineEdit* output = out.edit;
    onOk(buttons, d, [input, output] {
        if (currentPath(input).isEmpty() || output->text().trimmed().isEmpty())
            return QStringLiteral("Select valid input and output files.");
        return QString();
    });
    if (execFitted(dialog) != QDialog::Accepted)
        return;
    VectorToolRequest request;
    request.kind = VectorToolKind::Dissolve;
    request.inputs = {currentPath(input)};
    // Reads the data and not the label, so the entry for dissolving all yields an empty field name
    // instead of its display text.
    request.field = field->currentData().toString();
    request.output = output->text();
    request.load = out.load->isChecked();
    tarvikRunVectorTool(window, request);
}

// --- Assign CRS and Reproject ----------------------------------------------------------------------

namespace {

// The two CRS dialogs share one layout; `reproject` picks the second's rows.
void showVectorCrsTool(TarvikMainWindow& window, bool reproject)
{
    // Apart from the kind, the two variants differ in wording, object names and the CRS rows.
    // Everything from the input group to the request is shared, so a change here affects both
    // tools.
    const VectorToolKind kind = reproject ? VectorToolKind::Reproject : VectorToolKind::AssignCrs;
    const std::vector<UsableVectorLayer> layers = tarvikUsableVectorLayers(*window.sceneModel);
    QDialog dialog(&window);
    dialog.setObjectName(reproject ? QStringLiteral("VectorReprojectDialog") : QStringLiteral("VectorAssignCrsDialog"));
    QVBoxLayout* layout =
        frame(dialog, kind, 720, reproject ? 520 : 470,
              reproject ? QStringLiteral("Transform vector coordinates from a source CRS to a target CRS. Geometry and "
                                         "attributes are preserved in a new file.")
                        : QStringLiteral("Label existing vector coordinates with a coordinate reference system. "
                                         "Coordinates are not changed. Use Reproject Vector when the coordinates must "
                                         "be transformed."));
    // Stops the user from shrinking the dialog below its opening size. execFitted still enlarges
    // it when the content needs more room.
    dialog.setMinimumSize(720, reproject ? 520 : 470);
    auto* inputGroup = new QGroupBox(QStringLiteral("Input"), &dialog);
    auto* inputForm = new QFormLayout(inputGroup);
    QComboBox* input = inputCombo(inputGroup, layers, kBrowseInput,
                                  reproject ? QStringLiteral("VectorReprojectInput") : QStringLiteral("VectorAssignCrsInput"));
    inputForm->addRow(QStringLiteral("Vector"), input);
    layout->addWidget(inputGroup);

    auto* params = new QGroupBox(QStringLiteral("CRS parameters"), &dialog);
    auto* form = new QFormLayout(params);
    // Exactly one of `detected` and `target` is set below: the label when assigning, the second
    // box when reprojecting. The lambdas further down test these pointers to know which variant
    // they serve.
    QLabel* detected = nullptr;
    auto* first = new QComboBox(params);
    tarvikCrsSearchBox(first, window.sceneModel->rasters);
    window.fillCrsChoices(first, true);
    tarvikAddVectorLayerCrsChoices(first, layers, false);
    QComboBox* target = nullptr;
    if (reproject) {
        first->setObjectName(QStringLiteral("VectorReprojectSourceCrs"));
        form->addRow(QStringLiteral("Source CRS"), first);
        target = new QComboBox(params);
        target->setObjectName(QStringLiteral("VectorReprojectTargetCrs"));
        tarvikCrsSearchBox(target, window.sceneModel->rasters);
        window.fillCrsChoices(target, false);
        tarvikAddVectorLayerCrsChoices(target, layers, false);
        form->addRow(QStringLiteral("Target CRS"), target);
    } else {
        detected = new QLabel(QStringLiteral("Not detected"), params);
        detected->setObjectName(QStringLiteral("VectorAssignCrsDetected"));
        detected->setWordWrap(true);
        form->addRow(QStringLiteral("Detected source CRS"), detected);
        first->setObjectName(QStringLiteral("VectorAssignCrsChoice"));
        form->addRow(QStringLiteral("CRS to assign"), first);
    }
    layout->addWidget(params);
    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    // The output starts empty because its name depends on the input; the refresh below fills it in
    // as soon as an input path is known.
    const OutputRow out = outputRow(
        outputForm, &dialog,
        reproject ? QStringLiteral("Output reprojected vector") : QStringLiteral("Output vector with assigned CRS"),
        QString(), reproject ? QStringLiteral("VectorReprojectOutput") : QStringLiteral("VectorAssignCrsOutput"));
    layout->addWidget(outputGroup);
    layout->addStretch(1);
    QDialogButtonBox* buttons =
        okCancel(layout, &dialog, reproject ? QStringLiteral("Reproject vector") : QStringLiteral("Assign CRS"));

    TarvikMainWindow* w = &window;
    QDialog* d = &dialog;
    QLineEdit* output = out.edit;
    const QString suffix = reproject ? QStringLiteral("_reprojected.gpkg") : QStringLiteral("_assigned_crs.gpkg");
    // Carries a new input over to the other fields. A CRS found in the file replaces the text of
    // the first box, while a file without one leaves that text alone. The output is rewritten for
    // each new input, also over a typed path: parcels.shp gives parcels_assigned_crs.gpkg or
    // parcels_reprojected.gpkg in the project's vector products folder.
    const auto refresh = [w, input, detected, first, output, suffix] {
        const QString path = currentPath(input);
        const QString crs = tarvikVectorCrsText(path);
        if (detected)
            detected->setText(crs.isEmpty() ? QStringLiteral("Not detected in source file") : crs);
        if (!crs.isEmpty())
            first->setEditText(crs);
        if (!path.isEmpty())
            output->setText(tarvikVectorToolOutput(w->projectFolder(), path, suffix));
    };
    browseOnActivation(d, input, QStringLiteral("Select vector"), refresh);
    // The tests run in the order of the form and the first failure is the one reported. Requiring
    // an existing file also covers a layer file that disappeared while the dialog was open.
    onOk(buttons, d, [input, first, target, output] {
        if (!fileExists(currentPath(input)))
            return QStringLiteral("Select a valid input vector.");
        // Only a scratch target for the conversion, which serves as the test of whether a CRS text
        // is recognized. The request carries the text from the box, not this WKT.
        QString wkt;
        if (!target && !tarvikCrsToWkt(tarvikCrsFromSearchBox(first), wkt))
            return QStringLiteral("Enter or select a recognized coordinate reference system.");
        if (target && (!tarvikCrsToWkt(tarvikCrsFromSearchBox(first), wkt) ||
                       !tarvikCrsToWkt(tarvikCrsFromSearchBox(target), wkt)))
            return QStringLiteral("Enter recognized source and target coordinate reference systems.");
        if (output->text().trimmed().isEmpty())
            return QStringLiteral("Choose an output vector.");
        return QString();
    });
    // Needed once by hand for the preselected layer, and only after the CRS boxes are filled, so
    // that the detected CRS is the text left in the first box.
    refresh();
    if (execFitted(dialog) != QDialog::Accepted)
        return;
    VectorToolRequest request;
    request.kind = kind;
    request.inputs = {currentPath(input)};
    // The first box has a different role in each tool: the label to write when assigning, the
    // source CRS when reprojecting. targetCrs stays unset when assigning.
    request.crs = tarvikCrsFromSearchBox(first);
    if (target)
        request.targetCrs = tarvikCrsFromSearchBox(target);
    request.output = output->text();
    request.load = out.load->isChecked();
    tarvikRunVectorTool(window, request);
}

} // namespace

void tarvikShowAssignVectorCrsTool(TarvikMainWindow& window) { showVectorCrsTool(window, false); }

void tarvikShowReprojectVectorTool(TarvikMainWindow& window) { showVectorCrsTool(window, true); }

// Registers one command per dialog under a string name, so renaming a key also means changing
// whoever looks it up. The lambdas hold a plain pointer to the window, which must therefore still
// exist whenever a command runs; keeping the commands in the window itself ties the two together.
void tarvikInstallVectorTools(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showMergeVectorsTool"), [w] { tarvikShowMergeVectorsTool(*w); });
    window.windowCommands.insert(QStringLiteral("showBufferVectorTool"), [w] { tarvikShowBufferVectorTool(*w); });
    window.windowCommands.insert(QStringLiteral("showClipVectorTool"), [w] { tarvikShowClipVectorTool(*w); });
    window.windowCommands.insert(QStringLiteral("showDissolveVectorTool"), [w] { tarvikShowDissolveVectorTool(*w); });
    window.windowCommands.insert(QStringLiteral("showAssignVectorCrsTool"), [w] { tarvikShowAssignVectorCrsTool(*w); });
    window.windowCommands.insert(QStringLiteral("showReprojectVectorTool"), [w] { tarvikShowReprojectVectorTool(*w); });
}

} // namespace tarvik
