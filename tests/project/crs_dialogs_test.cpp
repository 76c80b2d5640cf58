// The CRS dialogs: the EPSG list, the choices each dialog offers and their
// order, the combo rule, the Project CRS dialog driven through its buttons,
// and the layer panel's assign and reproject on a GeoTIFF without a CRS.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "pointcloud/crs_reprojection.h"
#include "project/crs_dialogs.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/crs_search_box.h"
#include "window_test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::LoggedWindow;
using test::ModalAnswerer;

// The separator is three characters long, a space, an em dash and a space. Labels are checked
// against it as prefix and by length, so a changed dash in the dialogs breaks the tests here.
const QString kDash = QStringLiteral(" \u2014 ");

// A small north-up Float32 GeoTIFF in UTM-like numbers; `crs` empty writes none.
void writeGeoTiff(const fs::path& path, const char* crs)
{
    // GDAL finds no driver by name until its drivers are registered, and this helper may run
    // before a window exists. The ASSERT lines below leave only this helper, so a failure is
    // recorded while the calling test goes on.
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(driver, nullptr);
    GDALDataset* ds = driver->Create(path.c_str(), 4, 3, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    // In GDAL's order: left edge, pixel width, row rotation, top edge, column rotation, pixel
    // height. The height is negative because rows run southwards. With 4 by 3 pixels of 10 units
    // the raster spans x 500000 to 500040 and y 4999970 to 5000000.
    double gt[6] = {500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0};
    ds->SetGeoTransform(gt);
    // A null pointer and an empty text both skip this block, which leaves a file with coordinates
    // but no CRS. The assign and reproject test depends on that state.
    if (crs && *crs) {
        OGRSpatialReference srs;
        srs.SetFromUserInput(crs);
        ds->SetSpatialRef(&srs);
    }
    float values[12];
    for (int i = 0; i < 12; ++i)
        values[i] = static_cast<float>(i);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 4, 3, values, 4, 3, GDT_Float32, 0, 0), CE_None);
    // Closing flushes the pixels and the header to disk. Until then another reader could find the
    // file incomplete.
    GDALClose(ds);
}

// Returns the bare number, such as 4326, without the EPSG prefix. An empty result can mean that
// the file did not open, that it has no CRS, or that its CRS has no known code, so a test
// expecting empty should know that the file is readable.
QString epsgOfFile(const fs::path& path)
{
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
    if (!ds)
        return {};
    QString code;
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        // The dataset owns its CRS and hands it out as const, while identifying the code changes
        // the object. Hence the work on a copy.
        OGRSpatialReference copy(*srs);
        copy.AutoIdentifyEPSG();
        // The returned text belongs to the copy, so it is turned into a QString before the copy
        // goes out of scope.
        if (const char* c = copy.GetAuthorityCode(nullptr))
            code = QString::fromUtf8(c);
    }
    GDALClose(ds);
    return code;
}

TEST(CrsChoices, EpsgListHoldsEveryCurrentCodeWithItsName)
{
    const auto& list = tarvikKnownCrsList();
    ASSERT_GT(list.size(), 5000);
    // Two calls must give the same object: the list is built once and shared, so callers may hold
    // a reference instead of copying thousands of entries.
    EXPECT_EQ(&list, &tarvikKnownCrsList());
    bool has26910 = false;
    for (const auto& [code, label] : list) {
        ASSERT_TRUE(code.startsWith(QStringLiteral("EPSG:"))) << code.toStdString();
        ASSERT_TRUE(label.startsWith(code + kDash)) << label.toStdString();
        // Strictly longer than code plus dash means that some name follows. A label such as
        // "EPSG:26910 — " with nothing after it would pass the prefix check above but fail here.
        ASSERT_GT(label.size(), code.size() + kDash.size()) << label.toStdString();
        has26910 = has26910 || code == QStringLiteral("EPSG:26910");
    }
    EXPECT_TRUE(has26910);
    // No code the database marks deprecated is offered.
    int count = 0;
    // Asks PROJ directly instead of trusting the list under test. The null filter leaves the
    // deprecated entries in the answer, and those are the ones wanted here.
    OSRCRSInfo** infos = OSRGetCRSInfoListFromDatabase("EPSG", nullptr, &count);
    ASSERT_NE(infos, nullptr);
    // A set makes each of the many lookups below cheap; searching the list for every deprecated
    // code would multiply two counts in the thousands.
    QSet<QString> offered;
    for (const auto& entry : list)
        offered.insert(entry.first);
    int deprecated = 0;
    for (int i = 0; i < count; ++i) {
        if (!infos[i]->bDeprecated)
            continue;
        ++deprecated;
        EXPECT_FALSE(offered.contains(QStringLiteral("EPSG:") + QString::fromUtf8(infos[i]->pszCode)))
            << infos[i]->pszCode;
    }
    OSRDestroyCRSInfoList(infos);
    // Guards against an empty check: if the query returned no deprecated codes, the loop would
    // compare nothing and still pass.
    EXPECT_GT(deprecated, 0);
}

// Without the PROJ database the list is empty and typed texts are judged by
// the parser alone. A fresh process, so that the database was never opened.
void exitWithoutProjDatabase(const std::string& folder)
{
    // Newer PROJ releases read PROJ_DATA and older ones PROJ_LIB, so both point to the empty
    // folder. This has to happen before the first CRS call, since PROJ keeps a database open once
    // it has found it.
    setenv("PROJ_DATA", folder.c_str(), 1);
    setenv("PROJ_LIB", folder.c_str(), 1);
    // The search path array has to end with a null pointer, which is how OSRSetPROJSearchPaths
    // finds its length.
    const char* paths[] = {folder.c_str(), nullptr};
    OSRSetPROJSearchPaths(paths);
    const bool empty = tarvikKnownCrsList().isEmpty();
    const bool junk = tarvikCrsRecognized(QStringLiteral("foo"));
    // A PROJ string spells out its own parameters, so it can be parsed without looking up a code.
    // That makes it the positive case here, where an EPSG code would not serve.
    const bool proj = tarvikCrsRecognized(QStringLiteral("+proj=longlat +ellps=WGS84 +no_defs"));
    // The exit code carries the result to the parent process, because a failed expectation in the
    // child would not be counted there. Zero needs all three: an empty list, the junk refused and
    // the PROJ string accepted.
    std::exit(empty && !junk && proj ? 0 : 1);
}

TEST(CrsChoicesDeathTest, WithoutTheProjDatabaseTheListIsEmpty)
{
    // In this style the child starts the test program anew and runs up to the death statement, so
    // it shares no list or PROJ state that earlier tests loaded. The faster style forks and would
    // inherit both.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::TempDir empty;
    const std::string folder = empty.path().string();
    EXPECT_EXIT(exitWithoutProjDatabase(folder), ::testing::ExitedWithCode(0), "");
}

TEST(CrsChoices, AddingRuleSkipsBlankAndRepeatedCodesCaseSensitively)
{
    QList<CrsChoice> choices;
    QSet<QString> offered;
    // The surrounding blanks are trimmed before the code is stored and compared. That is why the
    // second call, without blanks, counts as a repeat and its label "again" is dropped.
    tarvikAddCrsChoice(choices, offered, QStringLiteral(" EPSG:2056 "), QStringLiteral("first"));
    tarvikAddCrsChoice(choices, offered, QStringLiteral("EPSG:2056"), QStringLiteral("again"));
    tarvikAddCrsChoice(choices, offered, QStringLiteral("   "), QStringLiteral("blank"));
    tarvikAddCrsChoice(choices, offered, QStringLiteral("epsg:2056"), QStringLiteral("lower case"));
    // Of four calls two remain: the repeat and the blank are skipped, while the lower-case
    // spelling counts as a different code. The first label given for a code wins.
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices[0].crs, QStringLiteral("EPSG:2056"));
    EXPECT_EQ(choices[0].label, QStringLiteral("first"));
    EXPECT_EQ(choices[1].label, QStringLiteral("lower case"));
}

TEST(CrsChoices, PointCloudCodeTakesTheFirstEpsgNumber)
{
    // A compound text names a horizontal and a vertical CRS, and only the first number is kept:
    // 6339, not 5703. A text without any EPSG number passes through unchanged, so a custom CRS
    // name is not lost.
    const std::map<QString, QString> cases = {
        {QStringLiteral("EPSG:26910 (NAD83 / UTM zone 10N)"), QStringLiteral("EPSG:26910")},
        {QStringLiteral("compound EPSG:6339 + EPSG:5703"), QStringLiteral("EPSG:6339")},
        {QStringLiteral("Lambert custom"), QStringLiteral("Lambert custom")},
    };
    for (const auto& [text, code] : cases)
        EXPECT_EQ(tarvikPointCloudChoiceCode(text), code) << text.toStdString();
}

TEST(CrsChoices, ProjectDialogOrderAndDuplicates)
{
    QtSceneModel scene;
    RasterLayerRecord dtm;
    dtm.name = QStringLiteral("dtm");
    // Only the CRS read from the file is set here, while the next raster has only an assigned one.
    // Between them they show that either field is enough for a layer to be offered.
    dtm.fileCrs = QStringLiteral("EPSG:2056");
    scene.rasters.push_back(dtm);
    RasterLayerRecord chm;
    chm.name = QStringLiteral("chm");
    chm.crs = QStringLiteral("epsg:32617");
    scene.rasters.push_back(chm);
    VectorLayerRecord plots;
    plots.name = QStringLiteral("plots");
    plots.crs = QStringLiteral("EPSG:2056");
    scene.vectors.push_back(plots);

    // WKT as project CRS shows that a text which is no EPSG code is offered as it stands, with the
    // same text as label and value. It differs from the string "EPSG:3067", so it does not collide
    // with a list code.
    const QString wkt = QString::fromStdString(crs_text_wkt("EPSG:3067"));
    const QList<CrsChoice> choices = tarvikProjectCrsDialogChoices(scene, wkt);
    ASSERT_GT(choices.size(), 5000);
    EXPECT_EQ(choices[0].crs, wkt);
    EXPECT_EQ(choices[0].label, wkt);
    EXPECT_EQ(choices[1].label, QStringLiteral("Raster: dtm") + kDash + QStringLiteral("EPSG:2056"));
    EXPECT_EQ(choices[2].label, QStringLiteral("Raster: chm") + kDash + QStringLiteral("epsg:32617"));
    // The vector repeats the raster's code and is not offered again; the list's
    // own EPSG:2056 is hidden, its EPSG:32617 is not (case-sensitive).
    EXPECT_TRUE(choices[3].label.startsWith(QStringLiteral("EPSG:")));
    int count2056 = 0;
    int count32617 = 0;
    for (const CrsChoice& c : choices) {
        // The comparison adds 0 or 1. For 2056 the raster's entry is the one hit; for 32617 the
        // raster's lower-case spelling does not match, so the hit is the list's own entry.
        count2056 += c.crs == QStringLiteral("EPSG:2056");
        count32617 += c.crs == QStringLiteral("EPSG:32617");
    }
    EXPECT_EQ(count2056, 1);
    EXPECT_EQ(count32617, 1);

    // With nothing at all, exactly the EPSG list (a code the database lists
    // twice is offered once).
    QSet<QString> distinct;
    for (const auto& entry : tarvikKnownCrsList())
        distinct.insert(entry.first);
    // An empty project CRS is blank and so adds no entry of its own, and an empty scene adds no
    // layers.
    const QList<CrsChoice> bare = tarvikProjectCrsDialogChoices(QtSceneModel(), QString());
    EXPECT_EQ(bare.size(), distinct.size());
}

TEST(CrsChoices, ProjectDialogOffersTheFirstCloudWithACrs)
{
    const fs::path mega = test::shared_data_file("Megaplot.laz");
    const fs::path conifer = test::shared_data_file("MixedConifer.laz");
    if (mega.empty() || conifer.empty())
        GTEST_SKIP() << "shared data folder not available";
    QtSceneModel scene;
    // The missing file comes first on purpose: a cloud whose header gives no CRS must be passed
    // over instead of ending the search. Megaplot is then the first hit, and the third file must
    // not be offered as a cloud.
    scene.source_paths = {fs::path("/nonexistent/missing.laz"), mega, conifer};
    const QList<CrsChoice> choices = tarvikProjectCrsDialogChoices(scene, QString());
    const QString text = tarvikLasHeaderCrsText(QString::fromStdString(mega.string()));
    // Fixes what the sample file holds before the choices are judged, so that a changed sample is
    // told apart from a broken dialog.
    ASSERT_TRUE(text.contains(QStringLiteral("EPSG:26917")));
    // The label keeps the whole header text for the user, while the value is cut down to the one
    // code that tarvikPointCloudChoiceCode finds in it.
    EXPECT_EQ(choices[0].label, QStringLiteral("Point cloud: ") + text);
    EXPECT_EQ(choices[0].crs, QStringLiteral("EPSG:26917"));
    // Only the first cloud with a CRS: MixedConifer's EPSG:26912 comes from the list.
    EXPECT_TRUE(choices[1].label.startsWith(QStringLiteral("EPSG:")));
}

TEST(CrsCombo, TypedTextWinsOverTheSelectedItem)
{
    QComboBox combo;
    tarvikFillCrsCombo(&combo, {{QStringLiteral("EPSG:2056"), QStringLiteral("Raster: dtm — EPSG:2056")},
                                {QStringLiteral("EPSG:4326"), QStringLiteral("EPSG:4326 — WGS 84")}});
    EXPECT_TRUE(combo.isEditable());
    // Typed text must not become a new item, or a mistyped CRS would later appear among the
    // offered ones.
    EXPECT_EQ(combo.insertPolicy(), QComboBox::NoInsert);
    EXPECT_EQ(combo.maxVisibleItems(), 18);
    // Matching anywhere in the label lets a user search by name: "wgs" finds "EPSG:4326 — WGS 84",
    // which a prefix match would miss.
    EXPECT_EQ(combo.completer()->filterMode(), Qt::MatchContains);
    EXPECT_EQ(combo.completer()->caseSensitivity(), Qt::CaseInsensitive);
    EXPECT_EQ(combo.currentIndex(), 0);
    EXPECT_EQ(tarvikCrsFromCombo(&combo), QStringLiteral("EPSG:2056"));
    combo.setCurrentIndex(1);
    EXPECT_EQ(tarvikCrsFromCombo(&combo), QStringLiteral("EPSG:4326"));
    // Setting the edit text leaves item 1 selected. The result must still be the typed code,
    // trimmed, so the reader has to compare the text with the item's label before it uses the
    // item's value.
    combo.setEditText(QStringLiteral("  EPSG:26910 "));
    EXPECT_EQ(tarvikCrsFromCombo(&combo), QStringLiteral("EPSG:26910"));
    EXPECT_EQ(tarvikCrsFromCombo(nullptr), QString());
}

TEST(CrsCombo, RecognitionTable)
{
    // The two refused codes fail for different reasons: "foo" has no known form, while
    // "EPSG:999999" is well formed but names no entry in the database. A check of the pattern
    // alone would accept the second.
    const std::map<QString, bool> cases = {
        {QStringLiteral("EPSG:26910"), true},
        {QStringLiteral("+proj=utm +zone=10 +datum=NAD83 +units=m +no_defs"), true},
        {QString::fromStdString(crs_text_wkt("EPSG:3067")), true},
        {QStringLiteral("foo"), false},
        {QStringLiteral("EPSG:999999"), false},
        {QStringLiteral("   "), false},
        // A file name would make the parser open the file.
        {QStringLiteral("/etc/passwd"), false},
    };
    for (const auto& [text, recognized] : cases)
        EXPECT_EQ(tarvikCrsRecognized(text), recognized) << text.toStdString();
}

// --- Project CRS dialog ------------------------------------------------------------------------

void typeAndSet(QWidget& dialog, const QString& text)
{
    // The children are found by object name, so renaming a widget in the dialog makes the
    // assertions here fail rather than silently testing nothing.
    auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("ProjectCrsChoice"));
    auto* set = dialog.findChild<QPushButton*>(QStringLiteral("ProjectCrsSet"));
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(set, nullptr);
    combo->setEditText(text);
    // Clicked from the event loop so that a warning box opened by the click
    // is answered by the next queued answer.
    QTimer::singleShot(0, set, [set] { set->click(); });
}

TEST(ProjectCrsDialog, SetWarnAndClear)
{
    test::ScopedHome home;
    LoggedWindow lw;
    TarvikMainWindow& window = lw.window;
    // Starts with the opposite of the expected value, so the later check also fails if the answer
    // below never ran.
    bool clearEnabled = true;
    QString shown;
    QString keptText;
    {
        // One answer per modal widget: the dialog's own answer types an
        // unknown text; the warning's answer then goes on in the dialog.
        QPointer<QWidget> dialog;
        ModalAnswerer answer;
        answer.then([&](QWidget& d) {
                  dialog = &d;
                  EXPECT_EQ(d.objectName(), QStringLiteral("ProjectCrsDialog"));
                  EXPECT_EQ(d.windowTitle(), QStringLiteral("Project CRS"));
                  clearEnabled = d.findChild<QPushButton*>(QStringLiteral("ProjectCrsClear"))->isEnabled();
                  shown = d.findChild<QLabel*>(QStringLiteral("ProjectCrsCurrent"))->text();
                  typeAndSet(d, QStringLiteral("foo"));
              })
            .then([&](QWidget& box) {
                ModalAnswerer::press(box, QDialogButtonBox::Ok);
                // Queued, because the warning box is still open at this point. Its own loop has to
                // end before the dialog can take the next text.
                QTimer::singleShot(0, [&] {
                    ASSERT_TRUE(dialog && dialog->isVisible());
                    keptText = dialog->findChild<QComboBox*>(QStringLiteral("ProjectCrsChoice"))->currentText();
                    typeAndSet(*dialog, QStringLiteral("EPSG:26910"));
                });
            });
        // Runs until the dialog closes, with the answers given from within its event loop. The
        // locals captured above are therefore filled in when this call returns.
        tarvikShowProjectCrsDialog(window);
        // Exactly two modal widgets: the dialog and one warning. A third would mean that
        // EPSG:26910 had been refused as well.
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Project CRS"));
        EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Enter or select a recognized coordinate reference system."));
    }
    // A refused text stays in the box, so the user can correct it instead of typing it again.
    EXPECT_EQ(keptText, QStringLiteral("foo"));
    EXPECT_FALSE(clearEnabled);
    EXPECT_EQ(shown, QStringLiteral("Not set"));
    EXPECT_EQ(window.projectCrs, QStringLiteral("EPSG:26910"));
    EXPECT_TRUE(lw.logged(QStringLiteral("Project CRS set to EPSG:26910. Layers without a CRS of their own use it.")));
    EXPECT_EQ(window.modificationReason, QStringLiteral("project CRS"));

    // Cancel changes nothing; Clear empties it.
    {
        ModalAnswerer answer;
        answer.pressButton(QMessageBox::Cancel);
        tarvikShowProjectCrsDialog(window);
    }
    EXPECT_EQ(window.projectCrs, QStringLiteral("EPSG:26910"));
    {
        ModalAnswerer answer;
        answer.then([&](QWidget& d) {
            auto* combo = d.findChild<QComboBox*>(QStringLiteral("ProjectCrsChoice"));
            // After the first run the project CRS leads the choices and is selected, so pressing
            // Set without any change would keep it.
            EXPECT_EQ(combo->itemText(0), QStringLiteral("EPSG:26910"));
            EXPECT_EQ(combo->currentIndex(), 0);
            auto* clear = d.findChild<QPushButton*>(QStringLiteral("ProjectCrsClear"));
            EXPECT_TRUE(clear->isEnabled());
            // Clicked directly instead of through the event loop, since clearing opens no further
            // box that would need an answer.
            clear->click();
        });
        tarvikShowProjectCrsDialog(window);
    }
    EXPECT_TRUE(window.projectCrs.isEmpty());
    EXPECT_TRUE(lw.logged(QStringLiteral("Project CRS cleared.")));
}

// --- Layer CRS panel ---------------------------------------------------------------------------

TEST(LayerCrsPanel, CollectionValuesSummariseDifferingFiles)
{
    QtSceneModel scene;
    scene.source_paths = {fs::path("/data/a.las"), fs::path("/data/b.las"), fs::path("/data/c.las")};
    // Only c.las has a header text; a.las and b.las give an empty one. Three files thus hold two
    // distinct texts, empty and "EPSG:26910", which is the "2 different" expected below.
    const std::map<QString, QString> headers = {{QStringLiteral("/data/c.las"), QStringLiteral("EPSG:26910")}};
    // Stands in for the LAS header reader, so the paths under /data need not exist. A path it does
    // not know yields an empty text, as for a file without a CRS.
    const auto header = [&headers](const QString& p) {
        const auto it = headers.find(p);
        return it == headers.end() ? QString() : it->second;
    };
    // The collection item stands for all files, so it takes no row of its own, hence -1, and the
    // empty selection does not narrow it.
    const LayerCrsPanelValues all = tarvikLayerCrsPanelValues(scene, QStringLiteral("cloudcollection"), -1, {}, header);
    EXPECT_EQ(all.name, QStringLiteral("3 point-cloud files"));
    EXPECT_EQ(all.detected, QStringLiteral("Differs between the files (2 different)"));
    EXPECT_EQ(all.assigned, QStringLiteral("Differs between the files (2 different)"));
    EXPECT_EQ(all.fileSet.size(), 3u);
    // The summary can end up as the text in the combo, so it must never pass as a CRS that could
    // be assigned.
    EXPECT_FALSE(tarvikCrsRecognized(all.detected));

    // A source item outside the selection works on its own file only.
    const LayerCrsPanelValues one = tarvikLayerCrsPanelValues(scene, QStringLiteral("cloudsource"), 2, {0, 1}, header);
    EXPECT_EQ(one.fileSet, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(one.path, QStringLiteral("/data/c.las"));
    EXPECT_EQ(one.name, QStringLiteral("c.las"));
    EXPECT_EQ(one.detected, QStringLiteral("EPSG:26910"));
    EXPECT_EQ(one.assigned, QStringLiteral("EPSG:26910")); // no assignment: the detected text
    // Inside the selection: the whole selection.
    const LayerCrsPanelValues two = tarvikLayerCrsPanelValues(scene, QStringLiteral("cloudsource"), 0, {0, 1}, header);
    EXPECT_EQ(two.fileSet, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(two.detected, QString()); // both without a CRS: one distinct text
    EXPECT_EQ(two.name, QStringLiteral("2 point-cloud files"));

    // Assign sets every file of the set and logs once.
    test::ScopedHome home;
    LoggedWindow lw;
    *lw.window.sceneModel = QtSceneModel();
    // The file set holds indexes into source_paths, not paths. The window therefore gets the same
    // files in the same order, or indexes 0 to 2 from the local scene would name other files.
    lw.window.sceneModel->source_paths = scene.source_paths;
    QComboBox combo;
    // Reproduces what the panel shows for differing files when the user presses Assign without
    // choosing anything.
    tarvikFillCrsCombo(&combo, {{all.assigned, all.assigned}});
    QLabel label;
    QString assigned = all.assigned;
    {
        // The summary text is no CRS: refused.
        ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikAssignLayerCrs(lw.window, &combo, nullptr, all, &label, assigned));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Assign CRS"));
    }
    // Only the text changes; the file set in the panel values stays the same, so the second
    // attempt covers the same three files.
    combo.setEditText(QStringLiteral("EPSG:26910"));
    EXPECT_TRUE(tarvikAssignLayerCrs(lw.window, &combo, nullptr, all, &label, assigned));
    // Assignments are stored by path. The count of 3 rules out extra keys, and the loop below
    // checks each path's value.
    EXPECT_EQ(lw.window.sceneModel->crsAssignments.size(), 3);
    for (const QString& p : {QStringLiteral("/data/a.las"), QStringLiteral("/data/b.las"), QStringLiteral("/data/c.las")})
        EXPECT_EQ(lw.window.sceneModel->crsAssignments.value(p), QStringLiteral("EPSG:26910"));
    EXPECT_TRUE(lw.logged(QStringLiteral("Assigned EPSG:26910 to 3 point-cloud file(s).")));
    // A successful assign also updates the label and the caller's text, so the open panel shows
    // the new CRS without being rebuilt.
    EXPECT_EQ(label.text(), QStringLiteral("EPSG:26910"));
    EXPECT_EQ(assigned, QStringLiteral("EPSG:26910"));
    EXPECT_EQ(lw.window.modificationReason, QStringLiteral("layer CRS assigned"));
}

TEST(LayerCrsPanel, CollectionDialogOfThreeFiles)
{
    const fs::path mega = test::shared_data_file("Megaplot.laz");
    if (mega.empty())
        GTEST_SKIP() << "shared data folder not available";
    test::ScopedHome home;
    LoggedWindow lw;
    // The two missing files count as files without a CRS. With Megaplot's header text that again
    // makes two distinct texts, this time through the real header reader.
    lw.window.sceneModel->source_paths = {fs::path("/nonexistent/a.las"), fs::path("/nonexistent/b.las"), mega};
    QString title, detected, explanation;
    bool reprojectEnabled = true;
    {
        ModalAnswerer answer;
        answer.then([&](QWidget& d) {
            title = d.windowTitle();
            detected = d.findChild<QLabel*>(QStringLiteral("LayerCrsDetected"))->text();
            reprojectEnabled = d.findChild<QPushButton*>(QStringLiteral("LayerCrsReproject"))->isEnabled();
            // The explanation is looked up by its opening words among all labels. If none matches,
            // the text stays empty and the comparison after the dialog fails.
            for (QLabel* label : d.findChildren<QLabel*>())
                if (label->text().startsWith(QStringLiteral("Assign CRS labels")))
                    explanation = label->text();
            ModalAnswerer::press(d, QDialogButtonBox::Close);
        });
        tarvikShowLayerCrsPanel(lw.window, QStringLiteral("cloudcollection"), -1);
    }
    EXPECT_EQ(title, QStringLiteral("Projection / CRS") + kDash + QStringLiteral("3 point-cloud files"));
    EXPECT_EQ(detected, QStringLiteral("Differs between the files (2 different)"));
    EXPECT_FALSE(reprojectEnabled);
    EXPECT_EQ(explanation, QStringLiteral("Assign CRS labels the existing coordinates of all 3 files in this project at "
                                          "once. Reproject works on one file at a time."));
}

TEST(LayerCrsPanel, ReprojectProposalByKind)
{
    struct Case {
        const char* kind;
        const char* path;
        const char* proposal;
        const char* filter;
    };
    // Only the last suffix is replaced, so "dtm.final.tif" keeps ".final". A vector stays a
    // GeoPackage if it was one and otherwise becomes a shapefile, as geojson does. Clouds keep las
    // or laz, and suffixes in capitals come out in lower case.
    const Case cases[] = {
        {"raster", "/d/dtm.final.tif", "/d/dtm.final_reprojected.tif", "GeoTIFF (*.tif *.tiff)"},
        {"vector", "/d/parcels.geojson", "/d/parcels_reprojected.shp", "Vector (*.shp *.gpkg)"},
        {"vector", "/d/stands.GPKG", "/d/stands_reprojected.gpkg", "Vector (*.shp *.gpkg)"},
        {"cloudsource", "/d/survey.LAZ", "/d/survey_reprojected.laz", "Point cloud (*.las *.laz)"},
        {"cloud", "/d/plot.las", "/d/plot_reprojected.las", "Point cloud (*.las *.laz)"},
    };
    for (const Case& c : cases) {
        QString filter;
        // One call returns the proposed path and writes the matching file filter through the
        // pointer, so both are checked together for each kind.
        EXPECT_EQ(tarvikReprojectLayerProposal(QString::fromLatin1(c.kind), QString::fromLatin1(c.path), &filter),
                  QString::fromLatin1(c.proposal));
        EXPECT_EQ(filter, QString::fromLatin1(c.filter));
    }
}

TEST(LayerCrsPanel, RasterWithoutCrsAssignThenReproject)
{
    test::ScopedHome home;
    const test::TempDir dir;
    const fs::path tif = dir / "plain.tif";
    writeGeoTiff(tif, "");
    LoggedWindow lw;
    TarvikMainWindow& window = lw.window;
    ASSERT_TRUE(window.addRasterLayer(QString::fromStdString(tif.string()), false));
    // The panel is opened for raster row 0 below, so the scene must hold this layer and no other.
    ASSERT_EQ(window.sceneModel->rasters.size(), 1u);

    QString detectedText;
    QString reprojectRefusal;
    QString assignedShown;
    {
        QPointer<QWidget> dialog;
        ModalAnswerer answer;
        answer.then([&](QWidget& d) {
                  dialog = &d;
                  EXPECT_EQ(d.windowTitle(), QStringLiteral("Projection / CRS") + kDash + QStringLiteral("plain.tif"));
                  detectedText = d.findChild<QLabel*>(QStringLiteral("LayerCrsDetected"))->text();
                  EXPECT_EQ(d.findChild<QLabel*>(QStringLiteral("LayerCrsAssigned"))->text(),
                            QStringLiteral("Unknown / not assigned"));
                  auto* reproject = d.findChild<QPushButton*>(QStringLiteral("LayerCrsReproject"));
                  // The button stays enabled although the layer has no CRS; the refusal comes as a
                  // message after the click. This differs from the collection panel, where the
                  // button is disabled.
                  EXPECT_TRUE(reproject->isEnabled());
                  QTimer::singleShot(0, reproject, [reproject] { reproject->click(); });
              })
            .then([&](QWidget& box) {
                // The cast fails with a null pointer if the second modal widget is not a message
                // box. Title and text are joined so that one comparison covers both.
                reprojectRefusal = box.windowTitle() + QStringLiteral(" / ") + qobject_cast<QMessageBox*>(&box)->text();
                ModalAnswerer::press(box, QDialogButtonBox::Ok);
                QTimer::singleShot(0, [&] {
                    ASSERT_TRUE(dialog && dialog->isVisible());
                    auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("LayerCrsChoice"));
                    combo->setEditText(QStringLiteral("EPSG:26910"));
                    // A recognized code opens no box, so the click can be direct. The assignment
                    // is finished when it returns, and the next line already reads the updated
                    // label.
                    dialog->findChild<QPushButton*>(QStringLiteral("LayerCrsAssign"))->click();
                    assignedShown = dialog->findChild<QLabel*>(QStringLiteral("LayerCrsAssigned"))->text();
                    ModalAnswerer::press(*dialog, QDialogButtonBox::Close);
                });
            });
        tarvikShowLayerCrsPanel(window, QStringLiteral("raster"), 0);
        // No answer may be left over: a pending one would mean that the refusal box never
        // appeared.
        EXPECT_EQ(answer.pending(), 0u);
    }
    EXPECT_EQ(assignedShown, QStringLiteral("EPSG:26910"));
    EXPECT_EQ(detectedText, QStringLiteral("Not detected in source file"));
    EXPECT_EQ(reprojectRefusal, QStringLiteral("Reproject layer / Assign the source CRS first."));
    EXPECT_EQ(window.sceneModel->rasters[0].crs, QStringLiteral("EPSG:26910"));

    // The write step, as the save dialog's answer would start it.
    const fs::path out = dir / "plain_reprojected.tif";
    {
        ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // The source CRS is passed as text because the file itself still carries none; the
        // assignment lives in the scene only. Without it there would be nothing to transform from.
        ASSERT_TRUE(tarvikReprojectLayerTo(window, nullptr, QStringLiteral("raster"), QString::fromStdString(tif.string()),
                                           QStringLiteral("EPSG:26910"), QStringLiteral("EPSG:4326"),
                                           QString::fromStdString(out.string())));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The reprojected copy was created and added to the layer list."));
    }
    // Read back from the written file, not from the scene, so it proves that the target CRS
    // reached the disk.
    EXPECT_EQ(epsgOfFile(out), QStringLiteral("4326"));
    EXPECT_TRUE(lw.logged(QStringLiteral("Reprojected layer created: ") + QString::fromStdString(out.string())));
    EXPECT_EQ(window.sceneModel->rasters.size(), 2u);
    EXPECT_EQ(epsgOfFile(tif), QString()); // the source keeps having none

    // The output may not be the source itself, also through a link.
    const fs::path link = dir / "link.tif";
    // The link has a different path but leads to the same file, so comparing path texts would not
    // notice it. Writing through it would destroy the source while it is being read.
    fs::create_symlink(tif, link);
    const auto before = fs::file_size(tif);
    {
        ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikReprojectLayerTo(window, nullptr, QStringLiteral("raster"),
                                            QString::fromStdString(tif.string()), QStringLiteral("EPSG:26910"),
                                            QStringLiteral("EPSG:4326"), QString::fromStdString(link.string())));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Reproject layer"));
    }
    // The size is a cheap sign that the refusal came before any write to the source.
    EXPECT_EQ(fs::file_size(tif), before);
    // Still the source and the one good copy: a refused run must not add a layer.
    EXPECT_EQ(window.sceneModel->rasters.size(), 2u);
}

} // namespace
} // namespace tarvik
