// The Catalog panel's input selection, workspace field and stop request,
// offscreen, through the panel's buttons.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "catalog_ui/catalog_inputs.h"
#include "catalog_ui/catalog_panel.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Stored ticks stay with their source by index, and a source beyond the stored list counts as
// ticked. So {false, true} sized to 3 gives {false, true, true}, an empty list means every source
// is used, and sizing down to 2 drops the third tick.
TEST(CatalogInputs, SelectionKeepsBitsAndAddsNewSourcesTicked)
{
    EXPECT_EQ(tarvikSizedInputSelection({}, 3), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(tarvikSizedInputSelection({false, true}, 3), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(tarvikSizedInputSelection({false, true, false}, 2), (std::vector<bool>{false, true}));
}

TEST(CatalogInputs, TheChecklistChoosesTheSourcesOfTheNextRun)
{
    TarvikMainWindow w;
    QStringList log;
    w.logListener = [&](const QString& line) { log.append(line); };
    tarvikInstallCatalogPanel(w);
    CatalogWindow& panel = *w.catalogPanel;

    {
        // The answerer has to exist before the click, because the modal dialog runs inside click()
        // and would otherwise wait for a user. With no sources registered the button brings up a
        // message box in place of the checklist.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        panel.selectInputsButton->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Select Input Files"));
    }

    w.sceneModel->source_paths = {"/data/a.laz", "/data/b.laz", "/data/c.laz"};
    // Two ticks for three sources leave the third one to be filled in when the dialog opens.
    w.workflowInputSources = {true, false};
    w.catalogPlan.tiles.resize(3);
    // Cancel changes nothing.
    {
        test::ModalAnswerer answer;
        answer.reject();
        panel.selectInputsButton->click();
    }
    EXPECT_EQ(w.catalogPlan.tiles.size(), 3u);
    // Opening the dialog has already sized the selection to three sources, so the added tick for
    // c.laz stays even after Cancel. The two stored ticks and the plan are as before.
    EXPECT_EQ(w.workflowInputSources, (std::vector<bool>{true, false, true}));

    test::ModalAnswerer answer;
    QStringList shown;
    answer.then([&](QWidget& dialog) {
        auto* list = dialog.findChild<QListWidget*>(QStringLiteral("CatalogInputFilesList"));
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < list->count(); ++i)
            shown << list->item(i)->text() + (list->item(i)->checkState() == Qt::Checked ? "+" : "-");
        // Clearing all ticks first makes the tick set on row 2 the only one left, which gives
        // {false, false, true} and the "1 of 3" in the log line.
        for (QPushButton* button : dialog.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Select None"))
                button->click();
        list->item(2)->setCheckState(Qt::Checked);
        test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    panel.selectInputsButton->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Select Input Files for TarvikFlow / Catalog"));
    EXPECT_EQ(shown, (QStringList{"a.laz+", "b.laz-", "c.laz+"}));
    EXPECT_EQ(w.workflowInputSources, (std::vector<bool>{false, false, true}));
    // An accepted change of sources empties the plan, where Cancel above left its three tiles.
    EXPECT_TRUE(w.catalogPlan.tiles.empty());
    EXPECT_EQ(w.modificationReason, QStringLiteral("Processing input selection"));
    EXPECT_EQ(log.last(), QStringLiteral("Input file selection: 1 of 3 registered source file(s) will be used for the "
                                         "next TarvikFlow/Catalog run."));
}

TEST(CatalogInputs, WorkspaceFolderAndStopRequest)
{
    TarvikMainWindow w;
    tarvikInstallCatalogPanel(w);
    int ensured = 0;
    w.windowCommands[QStringLiteral("ensureOutputWorkspaceFolders")] = [&] { ++ensured; };
    tarvikApplyCatalogWorkspace(w, QStringLiteral("/work/space"));
    EXPECT_EQ(w.catalogPanel->workspaceEdit->text(), QStringLiteral("/work/space"));
    tarvikApplyCatalogWorkspace(w, QString()); // a cancelled picker keeps the field
    EXPECT_EQ(w.catalogPanel->workspaceEdit->text(), QStringLiteral("/work/space"));
    // The folder command runs on both calls, also on the one with the empty path that leaves the
    // field alone.
    EXPECT_EQ(ensured, 2);

    // Cleared first, so that a true value afterwards can only come from the command.
    w.runStopRequested = false;
    w.runWindowCommand(QStringLiteral("requestCatalogStop"), QStringLiteral("Stop"));
    EXPECT_TRUE(w.runStopRequested);
    EXPECT_EQ(w.statusLabel->text(), QStringLiteral("Stopping catalog after current chunk..."));
}

} // namespace
} // namespace tarvik
