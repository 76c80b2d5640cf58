// The output pickers of the raster and vector tool dialogs: each asks with
// its own caption and filter, starts at the output box's text and puts the
// chosen name into the box exactly as typed, so a name without a suffix
// keeps none.

#include <gtest/gtest.h>

#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>

#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "raster_vector_ui/raster_tool_dialogs.h"
#include "raster_vector_ui/vector_tool_dialogs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;

// One row of the test table. Calling show runs the dialog until it is closed, so the answers must
// be queued before it. The raster flag picks the expected filter list: GeoTIFF alone, or the three
// vector formats.
struct Picker {
    void (*show)(TarvikMainWindow&);
    const char* output; // object name of the output line edit
    const char* caption;
    bool raster;
};

const Picker kPickers[] = {
    {tarvikShowMergeVectorsTool, "MergeVectorsOutput", "Output merged vector", false},
    {tarvikShowBufferVectorTool, "BufferVectorOutput", "Output buffer", false},
    {tarvikShowClipVectorTool, "ClipVectorOutput", "Output clipped vector", false},
    {tarvikShowDissolveVectorTool, "DissolveVectorOutput", "Output dissolved vector", false},
    {tarvikShowAssignVectorCrsTool, "VectorAssignCrsOutput", "Output vector with assigned CRS", false},
    {tarvikShowReprojectVectorTool, "VectorReprojectOutput", "Output reprojected vector", false},
    {tarvikShowMergeRasterTool, "MergeRasterOutput", "Output merged raster", true},
    {tarvikShowClipRasterTool, "ClipRasterOutput", "Output clipped raster", true},
    {tarvikShowAssignRasterCrsTool, "AssignRasterCrsOutput", "Output raster with assigned CRS", true},
    {tarvikShowReprojectRasterTool, "ReprojectRasterOutput", "Output reprojected raster", true},
};

// The "Browse..." button beside the output box.
QPushButton* browseOf(QLineEdit* output)
{
    // The search covers the whole subtree of the box's parent widget and takes the first match, so
    // it relies on that parent holding just this one output row.
    for (QPushButton* button : output->parentWidget()->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Browse..."))
            return button;
    return nullptr;
}

TEST(ToolOutputPickers, KeepTheTypedNameAndTheirCaptionsAndFilters)
{
    test::ScopedHome home;
    test::TempDir dir;
    const QString typed = QString::fromStdString((dir / "result_without_suffix").string());
    for (const Picker& picker : kPickers) {
        SCOPED_TRACE(picker.caption);
        TarvikMainWindow window;
        QPointer<QDialog> dialog;
        QLineEdit* output = nullptr;
        QString startText, afterPick;
        QStringList filters;
        QString startFolder;
        ModalAnswerer answer;
        // The click is queued, not made directly: it opens the file picker, which runs its own
        // event loop, and the current step has to return before the next step can answer that
        // picker.
        const auto clickBrowse = [&] {
            if (QPushButton* browse = output ? browseOf(output) : nullptr)
                QTimer::singleShot(0, browse, &QPushButton::click);
        };
        answer
            .then([&](QWidget& w) {
                dialog = qobject_cast<QDialog*>(&w);
                output = w.findChild<QLineEdit*>(QString::fromLatin1(picker.output));
                // Without an output row nothing would ever close the dialog, so it is rejected
                // here. The show call then returns and the count of two dialogs below fails.
                if (!output || !browseOf(output)) {
                    ADD_FAILURE() << "no output row";
                    dialog->reject();
                    return;
                }
                // Raster tools get the .gpkg name too, since just its folder is compared later.
                // The text is kept in startText so that the poll can tell when the box has
                // changed.
                output->setText(QString::fromStdString((dir / "start.gpkg").string()));
                startText = output->text();
                clickBrowse();
            })
            .then([&](QWidget& w) {
                auto* files = qobject_cast<QFileDialog*>(&w);
                ASSERT_NE(files, nullptr);
                filters = files->nameFilters();
                startFolder = files->directory().absolutePath();
                // Typed into the name box, as a user does.
                auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                // This edit exists in Qt's own file dialog, not in a native one. A failed ASSERT
                // leaves just this lambda, not the test.
                ASSERT_NE(name, nullptr);
                name->setText(typed);
                // QFileDialog declares accept() protected, while QDialog has it public. The call
                // is virtual, so the file dialog's own accept still runs.
                static_cast<QDialog*>(files)->accept();
                // The box changes once the picker has returned; wait for
                // that (or give up after five seconds) before closing.
                auto* poll = new QTimer(dialog);
                poll->setInterval(5);
                // The timer pointer is copied because it is a local of this step, which ends
                // before the first tick; the captured references belong to the test body, which is
                // still waiting in show. At 1000 ticks of 5 ms the poll gives up, afterPick keeps
                // the start text and the comparison with the typed name fails.
                QObject::connect(poll, &QTimer::timeout, dialog, [&, poll, ticks = 0]() mutable {
                    if (output->text() == startText && ++ticks < 1000)
                        return;
                    poll->stop();
                    afterPick = output->text();
                    dialog->reject();
                });
                poll->start();
            });
        picker.show(window);
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, QString::fromLatin1(picker.caption));
        EXPECT_EQ(filters, picker.raster ? QStringList{QStringLiteral("GeoTIFF (*.tif *.tiff)")}
                                         : (QStringList{QStringLiteral("GeoPackage (*.gpkg)"),
                                                        QStringLiteral("GeoJSON (*.geojson)"),
                                                        QStringLiteral("Shapefile (*.shp)")}));
        EXPECT_EQ(startFolder, QString::fromStdString(dir.path().string()));
        EXPECT_EQ(afterPick, typed);
    }
}

} // namespace
} // namespace tarvik
