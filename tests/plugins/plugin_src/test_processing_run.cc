// The run of the processing plug-in the loader and run tests load (its
// metadata: test_processing_plugin.cc). It reads the request's parameters:
//   "crash": true  -> aborts the process
//   "fail": text   -> returns false with that text
//   "fill": true   -> fills the whole response buffer without a terminator
//   "outputs": []  -> answers with these outputs
//   otherwise      -> writes the request to <output_directory>/request.json and
//                     a 4 x 4 GeoTIFF "sample.tif" at ("origin_x", "origin_y")
//                     in the request's CRS, and answers with both.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gdal.h>
#include <cpl_string.h>
#include <ogr_srs_api.h>

namespace {

// Plays whichever part a request asks for, so one library can act as a plug-in that works,
// refuses, crashes or fills its buffer. The exported run function parses the request, lets the
// first matching parameter settle the outcome, and otherwise echoes the request and has
// writeRaster build a small raster. Results and failure reasons both reach the caller through
// answer, in the same buffer, and the returned bool tells them apart.
bool answer(char* buffer, std::uint64_t size, const QByteArray& text)
{
    // Copies at most size - 1 bytes and pads shorter text with zeros, so size must be at least 1.
    // The last byte is left as the caller set it.
    std::strncpy(buffer, text.constData(), static_cast<std::size_t>(size) - 1);
    return true;
}

bool writeRaster(const QString& path, const QJsonObject& request, const QJsonObject& parameters)
{
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr)
        return false;
    GDALDatasetH dataset = GDALCreate(driver, QFile::encodeName(path).constData(), 4, 4, 1, GDT_Float32, nullptr);
    if (dataset == nullptr)
        return false;
    const double cell = parameters.value(QStringLiteral("cell")).toDouble(1.0);
    // The request gives the lower left corner, while GDAL wants the upper left one and a negative
    // row step. With origin_y 5017773.5 and cell 2 the top edge is 5017781.5, and four rows lead
    // back down to 5017773.5.
    double transform[6] = {parameters.value(QStringLiteral("origin_x")).toDouble(), cell, 0.0,
                           parameters.value(QStringLiteral("origin_y")).toDouble() + 4 * cell, 0.0, -cell};
    GDALSetGeoTransform(dataset, transform);
    const QByteArray crs = request.value(QStringLiteral("project_crs")).toString().toUtf8();
    // An empty CRS, or one GDAL cannot interpret, leaves the raster without a projection but does
    // not fail the run.
    if (!crs.isEmpty()) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        char* wkt = nullptr;
        if (OSRSetFromUserInput(srs, crs.constData()) == OGRERR_NONE && OSRExportToWkt(srs, &wkt) == OGRERR_NONE)
            GDALSetProjection(dataset, wkt);
        CPLFree(wkt);
        OSRDestroySpatialReference(srs);
    }
    float values[16];
    for (int i = 0; i < 16; ++i)
        values[i] = static_cast<float>(i);
    const bool ok = GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 4, 4, values, 4, 4, GDT_Float32, 0, 0) ==
                    CE_None;
    // Closing flushes the dataset to disk, so it has to happen before the caller reports the file
    // as a product.
    GDALClose(dataset);
    return ok;
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool tarvik_processing_plugin_run_v2(const char* requestText,
                                                                                     char* response,
                                                                                     std::uint64_t size)
{
    const QJsonObject request = QJsonDocument::fromJson(QByteArray(requestText)).object();
    const QJsonObject parameters = request.value(QStringLiteral("parameters")).toObject();
    if (parameters.value(QStringLiteral("crash")).toBool())
        std::abort();
    // Tested by presence, not by value, so even an empty text makes the run fail.
    if (parameters.contains(QStringLiteral("fail"))) {
        answer(response, size, parameters.value(QStringLiteral("fail")).toString().toUtf8());
        return false;
    }
    if (parameters.value(QStringLiteral("fill")).toBool()) {
        std::memset(response, 'x', static_cast<std::size_t>(size));
        return true;
    }
    // The outputs go back exactly as given and no file is written, which lets a test name products
    // that exist or are absent.
    if (parameters.contains(QStringLiteral("outputs")))
        return answer(response, size,
                      QJsonDocument(QJsonObject{{QStringLiteral("outputs"), parameters.value(QStringLiteral("outputs"))}})
                          .toJson(QJsonDocument::Compact));
    const QString folder = request.value(QStringLiteral("output_directory")).toString();
    QFile echo(folder + QStringLiteral("/request.json"));
    // Writes the raw text rather than the parsed object, so a test reads back exactly what the
    // plug-in received.
    if (!echo.open(QIODevice::WriteOnly) || echo.write(requestText, static_cast<qint64>(std::strlen(requestText))) < 0) {
        answer(response, size, "Could not write request.json");
        return false;
    }
    echo.close();
    const QString raster = folder + QStringLiteral("/sample.tif");
    if (!writeRaster(raster, request, parameters)) {
        answer(response, size, "Could not write sample.tif");
        return false;
    }
    const QJsonArray outputs{QJsonObject{{QStringLiteral("path"), raster}, {QStringLiteral("type"), QStringLiteral("raster")}}};
    return answer(response, size,
                  QJsonDocument(QJsonObject{{QStringLiteral("outputs"), outputs}}).toJson(QJsonDocument::Compact));
}
