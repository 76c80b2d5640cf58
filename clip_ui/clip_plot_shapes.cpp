#include "clip_ui/clip_plot_shapes.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace tarvik {

namespace {

const QString kShapesKey = QStringLiteral("clip/pointPlotShapes");

QJsonObject storedShapes(const QSettings& settings)
{
    const QJsonDocument doc = QJsonDocument::fromJson(settings.value(kShapesKey).toByteArray());
    return doc.isObject() ? doc.object() : QJsonObject{};
}

} // namespace

void loadPointPlotShapes()
{
    const QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    const QJsonObject shapes = storedShapes(settings);
    for (auto it = shapes.begin(); it != shapes.end(); ++it) {
        const QJsonObject value = it.value().toObject();
        PointPlotShape shape;
        shape.square = value.value(QStringLiteral("square")).toBool(false);
        shape.size = value.value(QStringLiteral("size")).toDouble(0.0);
        shape.field = value.value(QStringLiteral("field")).toString().toStdString();
        remember_point_plot_shape(std::filesystem::path(it.key().toStdString()), shape);
    }
}

void savePointPlotShape(const QString& path, const PointPlotShape& shape)
{
    const std::filesystem::path file(path.toStdString());
    remember_point_plot_shape(file, shape);
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    QJsonObject shapes = storedShapes(settings);
    // The member is named by the registry's key, the file's absolute path with
    // its letter case kept: Linux file names are case-sensitive, and a
    // lower-cased name would no longer find a file such as Plots/Centres.shp
    // after a restart.
    shapes.insert(QString::fromStdString(normalize_plot_shape_key(file)),
                  QJsonObject{{QStringLiteral("square"), shape.square},
                              {QStringLiteral("size"), shape.size},
                              {QStringLiteral("field"), QString::fromStdString(shape.field)}});
    settings.setValue(kShapesKey, QJsonDocument(shapes).toJson(QJsonDocument::Compact));
}

} // namespace tarvik
