// Convert TXT/CSV to LAS/LAZ: the column preview and its guesses, the
// mapping and output names, the dialog's states, and whole runs through the
// dialog that write LAS/LAZ files, report failed files and offer the import.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>

#include <filesystem>
#include <string>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/text_to_las.h"
#include "project/window_test_support.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/dialog_layout.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/text_to_las_dialog.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::LoggedWindow;
using test::ModalAnswerer;
using test::TempDir;

// Tests the conversion of text point files to LAS/LAZ in three layers. The first tests call the
// preview, column mapping and naming functions on small files written to a temporary folder. The
// next one works the dialog's widgets without converting. The last ones make whole runs, through
// the dialog or from a request filled in by hand, and check the boxes shown, the files written and
// the project. In a run the first input supplies the preview and mapping for all files, then come
// the failures, the summary and the import question, and the queued answers must follow that
// order.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Gives a braced list of column roles the vector type that the preview and the request use. The
// position in the list is the column number.
std::vector<int> roles(std::initializer_list<int> r) { return r; }

TEST(TextToLasLogic, PreviewFindsDelimiterHeaderColumnsAndRoles)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;
        char delimiter;
        bool header;
        QStringList names;
        std::vector<int> roles;
        int previewRows;
    };
    // A header and 100 rows, far more than the preview reads. The string must outlive the table
    // below, which keeps just a pointer to its text.
    std::string hundred = "x;y;z\n";
    for (int i = 0; i < 100; ++i)
        hundred += std::to_string(i) + ";1;2\n";
    // In plain.xyz spaces and a tab are mixed, and runs of them count as one separator. Its first
    // line is numeric, so there is no header and the columns get numbered names. In tabbed.txt the
    // blank lines before the header are skipped, E and N are taken as X and Y, and a header
    // without data still gives a preview with zero rows.
    const Case cases[] = {
        {"data.csv", "x,y,z,intensity\n1,2,3,4\n5,6,7,8\n", ',', true,
         {"x", "y", "z", "intensity"}, roles({TextColumnX, TextColumnY, TextColumnZ, TextColumnIntensity}), 2},
        {"plain.xyz", "1 2 3\n4\t 5 6\n", ' ', false, {"Column 1", "Column 2", "Column 3"},
         roles({TextColumnX, TextColumnY, TextColumnZ}), 2},
        // The coordinate fallbacks replace whatever the first columns guessed.
        {"odd.csv", "intensity,a,b\n1,2,3\n", ',', true, {"intensity", "a", "b"},
         roles({TextColumnX, TextColumnY, TextColumnZ}), 1},
        {"tabbed.txt", "\n  \nE\tN\televation\tred\tgreen\tblue\tgps_time\n", '\t', true,
         {"E", "N", "elevation", "red", "green", "blue", "gps_time"},
         roles({TextColumnX, TextColumnY, TextColumnZ, TextColumnRed, TextColumnGreen, TextColumnBlue,
                TextColumnGpsTime}),
         0},
        // Only the first ten lines are read: one header and nine rows.
        {"many.txt", hundred.c_str(), ';', true, {"x", "y", "z"}, roles({TextColumnX, TextColumnY, TextColumnZ}), 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        test::write_text_file(path, c.text);
        TextToLasPreview preview;
        QString error;
        ASSERT_TRUE(tarvikTextToLasPreview(q(path), preview, error)) << error.toStdString();
        EXPECT_EQ(preview.delimiter, c.delimiter);
        EXPECT_EQ(preview.header, c.header);
        EXPECT_EQ(preview.names, c.names);
        EXPECT_EQ(preview.roles, c.roles);
        EXPECT_EQ(preview.rows.size(), c.previewRows);
    }

    // Uses the file written by the first case of the loop above, which is still in the folder.
    const fs::path data = dir / "data.csv";
    TextToLasPreview preview;
    QString error;
    ASSERT_TRUE(tarvikTextToLasPreview(q(data), preview, error));
    // The last argument is the number of selected files. With 1 the text stops after the column
    // count; with 3 it adds the line saying that the mapping is shared.
    EXPECT_EQ(tarvikTextToLasPreviewText(q(data), preview, 1),
              QStringLiteral("Preview file: data.csv\nDetected delimiter: comma   Header row: yes   Columns: 4"));
    EXPECT_EQ(tarvikTextToLasPreviewText(q(data), preview, 3),
              QStringLiteral("Preview file: data.csv\nDetected delimiter: comma   Header row: yes   Columns: 4\n"
                             "3 files selected; this same column mapping will be applied to all of them."));
    EXPECT_EQ(tarvikTextDelimiterName(';'), QStringLiteral("semicolon"));
    EXPECT_EQ(tarvikTextDelimiterName('\t'), QStringLiteral("tab"));
    EXPECT_EQ(tarvikTextDelimiterName(' '), QStringLiteral("whitespace"));
}

TEST(TextToLasLogic, PreviewRefusalsNameTheProblem)
{
    TempDir dir;
    test::write_text_file(dir / "two.csv", "x,y\n1,2\n");
    test::write_text_file(dir / "blank.txt", std::string(10, '\n') + "1 2 3\n");
    const struct {
        fs::path path;
        QString message;
    } cases[] = {
        {dir / "two.csv", QStringLiteral("The file needs at least 3 columns (X, Y, Z).")},
        {dir / "blank.txt", QStringLiteral("The selected file appears to be empty.")},
        {dir / "missing.csv",
         QStringLiteral("Could not open ") + q(dir / "missing.csv") + QStringLiteral(" for preview.")},
    };
    for (const auto& c : cases) {
        TextToLasPreview preview;
        QString error;
        EXPECT_FALSE(tarvikTextToLasPreview(q(c.path), preview, error));
        EXPECT_EQ(error, c.message);
    }
}

TEST(TextToLasLogic, MappingOutputNamesAndSelectionText)
{
    // A later column naming the same role wins; time and colour turn their flags on.
    const TextToLasColumns c = tarvikTextToLasColumns(
        roles({TextColumnX, TextColumnY, TextColumnZ, TextColumnZ, TextColumnSkip, TextColumnGpsTime,
               TextColumnGreen}));
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, 1);
    EXPECT_EQ(c.z, 3);
    EXPECT_EQ(c.gpsTime, 5);
    EXPECT_EQ(c.green, 6);
    EXPECT_EQ(c.red, -1);
    EXPECT_EQ(c.intensity, -1);
    EXPECT_TRUE(c.withGpsTime);
    EXPECT_TRUE(c.withColour);
    // A missing Z is left at -1 and not filled in, so that the run can refuse the mapping later.
    const TextToLasColumns none = tarvikTextToLasColumns(roles({TextColumnX, TextColumnY, TextColumnSkip}));
    EXPECT_EQ(none.z, -1);
    EXPECT_FALSE(none.withGpsTime);
    EXPECT_FALSE(none.withColour);

    // Inputs sharing a base name get outputs of their own.
    EXPECT_EQ(tarvikTextToLasOutputPaths({QStringLiteral("/a/data.csv"), QStringLiteral("/b/data.txt"),
                                          QStringLiteral("/c/data_2.csv"), QStringLiteral("/d/plot.1.xyz")},
                                         QStringLiteral("/out"), true),
              (QStringList{QStringLiteral("/out/data.laz"), QStringLiteral("/out/data_2.laz"),
                           QStringLiteral("/out/data_2_2.laz"), QStringLiteral("/out/plot.1.laz")}));
    EXPECT_EQ(tarvikTextToLasOutputPaths({QStringLiteral("/a/data.csv")}, QStringLiteral("/out"), false),
              QStringList{QStringLiteral("/out/data.las")});

    // A single file is shown with its full path; several are shown as a count with the name of the
    // first.
    EXPECT_EQ(tarvikTextToLasSelectionText({QStringLiteral("/a/data.csv")}), QStringLiteral("/a/data.csv"));
    EXPECT_EQ(tarvikTextToLasSelectionText({QStringLiteral("/a/data.csv"), QStringLiteral("/a/more.csv")}),
              QStringLiteral("2 files selected (data.csv, ...)"));
}

TEST(TextToLasDialogStates, LoadColumnsFillsThePreviewAndMappingOrWarns)
{
    test::ScopedHome home;
    TempDir dir;
    std::string rows = "x,y,z,intensity\n";
    for (int i = 0; i < 100; ++i)
        rows += std::to_string(500000 + i) + ".125,4000000.5,12.25," + std::to_string(i) + "\n";
    test::write_text_file(dir / "data.csv", rows);
    test::write_text_file(dir / "two.csv", "1,2\n3,4\n");

    TextToLasDialog dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Convert TXT/CSV to LAS/LAZ"));
    // With no file chosen there is nothing to load and nothing to convert. The buttons open up in
    // steps: choosing files enables Load, and a successful load enables Convert.
    EXPECT_FALSE(dialog.loadButton->isEnabled());
    EXPECT_FALSE(dialog.convertButton->isEnabled());
    EXPECT_EQ(dialog.convertButton->text(), QStringLiteral("Convert"));
    EXPECT_EQ(dialog.formatCombo->currentText(), QStringLiteral("LAZ (compressed)"));
    dialog.show();
    for (const std::string& fault : test::layoutFaults(dialog, true))
        ADD_FAILURE() << fault;

    dialog.setInputPaths({q(dir / "data.csv")});
    EXPECT_EQ(dialog.inputEdit->text(), q(dir / "data.csv"));
    EXPECT_TRUE(dialog.loadButton->isEnabled());
    EXPECT_FALSE(dialog.convertButton->isEnabled());
    dialog.loadButton->click();
    EXPECT_TRUE(dialog.convertButton->isEnabled());
    EXPECT_EQ(dialog.infoLabel->text(),
              QStringLiteral("Preview file: data.csv\nDetected delimiter: comma   Header row: yes   Columns: 4"));
    // The table shows five rows although the file has 100, so its row count says nothing about the
    // size of the input.
    EXPECT_EQ(dialog.previewTable->rowCount(), 5);
    EXPECT_EQ(dialog.previewTable->columnCount(), 4);
    EXPECT_EQ(dialog.previewTable->horizontalHeaderItem(3)->text(), QStringLiteral("intensity"));
    EXPECT_EQ(dialog.previewTable->item(0, 0)->text(), QStringLiteral("500000.125"));
    // One combo per column, preset to the guessed role. Their order is the column order, which is
    // why a test can reach the Z column as entry 2.
    ASSERT_EQ(dialog.mappingCombos.size(), 4);
    QStringList shown;
    for (const QComboBox* combo : dialog.mappingCombos)
        shown.append(combo->currentText());
    EXPECT_EQ(shown, (QStringList{QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z"),
                                  QStringLiteral("Intensity")}));
    EXPECT_EQ(dialog.mappingCombos[0]->count(), 12);
    EXPECT_EQ(dialog.mappingForm->rowCount(), 4);
    EXPECT_EQ(qobject_cast<QLabel*>(dialog.mappingForm->itemAt(3, QFormLayout::LabelRole)->widget())->text(),
              QStringLiteral("Col 4 (intensity)"));
    // The output folder is filled in from the input's folder, so the user need not choose one.
    EXPECT_EQ(dialog.outputFolderEdit->text(), q(dir.path()));
    // The dialog grows to show the new label text and mapping rows.
    QCoreApplication::processEvents();
    // The resize happens through the event loop and not within the click, so the test waits up to
    // 5 seconds for the scroll area to reach its minimum height before it measures.
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return dialog.mappingScroll->height() >= dialog.mappingScroll->minimumHeight(); }, 5000));
    EXPECT_GE(dialog.mappingScroll->height(), 4 * dialog.mappingCombos[0]->sizeHint().height());
    for (const std::string& fault : test::layoutFaults(dialog, false))
        ADD_FAILURE() << fault;
    test::saveArtefact(dialog.grab().toImage(), QStringLiteral("text_to_las_dialog"));

    // A new choice of files asks for a new column load; a file of two
    // columns warns and leaves the mapping as it was.
    dialog.setInputPaths({q(dir / "two.csv"), q(dir / "data.csv")});
    EXPECT_EQ(dialog.inputEdit->text(), QStringLiteral("2 files selected (two.csv, ...)"));
    EXPECT_FALSE(dialog.convertButton->isEnabled());
    ModalAnswerer answer;
    // loadColumns shows a modal warning and does not return until it is closed, so the answer is
    // queued first.
    answer.pressButton(QMessageBox::Ok);
    dialog.loadColumns();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Convert TXT to LAS/LAZ"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The file needs at least 3 columns (X, Y, Z)."));
    // After the failed load Convert stays disabled although the four old combos are still there,
    // so the earlier mapping cannot be used for the new files.
    EXPECT_FALSE(dialog.convertButton->isEnabled());
    EXPECT_EQ(dialog.mappingCombos.size(), 4);
}

// Runs the tool through its dialog: `prepare` sets the dialog up, then
// Convert is pressed; `answers` take the boxes that follow.
void runThroughDialog(LoggedWindow& l, const std::function<void(TextToLasDialog&)>& prepare, ModalAnswerer& answer)
{
    // This only queues a step; nothing happens until the test opens the tool. The callable is
    // captured by value because the callers pass a lambda, and the temporary std::function made
    // from it is gone before the dialog appears.
    answer.then([prepare](QWidget& widget) {
        auto* dialog = dynamic_cast<TextToLasDialog*>(&widget);
        if (!dialog) {
            ADD_FAILURE() << "the text-to-LAS dialog did not open";
            // Closes whatever opened instead, so that the test fails with a message and does not
            // hang in a modal loop.
            static_cast<QDialog&>(widget).reject();
            return;
        }
        prepare(*dialog);
        // Convert closes the dialog, and the boxes that follow are taken by the answers queued
        // after this step.
        dialog->convertButton->click();
    });
}

TEST(TextToLasTool, ConvertsThroughTheDialogKeepingEveryDigitOfTheScale)
{
    test::ScopedHome home;
    TempDir dir;
    test::write_text_file(dir / "data.csv", "x,y,z,intensity\n500000.125,4000000.5,12.25,7\n500010.001,4000020.999,"
                                            "15.5,9\n");
    LoggedWindow l;
    ModalAnswerer answer;
    runThroughDialog(
        l,
        [&](TextToLasDialog& d) {
            d.setInputPaths({q(dir / "data.csv")});
            d.loadColumns();
            // Entry 0 is the compressed format shown by default, so entry 1 asks for plain LAS.
            // The checks below expect data.las and no data.laz.
            d.formatCombo->setCurrentIndex(1);
            d.epsgEdit->setText(QStringLiteral("32633"));
        },
        answer);
    // These continue the queue behind the dialog step: OK for the summary, then No to the import
    // question.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::No);
    // The menu entry reaches the dialog through its command.
    tarvikInstallTextToLasTool(l.window);
    l.window.runWindowCommand(QStringLiteral("showTextToLasTool"), QStringLiteral("Convert TXT to LAS/LAZ..."));
    // The dialog itself counts as the first window seen, so the summary box is entry 1 and the
    // question is entry 2.
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Convert TXT to LAS/LAZ"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Converted 1 of 1 file(s) successfully."));
    EXPECT_EQ(answer.seen()[2].text,
              QStringLiteral("Import the converted LAS/LAZ file(s) into the current project now?"));
    EXPECT_TRUE(l.logged(QStringLiteral("Convert TXT to LAS/LAZ: 1 of 1 file(s) converted to ") + q(dir.path())));
    // The EPSG code typed into the dialog is the output's CRS.
    EXPECT_EQ(las_path_crs_text(dir / "data.las"), "EPSG:32633");
    EXPECT_TRUE(l.window.sceneModel->source_paths.empty()); // "No" opened nothing

    ASSERT_TRUE(fs::exists(dir / "data.las"));
    EXPECT_FALSE(fs::exists(dir / "data.laz"));
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(dir / "data.las")) << reader.get_error();
    const las::LasHeader& header = reader.header();
    // A step of 0.001 holds the three decimals of the input, such as 500010.001. The comparison is
    // exact, so a scale that was rounded on its way into the header would fail.
    EXPECT_EQ(header.scale_x, 0.001);
    std::vector<std::array<double, 4>> points;
    while (reader.read_point()) {
        const las::LasPoint& p = reader.point();
        // LAS stores coordinates as integers, and the real value is the offset plus the integer
        // times the scale. Doing the sum here, from the header's own fields, checks what any
        // reader of the file would get.
        points.push_back({header.offset_x + p.x * header.scale_x, header.offset_y + p.y * header.scale_y,
                          header.offset_z + p.z * header.scale_z, static_cast<double>(p.intensity)});
    }
    ASSERT_EQ(points.size(), 2u);
    const double expected[2][4] = {{500000.125, 4000000.5, 12.25, 7}, {500010.001, 4000020.999, 15.5, 9}};
    // The tolerance is close to the limit of the type: near 4,000,000 neighbouring doubles are
    // about 4.7e-10 apart, so 1e-9 allows roughly two steps of rounding.
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(points[i][k], expected[i][k], 1e-9) << i << "," << k;
}

TEST(TextToLasTool, FailedFilesAreListedAndTheOthersOffered)
{
    test::ScopedHome home;
    TempDir dir;
    test::write_text_file(dir / "a.csv", "1,2,3\n4,5,6\n");
    test::write_text_file(dir / "b.csv", "7,8,9\n");
    // Under the mapping taken from a.csv this file has three columns but no numbers, so it yields
    // no points and must be reported as failed.
    test::write_text_file(dir / "words.csv", "x,y,z\none,two,three\n");
    LoggedWindow l;
    ModalAnswerer answer;
    runThroughDialog(
        l,
        [&](TextToLasDialog& d) {
            // The bad file stands between two good ones, so b.laz can exist only if the run
            // carries on after a failure.
            d.setInputPaths({q(dir / "a.csv"), q(dir / "words.csv"), q(dir / "b.csv")});
            d.loadColumns();
        },
        answer);
    // Three boxes follow the dialog: the list of failures, the summary and the import question.
    // The question still comes because two files were written.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok).pressButton(QMessageBox::No);
    // A run with some failures still counts as done, as long as something was converted.
    EXPECT_TRUE(tarvikShowTextToLasTool(l.window));
    ASSERT_EQ(answer.seen().size(), 4u);
    EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Warning);
    EXPECT_EQ(answer.seen()[1].text,
              QStringLiteral("Some files failed to convert:\n\nwords.csv: No valid X/Y/Z rows were found in the file."));
    EXPECT_EQ(answer.seen()[2].text, QStringLiteral("Converted 2 of 3 file(s) successfully."));
    EXPECT_EQ(answer.seen()[3].title, QStringLiteral("Convert TXT to LAS/LAZ"));
    EXPECT_TRUE(l.logged(QStringLiteral("Convert TXT to LAS/LAZ: 2 of 3 file(s) converted to ") + q(dir.path())));
    EXPECT_TRUE(fs::exists(dir / "a.laz"));
    EXPECT_TRUE(fs::exists(dir / "b.laz"));
    EXPECT_FALSE(fs::exists(dir / "words.laz"));
}

TEST(TextToLasTool, UnassignedZIsRefusedAfterTheDialogCloses)
{
    test::ScopedHome home;
    TempDir dir;
    test::write_text_file(dir / "data.csv", "x,y,z\n1,2,3\n");
    LoggedWindow l;
    ModalAnswerer answer;
    runThroughDialog(
        l,
        [&](TextToLasDialog& d) {
            d.setInputPaths({q(dir / "data.csv")});
            d.loadColumns();
            // The role constant is used directly as the combo index, so the entries have to be in
            // the order of the role values. Entry 2 is the Z column.
            d.mappingCombos[2]->setCurrentIndex(TextColumnSkip);
        },
        answer);
    answer.pressButton(QMessageBox::Ok);
    // The dialog accepts the incomplete mapping and closes; the refusal comes from the run, before
    // an output file is made.
    EXPECT_FALSE(tarvikShowTextToLasTool(l.window));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("X, Y and Z columns must be assigned."));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Convert TXT to LAS/LAZ"));
    EXPECT_FALSE(fs::exists(dir / "data.laz"));

    // Cancel converts nothing and asks nothing.
    ModalAnswerer cancel;
    // A second answerer for the second opening, so its count starts from zero. One window seen
    // means the dialog alone, with no box after the cancel.
    cancel.reject();
    EXPECT_FALSE(tarvikShowTextToLasTool(l.window));
    EXPECT_EQ(cancel.seen().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "data.laz"));
}

TEST(TextToLasTool, SameBaseNamesKeepTheirOwnOutputsAndASourceIsNeverReplaced)
{
    test::ScopedHome home;
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "out");
    // One row here and two rows in the file of the same name, so the point counts below tell which
    // input ended up in which output.
    test::write_text_file(dir / "a" / "data.csv", "1,2,3\n");
    test::write_text_file(dir / "b" / "data.csv", "4,5,6\n7,8,9\n");
    LoggedWindow l;
    TextToLasRequest request;
    // The request is filled in by hand and passed to the run directly, so no dialog appears and
    // the first box seen is the summary.
    request.inputs = {q(dir / "a" / "data.csv"), q(dir / "b" / "data.csv")};
    request.roles = roles({TextColumnX, TextColumnY, TextColumnZ});
    request.outputFolder = q(dir / "out");
    {
        // Limited to this block so that it is gone before the second answerer of the test is
        // created.
        ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::No);
        ASSERT_TRUE(tarvikRunTextToLas(l.window, request));
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Converted 2 of 2 file(s) successfully."));
    }
    LasFileInfo first, second;
    std::string error;
    ASSERT_TRUE(inspect_las_file(dir / "out" / "data.laz", first, error)) << error;
    ASSERT_TRUE(inspect_las_file(dir / "out" / "data_2.laz", second, error)) << error;
    EXPECT_EQ(first.point_count, 1u);
    EXPECT_EQ(second.point_count, 2u);

    // A text file whose name is that of the output would be written over.
    test::write_text_file(dir / "pts.las", "1 2 3\n");
    const std::string before = test::read_text_file(dir / "pts.las");
    // Plain LAS output and an empty output folder put the result beside the input. For pts.las
    // that is the input's own path, so the run has to refuse it.
    request.inputs = {q(dir / "pts.las")};
    request.delimiter = ' ';
    request.outputFolder.clear();
    request.laz = false;
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunTextToLas(l.window, request));
    // When no file is converted the failure box is the only one: there is no summary and no offer
    // to import.
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Some files failed to convert:\n\npts.las: The output ") +
                                         q(dir / "pts.las") + QStringLiteral(" would replace an input file."));
    // Comparing the content catches an output that was opened, and so emptied, before the check
    // refused it.
    EXPECT_EQ(test::read_text_file(dir / "pts.las"), before);
}

// "Yes" opens the written files in the project with the open step's choices.
TEST(TextToLasTool, YesOpensTheConvertedFilesInTheProject)
{
    test::ScopedHome home;
    TempDir dir;
    // The coordinates are large, as in a projected system, and the open step responds with a
    // question about a global shift, which the last queued answer accepts.
    test::write_text_file(dir / "plot.csv", "x,y,z\n500000.125,4000000.5,12.25\n500010,4000010,13\n");
    LoggedWindow l;
    TextToLasRequest request;
    request.inputs = {q(dir / "plot.csv")};
    request.header = true;
    request.roles = roles({TextColumnX, TextColumnY, TextColumnZ});
    ModalAnswerer answer;
    // Four answers in the order the windows come: the summary, the import question, the apply
    // button of the open dialog and the acceptance of the shift. The last two are found by object
    // name because they are not standard message box buttons.
    answer.pressButton(QMessageBox::Ok)
        .pressButton(QMessageBox::Yes)
        .pressNamed(QStringLiteral("openLasApply"))
        .pressNamed(QStringLiteral("globalShiftYes"));
    EXPECT_TRUE(tarvikRunTextToLas(l.window, request));
    // A lower bound is enough to make entry 2 readable, and it leaves open how many windows the
    // open step shows after its dialog.
    ASSERT_GE(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[2].objectName, QStringLiteral("openLasFileDialog"));
    const QtSceneModel& scene = *l.window.sceneModel;
    // The project lists the written LAZ file as its source and not the text file, and both rows
    // arrive as points.
    ASSERT_EQ(scene.source_paths.size(), 1u);
    EXPECT_EQ(scene.source_paths[0], dir / "plot.laz");
    EXPECT_EQ(scene.points.size(), 2u);
    EXPECT_TRUE(l.window.windowTitle().contains(QStringLiteral("Converted from TXT/CSV")))
        << l.window.windowTitle().toStdString();
}

} // namespace
} // namespace tarvik
