#pragma once
// The standalone run of a processing plug-in from the Plugins menu: the
// "Plugin Tool" dialog built from the plug-in's parameter schema, the request,
// the run and the handling of the products it reports. The request and the
// product plan are plugins/plugin_requests.h.

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include "plugins/plugin_requests.h"
#include "tools/plugin_request_inputs.h"

class QFormLayout;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// The CRS recorded for the first loaded source, else the project's CRS text.
QString tarvikPluginProjectCrs(const TarvikMainWindow& window);

// One row per parameter of a schema, in schema order; the returned map names
// each parameter's widget, a later parameter of the same name replacing an
// earlier one (both rows are shown, only the later one is sent).
QMap<QString, QWidget*> tarvikBuildPluginParameterRows(QFormLayout* form, const QJsonArray& schema);
// The values of those widgets, by parameter name.
QJsonObject tarvikPluginParameterValues(const QMap<QString, QWidget*>& widgets);

// The whole run from a menu entry: dialog, request, run, products, summary.
// `outputFolder` empty means the default folder.
void tarvikRunProcessingPluginTool(TarvikMainWindow& window, const QString& pluginId, const QString& mode,
                                   const QString& outputFolder);

} // namespace tarvik
