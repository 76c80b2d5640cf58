/*
 * Puts modal dialogs in front of raster operations: CSV tables to grids, merging, clipping, and
 * assigning or reprojecting a CRS. A show function builds the dialog and reads its widgets, and a
 * separate function does the work from plain arguments: it calls the raster routine under a wait
 * cursor, warns on failure and, on success, logs, optionally loads the result and marks the
 * project modified. Merge, clip and the CRS tools check their fields while the dialog is open and
 * run after it has closed. The CSV tool converts inside its OK handler instead, so a failure
 * leaves the dialog open with its entries. Choices such as policy, compression and resampling are
 * passed on as combo box indexes, which ties the order of the entries to the routines that receive
 * them.
 */
#include "raster_vector_ui/raster_tool_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextStream>
#include <QVBoxLayout>

#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>

#include "cli/cli_args.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "project/project_paths.h"
#include "runtime/gdal_registration.h"
#include "runtime/number_text.h"
#include "scene/scene_model.h"
#include "terrain/raster_tools.h"
#include "views/map_canvas.h"
#include "window/crs_search_box.h"
#include "window/main_window.h"
#include "window/window_rules.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

QString nativePath(const QString& path) { return QDir::toNativeSeparators(path); }

void warn(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

// A line edit with a "Browse..." button at its right that picks a GeoTIFF to write.
QLineEdit* outputRow(QFormLayout* form, QWidget* parent, const QString& label, const QString& dialogTitle,
                     const QString& initial)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* edit = new QLineEdit(initial, row);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), row);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    form->addRow(label, row);
    // The handler runs long after this function has returned, so it captures the pointers and the
    // title by value. The edit is the context object: the connection ends when the edit is
    // destroyed.
    QObject::connect(browse, &QPushButton::clicked, edit, [edit, parent, dialogTitle] {
        const QString chosen =
            QFileDialog::getSaveFileName(parent, dialogTitle, edit->text(), QStringLiteral("GeoTIFF (*.tif *.tiff)"));
        // A cancelled file dialog returns an empty string; the path already in the field is then
        // kept.
        if (!chosen.isEmpty())
            edit->setText(chosen);
    });
    return edit;
}

// Connects the selector's three change signals to `refresh`.
void onInputChanged(const RasterInputSelector& selector, QObject* context, const std::function<void()>& refresh)
{
    // The combo boxes send the new index, which the wrapper drops because `refresh` takes no
    // argument. Each connection holds its own copy of `refresh`, so what it captures must be
    // pointers or values that outlive this call.
    QObject::connect(selector.source, &QComboBox::currentIndexChanged, context, [refresh](int) { refresh(); });
    QObject::connect(selector.layer, &QComboBox::currentIndexChanged, context, [refresh](int) { refresh(); });
    // editingFinished fires on Enter or loss of focus, not per keystroke, so half-typed paths do
    // not cause a raster to be opened. Text set by code does not raise it.
    QObject::connect(selector.file, &QLineEdit::editingFinished, context, refresh);
}

// isFile() is false for a folder as well as for a missing path, so a folder typed as input is
// refused here.
bool inputExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

QString tarvikRasterToolOutput(const QString& projectFolder, const QString& input, const QString& suffix,
                               const QString& fallbackName)
{
    // The trailing slash matters, because the file name is joined on with a plain +. With project
    // folder /p, input /data/dem.v2.tif and suffix _clip.tif the result is
    // /p/Standalone/Products/Raster/dem.v2_clip.tif: completeBaseName() takes off only the last
    // extension.
    const QString folder = QDir(projectFolder).filePath(QStringLiteral("Standalone/Products/Raster/"));
    // Only a blank input uses the fallback name. The clip and CRS dialogs test the path before
    // calling, so they pass an empty fallback.
    if (input.trimmed().isEmpty())
        return folder + fallbackName;
    return folder + QFileInfo(input).completeBaseName() + suffix;
}

bool tarvikConfirmRasterOutput(TarvikMainWindow& window, const QString& title, const QStringList& inputs,
                               const QString& output)
{
    // The source check comes before the replace question, so the user is never asked to confirm
    // overwriting the raster that is about to be read. Callers pass the output already trimmed.
    for (const QString& input : inputs) {
        if (cli_paths_name_same_file(tarvikFsPath(input), tarvikFsPath(output))) {
            warn(&window, title, QStringLiteral("The output must be different from the source raster."));
            return false;
        }
    }
    if (QFileInfo::exists(output)) {
        // No is the default button, so pressing Enter keeps the existing raster. Closing the box
        // counts as a refusal too, since anything but Yes returns false.
        const auto answer =
            QMessageBox::question(&window, QStringLiteral("Replace output"),
                                  QStringLiteral("The output raster already exists. Replace it?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }
    return true;
}

// --- CSV to Grid -----------------------------------------------------------------------------

void tarvikSelectColumnByAliases(const QStringList& headers, QComboBox* combo, const QStringList& aliases)
{
    if (!combo)
        return;
    // The aliases form the outer loop, so their order sets the priority, not the order of the
    // headers. For headers x, y, center_x and the X aliases, center_x is chosen because it is
    // tried before x. When nothing matches, the combo box keeps its current entry.
    for (const QString& alias : aliases) {
        // The anchors demand the whole name, so the alias x does not match max_x, and escaping
        // makes the alias plain text. Case is ignored: X matches x.
        const QRegularExpression whole(QStringLiteral("^") + QRegularExpression::escape(alias) + QStringLiteral("$"),
                                       QRegularExpression::CaseInsensitiveOption);
        for (const QString& name : headers) {
            if (whole.match(name).hasMatch()) {
                // The lookup uses the header's own spelling and is case-sensitive, so in a table
                // with both X and x the entry selected is the header that matched.
                combo->setCurrentIndex(combo->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive));
                return;
            }
        }
    }
}

// Fills both coordinate combo boxes and the tick list from the first line of the table, then
// guesses X and Y. It clears them before opening the file, so an unreadable path leaves them empty
// instead of showing the columns of the previous table.
void tarvikCsvToGridGuessColumns(const QString& tablePath, QComboBox* xCombo, QComboBox* yCombo, QListWidget* columns)
{
    xCombo->clear();
    yCombo->clear();
    columns->clear();
    QFile file(tablePath.trimmed());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    std::string header = file.readLine().toStdString();
    // readLine() keeps the line ending. Left in place, it would become part of the last column
    // name, which would then match neither an alias nor the coordinate list.
    while (!header.empty() && (header.back() == '\n' || header.back() == '\r'))
        header.pop_back();
    QStringList names;
    // The separator is worked out from the header itself and the line is split with it, so the
    // names come from the same pair of helpers whatever separator the table uses.
    for (const std::string& name : split_csv_line(header, csv_separator_for_header(header)))
        names.append(QString::fromStdString(name));
    // Names treated as position rather than measurement. They are written in lower case because
    // the test below lowers the header name before looking it up.
    static const QStringList coordinates = {QStringLiteral("col"),      QStringLiteral("row"),
                                            QStringLiteral("center_x"), QStringLiteral("center_y"),
                                            QStringLiteral("centre_x"), QStringLiteral("centre_y"),
                                            QStringLiteral("x"),        QStringLiteral("y")};
    for (const QString& name : names) {
        xCombo->addItem(name);
        yCombo->addItem(name);
        auto* item = new QListWidgetItem(name, columns);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // An item shows a check box only once it has a check state, so this line is needed as well
        // as the flag above.
        item->setCheckState(Qt::Unchecked);
        // The grey is just a hint: the item keeps its check box and can still be converted.
        // "Center_X" is greyed as well as "center_x".
        if (coordinates.contains(name.toLower()))
            item->setForeground(QColor(140, 140, 140));
    }
    // Runs after the combo boxes are filled, as the choice is made by finding the entry. Adding
    // the first entry has already selected it, so that one stays selected if no alias fits.
    tarvikSelectColumnByAliases(names, xCombo,
                                {QStringLiteral("center_x"), QStringLiteral("centre_x"), QStringLiteral("x"),
                                 QStringLiteral("easting"), QStringLiteral("x_center")});
    tarvikSelectColumnByAliases(names, yCombo,
                                {QStringLiteral("center_y"), QStringLiteral("centre_y"), QStringLiteral("y"),
                                 QStringLiteral("northing"), QStringLiteral("y_center")});
}

// Translates the Qt arguments into a CsvToGridRequest and the result back. It shows no message and
// sets no cursor; both are left to the caller, which gets the reason for a failure in `error`.
// Both output arguments are emptied first, so nothing from an earlier run remains in them.
bool tarvikConvertCsvToGrid(TarvikMainWindow& window, const QString& table, const QString& xColumn,
                            const QString& yColumn, const QStringList& columns, double cellSize, const QString& crs,
                            const QString& outputFolder, QStringList& written, QString& error)
{
    written.clear();
    error.clear();
    CsvToGridRequest request;
    request.table = tarvikFsPath(table);
    request.x_column = xColumn.toStdString();
    request.y_column = yColumn.toStdString();
    for (const QString& c : columns)
        request.value_columns.push_back(c.toStdString());
    // The dialog offers 0 as "Automatic (from the table spacing)", so 0 is a legitimate value here
    // and is passed on unchanged.
    request.cell_size = cellSize;
    request.crs = crs.toStdString();
    request.output_folder = tarvikFsPath(outputFolder);
    CsvToGridResult result;
    std::string message;
    const bool ok = csv_to_grid(request, result, message);
    // Copied before the success test, so the caller also learns of rasters listed in the result of
    // a run that failed.
    for (const fs::path& p : result.written)
        written.append(QString::fromStdString(p.string()));
    if (!ok) {
        error = QString::fromStdString(message);
        return false;
    }
    // The log takes the cell size and grid dimensions from the result, not the request. With the
    // automatic setting the request holds 0, which would say nothing about the grid that was made.
    window.appendLog(QStringLiteral("CSV to Grid: %1 raster(s) from %2 | %3 x %4 cells at %5 | CRS %6 | %7")
                         .arg(written.size())
                         .arg(QFileInfo(table).fileName())
                         .arg(result.columns)
                         .arg(result.rows)
                         .arg(QString::fromStdString(format_number(result.cell_size)))
                         .arg(crs.trimmed().isEmpty() ? QStringLiteral("not set") : crs)
                         .arg(nativePath(outputFolder)));
    return true;
}

void tarvikShowCsvToGridTool(TarvikMainWindow& window)
{
    // The dialog is on the stack and exec() blocks, so the widgets and the pointers captured by
    // the handlers stay valid until this function returns.
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("CsvToGridDialog"));
    dialog.setWindowTitle(QStringLiteral("CSV to Grid"));
    dialog.resize(720, 640);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Convert a table of regularly spaced cell centres - for example a Grid "
                                            "Metrics grid_metrics.csv - into GeoTIFF rasters, one per chosen column."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    auto* tableRow = new QHBoxLayout;
    auto* table = new QLineEdit(&dialog);
    table->setObjectName(QStringLiteral("CsvToGridTable"));
    auto* browseTable = new QPushButton(QStringLiteral("Browse..."), &dialog);
    tableRow->addWidget(table, 1);
    tableRow->addWidget(browseTable);
    form->addRow(QStringLiteral("CSV table"), tableRow);
    auto* xCombo = new QComboBox(&dialog);
    xCombo->setObjectName(QStringLiteral("CsvToGridX"));
    form->addRow(QStringLiteral("X column"), xCombo);
    auto* yCombo = new QComboBox(&dialog);
    yCombo->setObjectName(QStringLiteral("CsvToGridY"));
    form->addRow(QStringLiteral("Y column"), yCombo);
    auto* cell = new QDoubleSpinBox(&dialog);
    cell->setObjectName(QStringLiteral("CsvToGridCellSize"));
    cell->setRange(0.0, 100000.0);
    cell->setDecimals(4);
    cell->setSuffix(QStringLiteral(" m"));
    // A spin box shows its special text in place of the number at the minimum of its range. The
    // minimum must stay 0.0 for the automatic choice to appear and to be passed on as 0.
    cell->setSpecialValueText(QStringLiteral("Automatic (from the table spacing)"));
    cell->setValue(0.0);
    form->addRow(QStringLiteral("Cell size"), cell);
    auto* columns = new QListWidget(&dialog);
    columns->setObjectName(QStringLiteral("CsvToGridColumns"));
    columns->setMinimumHeight(220);
    form->addRow(QStringLiteral("Columns to convert"), columns);
    auto* selectRow = new QHBoxLayout;
    auto* selectAll = new QPushButton(QStringLiteral("Select all"), &dialog);
    auto* unselectAll = new QPushButton(QStringLiteral("Unselect all"), &dialog);
    selectRow->addWidget(selectAll);
    selectRow->addWidget(unselectAll);
    selectRow->addStretch(1);
    form->addRow(QString(), selectRow);

    auto* crs = new QComboBox(&dialog);
    crs->setObjectName(QStringLiteral("CsvToGridCrs"));
    crs->setEditable(true);
    // With an editable box, Enter would by default add the typed text as an entry. NoInsert keeps
    // the list as built, so a typed code is recognised by differing from the text of the current
    // entry.
    crs->setInsertPolicy(QComboBox::NoInsert);
    crs->setToolTip(QStringLiteral(
        "The CRS written into every GeoTIFF. Pick one or type an EPSG code (e.g. EPSG:26910)."));
    const QString projectCrs = window.projectCrsText().trimmed();
    // Entries pair a readable label with the bare CRS as data. The project's CRS goes in first
    // when there is one, which makes it the default through index 0; otherwise the default is to
    // write no CRS.
    if (!projectCrs.isEmpty())
        crs->addItem(QStringLiteral("Project point-cloud CRS - ") + projectCrs, projectCrs);
    // The empty data string is what the OK handler passes on for this entry, and the log then says
    // "not set".
    crs->addItem(QStringLiteral("(no CRS written)"), QString());
    const char* const fixed[][2] = {{"NAD83 / UTM zone 10N - EPSG:26910", "EPSG:26910"},
                                    {"NAD83 / UTM zone 19N - EPSG:26919", "EPSG:26919"},
                                    {"WGS 84 / UTM zone 10N - EPSG:32610", "EPSG:32610"},
                                    {"SIRGAS 2000 / UTM 22S - EPSG:31982", "EPSG:31982"},
                                    {"SIRGAS 2000 / UTM 23S - EPSG:31983", "EPSG:31983"},
                                    {"WGS 84 geographic - EPSG:4326", "EPSG:4326"}};
    // The first string of a pair is the label shown and the second the code used. OK replaces the
    // label with the code.
    for (const auto& entry : fixed)
        crs->addItem(QString::fromLatin1(entry[0]), QString::fromLatin1(entry[1]));
    crs->setCurrentIndex(0);
    form->addRow(QStringLiteral("Projection (CRS)"), crs);

    auto* folderRow = new QHBoxLayout;
    auto* folder = new QLineEdit(QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/CsvToGrid")),
                                 &dialog);
    folder->setObjectName(QStringLiteral("CsvToGridFolder"));
    auto* browseFolder = new QPushButton(QStringLiteral("Browse..."), &dialog);
    folderRow->addWidget(folder, 1);
    folderRow->addWidget(browseFolder);
    form->addRow(QStringLiteral("Output folder"), folderRow);
    auto* add = new QCheckBox(QStringLiteral("Add the rasters to Layers when done"), &dialog);
    add->setChecked(true);
    form->addRow(QString(), add);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Create rasters"));
    layout->addWidget(buttons);

    QDialog* d = &dialog;
    // Wrapped in a lambda because two events need it: a file picked with Browse and a path typed
    // by hand.
    const auto guess = [table, xCombo, yCombo, columns] {
        tarvikCsvToGridGuessColumns(table->text(), xCombo, yCombo, columns);
    };
    QObject::connect(browseTable, &QPushButton::clicked, d, [d, table, guess] {
        const QString chosen = QFileDialog::getOpenFileName(d, QStringLiteral("Choose a CSV table"), QString(),
                                                            QStringLiteral("Tables (*.csv *.txt *.tsv);;All files (*.*)"));
        if (chosen.isEmpty())
            return;
        // Setting the text in code does not raise editingFinished, so the columns have to be read
        // explicitly after this line.
        table->setText(chosen);
        guess();
    });
    QObject::connect(table, &QLineEdit::editingFinished, d, guess);
    const auto checkAll = [columns](Qt::CheckState state) {
        for (int i = 0; i < columns->count(); ++i)
            columns->item(i)->setCheckState(state);
    };
    QObject::connect(selectAll, &QPushButton::clicked, d, [checkAll] { checkAll(Qt::Checked); });
    QObject::connect(unselectAll, &QPushButton::clicked, d, [checkAll] { checkAll(Qt::Unchecked); });
    QObject::connect(browseFolder, &QPushButton::clicked, d, [d, folder] {
        const QString chosen = QFileDialog::getExistingDirectory(d, QStringLiteral("Output folder"), folder->text(),
                                                                 QFileDialog::ShowDirsOnly);
        if (!chosen.isEmpty())
            folder->setText(chosen);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    TarvikMainWindow* w = &window;
    // Collects the ticked columns, settles the CRS text and converts while the dialog is still
    // open. Only a successful run reaches accept(); with no column ticked, or on failure, the user
    // can correct the entries and try again.
    QObject::connect(buttons, &QDialogButtonBox::accepted, d,
                     [w, d, table, xCombo, yCombo, cell, columns, crs, folder, add] {
        QStringList chosen;
        for (int i = 0; i < columns->count(); ++i)
            if (columns->item(i)->checkState() == Qt::Checked)
                chosen.append(columns->item(i)->text());
        if (chosen.isEmpty()) {
            QMessageBox::information(d, QStringLiteral("CSV to Grid"), QStringLiteral("Tick at least one column to convert."),
                                     QMessageBox::Ok);
            return;
        }
        const int current = crs->currentIndex();
        // Typing in an editable combo box does not move its current index, so the index alone
        // cannot be relied on. If the text still equals the current entry, its data is used: "WGS
        // 84 geographic - EPSG:4326" gives EPSG:4326. If EPSG:2154 was typed instead, the texts
        // differ and it is taken as it stands.
        QString crsText = crs->currentText().trimmed();
        if (current >= 0 && crs->currentText() == crs->itemText(current))
            crsText = crs->itemData(current).toString();
        QStringList written;
        QString error;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool ok = tarvikConvertCsvToGrid(*w, table->text().trimmed(), xCombo->currentText(),
                                               yCombo->currentText(), chosen, cell->value(), crsText,
                                               folder->text().trimmed(), written, error);
        // Restored before any message box opens, so the box does not appear under a wait cursor.
        // Each setOverrideCursor() needs one matching restore, since Qt keeps the cursors on a
        // stack.
        QApplication::restoreOverrideCursor();
        if (!ok) {
            warn(d, QStringLiteral("CSV to Grid"), error);
            return;
        }
        if (add->isChecked()) {
            // The layers are added one by one, and the tree and views are refreshed once after the
            // loop rather than per raster.
            for (const QString& path : written)
                w->addRasterLayer(path, false);
            w->refreshLayerTree();
            w->refreshViews(0);
        }
        QMessageBox::information(d, QStringLiteral("CSV to Grid"),
                                 QStringLiteral("Created %1 raster(s) in\n%2")
                                     .arg(written.size())
                                     .arg(nativePath(folder->text().trimmed())),
                                 QMessageBox::Ok);
        d->accept();
    });
    dialog.exec();
}

// --- Merge -------------------------------------------------------------------------------------

void tarvikMergeRasterAddFile(QListWidget* list, const QString& path)
{
    if (!list || path.isEmpty())
        return;
    // The absolute path is the item's identity and what the merge later reads; the file name is
    // only its label. a/dem.tif and b/dem.tif are therefore both listed under the same label and
    // told apart by their tooltips.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // A path already in the list is ignored without a message, so picking a layer or file twice
    // does not merge it twice.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == absolute)
            return;
    auto* item = new QListWidgetItem(QFileInfo(path).fileName(), list);
    item->setData(Qt::UserRole, absolute);
    item->setToolTip(absolute);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // New items start ticked. Unticking leaves a raster in the list but out of the merge.
    item->setCheckState(Qt::Checked);
}

// Merges the inputs in the order given and returns true only when the raster was written. Failures
// of the checks and of the merge are reported on the main window, because the dialog is already
// closed by then.
bool tarvikRunMergeRaster(TarvikMainWindow& window, const QStringList& inputs, int policy, const QString& output,
                          bool load)
{
    // Reached when each raster in the dialog is unticked. It returns without a message and before
    // any path is looked at.
    if (inputs.isEmpty())
        return false;
    const QString title = QStringLiteral("Merge Raster Files");
    const QString out = output.trimmed();
    // The output is compared with each input before the merge starts, since all of them are still
    // to be read when the output is created.
    for (const QString& input : inputs) {
        if (cli_paths_name_same_file(tarvikFsPath(input), tarvikFsPath(out))) {
            warn(&window, title, QStringLiteral("The output must be different from the source rasters."));
            return false;
        }
    }
    std::vector<fs::path> paths;
    for (const QString& input : inputs)
        paths.push_back(tarvikFsPath(input));
    std::string error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The index becomes the enumerator directly, so the entries of the policy box must follow the
    // order of RasterMergePolicy. The clamp keeps the cast in range: -1, meaning no selection,
    // becomes 0, the last valid value.
    const bool ok = merge_rasters(paths, static_cast<RasterMergePolicy>(std::clamp(policy, 0, 2)), tarvikFsPath(out), error);
    QApplication::restoreOverrideCursor();
    if (!ok) {
        warn(&window, title, QString::fromStdString(error));
        return false;
    }
    window.appendLog(QStringLiteral("Raster merge complete: %1 input raster(s) -> %2").arg(inputs.size()).arg(nativePath(out)));
    if (load)
        window.addRasterLayer(out, true);
    window.markProjectModified(QStringLiteral("Merged rasters"));
    return true;
}

void tarvikShowMergeRasterTool(TarvikMainWindow& window)
{
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("MergeRasterDialog"));
    dialog.setWindowTitle(QStringLiteral("Merge Raster Files"));
    dialog.resize(760, 620);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Combine file-backed raster layers or rasters selected from the computer into "
                                            "one GeoTIFF. Rasters must use the same CRS, pixel size, and north-up "
                                            "orientation."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addWidget(new QLabel(QStringLiteral("Input rasters"), &dialog));
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("MergeRasterInputs"));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(list, 1);
    const std::vector<RasterLayerRecord>& rasters = window.sceneModel->rasters;
    // The list starts with the scene's rasters that have a file on disk. A layer without a path,
    // or whose file is gone, is skipped because the merge reads from files.
    for (const RasterLayerRecord& r : rasters)
        if (!r.path.isEmpty() && QFileInfo::exists(r.path))
            tarvikMergeRasterAddFile(list, r.path);

    auto* row = new QHBoxLayout;
    auto* fromLayers = new QPushButton(QStringLiteral("Add from Layers..."), &dialog);
    auto* addFiles = new QPushButton(QStringLiteral("Add files..."), &dialog);
    auto* remove = new QPushButton(QStringLiteral("Remove selected"), &dialog);
    auto* clear = new QPushButton(QStringLiteral("Clear"), &dialog);
    for (QPushButton* b : {fromLayers, addFiles, remove, clear})
        row->addWidget(b);
    row->addStretch(1);
    layout->addLayout(row);

    auto* form = new QFormLayout;
    auto* policy = new QComboBox(&dialog);
    policy->setObjectName(QStringLiteral("MergeRasterPolicy"));
    // The order of these entries is the policy number passed to the merge. For the first one the
    // order of the list matters too, as later rasters lie on top.
    policy->addItems({QStringLiteral("Last valid value (later rasters on top)"),
                      QStringLiteral("Maximum valid value (useful for canopy surfaces)"),
                      QStringLiteral("Average valid values")});
    form->addRow(QStringLiteral("Overlap policy"), policy);
    // With no project folder the default is a relative path, so it resolves against the current
    // working directory of the program.
    const QString defaultOutput = window.projectFolderPath.isEmpty()
                                      ? QStringLiteral("Products/merged_raster.tif")
                                      : QDir(window.projectFolderPath).filePath(QStringLiteral("Products/merged_raster.tif"));
    QLineEdit* output = outputRow(form, &dialog, QStringLiteral("Output GeoTIFF"), QStringLiteral("Output merged raster"),
                                  defaultOutput);
    output->setObjectName(QStringLiteral("MergeRasterOutput"));
    layout->addLayout(form);
    auto* load = new QCheckBox(QStringLiteral("Load merged raster into the project"), &dialog);
    load->setChecked(true);
    layout->addWidget(load);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Merge rasters"));
    layout->addWidget(buttons);

    QDialog* d = &dialog;
    TarvikMainWindow* w = &window;
    // Opens a second dialog over the first to pick from the scene's rasters, under the same file
    // test as the initial fill. The list is read anew at each click. Rasters already in the merge
    // list may be picked again, as the add function ignores them.
    QObject::connect(fromLayers, &QPushButton::clicked, d, [d, w, list] {
        QDialog picker(d);
        picker.setWindowTitle(QStringLiteral("Select raster layers"));
        auto* pickerLayout = new QVBoxLayout(&picker);
        auto* layers = new QListWidget(&picker);
        layers->setSelectionMode(QAbstractItemView::ExtendedSelection);
        for (const RasterLayerRecord& r : w->sceneModel->rasters) {
            if (r.path.isEmpty() || !QFileInfo::exists(r.path))
                continue;
            auto* item = new QListWidgetItem(QStringLiteral("%1 \u2014 %2").arg(r.name, QFileInfo(r.path).fileName()), layers);
            item->setData(Qt::UserRole, QFileInfo(r.path).absoluteFilePath());
        }
        pickerLayout->addWidget(layers);
        auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &picker);
        pickerLayout->addWidget(box);
        QObject::connect(box, &QDialogButtonBox::accepted, &picker, &QDialog::accept);
        QObject::connect(box, &QDialogButtonBox::rejected, &picker, &QDialog::reject);
        // `layers` belongs to the picker, which lives until the end of this handler, so its
        // selected items can still be read after exec() has returned.
        if (picker.exec() == QDialog::Accepted)
            for (QListWidgetItem* item : layers->selectedItems())
                tarvikMergeRasterAddFile(list, item->data(Qt::UserRole).toString());
    });
    QObject::connect(addFiles, &QPushButton::clicked, d, [d, list] {
        const QStringList files =
            QFileDialog::getOpenFileNames(d, QStringLiteral("Add raster files"), QString(),
                                          QStringLiteral("Raster files (*.tif *.tiff *.img *.vrt);;All files (*.*)"));
        for (const QString& f : files)
            tarvikMergeRasterAddFile(list, f);
    });
    // Deleting a QListWidgetItem also takes it out of its list. selectedItems() returns a separate
    // list of pointers, so the deletions do not disturb the iteration.
    QObject::connect(remove, &QPushButton::clicked, d, [list] { qDeleteAll(list->selectedItems()); });
    QObject::connect(clear, &QPushButton::clicked, d, [list] { list->clear(); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    // Checks the fields and then just closes the dialog; the merge itself starts after exec()
    // returns. A failed check leaves the dialog open with its list intact.
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, [d, list, output] {
        if (list->count() == 0) {
            warn(d, QStringLiteral("Merge Raster Files"), QStringLiteral("Add at least one raster."));
            return;
        }
        if (output->text().trimmed().isEmpty()) {
            warn(d, QStringLiteral("Merge Raster Files"), QStringLiteral("Choose an output GeoTIFF."));
            return;
        }
        d->accept();
    });
    if (dialog.exec() != QDialog::Accepted)
        return;
    QStringList inputs;
    // Walks the list from top to bottom, so its order becomes the merge order: under the first
    // policy a raster further down covers those above it.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            inputs.append(list->item(i)->data(Qt::UserRole).toString());
    tarvikRunMergeRaster(window, inputs, policy->currentIndex(), output->text(), load->isChecked());
}

// --- Clip --------------------------------------------------------------------------------------

bool tarvikRasterCornerExtent(const QString& path, std::array<double, 4>& extent, bool* opened)
{
    // Set before the first return, so the caller finds a defined value on each path out. Null is
    // allowed for callers that do not need to know.
    if (opened)
        *opened = false;
    if (path.isEmpty())
        return false;
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser ds(GDALOpenEx(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    // Recorded apart from the return value because a raster can open and yet have no geotransform.
    // The clip dialog treats the two failures differently.
    if (opened)
        *opened = static_cast<bool>(ds);
    double g[6];
    // On failure GDAL still fills the array with a default transform, so the return code has to be
    // tested. `extent` is left unchanged in that case.
    if (!ds || GDALGetGeoTransform(ds.get(), g) != CE_None)
        return false;
    const double w = GDALGetRasterXSize(ds.get());
    const double h = GDALGetRasterYSize(ds.get());
    // The corners are the pixel positions (0,0), (w,0), (0,h) and (w,h) put through the
    // geotransform. All four are needed because with rotation terms any of them can be the
    // outermost.
    const double xs[4] = {g[0], g[0] + w * g[1], g[0] + h * g[2], g[0] + w * g[1] + h * g[2]};
    const double ys[4] = {g[3], g[3] + w * g[4], g[3] + h * g[5], g[3] + w * g[4] + h * g[5]};
    // The order is minimum X, minimum Y, maximum X, maximum Y. For 100 by 50 pixels with origin
    // 500000, 4200000 and steps 10 and -10, X runs from 500000 to 501000 and Y from 4199500 to
    // 4200000. The negative row step puts the origin at the maximum Y, which is why the minimum is
    // searched for and not assumed.
    extent = {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
              *std::max_element(ys, ys + 4)};
    return true;
}

// Converts the map view's corners from scene to source coordinates, value by value. Positions 0
// and 2 are X and use shiftX, 1 and 3 are Y and use shiftY; mixing them up would move the clip
// area without any error.
std::array<double, 4> tarvikMapViewDataExtent(const std::array<double, 4>& view, double shiftX, double shiftY,
                                              double scale)
{
    return {tarvikSourceCoordinate(view[0], scale, shiftX), tarvikSourceCoordinate(view[1], scale, shiftY),
            tarvikSourceCoordinate(view[2], scale, shiftX), tarvikSourceCoordinate(view[3], scale, shiftY)};
}

// Clips with an extent in the raster's own coordinates, ordered minimum X, minimum Y, maximum X,
// maximum Y. It does not test that order; the dialog has done so. False means that the user
// declined to replace a file or that a warning was shown.
bool tarvikRunClipRaster(TarvikMainWindow& window, const QString& input, const QString& output,
                         const std::array<double, 4>& extent, int compression, bool load)
{
    const QString title = QStringLiteral("Clip Raster");
    const QString out = output.trimmed();
    if (!tarvikConfirmRasterOutput(window, title, {input}, out))
        return false;
    std::string error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // `compression` is the index from the dialog's box, so the entries DEFLATE, LZW and None must
    // keep the order that clip_raster expects.
    const bool ok = clip_raster(tarvikFsPath(input), tarvikFsPath(out), extent[0], extent[1], extent[2], extent[3], compression, error);
    QApplication::restoreOverrideCursor();
    if (!ok) {
        warn(&window, title, QString::fromStdString(error));
        return false;
    }
    window.appendLog(QStringLiteral("Raster clip complete: ") + nativePath(out));
    if (load)
        window.addRasterLayer(out, true);
    window.markProjectModified(QStringLiteral("Clipped raster"));
    return true;
}

void tarvikShowClipRasterTool(TarvikMainWindow& window)
{
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("ClipRasterDialog"));
    dialog.setWindowTitle(QStringLiteral("Clip Raster"));
    dialog.resize(720, 560);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(
        QStringLiteral("Create a new GeoTIFF from a rectangular portion of a raster. The source raster is never modified."),
        &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    const RasterInputSelector selector = tarvikBuildRasterInputSelector(layout, &dialog, window.sceneModel->rasters);

    auto* params = new QGroupBox(QStringLiteral("Clip parameters"), &dialog);
    auto* paramForm = new QFormLayout(params);
    auto* source = new QComboBox(params);
    source->setObjectName(QStringLiteral("ClipRasterExtentSource"));
    source->addItems({QStringLiteral("Input raster extent"), QStringLiteral("Current 2D map view"),
                      QStringLiteral("Custom extent")});
    paramForm->addRow(QStringLiteral("Extent source"), source);
    // The order of the fields matches the extent arrays, so both can be walked with one index:
    // minimum X, minimum Y, maximum X, maximum Y.
    std::array<QDoubleSpinBox*, 4> fields{};
    const char* const names[4] = {"Minimum X", "Minimum Y", "Maximum X", "Maximum Y"};
    for (int i = 0; i < 4; ++i) {
        fields[static_cast<std::size_t>(i)] = new QDoubleSpinBox(params);
        QDoubleSpinBox* f = fields[static_cast<std::size_t>(i)];
        // Builds the object name from the label without its space, giving for instance
        // ClipRasterMinimumX. Changing a label therefore changes the name the field is found by.
        f->setObjectName(QStringLiteral("ClipRaster") + QString::fromLatin1(names[i]).remove(QLatin1Char(' ')));
        // A QDoubleSpinBox runs from 0 to 99.99 by default and silently clamps what it is given,
        // so map coordinates and negative values need the wider range. It must be set before any
        // value is.
        f->setRange(-1e15, 1e15);
        f->setDecimals(6);
        f->setKeyboardTracking(false);
        paramForm->addRow(QString::fromLatin1(names[i]), f);
    }
    layout->addWidget(params);

    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    QLineEdit* output = outputRow(outputForm, &dialog, QStringLiteral("Output GeoTIFF"), QStringLiteral("Output clipped raster"),
                                  QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/Raster/clipped_raster.tif")));
    output->setObjectName(QStringLiteral("ClipRasterOutput"));
    auto* compression = new QComboBox(outputGroup);
    compression->setObjectName(QStringLiteral("ClipRasterCompression"));
    compression->addItems({QStringLiteral("DEFLATE"), QStringLiteral("LZW"), QStringLiteral("None")});
    outputForm->addRow(QStringLiteral("Compression"), compression);
    auto* load = new QCheckBox(QStringLiteral("Load clipped raster into Layers"), outputGroup);
    load->setChecked(true);
    outputForm->addRow(load);
    layout->addWidget(outputGroup);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Clip raster"));
    layout->addWidget(buttons);

    TarvikMainWindow* w = &window;
    QDialog* d = &dialog;
    // Fills the extent fields and proposes an output name for the chosen raster. With no raster
    // chosen it leaves everything as it is.
    const auto defaultOutput = [w, selector, fields, output] {
        const QString path = selector.selectedPath();
        if (path.isEmpty())
            return;
        // A file that does not open changes nothing; one without a
        // geotransform keeps the fields and still gets its default output.
        std::array<double, 4> extent{};
        bool opened = false;
        // The extent is written to the fields only when it could be read; `opened` then decides
        // about the output name on its own.
        if (tarvikRasterCornerExtent(path, extent, &opened))
            for (std::size_t i = 0; i < 4; ++i)
                fields[i]->setValue(extent[i]);
        if (!opened)
            return;
        output->setText(tarvikRasterToolOutput(w->projectFolder(), path, QStringLiteral("_clip.tif"), QString()));
    };
    // Only "Custom extent", index 2, makes the fields editable. Choosing it writes no values, so
    // the numbers of the previous source remain as a starting point for editing.
    const auto sourceChanged = [w, fields, defaultOutput](int index) {
        for (QDoubleSpinBox* f : fields)
            f->setEnabled(index == 2);
        if (index == 0) {
            // The map view is read once, at the moment of the choice; later panning does not move
            // the extent. Without a map canvas the fields keep their values.
            defaultOutput();
        } else if (index == 1 && w->mapCanvas) {
            const QtSceneModel& scene = *w->sceneModel;
            const std::array<double, 4> e =
                tarvikMapViewDataExtent(w->mapCanvas->visibleMapExtent(), scene.shiftX, scene.shiftY, scene.scale);
            for (std::size_t i = 0; i < 4; ++i)
                fields[i]->setValue(e[i]);
        }
    };
    // A new input refreshes the fields only while the extent comes from the input raster. With the
    // map view or a custom extent chosen, the extent and the output name are left as they are.
    onInputChanged(selector, d, [source, defaultOutput] {
        if (source->currentIndex() == 0)
            defaultOutput();
    });
    QObject::connect(source, &QComboBox::currentIndexChanged, d, sourceChanged);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, [d, selector, fields, output] {
        const QString title = QStringLiteral("Clip Raster");
        if (!inputExists(selector.selectedPath())) {
            warn(d, title, QStringLiteral("Select a valid input raster."));
            return;
        }
        // Both comparisons are strict, so an area of zero width or height is refused: minimum X 10
        // with maximum X 10 does not pass.
        if (!(fields[2]->value() > fields[0]->value() && fields[3]->value() > fields[1]->value())) {
            warn(d, title, QStringLiteral("The clip extent is invalid."));
            return;
        }
        if (output->text().trimmed().isEmpty()) {
            warn(d, title, QStringLiteral("Choose an output GeoTIFF."));
            return;
        }
        d->accept();
    });
    // The selector may already point to a raster when the dialog is built, and no signal reports
    // that, so the fields and output name are filled by hand here.
    defaultOutput();
    // The extent source stands at index 0 from the start and so has sent no change signal. This
    // call brings the fields into the matching disabled state.
    sourceChanged(0);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Read after the dialog has closed but before it is destroyed, so the widgets still hold the
    // accepted values. The spin boxes round to six decimals, and the rounded numbers are what the
    // clip receives.
    tarvikRunClipRaster(window, selector.selectedPath(), output->text(),
                        {fields[0]->value(), fields[1]->value(), fields[2]->value(), fields[3]->value()},
                        compression->currentIndex(), load->isChecked());
}

// --- CRS ---------------------------------------------------------------------------------------

bool tarvikRunAssignRasterCrs(TarvikMainWindow& window, const QString& input, const QString& output,
                              const QString& crs, bool load)
{
    const QString title = QStringLiteral("Assign Raster CRS");
    const QString out = output.trimmed();
    if (!tarvikConfirmRasterOutput(window, title, {input}, out))
        return false;
    // The WKT itself is not used; the conversion serves as a test that the text names a CRS. An
    // unrecognised one returns false without a message, as the dialog has already warned about it.
    // assign_raster_crs then gets the original text.
    QString wkt;
    if (!tarvikCrsToWkt(crs, wkt))
        return false;
    std::string error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool ok = assign_raster_crs(tarvikFsPath(input), tarvikFsPath(out), crs.toStdString(), error);
    QApplication::restoreOverrideCursor();
    if (!ok) {
        warn(&window, title, QString::fromStdString(error));
        return false;
    }
    window.appendLog(QStringLiteral("Raster CRS assigned: ") + crs + QStringLiteral(" -> ") + nativePath(out));
    if (load)
        window.addRasterLayer(out, true);
    window.markProjectModified(QStringLiteral("Assigned raster CRS"));
    return true;
}

// Has the same outline as assigning a CRS, but creates the output folder first and does not test
// the two CRS texts itself. Both must be recognised, which the dialog checks before it closes.
bool tarvikRunReprojectRaster(TarvikMainWindow& window, const QString& input, const QString& output,
                              const QString& sourceCrs, const QString& targetCrs, int resampling, bool load)
{
    const QString title = QStringLiteral("Reproject Raster");
    const QString out = output.trimmed();
    if (!tarvikConfirmRasterOutput(window, title, {input}, out))
        return false;
    std::error_code ec;
    // A bare file name such as out.tif has no parent path, and then there is no folder to create.
    // The error_code form does not throw when creation fails; success is judged by what
    // reproject_raster returns.
    if (tarvikFsPath(out).has_parent_path())
        fs::create_directories(tarvikFsPath(out).parent_path(), ec);
    std::string error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // `resampling` is the index from the dialog's box. It comes last, after the error text, so the
    // two must not be swapped when the call is edited.
    const bool ok = reproject_raster(tarvikFsPath(input), tarvikFsPath(out), sourceCrs.toStdString(), targetCrs.toStdString(),
                                     error, resampling);
    QApplication::restoreOverrideCursor();
    if (!ok) {
        warn(&window, title, QString::fromStdString(error));
        return false;
    }
    window.appendLog(QStringLiteral("Raster reprojected: ") + sourceCrs + QStringLiteral(" -> ") + targetCrs +
                     QStringLiteral(" | ") + nativePath(out));
    if (load)
        window.addRasterLayer(out, true);
    window.markProjectModified(QStringLiteral("Reprojected raster"));
    return true;
}

namespace {

// The two CRS dialogs share one layout; `reproject` picks the second's rows.
void showRasterCrsTool(TarvikMainWindow& window, bool reproject)
{
    const QString title = reproject ? QStringLiteral("Reproject Raster") : QStringLiteral("Assign Raster CRS");
    const QString suffix = reproject ? QStringLiteral("_reprojected.tif") : QStringLiteral("_assigned_crs.tif");
    QDialog dialog(&window);
    dialog.setObjectName(reproject ? QStringLiteral("ReprojectRasterDialog") : QStringLiteral("AssignRasterCrsDialog"));
    dialog.setWindowTitle(title);
    dialog.resize(720, reproject ? 540 : 500);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(
        reproject ? QStringLiteral("Transform a raster into another coordinate reference system and save a new GeoTIFF. "
                                   "The source raster is preserved.")
                  : QStringLiteral("Assign a coordinate reference system to the existing raster coordinates. Pixel "
                                   "positions are not transformed. A new GeoTIFF is created and the source remains "
                                   "unchanged."),
        &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    const std::vector<RasterLayerRecord>& rasters = window.sceneModel->rasters;
    const RasterInputSelector selector = tarvikBuildRasterInputSelector(layout, &dialog, rasters);

    auto* params = new QGroupBox(reproject ? QStringLiteral("Reprojection parameters") : QStringLiteral("CRS parameters"),
                                 &dialog);
    auto* form = new QFormLayout(params);
    // These pointers also tell the two modes apart: `detected` is set only when assigning,
    // `target` and `resampling` only when reprojecting. The handlers below test them for null
    // instead of capturing `reproject`.
    QLabel* detected = nullptr;
    // One box serves both modes: the source CRS when reprojecting, the CRS to write when
    // assigning. The form row and object name added further down give it its role.
    QComboBox* first = new QComboBox(params);
    QComboBox* target = nullptr;
    QComboBox* resampling = nullptr;
    tarvikCrsSearchBox(first, rasters);
    window.fillCrsChoices(first, true);
    if (reproject) {
        first->setObjectName(QStringLiteral("ReprojectRasterSourceCrs"));
        form->addRow(QStringLiteral("Source CRS"), first);
        target = new QComboBox(params);
        target->setObjectName(QStringLiteral("ReprojectRasterTargetCrs"));
        tarvikCrsSearchBox(target, rasters);
        window.fillCrsChoices(target, false);
        form->addRow(QStringLiteral("Target CRS"), target);
        resampling = new QComboBox(params);
        resampling->setObjectName(QStringLiteral("ReprojectRasterResampling"));
        // The index of the entry goes to reproject_raster as the resampling number, so the order
        // must be kept.
        resampling->addItems({QStringLiteral("Nearest neighbor"), QStringLiteral("Bilinear"), QStringLiteral("Cubic"),
                              QStringLiteral("Lanczos")});
        // Bilinear, at index 1, is preselected; without this line the box would start at nearest
        // neighbour.
        resampling->setCurrentIndex(1);
        form->addRow(QStringLiteral("Resampling"), resampling);
    } else {
        detected = new QLabel(QStringLiteral("Not detected"), params);
        detected->setObjectName(QStringLiteral("AssignRasterCrsDetected"));
        detected->setWordWrap(true);
        form->addRow(QStringLiteral("Detected source CRS"), detected);
        first->setObjectName(QStringLiteral("AssignRasterCrsChoice"));
        form->addRow(QStringLiteral("CRS to assign"), first);
    }
    layout->addWidget(params);

    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    QLineEdit* output = outputRow(
        outputForm, &dialog, QStringLiteral("Output GeoTIFF"),
        reproject ? QStringLiteral("Output reprojected raster") : QStringLiteral("Output raster with assigned CRS"),
        QDir(window.projectFolder())
            .filePath(reproject ? QStringLiteral("Standalone/Products/Raster/raster_reprojected.tif")
                                : QStringLiteral("Standalone/Products/Raster/raster_assigned_crs.tif")));
    output->setObjectName(reproject ? QStringLiteral("ReprojectRasterOutput") : QStringLiteral("AssignRasterCrsOutput"));
    auto* load = new QCheckBox(reproject ? QStringLiteral("Load reprojected raster into Layers")
                                         : QStringLiteral("Load output raster into Layers"),
                               outputGroup);
    load->setChecked(true);
    outputForm->addRow(load);
    layout->addWidget(outputGroup);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(reproject ? QStringLiteral("Reproject raster")
                                                             : QStringLiteral("Assign CRS"));
    layout->addWidget(buttons);

    TarvikMainWindow* w = &window;
    QDialog* d = &dialog;
    // Brings the dialog in line with the chosen raster: the CRS read from it goes into the label
    // and the first CRS box, and an output name is built from its file name. It replaces an output
    // path typed earlier, so it runs only when the input changes and once at the start.
    const auto refresh = [w, selector, detected, first, output, suffix] {
        const QString path = selector.selectedPath();
        const QString crs = tarvikRasterCrsText(path);
        if (detected)
            detected->setText(crs.isEmpty() ? QStringLiteral("Not detected in source file") : crs);
        // Only a CRS that was found replaces the entry, so a raster without one leaves what the
        // user has typed or chosen. When reprojecting, this fills in the source CRS and leaves the
        // target alone.
        if (!crs.isEmpty())
            first->setEditText(crs);
        if (!path.isEmpty())
            output->setText(tarvikRasterToolOutput(w->projectFolder(), path, suffix, QString()));
    };
    onInputChanged(selector, d, refresh);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, [d, title, selector, first, target, output] {
        if (!inputExists(selector.selectedPath())) {
            warn(d, title, QStringLiteral("Select a valid input raster."));
            return;
        }
        // Receives the converted text, which is then ignored: just the success of the conversion
        // counts, so one variable can serve both checks.
        QString wkt;
        if (!target && !tarvikCrsToWkt(tarvikCrsFromSearchBox(first), wkt)) {
            warn(d, title, QStringLiteral("Enter or select a recognized coordinate reference system."));
            return;
        }
        // Both boxes must hold a recognised CRS when reprojecting. One message covers the two, so
        // it does not say which one failed.
        if (target && (!tarvikCrsToWkt(tarvikCrsFromSearchBox(first), wkt) ||
                       !tarvikCrsToWkt(tarvikCrsFromSearchBox(target), wkt))) {
            warn(d, title, QStringLiteral("Enter recognized source and target coordinate reference systems."));
            return;
        }
        if (output->text().trimmed().isEmpty()) {
            warn(d, title, QStringLiteral("Choose an output GeoTIFF."));
            return;
        }
        d->accept();
    });
    // The selector's initial raster has raised no signal, so without this call the label, CRS and
    // output name would stay at their defaults until the input was changed.
    refresh();
    if (dialog.exec() != QDialog::Accepted)
        return;
    // `target` and `resampling` are null when assigning, so they may be read in the first branch
    // only.
    if (reproject)
        tarvikRunReprojectRaster(window, selector.selectedPath(), output->text(), tarvikCrsFromSearchBox(first),
                                 tarvikCrsFromSearchBox(target), resampling->currentIndex(), load->isChecked());
    else
        tarvikRunAssignRasterCrs(window, selector.selectedPath(), output->text(), tarvikCrsFromSearchBox(first),
                                 load->isChecked());
}

} // namespace

void tarvikShowAssignRasterCrsTool(TarvikMainWindow& window) { showRasterCrsTool(window, false); }

void tarvikShowReprojectRasterTool(TarvikMainWindow& window) { showRasterCrsTool(window, true); }

// Registers the dialogs under command names in the window's own table. The commands keep a pointer
// to that window and open a dialog when called, so nothing is built here. The name strings are the
// keys that callers use, so changing one here means changing it there.
void tarvikInstallRasterTools(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showCsvToGridTool"), [w] { tarvikShowCsvToGridTool(*w); });
    window.windowCommands.insert(QStringLiteral("showMergeRasterTool"), [w] { tarvikShowMergeRasterTool(*w); });
    window.windowCommands.insert(QStringLiteral("showClipRasterTool"), [w] { tarvikShowClipRasterTool(*w); });
    window.windowCommands.insert(QStringLiteral("showAssignRasterCrsTool"), [w] { tarvikShowAssignRasterCrsTool(*w); });
    window.windowCommands.insert(QStringLiteral("showReprojectRasterTool"), [w] { tarvikShowReprojectRasterTool(*w); });
}

} // namespace tarvik
