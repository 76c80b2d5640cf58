#pragma once
// The pieces every tool dialog of a run shares: the input page at its top
// (which checked sources, or which DTM, the run works on) with its check after
// OK, the "Output" group that offers to save the product at the tool's default
// place under the project, and the common preparation and modal execution of
// the dialog. Everything is bound to the run's context, so a tool body builds
// its own widgets and hands the dialog to these functions.

#include <QString>

#include "scene/project_crs.h" // tarvikSameCrs, which tool bodies compare rasters with

class QDialog;
class QGroupBox;
class QLineEdit;
class QWidget;

namespace tarvik {

struct ToolRunContext;

// Products of standalone runs live under <project>/Standalone/Products.
// Extension of a tool's product: ".tif", ".geojson", ".csv" or ".laz".
QString tarvikToolOutputExtension(const QString& tool);
// The folder under Standalone/Products and the file name of a tool's product.
QString tarvikToolOutputFolder(const QString& tool);
QString tarvikToolOutputFileName(const QString& tool);
// <projectFolder>/Standalone/Products/<folder>/<file name>.
QString tarvikToolDefaultOutputPath(const QString& projectFolder, const QString& tool);
// The save-dialog filter that matches the product's extension.
QString tarvikToolOutputFileFilter(const QString& tool);

// The same for the running tool, under the window's project folder.
QString toolDefaultOutputPath(const ToolRunContext& run);
QString toolOutputFileFilter(const ToolRunContext& run);
// The product path of a saving run: the chosen path or the default, completed
// with the filter's extension, stored back in the run, its folder created.
QString toolPreparedOutputPath(ToolRunContext& run);

// The "Output" group: "Save output after processing" (unticked), the path
// field starting at the default path and "Browse..."; field and button are
// enabled only while the box is ticked. Ticking stores the run's save flag;
// editing the field stores its trimmed text as the run's output path.
QGroupBox* buildToolOutputGroup(ToolRunContext& run, QWidget* parent);
// What "Browse..." does with the chosen file name: an empty choice (the save
// dialog was cancelled) changes nothing.
void applyToolOutputChoice(ToolRunContext& run, QLineEdit& pathField, const QString& chosen);

// Adds the input page as the first row (form layout) or first widget (box
// layout) of the dialog when the run is interactive and on the checked inputs
// and the tool is not "Virtual Forest", "Create Virtual Forest" or "Clip Point
// Cloud": the DTM source choice for a DTM analysis tool, else the checklist of
// the resident cloud's source files.
void buildToolInputPage(ToolRunContext& run, QDialog& dialog);
// What "Browse..." of the DTM source does with the chosen GeoTIFF: an empty
// choice changes nothing.
void applyDtmInputChoice(ToolRunContext& run, QLineEdit& pathField, const QString& chosen);
// The check after OK: resolves the checked sources into the run's input
// (which must then be wholly resident) or makes sure a DTM is there. False
// after telling the user why.
bool resolveToolInput(ToolRunContext& run);

// Called on every tool dialog once its widgets are built: input page, normal
// resizable window frame, layout spacing, scroll area and screen-fitted size.
void prepareToolDialog(ToolRunContext& run, QDialog& dialog, int width = 640, int height = 820);
// Shows the dialog modally; true only when it was accepted and the input
// check passed, and then the run has started (its start line is written).
// A rejected dialog marks the run cancelled.
bool execToolDialog(ToolRunContext& run, QDialog& dialog);

} // namespace tarvik
