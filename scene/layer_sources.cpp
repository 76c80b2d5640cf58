/*
 * Turns raster and vector files into layer records through GDAL/OGR. A raster load reads the CRS,
 * the band roles and the first band's description into the record; the last two then steer the
 * preview, drawn with one hue per gap ID, in colour or in stretched grey. A rebuild reopens the
 * stored path and repeats the preview step with the record's current settings. A vector load walks
 * the layers in turn, brings coordinates into one CRS and flattens geometries into drawable point
 * lists. Records hold only copied data, so no dataset outlives its loader.
 */
#include "scene/layer_sources.h"

#include "runtime/gdal_registration.h"
#include "scene/display_colors.h"

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gdal_priv.h>
#include <gdal_version.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tarvik {

namespace {

// Datasets from GDALOpenEx are released with GDALClose, not delete; through this deleter each
// early return in the loaders closes the file too.
struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// "EPSG:<code>" when GDAL identifies an EPSG code for the reference, else
// its WKT.
QString crsTextOf(OGRSpatialReference& srs)
{
    // The reference is non-const because these two calls change it: the axis order becomes x or
    // longitude first, and the identification may add an EPSG code that the file left out.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    srs.AutoIdentifyEPSG();
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    // A code without an authority name is accepted as EPSG. One from another authority, such as
    // ESRI, falls through to WKT, since its number would be misread under an EPSG prefix.
    if (code && *code && (!authority || EQUAL(authority, "EPSG")))
        return QStringLiteral("EPSG:%1").arg(QString::fromUtf8(code));
    char* wkt = nullptr;
    // GDAL allocates this text, so it is copied into the QString before CPLFree releases it; a
    // failed export ends as an empty string.
    srs.exportToWkt(&wkt);
    const QString text = wkt ? QString::fromUtf8(wkt) : QString();
    CPLFree(wkt);
    return text;
}

// GDAL before 3.10 has no near-infrared colour interpretation; a band whose
// description names it ("NIR", "near infrared") takes the role instead.
bool isNearInfrared(GDALRasterBand* band)
{
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 10, 0)
    if (band->GetColorInterpretation() == GCI_NIRBand)
        return true;
#endif
    // The word boundaries keep NIR from matching inside a longer word, while the second branch
    // takes near-infrared, near infra-red and nearinfrared alike.
    static const QRegularExpression pattern(QStringLiteral("\\bNIR\\b|near[ -]?infra-?red"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(QString::fromUtf8(band->GetDescription())).hasMatch();
}

// GeoPackage layers without a reference carry the standard's placeholders
// (srs_id 0 and -1), which GDAL reports as references named "Undefined
// geographic SRS" and "Undefined Cartesian SRS"; they say nothing of the data.
bool isUndefinedReference(const OGRSpatialReference& srs)
{
    const char* name = srs.GetName();
    return name && (EQUAL(name, "Undefined geographic SRS") || EQUAL(name, "Undefined Cartesian SRS"));
}

// An empty result stands for a dataset without bands as well as for a band without a description.
QString bandOneDescription(GDALDataset* dataset)
{
    if (dataset->GetRasterCount() < 1)
        return {};
    const char* text = dataset->GetRasterBand(1)->GetDescription();
    return text ? QString::fromUtf8(text) : QString();
}

// Carries the result of either renderer. A null image marks failure; the range stays 0 to 1 when
// the renderer reports none, as for colour previews, and maxGapId stays 0 outside the gap-ID path.
struct Preview {
    QImage image;
    double low = 0.0;
    double high = 1.0;
    int maxGapId = 0;
};

// Both renderers get the same preview size. The band roles and stretch settings are taken from the
// record, so they have to be in place before this call.
Preview makePreview(GDALDataset* dataset, const RasterLayerRecord& r, bool gapIds)
{
    Preview p;
    const QSize size = tarvikRasterPreviewSize(dataset->GetRasterXSize(), dataset->GetRasterYSize());
    if (gapIds) {
        p.image = tarvikRasterPreviewGapIds(dataset, size.width(), size.height(), p.maxGapId);
    } else {
        p.image = tarvikRenderRasterPreview(dataset, size.width(), size.height(), r.lowPercent, r.highPercent,
                                            r.resampling, r.contrast, &p.low, &p.high, r.stretchMode, r.stdDevs,
                                            r.userMin, r.userMax, r.redBand, r.greenBand, r.blueBand);
    }
    return p;
}

// Both callers check for a null image first, so a failed preview never replaces the pictures
// already in the record.
void applyPreview(RasterLayerRecord& record, const Preview& p)
{
    record.gapIdCount = p.maxGapId;
    record.image = p.image;
    record.sourceImage = p.image;
    record.scalar = !record.imagery;
    record.valueMin = record.gapIds ? 1.0 : p.low;
    // The floor of 1 keeps the gap range from inverting: without any ID, maxGapId is 0 and the
    // range becomes 1 to 1 instead of 1 to 0.
    record.valueMax = record.gapIds ? std::max(p.maxGapId, 1) : p.high;
}

GDALRasterIOExtraArg extraArg(int resampling)
{
    GDALRasterIOExtraArg arg;
    // RasterIO checks the version stored in this struct, so the macro has to fill it before the
    // algorithm is set.
    INIT_RASTERIO_EXTRA_ARG(arg);
    arg.eResampleAlg = tarvikResampleAlgorithm(resampling);
    return arg;
}

} // namespace

// One factor scales both sides, capped at 1 so that small rasters are not enlarged. A raster of
// 8192 x 2048 gets the factor 0.5 and becomes 4096 x 1024; 8192 x 1 would truncate to a height of
// 0, which the last line lifts to 1.
QSize tarvikRasterPreviewSize(int width, int height)
{
    const double s = std::min(4096.0 / std::max(std::max(width, height), 1), 1.0);
    const int w = static_cast<int>(width * s);
    const int h = static_cast<int>(height * s);
    return QSize(std::max(w, 1), std::max(h, 1));
}

// Zero and negative settings mean nearest neighbour; 1 and anything above 4 share the bilinear
// default.
GDALRIOResampleAlg tarvikResampleAlgorithm(int resampling)
{
    if (resampling <= 0)
        return GRIORA_NearestNeighbour;
    switch (resampling) {
    case 2:
        return GRIORA_Cubic;
    case 3:
        return GRIORA_CubicSpline;
    case 4:
        return GRIORA_Lanczos;
    default:
        return GRIORA_Bilinear;
    }
}

// At t = 0.25 the square root gives 0.5, and at t = 0.2 the logarithmic curve gives log 4 / log 16
// = 0.5, so both brighten dark values while 0 and 1 stay put. Equalisation without a table falls
// back to linear.
double tarvikContrastTransfer(double t, int contrast, const std::vector<double>* table)
{
    t = std::clamp(t, 0.0, 1.0);
    switch (contrast) {
    case 1:
        return std::sqrt(t);
    case 2:
        return std::log(1.0 + 15.0 * t) / std::log(16.0);
    case 3:
        if (table && !table->empty()) {
            const std::size_t n = table->size();
            // Rounds to the nearest entry: with 1024 entries, t = 0.5 gives 511.5 and so entry
            // 512.
            const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::llround(t * (n - 1))), n - 1);
            return std::clamp((*table)[i], 0.0, 1.0);
        }
        return t;
    default:
        return t;
    }
}

// The list comes by value because nth_element reorders it, and the renderer still needs its own
// copy. For 10, 20, 30, 40, 50 and 25 percent the index is 0.25 * 4 = 1 and the result 20. The
// values must not contain NaN, which would break the ordering nth_element relies on.
double tarvikRasterPercentile(std::vector<float> values, double percent)
{
    if (values.empty())
        return 0.0;
    const double p = std::clamp(percent, 0.0, 100.0);
    const std::size_t n = values.size();
    const std::size_t index =
        std::min<std::size_t>(static_cast<std::size_t>(std::llround(p / 100.0 * static_cast<double>(n - 1))), n - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Takes one of two routes. With three or more bands, the three chosen ones are read as bytes and
// copied to red, green and blue; stretch and contrast are not applied, and low and high stay
// untouched. Otherwise band 1 is read as float, its valid pixels set the range, and each value is
// scaled into that range, sent through the contrast curve and written as grey. A band without any
// valid pixel gives a null image.
QImage tarvikRenderRasterPreview(GDALDataset* dataset, int width, int height, double lowPct, double highPct,
                                 int resampling, int contrast, double* low, double* high, int stretchMode,
                                 double stddev, double userMin, double userMax, int redBand, int greenBand,
                                 int blueBand)
{
    if (!dataset || width < 1 || height < 1)
        return {};
    QImage image(width, height, QImage::Format_ARGB32);
    const int bandCount = dataset->GetRasterCount();
    if (image.isNull() || bandCount < 1)
        return {};
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    GDALRasterIOExtraArg arg = extraArg(resampling);
    const int xSize = dataset->GetRasterXSize();
    const int ySize = dataset->GetRasterYSize();

    if (bandCount >= 3) {
        // GDAL counts bands from 1. A role outside the file moves to the nearest existing band, so
        // 5 becomes 3 in a three-band file.
        const int roles[3] = {std::clamp(redBand, 1, bandCount), std::clamp(greenBand, 1, bandCount),
                              std::clamp(blueBand, 1, bandCount)};
        std::vector<GByte> channels[3];
        for (int c = 0; c < 3; ++c) {
            GDALRasterBand* band = dataset->GetRasterBand(roles[c]);
            if (!band)
                return {};
            channels[c].resize(pixels);
            // GDAL scales the whole raster to the preview size while reading and clamps values to
            // 0 to 255 for the byte buffer. The zero spacings ask for tightly packed rows, which
            // the index y * width + x relies on.
            if (band->RasterIO(GF_Read, 0, 0, xSize, ySize, channels[c].data(), width, height, GDT_Byte, 0, 0,
                               &arg) != CE_None)
                return {};
        }
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                line[x] = qRgba(channels[0][i], channels[1][i], channels[2][i], 255);
            }
        }
        return image;
    }

    GDALRasterBand* band = dataset->GetRasterBand(1);
    std::vector<float> data(pixels);
    if (band->RasterIO(GF_Read, 0, 0, xSize, ySize, data.data(), width, height, GDT_Float32, 0, 0, &arg) !=
        CE_None)
        return {};
    int hasNoData = 0;
    const double noData = band->GetNoDataValue(&hasNoData);
    // A NaN no-data value needs no comparison, since isValid rejects every non-finite pixel
    // anyway.
    const bool checkNoData = hasNoData && std::isfinite(noData);
    auto isValid = [&](float v) {
        // The tolerance is there because the pixel went through float while the no-data value is a
        // double: 0.1 stored as float is off by about 1.5e-9 and would fail an exact test.
        return std::isfinite(v) && (!checkNoData || std::abs(static_cast<double>(v) - noData) > 1e-6);
    };
    std::vector<float> valid;
    valid.reserve(pixels);
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (const float v : data) {
        if (!isValid(v))
            continue;
        valid.push_back(v);
        minimum = std::min(minimum, static_cast<double>(v));
        maximum = std::max(maximum, static_cast<double>(v));
    }
    if (valid.empty())
        return {};

    double lo = minimum;
    double hi = maximum;
    // The statistics come from the resampled preview pixels, not from the full raster. Modes other
    // than 1, 2 and 3 keep the minimum and maximum.
    if (stretchMode == 1) {
        lo = tarvikRasterPercentile(valid, lowPct);
        hi = tarvikRasterPercentile(valid, highPct);
    } else if (stretchMode == 2) {
        const auto [mean, s] = tarvikMeanAndStdDev(valid);
        // With a mean of 100, a deviation s of 10 and stddev = 2, the range is 80 to 120.
        lo = mean - stddev * s;
        hi = mean + stddev * s;
    } else if (stretchMode == 3) {
        lo = userMin;
        hi = userMax;
    }
    // The negated comparison catches NaN limits as well as equal or reversed ones, such as a user
    // range of 50 to 10. It comes before low and high are written, so the caller receives the
    // range really used.
    if (!(hi > lo)) {
        lo = minimum;
        hi = maximum;
    }
    if (low)
        *low = lo;
    if (high)
        *high = hi;

    // In a constant raster hi still equals lo; the tiny floor avoids dividing zero by zero and
    // gives t = 0.
    const double r = std::max(hi - lo, 1e-12);
    std::vector<double> table;
    if (contrast == 3) {
        std::vector<double> bins(1024, 0.0);
        for (const float v : valid) {
            const double t = std::clamp((v - lo) / r, 0.0, 1.0);
            // The scale of 1023 puts t = 1 into the last of the 1024 bins instead of one past it.
            bins[static_cast<std::size_t>(std::floor(1023.0 * t))] += 1.0;
        }
        table.resize(bins.size());
        double running = 0.0;
        for (std::size_t k = 0; k < bins.size(); ++k) {
            running += bins[k];
            // Each entry is the share of valid pixels up to and including its bin, so the last
            // entry is 1.
            table[k] = running / static_cast<double>(valid.size());
        }
    }
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const float v = data[static_cast<std::size_t>(y) * width + x];
            // Transparency tells missing pixels from valid ones that come out black.
            if (!isValid(v)) {
                line[x] = qRgba(0, 0, 0, 0);
                continue;
            }
            const double t = std::clamp((v - lo) / r, 0.0, 1.0);
            const int grey = static_cast<int>(std::lround(tarvikContrastTransfer(t, contrast, &table) * 255.0));
            line[x] = qRgba(grey, grey, grey, 255);
        }
    }
    return image;
}

// Reads band 1 with nearest neighbour, because blending IDs 2 and 8 into 5 would show a gap that
// is not there. maxId covers the IDs present in the preview, so a gap lost in downsampling does
// not count.
QImage tarvikRasterPreviewGapIds(GDALDataset* dataset, int width, int height, int& maxId)
{
    maxId = 0;
    if (!dataset || dataset->GetRasterCount() < 1 || width < 1 || height < 1)
        return {};
    GDALRasterBand* band = dataset->GetRasterBand(1);
    std::vector<GInt32> ids(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    GDALRasterIOExtraArg arg = extraArg(0);
    if (band->RasterIO(GF_Read, 0, 0, dataset->GetRasterXSize(), dataset->GetRasterYSize(), ids.data(), width,
                       height, GDT_Int32, 0, 0, &arg) != CE_None)
        return {};
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull())
        return {};
    int hasNoData = 0;
    const double noData = band->GetNoDataValue(&hasNoData);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const GInt32 g = ids[static_cast<std::size_t>(y) * width + x];
            // The no-data value is tested separately because it may be positive, such as 9999, and
            // would otherwise raise maxId.
            if (g <= 0 || (hasNoData && static_cast<double>(g) == noData)) {
                line[x] = qRgba(0, 0, 0, 0);
                continue;
            }
            maxId = std::max(maxId, static_cast<int>(g));
            // Steps of the golden angle keep consecutive IDs far apart on the colour circle: 1, 2
            // and 3 get the hues 137, 275 and 52.
            const int hue = static_cast<int>(std::fmod(g * 137.50776405003785, 360.0));
            line[x] = QColor::fromHsv(hue, 205, 245, 255).rgba();
        }
    }
    return image;
}

// The band roles and the gap-ID flag have to be set before the preview is made from them. When the
// preview fails, name, path, CRS and band fields are already filled, while the image fields are
// not.
bool tarvikLoadRasterLayer(const QString& path, RasterLayerRecord& record, QString& error)
{
    ensure_gdal_registered();
    // Declared before the dataset, so it is destroyed after it and is still in place while the
    // file closes.
    QuietGdalErrors quiet;
    DatasetPtr dataset(GDALDataset::FromHandle(
        GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
    if (!dataset) {
        error = QStringLiteral("GDAL could not open the raster.");
        return false;
    }
    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    if (width <= 0 || height <= 0) {
        error = QStringLiteral("Raster has invalid dimensions.");
        return false;
    }
    record.name = QFileInfo(path).fileName();
    record.path = path;

    const char* wkt = dataset->GetProjectionRef();
    if (wkt && *wkt) {
        OGRSpatialReference srs;
        if (srs.importFromWkt(wkt) == OGRERR_NONE) {
            record.crs = crsTextOf(srs);
            // Keeps the file's own reference apart from crs; the project CRS code falls back to it
            // when crs is blank.
            record.fileCrs = record.crs;
        }
    }

    const int bandCount = dataset->GetRasterCount();
    record.bands = bandCount;
    record.imagery = bandCount > 2;
    if (bandCount < 3) {
        record.palette = 14;
    } else {
        record.palette = -1;
        // Zero means that no band was found for the role, which cannot clash with a band number.
        int red = 0, green = 0, blue = 0, nir = 0;
        for (int b = 1; b <= bandCount; ++b) {
            GDALRasterBand* band = dataset->GetRasterBand(b);
            switch (band->GetColorInterpretation()) {
            case GCI_RedBand:
                red = b;
                break;
            case GCI_GreenBand:
                green = b;
                break;
            case GCI_BlueBand:
                blue = b;
                break;
            default:
                break;
            }
            // Tested outside the switch, since a description can name near infrared whatever the
            // colour tag says. The last matching band wins.
            if (isNearInfrared(band))
                nir = b;
        }
        // A file tagged blue, green, red in that order gets red 3, green 2 and blue 1; an untagged
        // one gets 1, 2, 3. nirBand has no such fallback and stays 0.
        record.redBand = red > 0 ? red : 1;
        record.greenBand = green > 0 ? green : 2;
        record.blueBand = blue > 0 ? blue : 3;
        record.nirBand = nir;
    }

    const QString description = bandOneDescription(dataset.get());
    record.gapIds = description.contains(QStringLiteral("gap ID"), Qt::CaseInsensitive);
    const Preview preview = makePreview(dataset.get(), record, record.gapIds);
    if (preview.image.isNull()) {
        error = QStringLiteral("Could not create a raster preview.");
        return false;
    }
    applyPreview(record, preview);
    record.bandDescription = description;

    double g[6];
    if (dataset->GetGeoTransform(g) == CE_None) {
        // This is the corner opposite the origin. With the origin 500000, 4000000, pixels of 2 by
        // -2 and 1000 x 500 of them, it lies at 502000, 3999000. Since y usually falls from line
        // to line, min and max put the bounds in order.
        const double farX = g[0] + width * g[1] + height * g[2];
        const double farY = g[3] + width * g[4] + height * g[5];
        record.minX = std::min(g[0], farX);
        record.maxX = std::max(g[0], farX);
        record.minY = std::min(g[3], farY);
        record.maxY = std::max(g[3], farY);
        record.hasExtent = true;
    }
    return true;
}

// The record keeps rendered images but no raw values, so the file is read again. Only the preview
// fields and a non-empty description are renewed; CRS, band roles, extent and the gap-ID flag stay
// as loaded or edited.
bool tarvikRebuildRasterPreview(RasterLayerRecord& record, QString& error)
{
    if (record.path.isEmpty()) {
        error = QStringLiteral("Raster has no source path.");
        return false;
    }
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    DatasetPtr dataset(GDALDataset::FromHandle(
        GDALOpenEx(record.path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
    if (!dataset) {
        error = QStringLiteral("GDAL could not reopen the raster.");
        return false;
    }
    const QString description = bandOneDescription(dataset.get());
    const Preview preview = makePreview(dataset.get(), record, record.gapIds);
    dataset.reset();
    if (preview.image.isNull()) {
        error = QStringLiteral("Could not create raster preview.");
        return false;
    }
    applyPreview(record, preview);
    if (!description.isEmpty())
        record.bandDescription = description;
    return true;
}

// Adds x and y behind the points already present; heights are dropped.
void tarvikAppendCurvePoints(const OGRSimpleCurve* curve, std::vector<QPointF>& vertices)
{
    if (!curve)
        return;
    const int n = curve->getNumPoints();
    vertices.reserve(vertices.size() + static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        vertices.emplace_back(curve->getX(i), curve->getY(i));
}

// One feature may fill several entries: a polygon with one hole gives two closed elements, both
// with the same value and attributes.
void tarvikAppendGeometryFeatures(const OGRGeometry* geometry, std::vector<QtVectorFeature>& features, double value,
                                  const QMap<QString, QString>& attributes)
{
    if (!geometry)
        return;
    // The returned reference points into features and may dangle after the next push_back, so each
    // use fills its vertices before another element is requested.
    auto element = [&](bool closed) -> QtVectorFeature& {
        QtVectorFeature f;
        f.attributes = attributes; // implicitly shared between the elements of one feature
        f.value = value;
        f.closed = closed;
        features.push_back(std::move(f));
        return features.back();
    };
    // wkbFlatten strips the Z and M flags, so a 3D line string reaches the same case as a flat
    // one.
    switch (wkbFlatten(geometry->getGeometryType())) {
    case wkbPoint: {
        const auto* p = geometry->toPoint();
        element(false).vertices.emplace_back(p->getX(), p->getY());
        break;
    }
    case wkbLineString:
        tarvikAppendCurvePoints(geometry->toLineString(), element(false).vertices);
        break;
    case wkbLinearRing:
        tarvikAppendCurvePoints(geometry->toLinearRing(), element(true).vertices);
        break;
    case wkbPolygon: {
        const OGRPolygon* polygon = geometry->toPolygon();
        if (const OGRLinearRing* exterior = polygon->getExteriorRing())
            tarvikAppendCurvePoints(exterior, element(true).vertices);
        for (int i = 0; i < polygon->getNumInteriorRings(); ++i)
            tarvikAppendCurvePoints(polygon->getInteriorRing(i), element(true).vertices);
        break;
    }
    case wkbMultiLineString:
    case wkbMultiPolygon:
    case wkbGeometryCollection: {
        const OGRGeometryCollection* collection = geometry->toGeometryCollection();
        for (int i = 0; i < collection->getNumGeometries(); ++i)
            tarvikAppendGeometryFeatures(collection->getGeometryRef(i), features, value, attributes);
        break;
    }
    default:
        break;
    }
}

bool tarvikLoadVectorLayer(const QString& path, VectorLayerRecord& record, QString& error)
{
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    DatasetPtr dataset(GDALDataset::FromHandle(
        GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
    if (!dataset) {
        error = QStringLiteral("GDAL/OGR could not open the vector layer.");
        return false;
    }
    // The record holds one CRS, that of the first layer that declares one;
    // the geometries of a layer in another CRS (a GeoPackage may hold several)
    // are reprojected into it as they are read.
    std::unique_ptr<OGRSpatialReference> recordSrs;
    for (int l = 0; l < dataset->GetLayerCount(); ++l) {
        OGRLayer* layer = dataset->GetLayer(l);
        if (!layer)
            continue;
        // Starts null for each layer and stays so when the layer has no usable reference or the
        // same one as the record; its coordinates are then taken as they stand.
        std::unique_ptr<OGRCoordinateTransformation, void (*)(OGRCoordinateTransformation*)> transformation(
            nullptr, &OGRCoordinateTransformation::DestroyCT);
        const OGRSpatialReference* layerSrs = layer->GetSpatialRef();
        if (layerSrs && !isUndefinedReference(*layerSrs)) {
            // The layer owns its reference and crsTextOf changes the one it is given, hence the
            // clone. The x-first axis order matches the order in which vertices are stored.
            std::unique_ptr<OGRSpatialReference> srs(layerSrs->Clone());
            srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            if (!recordSrs) {
                record.crs = crsTextOf(*srs);
                recordSrs = std::move(srs);
            } else if (!srs->IsSame(recordSrs.get())) {
                transformation.reset(OGRCreateCoordinateTransformation(srs.get(), recordSrs.get()));
                if (!transformation) {
                    error = QStringLiteral("The layer %1 (%2) could not be reprojected to the CRS of the file's first "
                                           "layer (%3).")
                                .arg(QString::fromUtf8(layer->GetName()), crsTextOf(*srs), record.crs);
                    return false;
                }
            }
        }
        layer->ResetReading();
        for (OGRFeatureUniquePtr feature(layer->GetNextFeature()); feature; feature.reset(layer->GetNextFeature())) {
            // The geometry is changed in place inside the feature, so the GetGeometryRef call at
            // the end of the loop delivers reprojected coordinates. A feature without geometry
            // passes on and adds attribute names but no elements.
            if (OGRGeometry* geometry = feature->GetGeometryRef(); geometry && transformation &&
                                                                    geometry->transform(transformation.get()) != OGRERR_NONE) {
                error = QStringLiteral("A feature of the layer %1 could not be reprojected to the CRS of the file's "
                                       "first layer (%2).")
                            .arg(QString::fromUtf8(layer->GetName()), record.crs);
                return false;
            }
            // NaN marks a feature without a gap ID, so that it cannot be confused with an ID of 0.
            double value = std::numeric_limits<double>::quiet_NaN();
            const int gapField = feature->GetFieldIndex("gap_id");
            if (gapField >= 0 && feature->IsFieldSetAndNotNull(gapField)) {
                value = feature->GetFieldAsDouble(gapField);
                record.hasGapIds = true;
            }
            QMap<QString, QString> attributes;
            const OGRFeatureDefn* definition = feature->GetDefnRef();
            for (int f = 0; f < definition->GetFieldCount(); ++f) {
                const OGRFieldDefn* field = definition->GetFieldDefn(f);
                const QString name = QString::fromUtf8(field->GetNameRef());
                if (name.isEmpty())
                    continue;
                // Names keep the order of their first appearance. They are gathered from features,
                // so an empty layer adds none.
                if (!record.attributeNames.contains(name, Qt::CaseSensitive))
                    record.attributeNames.append(name);
                const OGRFieldType type = field->GetType();
                // When layers share a field name, the type met last stays; 0 covers types such as
                // text and dates.
                record.attributeTypes[name] = (type == OFTInteger || type == OFTInteger64) ? kVectorAttributeInteger
                                              : type == OFTReal                            ? kVectorAttributeReal
                                                                                           : 0;
                // Null and unset fields get no entry, which keeps them distinct from empty text.
                if (feature->IsFieldSetAndNotNull(f))
                    attributes.insert(name, QString::fromUtf8(feature->GetFieldAsString(f)));
            }
            tarvikAppendGeometryFeatures(feature->GetGeometryRef(), record.features, value, attributes);
        }
    }
    dataset.reset();
    record.name = QFileInfo(path).fileName();
    record.path = path;
    // The gap colouring follows the presence of gap IDs.
    record.colorByGapId = record.hasGapIds;
    return true;
}

} // namespace tarvik
