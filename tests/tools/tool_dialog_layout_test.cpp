// Every tool dialog opened through the run frame, as a user opens it from the
// menus, on a small plot: whether a user can read it. Every label shows its
// whole text, no row lies over another or is squeezed below its minimum, and
// the dialog is as large as its content asks (within the screen), so the
// parameter rows are visible without scrolling whenever the screen has room.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>

#include <string>
#include <vector>

#include "app/tarvik_application.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/dialog_layout.h"
#include "terrain_tool_fixture.h"
#include "pointcloud/las/las_writer.h"
#include "support/test_support.h"
#include "flow_run/tool_runner_install.h"

namespace tarvik {
namespace {

// A LAS file of a few points over the plot: the Clip dialog reads the
// headers of the loaded files before it opens.
void writePlotLas(const std::filesystem::path& path)
{
    las::LasHeader h;
    h.point_data_format = 0;
    h.point_data_record_length = 20;
    h.min_x = h.min_y = 0.0;
    h.max_x = h.max_y = 30.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(h));
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    for (int i = 0; i <= 30; i += 10) {
        las::LasPoint p;
        p.x = p.y = i * 100;
        writer.set_point(p);
        writer.update_inventory();
        ASSERT_TRUE(writer.write_point());
    }
    ASSERT_TRUE(writer.close_writer());
}

// A window with every tool registered and a plot carried through ground,
// DTM, normalisation, CHM and tree detection, so each tool reaches its dialog.
struct EveryToolFixture : test::TerrainToolFixture {
    EveryToolFixture()
    {
        tarvikInstallToolRunner(window);
        plot();
        scene().dtmParams.resolution = 1.0f;
    }
};

TEST(ToolDialogLayout, EveryToolDialogOpensReadable)
{
    EveryToolFixture f;
    // The program's own treatment of every dialog it shows.
    StandardDialogButtonsFilter filter;
    qApp->installEventFilter(&filter);
    const struct Remove {
        StandardDialogButtonsFilter& filter;
        ~Remove() { qApp->removeEventFilter(&filter); }
    } remove{filter};
    // Products the later tools need, made the way a user would make them.
    for (const char* tool : {"DTM", "Height Normalization", "CHM", "Individual Tree Detection"}) {
        test::ModalAnswerer quiet;
        quiet.pressButton(QMessageBox::Ok);
        ASSERT_TRUE(f.run(QString::fromLatin1(tool), false)) << tool;
    }

    const char* const tools[] = {
        "Merge Point Clouds",
        "Clip Point Cloud",
        "Noise Removal",
        "Homogenize Point Density",
        "Ground Filtering",
        "DTM",
        "Height Normalization",
        "CHM",
        "Individual Tree Detection",
        "Individual Tree Metrics",
        "Grid Metrics",
        "Cloud Metrics",
        "Boundary",
        "Virtual Forest",
        "Slope",
        "Hillshade",
        "Contours",
    };
    // Each dialog without, and as the menus open it with, the list of input
    // files at its top.
    std::vector<std::pair<const char*, bool>> openings;
    for (const bool menus : {false, true})
        for (const char* tool : tools)
            openings.emplace_back(tool, menus);
    for (const auto& [tool, menus] : openings) {
        SCOPED_TRACE(std::string(tool) + (menus ? " (from the menus)" : ""));
        // The Clip dialog clips files on disk: it gets one, and the other
        // tools keep the plot as it was.
        const test::TempDir clipDir;
        const std::vector<std::filesystem::path> plotSources = f.scene().source_paths;
        if (std::string(tool) == "Clip Point Cloud") {
            writePlotLas(clipDir.path() / "plot.las");
            f.scene().source_paths = std::vector<std::filesystem::path>{clipDir.path() / "plot.las"};
        }
        const struct Restore {
            EveryToolFixture& f;
            std::vector<std::filesystem::path> paths;
            ~Restore() { f.scene().source_paths = paths; }
        } restore{f, plotSources};
        QString dialogName;
        std::vector<std::string> faults;
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) {
            dialogName = QString::fromLatin1(w.metaObject()->className());
            if (auto* dialog = qobject_cast<QDialog*>(&w); dialog && !qobject_cast<QMessageBox*>(&w)) {
                faults = test::layoutFaults(*dialog, true);
                // Every entry of every choice, as the user picks it: method
                // pages and the rows a choice shows.
                for (QComboBox* combo : dialog->findChildren<QComboBox*>()) {
                    if (!test::shownInDialog(combo, *dialog) || !combo->isEnabled())
                        continue;
                    const int first = combo->currentIndex();
                    for (int entry = 0; entry < combo->count(); ++entry) {
                        if (entry == first)
                            continue;
                        combo->setCurrentIndex(entry);
                        // Layout requests travel one level up per round.
                        for (int round = 0; round < 6; ++round)
                            QApplication::processEvents();
                        for (const std::string& line : test::layoutFaults(*dialog, false))
                            faults.push_back(QStringLiteral("\"%1\" = \"%2\": ")
                                                 .arg(combo->objectName(), combo->itemText(entry))
                                                 .toStdString() +
                                             line);
                    }
                    combo->setCurrentIndex(first);
                }
                test::saveArtefact(w.grab().toImage(),
                                   QStringLiteral("tool_dialog_layout_") +
                                       QString::fromLatin1(tool).toLower().replace(QLatin1Char(' '), QLatin1Char('_')));
            }
            w.close();
            if (auto* dialog = qobject_cast<QDialog*>(&w))
                dialog->reject();
        });
        tarvikExecuteProcessingTool(f.window, QString::fromLatin1(tool), true, menus);
        EXPECT_EQ(dialogName, QStringLiteral("QDialog")) << "the tool did not open its dialog";
        for (const std::string& line : faults)
            ADD_FAILURE() << tool << (menus ? " (from the menus)" : "") << ": " << line;
    }
}

} // namespace
} // namespace tarvik
