// The file rows of the tool properties page: the list of input sources and
// their ticks, the polygon or vector file with its ID field read from the
// file, and the storing of both.

#include "editor/flow_properties_page.h"

#include <gdal.h>
#include <ogr_api.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

namespace tarvik {

namespace {

using T = WorkflowTaskType;

} // namespace

// Rebuilds the list with one row per path, in the same order, so row numbers can be used as
// indexes into the paths. The list's signals are blocked meanwhile, so its change handlers do not
// run on a half-filled list; the count text is therefore refreshed by hand at the end.
void FlowPropertiesPage::setSources(const QList<QString>& paths, const QList<bool>& selection)
{
    const QSignalBlocker block(sourcesList);
    sourcesList->clear();
    // The result has exactly one tick per path, which keeps ticks[i] in range. Three paths with a
    // selection of just false give false, true, true.
    const QList<bool> ticks = tarvikFlowSourceTicks(static_cast<int>(paths.size()), selection);
    for (int i = 0; i < paths.size(); ++i) {
        auto* item = new QListWidgetItem(QFileInfo(paths[i]).fileName(), sourcesList);
        item->setToolTip(QFileInfo(paths[i]).absoluteFilePath());
        // Without the selectable flag a row can be ticked but not highlighted.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(ticks[i] ? Qt::Checked : Qt::Unchecked);
    }
    updateSourcesText();
}

QList<bool> FlowPropertiesPage::sourceTicks() const
{
    QList<bool> ticks;
    for (int row = 0; row < sourcesList->count(); ++row)
        ticks.append(sourcesList->item(row)->checkState() == Qt::Checked);
    return ticks;
}

void FlowPropertiesPage::updateSourcesText()
{
    sourcesLabel->setText(tarvikFlowSourcesText(sourceTicks()));
}

// Lists the attributes of the first layer that has any. Each entry shows the name with its type,
// such as "PlotID [String]", and carries the bare name as its data, which is what storeFiles
// reads. An empty path leaves the list empty but enabled.
void FlowPropertiesPage::fillIdFields(const QString& path, const QString& current)
{
    const QSignalBlocker block(idField);
    idField->clear();
    idField->setEnabled(true);
    const QString trimmed = path.trimmed();
    if (!trimmed.isEmpty()) {
        GDALDatasetH dataset = GDALOpenEx(trimmed.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                                          nullptr, nullptr);
        if (!dataset) {
            idField->addItem(QStringLiteral("Unable to read attributes"), QString());
            // The disabled state is also the signal to storeFiles that the entry is a notice and
            // not a field.
            idField->setEnabled(false);
        } else {
            int remembered = -1;
            // Stops at the first layer that added entries, so fields of different layers are never
            // mixed.
            for (int l = 0; l < GDALDatasetGetLayerCount(dataset) && idField->count() == 0; ++l) {
                OGRFeatureDefnH definition = OGR_L_GetLayerDefn(GDALDatasetGetLayer(dataset, l));
                for (int f = 0; f < OGR_FD_GetFieldCount(definition); ++f) {
                    OGRFieldDefnH field = OGR_FD_GetFieldDefn(definition, f);
                    const QString name = QString::fromUtf8(OGR_Fld_GetNameRef(field));
                    const QString kind = QString::fromUtf8(OGR_GetFieldTypeName(OGR_Fld_GetType(field)));
                    // Case is ignored and the first match wins. The count is taken before the
                    // entry is added, so it equals the index the entry is about to get.
                    if (remembered < 0 && name.compare(current, Qt::CaseInsensitive) == 0)
                        remembered = idField->count();
                    idField->addItem(QStringLiteral("%1 [%2]").arg(name, kind), name);
                }
            }
            // Closing frees the layer and field definitions; the list already holds its own copies
            // of the names.
            GDALClose(dataset);
            if (remembered >= 0)
                idField->setCurrentIndex(remembered);
            else if (idField->count() > 0)
                idField->setCurrentIndex(0);
        }
    }
    idField->setToolTip(idField->count() > 0
                            ? QStringLiteral("Select the attribute used to name per-polygon LAS/LAZ outputs. %1 "
                                             "field(s) found.")
                                  .arg(idField->count())
                            : QStringLiteral("No attribute columns were found in the selected vector layer."));
}

// Writes the page's file settings into the node. The backup holds the values that edits are
// measured against: a text that still matches it does not overwrite a filled value in the node.
void FlowPropertiesPage::storeFiles(WorkflowNode& node, const WorkflowNode& backup) const
{
    const std::string path = filePath->text().trimmed().toStdString();
    // The path counts as unedited only if it equals both stored files. With "a.shp" as the polygon
    // file and no input file, the text "a.shp" counts as edited and is written again. Clearing the
    // text of a stored path is an edit too and empties the target.
    const bool pathEdited = !(path == backup.polygon_file && path == backup.input_file);
    const T type = node.type;
    // These input nodes keep their path in input_file; other types, such as Clip, keep it in
    // polygon_file.
    const bool input = type == T::InputVector || type == T::InputRaster || type == T::InputFieldTable ||
                       type == T::InputProduct;
    std::string& target = input ? node.input_file : node.polygon_file;
    if (pathEdited || target.empty())
        target = path;
    // While the list holds only the notice that the file could not be read,
    // it names no field: the stored attribute stays as it is.
    if (idField->isEnabled()) {
        const std::string data = idField->currentData().toString().toStdString();
        const bool attributeEdited = data != backup.polygon_name_attribute;
        if (attributeEdited || node.polygon_name_attribute.empty()) {
            std::string chosen = data;
            // An entry without data falls back to its visible text, cut before the type: "PlotID
            // [String]" gives "PlotID".
            if (chosen.empty()) {
                const QString text = idField->currentText();
                const qsizetype cut = text.indexOf(QStringLiteral(" ["));
                chosen = (cut < 0 ? text : text.left(cut)).trimmed().toStdString();
            }
            node.polygon_name_attribute = chosen;
        }
    }
    // The display switches are copied without comparing them to the backup.
    node.show_tile_products = showTileProducts->isChecked();
    node.show_final_product = showFinalProduct->isChecked();
    node.replace_tile_display = replaceDisplay->isChecked();
}

} // namespace tarvik
