/*
 * Builds the CRS and raster-input parts of the tool dialogs and turns files and typed text into
 * CRS texts through GDAL. A dialog fills its widgets from the project's raster records, lets the
 * user pick or type, then reads back a path or a CRS. Item data carries the machine value
 * (absolute path or CRS) while the label is for reading, so the readers prefer the data. The file
 * readers register the GDAL drivers, open the dataset with errors silenced, and give an EPSG code
 * when one is identified, WKT otherwise.
 */
#include "window/crs_search_box.h"

#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <memory>
#include <mutex>

namespace tarvik {

namespace {

// Labels are built with this separator and split at it again in tarvikCrsFromSearchBox, so both
// sides must keep using the same constant.
const QString kDash = QStringLiteral(" \u2014 ");

// GDALOpenEx finds no driver before registration, so each function that opens a file calls this
// first. A second thread arriving during the first call waits until the drivers are registered.
void registerGdalOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// GDALDatasetH is a plain void pointer, hence a unique_ptr over void with this deleter; early
// returns then close the dataset too.
struct DatasetCloser {
    void operator()(GDALDatasetH dataset) const
    {
        if (dataset)
            GDALClose(dataset);
    }
};
using DatasetHandle = std::unique_ptr<void, DatasetCloser>;

// "EPSG:<code>" of a reference GDAL can identify, else empty.
QString epsgOf(OGRSpatialReference& srs)
{
    // The result is ignored on purpose: a reference that cannot be matched may still carry a code
    // of its own, and the lookup below decides. The call can add a code to srs, so pass an object
    // that may be changed.
    srs.AutoIdentifyEPSG();
    const char* code = srs.GetAuthorityCode(nullptr);
    if (code && *code)
        return QStringLiteral("EPSG:") + QString::fromUtf8(code);
    return {};
}

} // namespace

// --- Raster input selector -------------------------------------------------------------------

QString RasterInputSelector::selectedPath() const
{
    // Index 0 must stay the Layers panel entry, in step with the order of the source items and of
    // the stacked pages. The placeholder of an empty layer list has empty data, so it yields an
    // empty path.
    if (source && source->currentIndex() == 0 && layer)
        return layer->currentData(Qt::UserRole).toString();
    return file ? file->text().trimmed() : QString();
}

RasterInputSelector tarvikBuildRasterInputSelector(QLayout* layout, QWidget* parent,
                                                   const std::vector<RasterLayerRecord>& rasters)
{
    RasterInputSelector selector;
    auto* group = new QGroupBox(QStringLiteral("Input raster"), parent);
    auto* groupLayout = new QVBoxLayout(group);

    auto* sourceForm = new QFormLayout;
    selector.source = new QComboBox(group);
    selector.source->addItems({QStringLiteral("Raster from Layers panel"), QStringLiteral("Raster file from computer")});
    sourceForm->addRow(QStringLiteral("Input source"), selector.source);
    groupLayout->addLayout(sourceForm);

    selector.pages = new QStackedWidget(group);
    auto* layerPage = new QWidget(selector.pages);
    auto* layerForm = new QFormLayout(layerPage);
    selector.layer = new QComboBox(layerPage);
    for (const RasterLayerRecord& raster : rasters) {
        const QString path = raster.path.trimmed();
        // Layers without a file on disk are left out, since the tools are handed a path. The path
        // is stored absolute, so it no longer depends on the working directory.
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        const QFileInfo info(path);
        selector.layer->addItem(raster.name.isEmpty() ? info.fileName() : raster.name, info.absoluteFilePath());
    }
    if (selector.layer->count() == 0) {
        selector.layer->addItem(QStringLiteral("No file-backed raster layers are available"), QString());
        selector.layer->setEnabled(false);
    }
    layerForm->addRow(QStringLiteral("Raster layer"), selector.layer);
    selector.pages->addWidget(layerPage);

    auto* filePage = new QWidget(selector.pages);
    auto* fileForm = new QFormLayout(filePage);
    auto* fileRow = new QHBoxLayout;
    selector.file = new QLineEdit(filePage);
    selector.file->setPlaceholderText(QStringLiteral("Select a raster file"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), filePage);
    fileRow->addWidget(selector.file, 1);
    fileRow->addWidget(browse);
    fileForm->addRow(QStringLiteral("Raster file"), fileRow);
    selector.pages->addWidget(filePage);
    groupLayout->addWidget(selector.pages);

    layout->addWidget(group);

    QStackedWidget* pages = selector.pages;
    // The slots capture the widget pointers, not the selector, which is a local returned by value.
    // With the receiving widget as context, the connection ends when that widget is destroyed.
    QObject::connect(selector.source, &QComboBox::currentIndexChanged, pages,
                     [pages](int index) { pages->setCurrentIndex(index); });
    selector.source->setCurrentIndex(selector.layer->isEnabled() ? 0 : 1);
    // Setting the source to the index it already has emits no signal, so the page is set here
    // explicitly as well.
    pages->setCurrentIndex(selector.source->currentIndex());

    QLineEdit* fileEdit = selector.file;
    QObject::connect(browse, &QPushButton::clicked, fileEdit, [fileEdit, parent] {
        const QString chosen = QFileDialog::getOpenFileName(
            parent, QStringLiteral("Select raster file"), fileEdit->text(),
            QStringLiteral("Raster files (*.tif *.tiff *.img *.vrt);;All files (*.*)"));
        // A cancelled file dialog returns an empty string; the path already in the box is then
        // kept.
        if (!chosen.isEmpty())
            fileEdit->setText(chosen);
    });
    return selector;
}

// --- CRS search box --------------------------------------------------------------------------

const QList<QPair<QString, QString>>& tarvikKnownCrsList()
{
    // A function-local static is built once even when first asked from several threads.
    static const QList<QPair<QString, QString>> list = [] {
        QList<QPair<QString, QString>> entries;
        int count = 0;
        OSRCRSInfo** infos = OSRGetCRSInfoListFromDatabase("EPSG", nullptr, &count);
        // Without a database list the result is empty, and that empty list stays for the rest of
        // the process.
        if (!infos)
            return entries;
        entries.reserve(count);
        for (int i = 0; i < count; ++i) {
            const OSRCRSInfo* info = infos[i];
            if (!info || info->bDeprecated || !info->pszCode || !*info->pszCode || !info->pszName ||
                !*info->pszName)
                continue;
            const QString crs = QStringLiteral("EPSG:") + QString::fromUtf8(info->pszCode);
            // Both strings are copies, so they outlive the list freed below. Code 26910 gives the
            // pair "EPSG:26910" and "EPSG:26910 — NAD83 / UTM zone 10N".
            entries.append({crs, crs + kDash + QString::fromUtf8(info->pszName)});
        }
        OSRDestroyCRSInfoList(infos);
        return entries;
    }();
    return list;
}

QString tarvikRasterLayerCrs(const RasterLayerRecord& layer)
{
    // An assigned CRS of nothing but spaces counts as unassigned. The chosen text is returned
    // untrimmed.
    return layer.crs.trimmed().isEmpty() ? layer.fileCrs : layer.crs;
}

void tarvikCrsSearchBox(QComboBox* box, const std::vector<RasterLayerRecord>& rasters)
{
    if (!box)
        return;
    // This comes first: a combo box has no line edit, and accepts no completer, until it is
    // editable.
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->lineEdit()->setPlaceholderText(QStringLiteral("Search or enter EPSG code/name, e.g. EPSG:26910"));

    // Shared by both loops: two layers in EPSG:26910 give one item, named after the first, and the
    // database entry for that code is skipped. The comparison is on exact text.
    QSet<QString> added;
    for (const RasterLayerRecord& raster : rasters) {
        const QString crs = tarvikRasterLayerCrs(raster);
        if (crs.trimmed().isEmpty() || added.contains(crs))
            continue;
        added.insert(crs);
        box->addItem((raster.name.isEmpty() ? QStringLiteral("Raster") : raster.name) + kDash + crs, crs);
    }
    for (const auto& [crs, label] : tarvikKnownCrsList()) {
        if (added.contains(crs))
            continue;
        added.insert(crs);
        box->addItem(label, crs);
    }

    tarvikSetCrsSearchCompleter(box);
}

void tarvikSetCrsSearchCompleter(QComboBox* box)
{
    box->setMaxVisibleItems(18);
    // The completer searches the box's own model, so items added later are found as well.
    auto* completer = new QCompleter(box->model(), box);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    box->setCompleter(completer);
}

QString tarvikCrsFromSearchBox(const QComboBox* box)
{
    if (!box)
        return {};
    const QString text = box->currentText().trimmed();
    const int current = box->currentIndex();
    // While the user types, the current index can still point at the item picked before, so its
    // data counts only if the text still equals its label. Layer labels put the name before the
    // dash, which is why their CRS has to come from the data.
    if (current >= 0 && text == box->itemText(current)) {
        const QString data = box->itemData(current, Qt::UserRole).toString().trimmed();
        if (!data.isEmpty())
            return data;
    }
    // "EPSG:26910 — NAD83 / UTM zone 10N" has the separator at position 10, and the first 10
    // characters are the code.
    const qsizetype dash = text.indexOf(kDash);
    if (dash > 0)
        return text.left(dash).trimmed();
    return text;
}

// --- CRS texts of files ---------------------------------------------------------------------

QString tarvikRasterCrsText(const QString& path)
{
    if (path.isEmpty())
        return {};
    registerGdalOnce();
    // A file that cannot be opened is an expected outcome, reported by the empty result. Each push
    // needs its pop, or later GDAL errors would stay silent too.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    DatasetHandle dataset(
        GDALOpenEx(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    CPLPopErrorHandler();
    if (!dataset)
        return {};
    const char* projection = GDALGetProjectionRef(dataset.get());
    // The projection text belongs to the dataset and must be copied before the reset closes it.
    const QString wkt = projection ? QString::fromUtf8(projection) : QString();
    dataset.reset();
    if (wkt.isEmpty())
        return {};
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const QByteArray bytes = wkt.toUtf8();
    // WKT that cannot be parsed is still handed back as the file states it.
    if (srs.importFromWkt(bytes.constData()) != OGRERR_NONE)
        return wkt;
    const QString code = epsgOf(srs);
    return code.isEmpty() ? wkt : code;
}

QString tarvikVectorCrsText(const QString& path)
{
    if (path.isEmpty())
        return {};
    registerGdalOnce();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    DatasetHandle dataset(
        GDALOpenEx(path.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    CPLPopErrorHandler();
    if (!dataset || GDALDatasetGetLayerCount(dataset.get()) < 1)
        return {};
    // The first layer speaks for the whole file; the CRSs of further layers are not looked at.
    OGRLayerH layer = GDALDatasetGetLayer(dataset.get(), 0);
    OGRSpatialReferenceH reference = layer ? OGR_L_GetSpatialRef(layer) : nullptr;
    if (!reference)
        return {};
    // The reference belongs to the layer, and identifying its code can modify it, so the work is
    // done on a clone.
    std::unique_ptr<OGRSpatialReference> copy(OGRSpatialReference::FromHandle(reference)->Clone());
    copy->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const QString code = epsgOf(*copy);
    if (!code.isEmpty())
        return code;
    char* wkt = nullptr;
    QString result;
    if (copy->exportToWkt(&wkt) == OGRERR_NONE && wkt)
        result = QString::fromUtf8(wkt);
    // exportToWkt allocates the text, which the caller must release with CPLFree; a null pointer
    // is accepted, so one call serves success and failure.
    CPLFree(wkt);
    return result;
}

bool tarvikCrsToWkt(const QString& crs, QString& wkt)
{
    const QByteArray text = crs.toUtf8();
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // A typed text never reads files or the network.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const OGRErr read =
        srs.SetFromUserInput(text.constData(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get());
    CPLPopErrorHandler();
    if (read != OGRERR_NONE)
        return false;
    char* exported = nullptr;
    // An empty export counts as failure, and wkt is assigned only after this check, so a caller's
    // earlier value survives a false return.
    const bool ok = srs.exportToWkt(&exported) == OGRERR_NONE && exported && *exported;
    if (ok)
        wkt = QString::fromUtf8(exported);
    CPLFree(exported);
    return ok;
}

} // namespace tarvik
