/*
 * Checks theme names, the style sheets derived from one base sheet, icon recolouring, and the
 * lookup of resource files. The saved theme name, the application's style sheet and the light flag
 * outlive a test, so tests that change them put a default back at the end. Overriding a resource
 * is tested in a second process: the parent copies this program beside an override file, runs one
 * test in the copy, and reads the results from a file named by an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QSet>
#include <QSize>

#include "app/resource_lookup.h"
#include "app/theme.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Collects the distinct six-digit hex colours of a sheet, in lower case so that two spellings of
// one colour count once. Named colours such as white are not seen.
QSet<QString> coloursOf(const QString& sheet)
{
    QSet<QString> out;
    auto it = QRegularExpression(QStringLiteral("#[0-9a-fA-F]{6}")).globalMatch(sheet);
    while (it.hasNext())
        out.insert(it.next().captured().toLower());
    return out;
}

TEST(ThemeNames, SixInDisplayOrderAndSavedChoiceIsChecked)
{
    EXPECT_EQ(tarvikThemeNames(), (QStringList{"Tarvik Dark", "Studio Dark", "Studio Light", "Dark Gray", "Light",
                                               "Forest Dark"}));
    // The key is removed first, since a choice left by an earlier run would hide the default.
    QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).remove(QStringLiteral("gui/theme"));
    EXPECT_EQ(tarvikSavedThemeName(), "Tarvik Dark");
    tarvikCurrentThemeName(QStringLiteral("Forest Dark"));
    EXPECT_EQ(tarvikSavedThemeName(), "Forest Dark");
    // Saving does not check the name, but reading does: the wrongly cased name lands in the
    // settings as given, and the saved-name call then falls back to the default.
    tarvikCurrentThemeName(QStringLiteral("forest dark"));
    EXPECT_EQ(QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).value("gui/theme").toString(),
              "forest dark");
    EXPECT_EQ(tarvikSavedThemeName(), "Tarvik Dark");
    tarvikCurrentThemeName(QStringLiteral("Tarvik Dark"));
}

TEST(ThemeSheets, BaseSheetShape)
{
    const QString base = tarvikBaseStyleSheet();
    EXPECT_TRUE(base.startsWith(QStringLiteral("\nQMainWindow,QWidget{background:#202327;")));
    EXPECT_TRUE(base.endsWith(QStringLiteral("border-bottom:1px solid #343a40;}\n")));
    // These two counts pin the base sheet, so adding a line or a new colour to it means updating
    // them. The colour count is of distinct values, not of uses.
    EXPECT_EQ(base.count(QLatin1Char('\n')), 30);
    EXPECT_EQ(coloursOf(base).size(), 53);
    EXPECT_EQ(tarvikStyleSheet(QStringLiteral("Tarvik Dark")), base);
    // Theme names are case-sensitive, so "light" is as unknown as "No Such Theme" and gets the
    // base sheet, not the Light one.
    EXPECT_EQ(tarvikStyleSheet(QStringLiteral("light")), base);
    EXPECT_EQ(tarvikStyleSheet(QStringLiteral("No Such Theme")), base);
}

TEST(ThemeSheets, DarkVariantsAndTheirAccents)
{
    const QString studio = tarvikStyleSheet(QStringLiteral("Studio Dark"));
    EXPECT_TRUE(studio.contains(QStringLiteral("QProgressBar::chunk{background:#e8892b;}")));
    EXPECT_TRUE(studio.contains(QStringLiteral("QMenu::item:selected{background:#8f5523;}")));
    EXPECT_TRUE(studio.contains(QStringLiteral("QMainWindow,QWidget{background:#2a2b2f;color:#d9dee5;")));

    const QString gray = tarvikStyleSheet(QStringLiteral("Dark Gray"));
    for (const char* accent : {"#38536f", "#3b5f82", "#355b7e", "#4b82b4"})
        EXPECT_TRUE(gray.contains(QLatin1String(accent))) << accent;
    EXPECT_TRUE(gray.contains(QStringLiteral("QMenuBar{background:#1f2023;")));
    // Colours outside the surface map pass through.
    EXPECT_TRUE(gray.contains(QStringLiteral("QWidget#SceneViewHeader{background:#2e2f33;")));
    EXPECT_TRUE(gray.contains(QStringLiteral("QListWidget#TarvikFlowToolList{background:#171b20;")));
}

TEST(ThemeSheets, LightVariants)
{
    const struct {
        const char* name;
        const char* accent;
        const char* menuSelection;
    } cases[] = {{"Studio Light", "#e8892b", "#f6d3b1"}, {"Light", "#4b82b4", "#dbe8f5"}};
    for (const auto& c : cases) {
        const QString sheet = tarvikStyleSheet(QString::fromLatin1(c.name));
        // Dark text replaces white on selections, because the light themes use pale selection
        // backgrounds.
        EXPECT_TRUE(sheet.contains(QStringLiteral("selection-color:#1f2328;"))) << c.name;
        EXPECT_FALSE(sheet.contains(QStringLiteral("selection-color:white"))) << c.name;
        // The tool list's selected item keeps its white text.
        EXPECT_TRUE(sheet.contains(QStringLiteral("::item:selected{background:#3b78b0;color:white;"))) << c.name;
        EXPECT_TRUE(sheet.contains(QStringLiteral("color:#8c97a2;"))) << c.name;
        EXPECT_TRUE(sheet.contains(QStringLiteral("QMenu::item:selected{background:") + c.menuSelection)) << c.name;
        EXPECT_TRUE(sheet.contains(QStringLiteral("QProgressBar::chunk{background:") + c.accent)) << c.name;
        // One arg() call fills both %1 markers, since it replaces each occurrence of the
        // lowest-numbered marker. The light sheets must end with exactly this text.
        const QString extras =
            QStringLiteral("\nQCheckBox::indicator:checked,QCheckBox::indicator:checked:hover{background:%1;"
                           "border-color:%1;} QToolButton:pressed{color:#1f2328;}")
                .arg(QLatin1String(c.accent));
        EXPECT_TRUE(sheet.endsWith(extras)) << c.name;
    }
}

TEST(ThemeSheets, ForestTintsDarkColoursGreen)
{
    const QString forest = tarvikStyleSheet(QStringLiteral("Forest Dark"));
    EXPECT_TRUE(forest.contains(QStringLiteral("QProgressBar::chunk{background:#3f8f5f;}")));
    EXPECT_TRUE(forest.contains(QStringLiteral("color:#d9dee5;")));
    EXPECT_FALSE(forest.contains(QStringLiteral("#4b82b4")));
    // Every dark base colour became hue 150 with 45 more saturation.
    for (const QString& base : coloursOf(tarvikBaseStyleSheet())) {
        const QColor c(base);
        // Lightness runs from 0 to 255, and colours at 110 or above are left out, as the text
        // colour #d9dee5 checked above stays unchanged.
        if (c.lightness() >= 110)
            continue;
        EXPECT_FALSE(forest.contains(base)) << base.toStdString();
    }
    // Bright enough dark outputs read back with a hue near 150 (very dark ones
    // cannot hold a hue precisely in 8-bit channels).
    for (const QString& out : coloursOf(forest)) {
        const QColor c(out);
        // The accent is excluded because it is set directly and not tinted: #3f8f5f has channels
        // 63, 143 and 95, which gives hue 120 + 60 * (95 - 63) / 80 = 144, outside the tolerance
        // of 3 around 150.
        if (c.lightness() < 110 && c.value() >= 60 && out != QLatin1String("#3f8f5f")) {
            EXPECT_NEAR(c.hsvHue(), 150, 3) << out.toStdString();
            EXPECT_GE(c.hsvSaturation(), 45) << out.toStdString();
        }
    }
    // #202327: value 39, saturation 46 -> hue 150, saturation 91, value 39.
    QColor expected;
    // This comes out as #192720: green holds the value 39, red falls to 39 * (1 - 91/255), about
    // 25, and blue lies halfway between them at 32.
    expected.setHsv(150, 91, 39);
    EXPECT_TRUE(forest.contains(QStringLiteral("QMainWindow,QWidget{background:") + expected.name()));
}

TEST(ThemeApply, SetsSheetAndLightFlag)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    tarvikApplyTheme(QStringLiteral("Light"));
    EXPECT_TRUE(tarvikLightThemeActive());
    EXPECT_EQ(app->styleSheet(), tarvikStyleSheet(QStringLiteral("Light")));
    tarvikApplyTheme(QStringLiteral("Studio Light"));
    EXPECT_TRUE(tarvikLightThemeActive());
    // The unknown name is applied straight after a light theme, so this also shows that the flag
    // is cleared and not just left as it was.
    tarvikApplyTheme(QStringLiteral("light"));
    EXPECT_FALSE(tarvikLightThemeActive());
    EXPECT_EQ(app->styleSheet(), tarvikBaseStyleSheet());
    tarvikApplyTheme(QStringLiteral("Forest Dark"));
    EXPECT_FALSE(tarvikLightThemeActive());
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    // Clears the sheet as well, since applying Tarvik Dark sets the base sheet on the whole
    // application and later tests would inherit it.
    app->setStyleSheet(QString());
}

TEST(IconRecolour, DarkensPaleColoursOnlyUnderLightThemes)
{
    QImage image(4, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0, 0, 0, 0));         // transparent
    image.setPixel(1, 0, qRgba(240, 240, 240, 128)); // near white
    image.setPixel(2, 0, QColor::fromHsv(200, 80, 230, 255).rgba()); // bright, pale blue
    image.setPixel(3, 0, qRgba(200, 30, 30, 255));   // saturated red

    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    EXPECT_EQ(tarvikRecolorIconForTheme(image), image);

    tarvikApplyTheme(QStringLiteral("Light"));
    const QImage out = tarvikRecolorIconForTheme(image);
    // The theme is put back before the checks, because a failing ASSERT leaves the test at once
    // and would keep Light active for the tests that follow.
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    qobject_cast<QApplication*>(QCoreApplication::instance())->setStyleSheet(QString());

    ASSERT_EQ(out.format(), QImage::Format_ARGB32);
    EXPECT_EQ(out.pixel(0, 0), image.pixel(0, 0));
    // A near-white pixel gets a fixed dark colour but keeps its own alpha of 128, so soft icon
    // edges stay soft.
    EXPECT_EQ(out.pixel(1, 0), qRgba(0x3a, 0x40, 0x48, 128));
    const QColor pale = QColor::fromRgba(out.pixel(2, 0));
    // The pale blue keeps its hue while saturation rises from 80 to 140 and value drops from 230
    // to 138. The tolerances absorb rounding to 8-bit channels.
    EXPECT_NEAR(pale.hsvHue(), 200, 2);
    EXPECT_NEAR(pale.hsvSaturation(), 140, 2);
    EXPECT_NEAR(pale.value(), 138, 1);
    EXPECT_EQ(pale.alpha(), 255);
    EXPECT_EQ(out.pixel(3, 0), image.pixel(3, 0));
    EXPECT_TRUE(tarvikRecolorIconForTheme(QImage()).isNull());
}

TEST(ResourceLookup, FallsBackToCompiledInResources)
{
    EXPECT_EQ(tarvikResourcePath(QStringLiteral("icons/checkmark.png")), ":/tarvik/icons/checkmark.png");
    // Backslashes count as separators and dot parts are resolved: icons/./x/../checkmark.png
    // becomes icons/checkmark.png.
    EXPECT_EQ(tarvikResourcePath(QStringLiteral("icons\\.\\x\\..\\checkmark.png")), ":/tarvik/icons/checkmark.png");
    // A name found nowhere still yields a resource path, so a caller can't learn from the result
    // alone whether the file exists.
    EXPECT_EQ(tarvikResourcePath(QStringLiteral("no_such_file.png")), ":/tarvik/no_such_file.png");
    EXPECT_TRUE(QFile::exists(tarvikResourcePath(QStringLiteral("report_template.html"))));
}

TEST(ResourceLookup, BuiltInTreeHoldsEveryNamedImage)
{
    const QStringList icons = QStringLiteral(
        "tile snapshot profile split map2d catalog mic products add_data undo new zoom_in road save_as "
        "toolbar_overflow slope pan report close import export open crown zoom_out console tarvikflow tarvikai "
        "output walk area tree save toolbox hillshade scissors run chm cancel_clip view3d pointcloud raster "
        "checkmark stop vector speak clear select aspect dtm normalize settings ground measure layers mute "
        "apply_clip height flight full_extent polygon metrics rectangle").split(QLatin1Char(' '));
    // Guards the list itself: a lost space between two of the joined literals would merge two
    // names and lower the count.
    EXPECT_EQ(icons.size(), 62);
    for (const QString& name : icons) {
        const QImage image(tarvikResourcePath(QStringLiteral("icons/") + name + QStringLiteral(".png")));
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        EXPECT_EQ(image.size(), QSize(64, 64)) << name.toStdString();
    }
    for (const char* name : {"tarvik_app_icon.png", "home_open_project.png", "home_tree_icon.png",
                             "home_main_logo.png", "home_new_project.png", "home_background.png",
                             "home_calendar_icon.png", "home_app_logo.png", "sky_background.png",
                             "sky_background_sunset.png"})
        EXPECT_FALSE(QImage(tarvikResourcePath(QString::fromLatin1(name))).isNull()) << name;
    EXPECT_EQ(QImage(tarvikResourcePath(QStringLiteral("home_background.png"))).size(), QSize(1400, 900));
}

// Run only as the child of OverrideBesideTheProgramWins: prints what a copy of
// this program, with an EditableAssets folder beside it, looks up.
TEST(ResourceLookupChild, WritesLookupResults)
{
    // In an ordinary run the variable is unset and the test skips itself; only the parent test
    // sets it.
    const char* out = std::getenv("TARVIK_APP_TEST_LOOKUP_OUT");
    if (out == nullptr)
        GTEST_SKIP() << "runs only as a child of ResourceLookup.OverrideBesideTheProgramWins";
    QFile file(QString::fromLocal8Bit(out));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The parent relies on this layout: one path on each of the first two lines, then the whole
    // sheet, which has line breaks of its own.
    file.write(tarvikResourcePath(QStringLiteral("icons/checkmark.png")).toUtf8() + "\n");
    file.write(tarvikResourcePath(QStringLiteral("icons/open.png")).toUtf8() + "\n");
    file.write(tarvikStyleSheet(QStringLiteral("Studio Light")).toUtf8());
}

TEST(ResourceLookup, OverrideBesideTheProgramWins)
{
    // A copy of this test program in a private folder, so the override file
    // never shows to other tests running beside it.
    test::TempDir dir;
    const fs::path exe = dir.path() / "tests_app_copy";
    fs::copy_file(executable_directory() / "tests_app", exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The content is not a real image. Only the returned path is checked, so the file just has to
    // exist.
    test::write_text_file(dir.path() / "EditableAssets" / "icons" / "checkmark.png", "png");
    const fs::path out = dir.path() / "lookup.txt";

    ::setenv("TARVIK_APP_TEST_LOOKUP_OUT", out.c_str(), 1);
    std::string error;
    // The filter limits the copy to the one writing test; without it the copy would run the whole
    // suite, this test included.
    const bool ran = run_external_process(exe, {"--gtest_filter=ResourceLookupChild.WritesLookupResults"}, 60000,
                                          &error);
    ::unsetenv("TARVIK_APP_TEST_LOOKUP_OUT");
    // Checked only after the variable is unset, so a failed run can't leave it set for later tests
    // in this process.
    ASSERT_TRUE(ran) << error;

    const QStringList lines = QString::fromStdString(test::read_text_file(out)).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    const QString overridePath = QString::fromStdString((dir.path() / "EditableAssets/icons/checkmark.png").string());
    EXPECT_EQ(lines[0], overridePath);
    EXPECT_EQ(lines[1], ":/tarvik/icons/open.png");
    // Joining the remaining lines with the same separator restores the sheet exactly, including
    // its leading line break.
    const QString sheet = lines.mid(2).join(QLatin1Char('\n'));
    // The override has to reach the style sheet too: both places that draw the check mark name the
    // file on disk, and the compiled-in path no longer appears.
    EXPECT_EQ(sheet.count(QStringLiteral("image:url(") + overridePath + QStringLiteral(");}")), 2);
    EXPECT_FALSE(sheet.contains(QStringLiteral(":/tarvik/icons/checkmark.png")));
}

} // namespace
} // namespace tarvik
