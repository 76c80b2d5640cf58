/*
 * Collects the scene's source paths and file-backed layers for a plug-in request, without changing
 * the scene.
 */
#include "tools/plugin_request_inputs.h"

#include <QFileInfo>

#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

PluginRequestInputs tarvikPluginRequestInputs(const TarvikMainWindow& window)
{
    PluginRequestInputs inputs;
    const QtSceneModel& model = *window.sceneModel;
    // Source paths are passed on as stored; only the layer paths below are made absolute.
    for (const std::filesystem::path& path : model.source_paths)
        inputs.pointClouds << QString::fromStdString(path.string());
    for (const RasterLayerRecord& raster : model.rasters)
        if (!raster.path.isEmpty())
            inputs.rasters.append({QFileInfo(raster.path).absoluteFilePath(), raster.name, raster.role});
    // Vector layers supply no role here, so that field stays empty.
    for (const VectorLayerRecord& vector : model.vectors)
        if (!vector.path.isEmpty())
            inputs.vectors.append({QFileInfo(vector.path).absoluteFilePath(), vector.name, QString()});
    return inputs;
}

} // namespace tarvik
