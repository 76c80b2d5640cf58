/*
 * A plug-in's JSON parameter schema becomes form widgets, the accepted form becomes a JSON
 * request, and the plug-in's response becomes layers in the main window. The name-to-widget map
 * joins the first two steps: the row builder fills it and the value reader turns it back into
 * JSON. The run goes strictly in order, and each check that fails reports and returns before the
 * scene is touched. Layers, views and the modified mark change only after the plug-in has run
 * successfully.
 */
#include "plugins_ui/plugin_tool.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "plugins/plugin_requests.h"
#include "plugins/processing_plugin_manager.h"
#include "scene/scene_model.h"
#include "tools/standalone_input.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Spin boxes clamp to their range, and Qt's default upper bound for a double is 99.99, so a schema
// default of 250 would be cut without this wider limit.
constexpr double kParameterLimit = 1'000'000'000.0;

// The text form of a JSON default, for string parameters.
QString defaultText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // 17 significant digits are enough to read the same double back, at the price of longer text:
    // 0.1 shows as 0.10000000000000001.
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    // Compact JSON has no line breaks, so an array such as [1,2] fits a single-line edit.
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    // A null or absent default ends here and leaves the field blank.
    return {};
}

} // namespace

QString tarvikPluginProjectCrs(const TarvikMainWindow& window)
{
    // The CRS recorded for the first source, else the project's.
    QString crs;
    // The test guards front(), which must not be called on an empty list. The lookup uses the
    // absolute form of the path, so a relative source path is resolved against the working
    // directory first.
    if (!window.sceneModel->source_paths.empty())
        crs = window.crsOfFile(
            QFileInfo(QString::fromStdString(window.sceneModel->source_paths.front().string())).absoluteFilePath());
    return crs.isEmpty() ? window.projectCrsText() : crs;
}

// The rows are parented through the form, so the form should already sit on a widget that owns
// them. The returned map only borrows the pointers and must not outlive that widget.
QMap<QString, QWidget*> tarvikBuildPluginParameterRows(QFormLayout* form, const QJsonArray& schema)
{
    QMap<QString, QWidget*> widgets;
    for (const QJsonValue& element : schema) {
        const QJsonObject parameter = element.toObject();
        const QString name = parameter.value(QStringLiteral("name")).toString();
        // The name stands in when the label is missing or is not a string; a label given as an
        // empty string stays empty.
        const QString label = parameter.value(QStringLiteral("label")).toString(name);
        const QString type = parameter.value(QStringLiteral("type")).toString();
        const QJsonValue initial = parameter.value(QStringLiteral("default"));
        QWidget* widget = nullptr;
        if (type == QLatin1String("double")) {
            auto* spin = new QDoubleSpinBox;
            spin->setRange(-kParameterLimit, kParameterLimit);
            // Range and decimals are set before the value because setValue clamps and rounds with
            // the settings in force. With four decimals, a default of 0.123456 is held and sent as
            // 0.1235.
            spin->setDecimals(4);
            spin->setValue(initial.toDouble(0.0));
            widget = spin;
        } else if (type == QLatin1String("integer")) {
            auto* spin = new QSpinBox;
            spin->setRange(-1'000'000'000, 1'000'000'000);
            // toInt falls back to 0 for anything that is not a whole number, so a default of 2.5
            // or "7" starts the box at 0.
            spin->setValue(initial.toInt(0));
            widget = spin;
        } else if (type == QLatin1String("boolean")) {
            auto* box = new QCheckBox;
            // Only a JSON boolean counts here; the string "true" leaves the box unchecked.
            box->setChecked(initial.toBool(false));
            widget = box;
        } else {
            // Any other type name, including a missing one or one in different case, gets a text
            // field, so an unknown type still yields an editable row.
            widget = new QLineEdit(defaultText(initial));
        }
        widget->setObjectName(name);
        form->addRow(label, widget);
        widgets.insert(name, widget);
    }
    return widgets;
}

// The widget's class decides the JSON type, not the schema: spin boxes give numbers, check boxes
// give booleans, and line edits give strings. An array default shown as [1,2] therefore goes out
// as the string "[1,2]". The four classes do not derive from one another, so the order of the
// casts does not matter.
QJsonObject tarvikPluginParameterValues(const QMap<QString, QWidget*>& widgets)
{
    QJsonObject values;
    for (auto it = widgets.cbegin(); it != widgets.cend(); ++it) {
        if (const auto* real = qobject_cast<const QDoubleSpinBox*>(it.value()))
            values.insert(it.key(), real->value());
        else if (const auto* whole = qobject_cast<const QSpinBox*>(it.value()))
            values.insert(it.key(), whole->value());
        else if (const auto* box = qobject_cast<const QCheckBox*>(it.value()))
            values.insert(it.key(), box->isChecked());
        else if (const auto* text = qobject_cast<const QLineEdit*>(it.value()))
            values.insert(it.key(), text->text());
    }
    return values;
}

void tarvikRunProcessingPluginTool(TarvikMainWindow& window, const QString& pluginId, const QString& mode,
                                   const QString& outputFolder)
{
    const ProcessingPluginInfo* found = ProcessingPluginManager::instance().find(pluginId);
    if (found == nullptr) {
        QMessageBox::warning(&window, QStringLiteral("Plugin Tool"), QStringLiteral("The selected plugin is not installed."));
        return;
    }
    // A copy: the registry may change while the dialog is open.
    const ProcessingPluginInfo info = *found;
    // The point cloud requirement is checked before the dialog opens, so nobody fills in a form
    // that cannot be run. Case is ignored, so "Point_Cloud" counts too.
    const bool needsCloud = info.inputs.contains(QStringLiteral("point_cloud"), Qt::CaseInsensitive);
    if (needsCloud && window.sceneModel->source_paths.empty()) {
        QMessageBox::warning(&window, info.name,
                             QStringLiteral("This plugin requires an ALS point cloud. Open one before running it."));
        return;
    }

    // The dialog lives on the stack and owns its children, so the parameter widgets and the
    // display check box stay readable after exec() returns, until this function ends.
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("PluginToolDialog"));
    dialog.setWindowTitle(info.name);
    auto* layout = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(info.description);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* form = new QFormLayout(content);
    const QMap<QString, QWidget*> widgets = tarvikBuildPluginParameterRows(form, info.parameters);
    // The content is handed over only after its layout and rows exist; a scroll area does not show
    // a widget properly when its layout is added later.
    scroll->setWidget(content);
    layout->addWidget(scroll);
    auto* display = new QCheckBox(QStringLiteral("Load generated spatial products into the display"));
    display->setObjectName(QStringLiteral("displayOutputs"));
    display->setChecked(true);
    display->setToolTip(QStringLiteral(
        "Point clouds, rasters, and vectors are loaded automatically. Tables and other files are listed in Products."));
    layout->addWidget(display);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return;

    const QJsonObject parameters = tarvikPluginParameterValues(widgets);
    const bool displayOutputs = display->isChecked();
    const QString folder =
        outputFolder.isEmpty() ? tarvikPluginStandaloneOutputFolder(window.projectFolder(), info.name) : outputFolder;
    // mkpath also succeeds for a folder that already exists, so a repeated run into the same
    // folder passes. The empty path is tested first and counts as a failure.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        const QString message = QStringLiteral("Could not create the plug-in's output folder for ") + info.name;
        window.appendLog(QStringLiteral("Plugin failed: ") + message);
        QMessageBox::warning(&window, info.name, message);
        return;
    }
    const QJsonObject request = tarvikPluginStandaloneRequest(mode, tarvikPluginRequestInputs(window),
                                                              tarvikPluginProjectCrs(window), folder, parameters,
                                                              displayOutputs);

    QString response;
    QString error;
    // The request travels as UTF-8 JSON text. On failure the error text goes to both the log and a
    // message box, and the response is not looked at.
    if (!ProcessingPluginManager::instance().run(
            info.id, QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), response, error)) {
        window.appendLog(QStringLiteral("Plugin failed: ") + info.name + QStringLiteral(" | ") + error);
        QMessageBox::warning(&window, info.name, error);
        return;
    }

    // The display choice is used twice: in the request, for the plug-in to see, and here, for the
    // plan that sets each product's display flag.
    const PluginProductPlan plan = tarvikPlanPluginProducts(response, displayOutputs);
    // A missing product is only logged; the remaining ones are still handled.
    for (const QString& missing : plan.missingPaths)
        window.appendLog(QStringLiteral("Plugin returned a missing product: ") + missing);
    int loaded = 0;
    QStringList clouds;
    for (const PluginProductPlan::Product& product : plan.products) {
        if (!product.display)
            continue;
        switch (product.kind) {
        case PluginProductPlan::Kind::Raster:
            if (window.addRasterLayer(product.path, false))
                ++loaded;
            break;
        case PluginProductPlan::Kind::Vector:
            if (window.addVectorLayer(product.path, false))
                ++loaded;
            break;
        // Clouds are gathered rather than loaded here, so that they all go through one load call
        // after the loop.
        case PluginProductPlan::Kind::PointCloud: clouds << product.path; break;
        case PluginProductPlan::Kind::Listed: break;
        }
    }
    // The colour mode and its revision change only when the load succeeds, so a failed load keeps
    // the current colouring.
    if (!clouds.isEmpty() && tarvikLoadStandaloneInputFiles(window, clouds)) {
        window.sceneModel->colorMode = 3; // fixed class colours
        ++window.sceneModel->colorRevision;
        ++loaded;
    }
    // The hook is optional, hence the test. The refreshes come after all the loading, so they run
    // once for the whole set of products.
    if (window.refreshProductsTreeHook)
        window.refreshProductsTreeHook();
    window.refreshLayerTree();
    window.refreshViews(4);
    window.markProjectModified(QStringLiteral("plugin products generated"));
    window.appendLog(QStringLiteral("Plugin completed: ") + info.name + QStringLiteral(" | ") + response);
    // The folder is filled in last because arg() replaces the lowest-numbered marker in the text
    // so far: a folder name containing "%2" would be altered if it went in earlier. The first
    // number counts listed products as well as spatial ones.
    QMessageBox::information(&window, info.name,
                             QStringLiteral("Plugin completed.\n\n%1 product(s) registered; %2 spatial product(s) "
                                            "loaded into the display.\nProducts: %3")
                                 .arg(plan.products.size())
                                 .arg(loaded)
                                 .arg(folder));
}

} // namespace tarvik
