/*
 * Restyles a voxel layer through a modal dialog and commits the result in two stages. The window
 * command hands a copy of the selected record to the dialog, which keeps picked category colours
 * in a map of its own and writes to that copy after OK. The command then looks the layer up again
 * and replaces it if name and box count still match. Inside the dialog, the value type decides
 * whether the palette rows or the category table show, and one fill routine rebuilds the table.
 * Category values are matched as exact doubles.
 */
#include "properties/voxel_properties_dialog.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSlider>
#include <QTableWidget>
#include <QTreeWidget>

#include "metrics/voxel_csv.h"
#include "properties/property_sections.h"
#include "scene/display_colors.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Limits the table when an attribute with thousands of distinct values is viewed as categories;
// values beyond the cap get no row.
constexpr int kMaxCategoryRows = 512;
const QChar kEmDash(0x2014);

// An image of `width` vertical lines coloured along the ramp.
QImage rampStrip(int width, int height, int palette, bool reverse)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int x = 0; x < width; ++x) {
        // The ends of the ramp fall on the first and last column: at width 120, x = 0 gives 0.0
        // and x = 119 gives 1.0. The test keeps a one-pixel strip from dividing by zero.
        painter.setPen(tarvikRampColor(width > 1 ? double(x) / (width - 1) : 0.0, palette, reverse));
        painter.drawLine(x, 0, x, height - 1);
    }
    return image;
}

// The value a table row stands for, kept in its first column.
double rowValue(const QTableWidget* table, int row)
{
    // The visible text may be a code with a class name, so the number comes from the user role.
    // The row must already have its first item, since the pointer is used untested.
    return table->item(row, 0)->data(Qt::UserRole).toDouble();
}

} // namespace

QString voxelCategoryLabel(const QString& attribute, double value)
{
    if (attribute == QLatin1String("voxel_type")) {
        static const std::map<double, const char*> types = {{0, "Other"},      {1, "Unclassified"}, {2, "Ground"},
                                                            {5, "Vegetation"}, {6, "Building"},     {7, "Noise"},
                                                            {9, "Water"}};
        // The lookup needs an exact match, so 2.0 is labelled as Ground while 3.0, which has no
        // entry, falls through to the plain number.
        const auto found = types.find(value);
        if (found != types.end())
            return QStringLiteral("%1 %2 %3").arg(static_cast<int>(value)).arg(kEmDash).arg(QLatin1String(found->second));
    } else if (attribute == QLatin1String("majority_class") || attribute == QLatin1String("voxel_class")) {
        // Whole codes from 0 to 18 get a class name: 6.0 passes, while 6.5, 19.0 and NaN fail a
        // test here and are shown as numbers. The check comes ahead of the cast, which would
        // otherwise cut 6.5 down to 6.
        if (value >= 0.0 && value < 19.0 && value == std::floor(value)) {
            const int code = static_cast<int>(value);
            return QStringLiteral("%1 %2 %3").arg(code).arg(kEmDash).arg(QString::fromStdString(las_class_name(code)));
        }
    }
    // Seventeen significant digits tell any two different doubles apart, so separate rows do not
    // share a text; the cost is that 0.1 reads 0.10000000000000001.
    return QString::number(value, 'g', 17);
}

QStringList voxelPaletteNames()
{
    QStringList names;
    for (const QString& name : tarvikPaletteNames())
        names << name;
    // Added last so that the named palettes keep the indexes they have in tarvikPaletteNames; the
    // layer stores its palette by index.
    names << QStringLiteral("Custom palette");
    return names;
}

int voxelTransparencyFromOpacity(double opacity)
{
    // An opacity of 0.375 gives 62.5 and so 63; writing that back on OK yields 0.37, so the
    // opacity settles on whole percents.
    return static_cast<int>(std::lround((1.0 - opacity) * 100.0));
}

void updateVoxelPalettePreview(QComboBox* palette, QCheckBox* reverse, QLabel* preview)
{
    preview->setPixmap(QPixmap::fromImage(rampStrip(440, 24, palette->currentIndex(), reverse->isChecked())));
}

void updateVoxelTransparencyLabel(QLabel* label, QSlider* slider)
{
    label->setText(QStringLiteral("Transparency: %1% (0 = opaque)").arg(slider->value()));
}

void fillVoxelCategoryColorTable(QComboBox* valueType, QComboBox* palette, QFormLayout* form, QCheckBox* reverse,
                                 QLabel* preview, QTableWidget* table, const VectorLayerRecord& layer,
                                 QComboBox* attribute, const std::map<double, QColor>& workingColors)
{
    const bool categorical = valueType->currentIndex() == 1;
    palette->setVisible(!categorical);
    if (QWidget* label = form->labelForField(palette))
        label->setVisible(!categorical);
    reverse->setVisible(!categorical);
    preview->setVisible(!categorical);
    table->setVisible(categorical);
    table->setRowCount(0);
    if (!categorical)
        return;

    // The set removes duplicates and sorts upward: 5, 2, NaN, 2 becomes rows 2 and 5. Non-finite
    // values are kept out, as NaN has no place in the ordering that the set and the colour map
    // depend on.
    std::set<double> values;
    const auto array = layer.attributeArrays.find(attribute->currentText());
    if (array != layer.attributeArrays.end())
        for (double v : array->second)
            if (std::isfinite(v))
                values.insert(v);
    const QString name = attribute->currentText();
    for (double v : values) {
        // Since values come in ascending order, the cap keeps the 512 smallest.
        if (table->rowCount() >= kMaxCategoryRows)
            break;
        const int row = table->rowCount();
        table->insertRow(row);
        auto* label = new QTableWidgetItem(voxelCategoryLabel(name, v));
        label->setData(Qt::UserRole, v);
        table->setItem(row, 0, label);
        const auto chosen = workingColors.find(v);
        const QColor colour = chosen != workingColors.end() ? chosen->second : voxelClassColor(v);
        auto* swatch = new QTableWidgetItem(colour.name());
        swatch->setBackground(colour);
        table->setItem(row, 1, swatch);
    }
}

bool showVoxelPropertiesDialog(QWidget* parent, VectorLayerRecord& layer)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Voxel 3D Properties"));
    dialog.setMinimumWidth(560);
    auto* form = new QFormLayout(&dialog);
    // Keyed by value alone, not by attribute: a colour picked for 2 under one attribute also
    // applies to 2 under another. Cancel discards this map.
    std::map<double, QColor> working = layer.categoryColors;

    auto* attribute = new QComboBox(&dialog);
    attribute->setObjectName(QStringLiteral("VoxelAttribute"));
    for (const auto& [name, values] : layer.attributeArrays)
        attribute->addItem(name);
    attribute->setCurrentText(layer.colorAttribute);
    form->addRow(QStringLiteral("Colour attribute"), attribute);

    auto* valueType = new QComboBox(&dialog);
    valueType->setObjectName(QStringLiteral("VoxelValueType"));
    valueType->addItems({QStringLiteral("Continuous"), QStringLiteral("Categorical")});
    valueType->setCurrentIndex(layer.categorical ? 1 : 0);
    form->addRow(QStringLiteral("Attribute type"), valueType);

    auto* palette = new QComboBox(&dialog);
    palette->setObjectName(QStringLiteral("VoxelPalette"));
    palette->setIconSize(QSize(120, 18));
    const QStringList names = voxelPaletteNames();
    for (int i = 0; i < names.size(); ++i)
        palette->addItem(QIcon(QPixmap::fromImage(rampStrip(120, 18, i, false))), names[i]);
    palette->setCurrentIndex(std::clamp(layer.palette, 0, static_cast<int>(names.size()) - 1));
    form->addRow(QStringLiteral("Continuous palette"), palette);

    auto* reverse = new QCheckBox(QStringLiteral("Reverse palette"), &dialog);
    reverse->setChecked(layer.reversePalette);
    form->addRow(reverse);

    auto* preview = new QLabel(&dialog);
    preview->setObjectName(QStringLiteral("VoxelPalettePreview"));
    form->addRow(preview);

    auto* transparencyLabel = new QLabel(&dialog);
    auto* transparency = new QSlider(Qt::Horizontal, &dialog);
    transparency->setObjectName(QStringLiteral("VoxelTransparency"));
    transparency->setRange(0, 100);
    transparency->setValue(voxelTransparencyFromOpacity(layer.opacity));
    form->addRow(transparencyLabel, transparency);

    auto* help = new QLabel(QStringLiteral("Double-click a category colour to change it. Missing values are gray.\n"
                                          "voxel_class = dominant LAS label; voxel_type groups vegetation 3\u20135.\n"
                                          "Mixed voxels retain minority counts/fractions in the CSV. Ties are flagged.\n"
                                          "Vote fraction is point agreement, not a prediction probability."),
                            &dialog);
    help->setWordWrap(true);
    form->addRow(help);

    auto* table = new QTableWidget(0, 2, &dialog);
    table->setObjectName(QStringLiteral("VoxelClassColors"));
    table->setHorizontalHeaderLabels({QStringLiteral("Category"), QStringLiteral("Colour")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // With cell editing off, a double click opens the colour picker without a text editor
    // appearing over the cell.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    form->addRow(table);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // The handlers reach these locals by reference, which holds because they run during exec(),
    // before this function returns.
    const auto refill = [&] {
        fillVoxelCategoryColorTable(valueType, palette, form, reverse, preview, table, layer, attribute, working);
    };
    updateVoxelPalettePreview(palette, reverse, preview);
    updateVoxelTransparencyLabel(transparencyLabel, transparency);
    refill();

    QObject::connect(palette, &QComboBox::currentIndexChanged, &dialog,
                     [=] { updateVoxelPalettePreview(palette, reverse, preview); });
    QObject::connect(reverse, &QCheckBox::toggled, &dialog,
                     [=] { updateVoxelPalettePreview(palette, reverse, preview); });
    QObject::connect(transparency, &QSlider::valueChanged, &dialog,
                     [=] { updateVoxelTransparencyLabel(transparencyLabel, transparency); });
    QObject::connect(attribute, &QComboBox::currentTextChanged, &dialog, [&](const QString& name) {
        // Setting the index refills the table through its own signal only when
        // it changes, so refill once here either way.
        const QSignalBlocker block(valueType);
        // Switching the attribute replaces the user's earlier choice of type with the default for
        // the new attribute; colours already picked are kept.
        valueType->setCurrentIndex(isCategoricalVoxelAttribute(name) ? 1 : 0);
        refill();
    });
    QObject::connect(valueType, &QComboBox::currentIndexChanged, &dialog, [&] { refill(); });
    QObject::connect(table, &QTableWidget::cellDoubleClicked, &dialog, [&](int row, int) {
        // The value is read ahead of refill(), which deletes the row's items.
        const double value = rowValue(table, row);
        const auto chosen = working.find(value);
        const QColor current = chosen != working.end() ? chosen->second : voxelClassColor(value);
        const QColor picked = QColorDialog::getColor(current, &dialog, QStringLiteral("Category colour"));
        if (!picked.isValid())
            return;
        working[value] = picked;
        refill();
    });

    // Up to this point the layer has been read but not written, so Cancel needs no undo.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    layer.opacity = 1.0 - transparency->value() / 100.0;
    layer.colorAttribute = attribute->currentText();
    layer.categorical = valueType->currentIndex() == 1;
    layer.palette = palette->currentIndex();
    layer.reversePalette = reverse->isChecked();
    layer.categoryColors = working;
    // Runs last because it takes nothing but the layer, so the settings above must already be
    // stored in it.
    recolorVoxelLayer(layer);
    return true;
}

void tarvikInstallVoxelPropertiesDialog(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showVoxelPropertiesDialog"), [w] {
        // The layer tree's items carry their kind and index in the first two user roles.
        QTreeWidgetItem* item = w->layerTree ? w->layerTree->currentItem() : nullptr;
        if (!item || item->data(0, Qt::UserRole).toString() != QLatin1String("vector"))
            return;
        const int index = item->data(0, Qt::UserRole + 1).toInt();
        const VectorLayerRecord* layer = tarvikLayerAt(w->sceneModel->vectors, index);
        if (!layer || layer->attributeArrays.empty())
            return;
        // The dialog edits a copy: the layer list may change while it is open.
        VectorLayerRecord edited = *layer;
        if (!showVoxelPropertiesDialog(w, edited))
            return;
        VectorLayerRecord* target = tarvikLayerAt(w->sceneModel->vectors, index);
        // An index names a position, not a layer. If the layer at index 1 is removed during the
        // dialog, the next one moves to 1; a different name or box count then shows the mismatch
        // and the edit is dropped.
        if (!target || target->name != edited.name || target->voxelBoxes.size() != edited.voxelBoxes.size())
            return;
        *target = std::move(edited);
        // Reached after OK and a completed write, so a cancelled dialog does not mark the project
        // as modified.
        w->refreshViews(0);
        w->markProjectModified(QStringLiteral("Voxel display styling"));
    });
}

} // namespace tarvik
