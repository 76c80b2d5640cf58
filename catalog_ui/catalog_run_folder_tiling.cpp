/*
 * Ties the products in a run folder to the tiling that cut them, using a small record file kept in
 * that folder. At run time the panel's settings and the window's plan give the current tiling,
 * which is compared with the recorded one; a mismatch empties the products folder before the new
 * record replaces the old. When a project is opened the flow goes the other way: the record is
 * read and its settings are pushed into the panel's controls. Both directions find the record
 * through the same path function and read the panel through the same settings function, so a run
 * and a reopened project compare like with like.
 */
#include "catalog_ui/catalog_run_folder_tiling.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMessageBox>

#include <string>
#include <system_error>
#include <vector>

#include "catalog/catalog_plan.h"
#include "catalog_ui/catalog_inputs.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run_rules.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Removes everything in `folder` (links are removed, never followed) and
// counts the files; false with the file system's reason on the first entry
// that stays.
bool emptyFolder(const fs::path& folder, std::size_t& files, std::string& error)
{
    std::error_code ec;
    // The paths are gathered before anything is removed, because a directory iterator need not
    // give a reliable listing while its folder changes. A listing that fails therefore leaves the
    // folder untouched.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        error = folder.string() + ": " + ec.message();
        return false;
    }
    for (const fs::path& entry : entries) {
        // Counting has to come before the removal. Only non-directories add to the count: a folder
        // holding two files and an empty subfolder adds 2, and a link to a folder adds 1.
        if (fs::symlink_status(entry, ec).type() == fs::file_type::directory)
            for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
                files += it->symlink_status(ec).type() == fs::file_type::directory ? 0 : 1;
        else
            ++files;
        fs::remove_all(entry, ec);
        // Stops at the first failure: entries handled earlier are already gone, later ones are
        // still there.
        if (ec) {
            error = entry.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

QString words(const CatalogRunTiling& tiling)
{
    return QString::fromStdString(catalog_run_tiling_words(tiling));
}

QString metres(double value)
{
    return QString::fromStdString(format_number(value)) + QStringLiteral(" m");
}

} // namespace

CatalogTileSettings tarvikCatalogPanelTileSettings(const TarvikMainWindow& window)
{
    // Starts from the struct's defaults, and each control that exists overwrites its own field, so
    // a missing panel or control never leaves a value unset.
    CatalogTileSettings settings;
    const CatalogWindow* panel = window.catalogPanel;
    if (!panel)
        return settings;
    if (panel->tileSizeBox)
        settings.tile_size = panel->tileSizeBox->value();
    if (panel->adaptiveCheck)
        settings.adaptive_tile_size = panel->adaptiveCheck->isChecked();
    if (panel->ownTilesCheck)
        settings.own_tiles = panel->ownTilesCheck->isChecked();
    if (panel->autoBufferCheck)
        settings.automatic_buffer = panel->autoBufferCheck->isChecked();
    if (panel->manualBufferBox)
        settings.manual_buffer = panel->manualBufferBox->value();
    return settings;
}

// The new record is written last. If the earlier products cannot be removed, the old record stays,
// so the next attempt finds the same mismatch and tries again.
bool tarvikKeepOneTilingInRunFolder(TarvikMainWindow& window, const fs::path& runFolder)
{
    const CatalogRunTiling tiling = catalog_run_tiling(tarvikCatalogPanelTileSettings(window), window.catalogPlan);
    const fs::path recordPath = catalog_run_tiling_path(runFolder);
    std::error_code ec;
    CatalogRunTiling earlier;
    std::string error;
    // The overload with an error code does not throw; a failed check counts as no record, and the
    // run goes on to write its own.
    if (fs::exists(recordPath, ec)) {
        if (!read_catalog_run_tiling(recordPath, earlier, error)) {
            // Without a readable record the earlier tiling is unknown; this
            // run's record replaces it.
            window.appendLog(QStringLiteral("Catalog: the run folder's tiling record is not used: ") +
                             QString::fromStdString(error));
        } else if (!catalog_run_tilings_match(earlier, tiling)) {
            const fs::path products = runFolder / kCatalogProductsFolder;
            // Must start at zero, since emptyFolder adds to the count it is given.
            std::size_t files = 0;
            if (!emptyFolder(products, files, error)) {
                const QString text =
                    QStringLiteral("The run folder %1 holds the products of a run with %2; this run cuts %3. Its "
                                   "products could not be removed, so this run would leave them beside its own: "
                                   "%4\n\nRemove them, or enter another run name in the Catalog panel, then run "
                                   "again.")
                        .arg(tarvikQtPath(runFolder), words(earlier), words(tiling), QString::fromStdString(error));
                // The replacement works on a copy, so the log gets one line while the message box
                // keeps its paragraph breaks.
                window.appendLog(QStringLiteral("Catalog refused: ") + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
                QMessageBox::critical(&window, QStringLiteral("Catalog"), text);
                return false;
            }
            // Emptying the products folder also took its kind folders, so they are made again for
            // the steps that write into them.
            for (const QString& kind : tarvikCatalogKindFolders())
                fs::create_directories(products / kind.toStdString(), ec);
            window.appendLog(QStringLiteral("Catalog: the run folder %1 held the products of a run with %2; this run "
                                            "cuts %3, so those %4 file(s) were removed and the folder holds the "
                                            "products of one tiling. Enter another run name in the Catalog panel "
                                            "to keep a run's products beside another's.")
                                 .arg(tarvikQtPath(runFolder), words(earlier), words(tiling))
                                 .arg(files));
        }
    }
    fs::create_directories(recordPath.parent_path(), ec);
    // A failed write is logged but does not stop the run: the folder still holds one tiling, and
    // only a later run's comparison loses its basis.
    if (!write_file_atomically(recordPath, catalog_run_tiling_text(tiling), &error))
        window.appendLog(QStringLiteral("Catalog: the run's tiling record was not written (%1); a later run with "
                                        "other tiles will not know to clear this run's products.")
                             .arg(QString::fromStdString(error)));
    return true;
}

void tarvikTakeCatalogRunFolderTiling(TarvikMainWindow& window)
{
    CatalogWindow* panel = window.catalogPanel;
    // These three controls are required; the check boxes and the workspace field are optional and
    // tested where they are used.
    if (!panel || !panel->runNameEdit || !panel->tileSizeBox || !panel->manualBufferBox)
        return;
    const std::vector<fs::path> inputs = tarvikSelectedSourcePaths(window);
    const QString workspace = panel->workspaceEdit ? panel->workspaceEdit->text() : QString();
    // Without a workspace the base folder is that of the first input, so with neither there is no
    // place to look.
    if (workspace.trimmed().isEmpty() && inputs.empty())
        return;
    // A blank name field gets a derived name: the single input plot.las gives
    // "plot_TarvikCatalog".
    const QString runName = tarvikCatalogRunName(panel->runNameEdit->text(), inputs);
    // A name of "." or ".." would lead to the base folder or its parent instead of a run folder.
    if (!tarvikCatalogRunNameUsable(runName))
        return;
    const fs::path runFolder = tarvikCatalogRunBase(workspace, inputs) / runName.toStdString();
    const fs::path recordPath = catalog_run_tiling_path(runFolder);
    std::error_code ec;
    if (!fs::exists(recordPath, ec))
        return;
    CatalogRunTiling tiling;
    std::string error;
    if (!read_catalog_run_tiling(recordPath, tiling, error)) {
        window.appendLog(QStringLiteral("Catalog panel: the tile settings of the run \"%1\" are not taken: %2")
                             .arg(runName, QString::fromStdString(error)));
        return;
    }
    const CatalogTileSettings& then = tiling.settings;
    // Equal settings end here, so no control is touched, the plan is not rebuilt and nothing is
    // logged.
    if (tarvikCatalogPanelTileSettings(window) == then)
        return;
    // Through the boxes' own signals: the enabling rules follow, and a plan
    // built with the earlier values is marked stale.
    if (panel->ownTilesCheck)
        panel->ownTilesCheck->setChecked(then.own_tiles);
    if (panel->adaptiveCheck)
        panel->adaptiveCheck->setChecked(then.adaptive_tile_size);
    if (panel->autoBufferCheck)
        panel->autoBufferCheck->setChecked(then.automatic_buffer);
    panel->tileSizeBox->setValue(then.tile_size);
    panel->manualBufferBox->setValue(then.manual_buffer);
    // Own tiles take precedence over the adaptive choice, and no size is then named. Otherwise an
    // adaptive size of 500 reads "adaptive tile size from 500 m".
    QString taken = then.own_tiles ? QStringLiteral("the input files as their own tiles")
                                   : (then.adaptive_tile_size ? QStringLiteral("adaptive tile size from ")
                                                              : QStringLiteral("tile size ")) +
                                         metres(then.tile_size);
    taken += then.automatic_buffer ? QStringLiteral(", automatic analysis buffer")
                                   : QStringLiteral(", manual buffer ") + metres(then.manual_buffer);
    window.appendLog(QStringLiteral("Catalog panel: the run \"%1\" (%2) was made with %3; the panel takes its tile "
                                    "settings (%4), so Run resumes that run. Change them or the run name to start "
                                    "another run.")
                         .arg(runName, tarvikQtPath(runFolder), words(tiling), taken));
    // A plan the opening built with the earlier settings is built again.
    if (window.catalogPlan.active_tile_count() > 0)
        tarvikBuildCatalogPlan(window);
}

} // namespace tarvik
