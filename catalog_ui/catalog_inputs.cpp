/*
 * Decides which registered source files the next run processes and which workspace folder the
 * panel names. The choice is one flag per source, kept in window.workflowInputSources at the same
 * positions as the scene's source_paths; the checklist dialog writes it and
 * tarvikSelectedSourcePaths turns it into paths. The folder picker hands its answer to a separate
 * apply step, and the stop request just sets a flag and a status text. The dialog, the picker and
 * the stop request are reached as window commands, registered under fixed names at the end.
 */
#include "catalog_ui/catalog_inputs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "scene/scene_model.h"
#include "window/catalog_window.h"
#include "window/dock_rules.h"
#include "window/main_window.h"

namespace tarvik {

// Flags beyond sourceCount are dropped and missing ones are added as true: {false, true} for three
// sources becomes {false, true, true}, and an empty selection for two becomes {true, true}. Flags
// go by position, not by path.
std::vector<bool> tarvikSizedInputSelection(std::vector<bool> bits, std::size_t sourceCount)
{
    bits.resize(sourceCount, true);
    return bits;
}

std::vector<std::filesystem::path> tarvikSelectedSourcePaths(const TarvikMainWindow& window)
{
    const std::vector<std::filesystem::path>& sources = window.sceneModel->source_paths;
    // The loop below reads one flag for each source, so this result must be at least as long as
    // sources. The window's own flags stay as they are here, whereas the dialog resizes them in
    // place.
    const std::vector<bool> selection = tarvikWorkflowInputSelection(window.workflowInputSources, sources.size());
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (selection[i])
            paths.push_back(sources[i]);
    return paths;
}

void tarvikShowInputFileSelection(TarvikMainWindow& window)
{
    const std::vector<std::filesystem::path>& sources = window.sceneModel->source_paths;
    if (sources.empty()) {
        QMessageBox::information(&window, QStringLiteral("Select Input Files"),
                                 QStringLiteral("Open a point cloud first, then choose which registered LAS/LAZ files "
                                                "participate in TarvikFlow/Catalog runs."));
        return;
    }
    // Must come before the rows are built, since each row reads its flag by source index. The new
    // length stays even when the dialog is cancelled.
    window.workflowInputSources = tarvikSizedInputSelection(window.workflowInputSources, sources.size());

    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("CatalogInputFilesDialog"));
    dialog.setWindowTitle(QStringLiteral("Select Input Files for TarvikFlow / Catalog"));
    dialog.resize(560, 460);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Choose which registered LAS/LAZ source files are processed by the next "
                                            "TarvikFlow/Catalog run. Unchecked files stay registered but are skipped. "
                                            "Only files already registered in Layers are listed; import new data from "
                                            "the main application."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("CatalogInputFilesList"));
    // Row i stands for source i and the ticks are read back by that number, so the list must keep
    // the source order. Rows show the bare file name; the full path in the tooltip tells apart
    // files of the same name in different folders.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const QString path = QString::fromStdString(sources[i].string());
        auto* item = new QListWidgetItem(QString::fromStdString(sources[i].filename().string()), list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(window.workflowInputSources[i] ? Qt::Checked : Qt::Unchecked);
        item->setToolTip(QDir::toNativeSeparators(path));
    }
    layout->addWidget(list, 1);
    auto* row = new QHBoxLayout();
    auto* all = new QPushButton(QStringLiteral("Select All"), &dialog);
    auto* none = new QPushButton(QStringLiteral("Select None"), &dialog);
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch(1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    const auto tickAll = [list](Qt::CheckState state) {
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setCheckState(state);
    };
    QObject::connect(all, &QPushButton::clicked, &dialog, [tickAll] { tickAll(Qt::Checked); });
    QObject::connect(none, &QPushButton::clicked, &dialog, [tickAll] { tickAll(Qt::Unchecked); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Until here the ticks live in the list items alone, so Cancel leaves the flags' values and
    // the plan's tiles untouched.
    if (dialog.exec() != QDialog::Accepted)
        return;

    // The plan was made for the old selection; the next run plans again.
    window.catalogPlan.tiles.clear();
    std::vector<bool>& bits = window.workflowInputSources;
    // exec() ran its own event loop, so the source count is taken afresh. With 3 rows and now 4
    // sources, n is 3 and the fourth keeps the flag it has after sizing; with 2 sources, n is 2
    // and the last row is ignored.
    bits = tarvikSizedInputSelection(bits, window.sceneModel->source_paths.size());
    const std::size_t n = std::min(bits.size(), static_cast<std::size_t>(list->count()));
    for (std::size_t i = 0; i < n; ++i)
        bits[i] = list->item(static_cast<int>(i))->checkState() == Qt::Checked;
    window.markProjectModified(QStringLiteral("Processing input selection"));
    window.appendLog(QStringLiteral("Input file selection: %1 of %2 registered source file(s) will be used for the "
                                    "next TarvikFlow/Catalog run.")
                         .arg(std::count(bits.begin(), bits.end(), true))
                         .arg(bits.size()));
}

void tarvikSelectCatalogWorkspace(TarvikMainWindow& window)
{
    // Without a panel, or with an empty field, the picker opens at the home folder. Cancelling it
    // yields an empty string, which still goes on to tarvikApplyCatalogWorkspace.
    QLineEdit* field = window.catalogPanel ? window.catalogPanel->workspaceEdit : nullptr;
    const QString start = field && !field->text().isEmpty() ? field->text() : QDir::homePath();
    tarvikApplyCatalogWorkspace(window, QFileDialog::getExistingDirectory(
                                            &window, QStringLiteral("Select Tarvik Catalog Workspace"), start,
                                            QFileDialog::ShowDirsOnly));
}

// The text is set first, so that the command runs with the new folder already in the field. An
// empty folder leaves the text alone.
void tarvikApplyCatalogWorkspace(TarvikMainWindow& window, const QString& folder)
{
    if (!folder.isEmpty() && window.catalogPanel && window.catalogPanel->workspaceEdit)
        window.catalogPanel->workspaceEdit->setText(folder);
    // The workspace folders are made whether or not a folder was chosen.
    window.callCommandIfRegistered(QStringLiteral("ensureOutputWorkspaceFolders"));
}

// Returns at once and interrupts nothing itself; the work ends when its own loop next looks at the
// flag.
void tarvikRequestCatalogStop(TarvikMainWindow& window)
{
    window.runStopRequested = true;
    window.setStatus(QStringLiteral("Stopping catalog after current chunk..."), -1);
}

void tarvikInstallCatalogInputs(TarvikMainWindow& window)
{
    // The commands capture this pointer and sit in the window's own table, so they must not be
    // handed to anything that outlives the window.
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showInputFileSelection"), [w] { tarvikShowInputFileSelection(*w); });
    window.windowCommands.insert(QStringLiteral("selectCatalogWorkspace"), [w] { tarvikSelectCatalogWorkspace(*w); });
    window.windowCommands.insert(QStringLiteral("requestCatalogStop"), [w] { tarvikRequestCatalogStop(*w); });
}

} // namespace tarvik
