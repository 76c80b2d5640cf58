/*
 * Runs the vector commands of the main window: drawing polygons, editing vertices and exporting a
 * layer. Drawing takes two calls: tarvikStartEditablePolygon picks or adds the target layer and
 * starts the canvas, and tarvikFinishEditablePolygon later takes the ring from scene.roiPolygon
 * into that layer. Layers are passed around as indexes into sceneModel->vectors, with a negative
 * index for no layer. Vertices stay in the scene's local frame throughout, and only an export
 * converts a copy to source coordinates. tarvikInstallVectorEditors makes the tools reachable by
 * command name.
 */
#include "raster_vector_ui/vector_editors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "scene/scene_model.h"
#include "scene/vector_layer_writer.h"
#include "raster_vector_ui/attribute_table_editor.h"
#include "raster_vector_ui/vector_editing.h"
#include "views/map_canvas.h"
#include "window/crs_search_box.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Negative indexes, used here for "no layer", and indexes past the end are both refused. The scene
// model itself must exist, as it is not tested for null.
bool validLayer(const TarvikMainWindow& window, int index)
{
    return index >= 0 && index < static_cast<int>(window.sceneModel->vectors.size());
}

// The vector layer of the layer tree's current item; -1 when it is none.
int currentTreeVectorLayer(const TarvikMainWindow& window)
{
    const QTreeWidgetItem* item = window.layerTree ? window.layerTree->currentItem() : nullptr;
    // The item's first column carries two values: its kind under UserRole and, for a vector layer,
    // its index in sceneModel->vectors under UserRole + 1.
    if (!item || item->data(0, Qt::UserRole).toString() != QLatin1String("vector"))
        return -1;
    // toInt gives 0 when the data is missing or no number. Without `ok`, such an item would be
    // taken for the first layer.
    bool ok = false;
    const int index = item->data(0, Qt::UserRole + 1).toInt(&ok);
    return ok && validLayer(window, index) ? index : -1;
}

// Shows the stored vertices without conversion, so X and Y are local scene coordinates and not
// those of the source file. Surplus rows of a longer feature go with setRowCount, and setItem
// replaces the remaining cells; the table owns the items.
void fillVertexTable(QTableWidget* table, const QtVectorFeature& feature)
{
    table->setRowCount(static_cast<int>(feature.vertices.size()));
    for (int row = 0; row < static_cast<int>(feature.vertices.size()); ++row) {
        const QPointF& p = feature.vertices[static_cast<std::size_t>(row)];
        table->setItem(row, 0, new QTableWidgetItem(tarvikVertexText(p.x())));
        table->setItem(row, 1, new QTableWidgetItem(tarvikVertexText(p.y())));
    }
}

} // namespace

QString tarvikVectorLayerCrsText(const QtSceneModel& scene, const VectorLayerRecord& layer)
{
    // The trimmed text only decides whether there is a CRS at all; the stored text is returned as
    // it is.
    if (!layer.crs.trimmed().isEmpty())
        return layer.crs;
    if (layer.path.isEmpty())
        return QString();
    // Assignments are looked up by absolute file path, so a relative layer path must be made
    // absolute first. A file without an assignment gives an empty string.
    return scene.crsAssignments.value(QFileInfo(layer.path).absoluteFilePath());
}

// Starts a drawing on the 2D map and returns at once; the ring is picked up later by
// tarvikFinishEditablePolygon. Successive drawings go into the same layer as long as
// editableLayerIndex remains valid, so a new layer is added only for the first one or after the
// index has become invalid.
void tarvikStartEditablePolygon(TarvikMainWindow& window, bool rectangle)
{
    QtSceneModel& scene = *window.sceneModel;
    if (!validLayer(window, window.editableLayerIndex)) {
        scene.vectors.push_back(tarvikNewEditablePolygonLayer());
        window.editableLayerIndex = static_cast<int>(scene.vectors.size()) - 1;
    }
    // Marks the outline being drawn as a vector feature; tarvikFinishEditablePolygon takes the
    // mark off again.
    window.editablePolygonDrawing = true;
    window.showMapView(false);
    // The drawing borrows the scene's ROI outline. Points left from an earlier outline would
    // otherwise still be there when the new one starts.
    scene.roiPolygon.clear();
    scene.roiVisible = true;
    if (window.mapCanvas) {
        if (rectangle)
            window.mapCanvas->startClipRectangle();
        else
            window.mapCanvas->startClipPolygon();
    }
    window.refreshLayerTree();
    window.refreshViews(0);
    window.setStatus(rectangle ? QStringLiteral("Draw a rectangle on the 2D map.")
                               : QStringLiteral("Click polygon vertices on the 2D map; double-click to finish."),
                     -1);
}

// Turns the drawn outline into a feature of the editable layer, or cancels. On success it clears
// the outline, refreshes the tree and views, marks the project as modified and opens the attribute
// editor.
void tarvikFinishEditablePolygon(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    // Cleared before any check, so each way out of this function ends the drawing mode.
    window.editablePolygonDrawing = false;
    // Three points are the least that enclose an area, so two or fewer count as a cancel. The
    // layer itself is kept, even when the start has just added it, and the next drawing reuses it.
    if (scene.roiPolygon.size() < 3) {
        scene.roiPolygon.clear();
        scene.roiVisible = false;
        window.refreshViews(0);
        window.setStatus(QStringLiteral("Vector drawing canceled."), -1);
        return;
    }
    if (!validLayer(window, window.editableLayerIndex))
        return;
    // The ring is passed by reference and copied into the new feature, so this must come before
    // roiPolygon is cleared.
    tarvikAppendDrawnPolygon(scene.vectors[static_cast<std::size_t>(window.editableLayerIndex)], scene.roiPolygon);
    scene.roiPolygon.clear();
    scene.roiVisible = false;
    window.refreshLayerTree();
    window.refreshViews(0);
    window.markProjectModified(QStringLiteral("Created editable polygon"));
    window.setStatus(QStringLiteral("Polygon created. Edit its attributes or export the layer."), -1);
    // Comes last, when the tree and views have been refreshed and the outline is gone. The index
    // is the one just drawn into, so the user is not asked for a layer.
    tarvikShowAttributeTableEditor(window, window.editableLayerIndex);
}

// Edits the vertices of one feature as text in a table. The scene does not change until OK, and
// Cancel drops the edits. The table holds a single feature: picking another one refills it from
// the scene, and OK stores the rows under the feature selected at that moment.
void tarvikShowEditVerticesTool(TarvikMainWindow& window)
{
    if (window.sceneModel->vectors.empty()) {
        QMessageBox::information(&window, QStringLiteral("Edit Vertices"), QStringLiteral("No vector layer is available."));
        return;
    }
    const int index = tarvikChooseVectorLayer(window, QStringLiteral("Edit Vertices"));
    if (index < 0)
        return;
    const VectorLayerRecord& layer = window.sceneModel->vectors[static_cast<std::size_t>(index)];
    if (layer.features.empty()) {
        QMessageBox::information(&window, QStringLiteral("Edit Vertices"),
                                 QStringLiteral("The selected layer has no features."));
        return;
    }

    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("EditVerticesDialog"));
    dialog.setWindowTitle(QStringLiteral("Edit Vertices — ") + layer.name);
    dialog.resize(600, 560);
    auto* layout = new QVBoxLayout(&dialog);
    auto* featureBox = new QComboBox(&dialog);
    featureBox->setObjectName(QStringLiteral("EditVerticesFeature"));
    // The label counts from 1 while the item data keeps the index from 0: "Feature 1" stands for
    // features[0].
    for (int i = 0; i < static_cast<int>(layer.features.size()); ++i)
        featureBox->addItem(QStringLiteral("Feature %1").arg(i + 1), i);
    layout->addWidget(featureBox);
    auto* table = new QTableWidget(0, 2, &dialog);
    table->setObjectName(QStringLiteral("EditVerticesTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("X"), QStringLiteral("Y")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    layout->addWidget(table, 1);
    auto* row = new QHBoxLayout;
    auto* addVertex = new QPushButton(QStringLiteral("Add vertex"), &dialog);
    addVertex->setObjectName(QStringLiteral("EditVerticesAdd"));
    auto* deleteVertex = new QPushButton(QStringLiteral("Delete selected vertex"), &dialog);
    deleteVertex->setObjectName(QStringLiteral("EditVerticesDelete"));
    row->addWidget(addVertex);
    row->addWidget(deleteVertex);
    row->addStretch(1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // Looks the features up again on each call instead of holding on to them. The captured widgets
    // belong to the dialog, which outlives the connections that use this lambda.
    const auto refill = [&window, index, featureBox, table] {
        const auto& features = window.sceneModel->vectors[static_cast<std::size_t>(index)].features;
        const int feature = featureBox->currentData().toInt();
        if (feature >= 0 && feature < static_cast<int>(features.size()))
            fillVertexTable(table, features[static_cast<std::size_t>(feature)]);
    };
    // Connected after the box has been filled, so adding the entries triggers no refill. The first
    // fill is therefore the direct call before exec().
    QObject::connect(featureBox, &QComboBox::currentIndexChanged, &dialog, [refill](int) { refill(); });
    QObject::connect(addVertex, &QPushButton::clicked, &dialog, [table] {
        // The new row goes to the end and so becomes the last vertex. Both cells get a "0", which
        // places it at the local origin until other values are typed.
        const int added = table->rowCount();
        table->insertRow(added);
        table->setItem(added, 0, new QTableWidgetItem(QStringLiteral("0")));
        table->setItem(added, 1, new QTableWidgetItem(QStringLiteral("0")));
    });
    QObject::connect(deleteVertex, &QPushButton::clicked, &dialog, [table] {
        // currentRow() is -1 while no cell is current, as in an empty table; the click then does
        // nothing.
        if (table->currentRow() >= 0)
            table->removeRow(table->currentRow());
    });
    refill();
    if (dialog.exec() != QDialog::Accepted)
        return;

    // Fetched again by index because `layer` is a const reference, and one that would dangle if
    // the vector of layers had been reallocated while the dialog was open.
    auto& features = window.sceneModel->vectors[static_cast<std::size_t>(index)].features;
    const int feature = featureBox->currentData().toInt();
    if (feature < 0 || feature >= static_cast<int>(features.size()))
        return;
    std::vector<QPointF> vertices;
    vertices.reserve(static_cast<std::size_t>(table->rowCount()));
    for (int r = 0; r < table->rowCount(); ++r) {
        // item() returns null for a cell that was never given an item. Such a cell counts as empty
        // text, which tarvikVertexValue turns into 0.
        const QTableWidgetItem* x = table->item(r, 0);
        const QTableWidgetItem* y = table->item(r, 1);
        vertices.emplace_back(tarvikVertexValue(x ? x->text() : QString()),
                              tarvikVertexValue(y ? y->text() : QString()));
    }
    // Replaces the whole vertex list in row order. The feature's attributes and its closed flag
    // stay as they were.
    features[static_cast<std::size_t>(feature)].vertices = std::move(vertices);
    window.refreshViews(0);
    window.markProjectModified(QStringLiteral("Edited vector vertices"));
}

// Writes one layer without a dialog for path or CRS; a failed write is reported in a warning box
// and leaves the layer as it was. An empty `crsText` means that no CRS is assigned. False for an
// invalid index or a failed write.
bool tarvikExportVectorLayer(TarvikMainWindow& window, int layerIndex, const QString& output, const QString& crsText)
{
    if (!validLayer(window, layerIndex))
        return false;
    const QtSceneModel& scene = *window.sceneModel;
    VectorLayerRecord& layer = window.sceneModel->vectors[static_cast<std::size_t>(layerIndex)];
    const VectorLayerRecord copy = tarvikLayerInSourceCoordinates(layer, scene.shiftX, scene.shiftY, scene.scale);
    QString error;
    if (!tarvikWriteVectorLayer(copy, output, crsText, error)) {
        QMessageBox::warning(&window, QStringLiteral("Export Vector"), error);
        return false;
    }
    // Set only after a successful write: the layer now counts as coming from the new file, and the
    // next export proposes that path. The CRS is taken over as well, so exporting without one
    // empties the layer's own CRS.
    layer.path = QFileInfo(output).absoluteFilePath();
    layer.crs = crsText;
    window.appendLog(QStringLiteral("Vector exported: ") + QDir::toNativeSeparators(output) +
                     (crsText.isEmpty() ? QStringLiteral(" | CRS metadata not assigned")
                                        : QStringLiteral(" | CRS=") + crsText));
    window.markProjectModified(QStringLiteral("Exported vector"));
    return true;
}

// Asks for the output file and CRS, then leaves the writing to tarvikExportVectorLayer. True only
// when the file was written; no layer, no choice, Cancel and a failed write all give false.
bool tarvikShowExportVectorTool(TarvikMainWindow& window, int layerIndex)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (scene.vectors.empty()) {
        QMessageBox::information(&window, QStringLiteral("Export Vector"), QStringLiteral("No vector layer is available."));
        return false;
    }
    // An invalid index, such as the -1 from the menu command, asks the user for a layer; a valid
    // one skips the question.
    if (!validLayer(window, layerIndex))
        layerIndex = tarvikChooseVectorLayer(window, QStringLiteral("Export Vector"));
    if (layerIndex < 0)
        return false;
    const VectorLayerRecord& layer = scene.vectors[static_cast<std::size_t>(layerIndex)];
    const QString assigned =
        layer.path.isEmpty() ? QString() : scene.crsAssignments.value(QFileInfo(layer.path).absoluteFilePath());
    // Both texts are trimmed because the ranking tests only for empty strings: a CRS of blanks
    // would otherwise win over the assigned one and the status bar.
    const QString initialCrs = tarvikExportVectorInitialCrs(layer.crs.trimmed(), assigned.trimmed(),
                                                            window.crsLabel ? window.crsLabel->text() : QString());
    const QString initialOutput = tarvikExportVectorInitialPath(layer.path, layer.name, window.projectFolder());

    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("ExportEditableVectorDialog"));
    dialog.setWindowTitle(QStringLiteral("Export Vector"));
    dialog.setMinimumSize(720, 390);
    auto* layout = new QVBoxLayout(&dialog);
    auto* note = new QLabel(QStringLiteral("Export the drawn or edited geometry. Shapefile exports include the selected "
                                           "CRS in the accompanying .prj file; GeoPackage and GeoJSON store the CRS in "
                                           "their own metadata."),
                            &dialog);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    auto* outputRow = new QWidget(outputGroup);
    auto* outputLayout = new QHBoxLayout(outputRow);
    outputLayout->setContentsMargins(0, 0, 0, 0);
    auto* outputEdit = new QLineEdit(initialOutput, outputRow);
    outputEdit->setObjectName(QStringLiteral("ExportVectorPath"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), outputRow);
    outputLayout->addWidget(outputEdit, 1);
    outputLayout->addWidget(browse);
    outputForm->addRow(QStringLiteral("Vector file"), outputRow);
    layout->addWidget(outputGroup);

    auto* crsGroup = new QGroupBox(QStringLiteral("Coordinate reference system"), &dialog);
    auto* crsForm = new QFormLayout(crsGroup);
    auto* assign = new QCheckBox(QStringLiteral("Assign CRS metadata to the exported vector"), crsGroup);
    assign->setObjectName(QStringLiteral("ExportVectorAssignCrs"));
    assign->setChecked(true);
    crsForm->addRow(assign);
    auto* crsBox = new QComboBox(crsGroup);
    crsBox->setObjectName(QStringLiteral("ExportVectorCrs"));
    tarvikCrsSearchBox(crsBox, scene.rasters);
    // A CRS given as WKT is one long line: the box must not grow the dialog past the screen.
    crsBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // With this size policy the width follows the 40 characters set here and not the longest
    // entry.
    crsBox->setMinimumContentsLength(40);
    window.fillCrsChoices(crsBox, true);
    // Set after the choices are filled in: adding the first entry to an empty combo box selects
    // it, which would replace the text.
    if (!initialCrs.isEmpty())
        crsBox->setEditText(initialCrs);
    crsForm->addRow(QStringLiteral("CRS"), crsBox);
    layout->addWidget(crsGroup);
    // The check box starts ticked and the CRS box enabled, so the two agree before the first
    // toggle.
    QObject::connect(assign, &QCheckBox::toggled, crsBox, &QWidget::setEnabled);

    auto* hint = new QLabel(initialCrs.isEmpty()
                                ? QStringLiteral("No project CRS is currently known. Select the CRS before exporting a "
                                                 "Shapefile.")
                                : QStringLiteral("The project/layer CRS is selected as the initial value. You may "
                                                 "change it before export."),
                            &dialog);
    hint->setObjectName(QStringLiteral("ExportVectorHint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export vector"));
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, outputEdit] {
        const QString chosen = QFileDialog::getSaveFileName(
            &dialog, QStringLiteral("Save vector layer"), outputEdit->text(),
            QStringLiteral("GeoPackage (*.gpkg);;GeoJSON (*.geojson);;Shapefile (*.shp)"));
        // The file dialog returns an empty string on Cancel; the path typed before is then kept.
        if (!chosen.isEmpty())
            outputEdit->setText(chosen);
    });
    // Stands in for a direct connection to QDialog::accept, so that a refused entry leaves the
    // dialog open with its values. Only the first problem is reported, the path before the CRS.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, outputEdit, assign, crsBox] {
        QString problem;
        QString wkt;
        // The conversion to WKT serves only as a test that the CRS is recognized; `wkt` is dropped
        // and the export gets the text from the box. With the check box off, the CRS is not
        // tested.
        if (outputEdit->text().trimmed().isEmpty())
            problem = QStringLiteral("Choose an output vector file.");
        else if (assign->isChecked() && !tarvikCrsToWkt(tarvikCrsFromSearchBox(crsBox), wkt))
            problem = QStringLiteral("Select or enter a recognized CRS before exporting.");
        if (!problem.isEmpty()) {
            QMessageBox::warning(&dialog, QStringLiteral("Export Vector"), problem);
            return;
        }
        dialog.accept();
    });
    // expandedTo takes the larger width and the larger height of the two sizes, so the dialog
    // grows to what its layout needs but never shrinks here.
    dialog.resize(dialog.size().expandedTo(dialog.minimumSizeHint()));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The dialog lives on the stack, so its widgets can still be read after it has closed. An
    // unticked box passes an empty CRS, whatever the disabled field shows.
    const QString crsText = assign->isChecked() ? tarvikCrsFromSearchBox(crsBox) : QString();
    return tarvikExportVectorLayer(window, layerIndex, outputEdit->text().trimmed(), crsText);
}

void tarvikInstallVectorEditors(TarvikMainWindow& window)
{
    // The commands run long after this function has returned, so they hold a pointer to the
    // window, which must still exist whenever one is called.
    TarvikMainWindow* w = &window;
    auto& commands = window.windowCommands;
    commands.insert(QStringLiteral("startEditablePolygon"), [w] { tarvikStartEditablePolygon(*w, false); });
    commands.insert(QStringLiteral("startEditableRectangle"), [w] { tarvikStartEditablePolygon(*w, true); });
    commands.insert(QStringLiteral("finishEditablePolygon"), [w] { tarvikFinishEditablePolygon(*w); });
    // The layer tree's context menu makes its layer the current item first.
    commands.insert(QStringLiteral("showAttributeTableEditor"),
                    [w] { tarvikShowAttributeTableEditor(*w, currentTreeVectorLayer(*w)); });
    commands.insert(QStringLiteral("showEditVerticesTool"), [w] { tarvikShowEditVerticesTool(*w); });
    // -1 is never a valid index, so the command starts with the choice of a layer.
    commands.insert(QStringLiteral("showExportVectorTool"), [w] { tarvikShowExportVectorTool(*w, -1); });
}

} // namespace tarvik
