// The 3DEP download check against a cloud-optimised dataset served from this
// computer: an EPT copy of MixedConifer.laz and a coverage list naming it,
// so that the cropped square, the shapefile triangle, the drawn area and the
// coverage layer run through the real download window to their files.

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/usgs3dep_check.h"
#include "download/ept_fixture.h"
#include "download/usgs3dep_datasets.h"
#include "self_check_rows_support.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qpath;
using test::runRowInProcess;

const QString kClosedPort = QStringLiteral("http://127.0.0.1:9/");

bool hasLine(const std::string& text, const std::string& line) { return text.find("\n" + line) != std::string::npos; }

TEST(SelfCheckRows3depAws, CroppedShapefileDrawnAndCoveragePhasesRunOnALocalDataset)
{
    const fs::path cloud = test::shared_data_file("MixedConifer.laz");
    if (!fs::exists(cloud)) {
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    }
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    fs::create_directories(dir / "cells");
    test::EptFixture fixture;
    std::string error;
    ASSERT_TRUE(test::buildEptFixture(dir / "MixedConifer.laz", dir / "cells", QStringLiteral("WA_MixedConifer_2020"),
                                      fixture, error))
        << error;

    test::FakeHttpServer server;
    QByteArray coverage;
    server.respond = [&](const QByteArray& path, int) {
        if (path == "/coverage.geojson")
            return test::FakeResponse{200, coverage};
        const auto it = fixture.files.constFind(path);
        return it == fixture.files.constEnd() ? test::FakeResponse{404, "no such file"}
                                              : test::FakeResponse{200, it.value()};
    };
    coverage = test::coverageList({test::coverageFeature(
        QStringLiteral("WA_MixedConifer_2020"), server.base() + QStringLiteral("/WA_MixedConifer_2020/ept.json"),
        static_cast<qint64>(fixture.points.size()), fixture.lonLatOutline)});
    {
        QSettings settings;
        settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/productsUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/fileServerHost"), QStringLiteral("127.0.0.1:9"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror1"), server.base() + QStringLiteral("/coverage.geojson"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror2"), kClosedPort + QStringLiteral("none.json"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror3"), kClosedPort + QStringLiteral("none.json"));
    }
    usgs3depResetDatasets();
    QFile::remove(usgs3depDatasetCachePath());

    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--3dep-check"), qpath(dir / "MixedConifer.laz"), qpath(out),
                                      kClosedPort + QStringLiteral("test.laz"), qpath(dir / "MixedConifer.laz")});
    const std::string text = "\n" + test::read_text_file(out / "3dep_check.txt");
    usgs3depResetDatasets();
    EXPECT_EQ(code, 5) << text;
    // MixedConifer lies in UTM zone 12 while the check is made for data in
    // zone 10 (EPSG:26910): the cropped file keeps its own CRS and fails the
    // file line on it, and the triangle and the drawn area, placed in zone 10,
    // fall outside the served dataset. Those lines must fail by what they
    // measure; everything that does not depend on the zone must pass.
    for (const char* held : {
             "PASS AWS lists the most recent 3DEP dataset over the square: WA_MixedConifer_2020, about ",
             "PASS Cancel stops the AWS download and keeps the ",
             "PASS the AWS download continues and writes one cropped LAZ, and its cell cache is removed: "
             "WA_MixedConifer_2020_",
             "PASS a summary of what was downloaded is written next to the file",
             "FAIL the file holds ",
             "PASS the ground of the 3DEP points matches the project's LAZ over the same square (5th percentile ",
             "PASS the AWS download is added to the project as a layer, after asking (1 question(s))",
             "PASS a shapefile gives the area and its polygon: Area: the 1 polygon(s) of area_triangle.shp",
             "FAIL AWS lists a dataset for the shapefile area",
             "FAIL the tiled download of an L-shaped area from the cloud-optimized copy is not part of this build",
             "PASS Shift+drag on the coverage map draws the area (W ",
             "FAIL Show coverage draws 0 dataset outline(s) around the area, coloured by year (0 year(s))",
         })
        EXPECT_TRUE(hasLine(text, held)) << "missing line: " << held << "\n" << text;
    EXPECT_NE(text.find(") in EPSG:26912"), std::string::npos) << text;
    // Phases in order: the square, the shapefile, the tiled stand-in, the drawing.
    const std::size_t square = text.find("\nPASS AWS lists the most recent");
    const std::size_t shapefile = text.find("\nPASS a shapefile gives the area");
    const std::size_t tiled = text.find("\nFAIL the tiled download");
    const std::size_t drawn = text.find("\nPASS Shift+drag");
    EXPECT_TRUE(square < shapefile && shapefile < tiled && tiled < drawn) << text;
    const fs::path dataset = out / "3dep_aws" / "WA_MixedConifer_2020";
    std::size_t cropped = 0;
    if (fs::exists(dataset))
        for (const auto& entry : fs::directory_iterator(dataset))
            cropped += entry.path().extension() == ".laz" ? 1 : 0;
    EXPECT_EQ(cropped, 1u);
    EXPECT_FALSE(fs::exists(dataset / ".ept_cells"));
    EXPECT_TRUE(fs::exists(out / "3dep_6_aws_search.png"));
    EXPECT_TRUE(fs::exists(out / "3dep_7_aws_downloaded.png"));
    EXPECT_TRUE(fs::exists(out / "area_triangle.shp"));
}

// The window layout check, run with the program's dialog filter (the test
// program installs it): the tables window it opens has no minimise button.
TEST(SelfCheckRows3depAws, UiCheckFindsTheTablesWindowWithoutMinimise)
{
    const test::ScopedHome home;
    {
        QSettings settings;
        settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/productsUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/fileServerHost"), QStringLiteral("127.0.0.1:9"));
        for (int i = 1; i <= 3; ++i)
            settings.setValue(QStringLiteral("usgs3dep/coverageMirror%1").arg(i),
                              kClosedPort + QStringLiteral("none.json"));
    }
    usgs3depResetDatasets();
    test::TempDir dir;
    const fs::path out = dir / "ui";
    const int code = runRowInProcess({QStringLiteral("--3dep-ui-check"), qpath(out)});
    const std::string text = "\n" + test::read_text_file(out / "3dep_ui_check.txt");
    EXPECT_EQ(code, text.find("\nFAIL ") == std::string::npos ? 0 : 5) << text;
    // The offscreen screen (800 pixels) is narrower than the 3DEP window, so
    // "larger" may fail there; the minimise button is what is asked here.
    std::size_t at = text.find("\nPASS Expand tables opens both lists in a larger window");
    if (at == std::string::npos)
        at = text.find("\nFAIL Expand tables opens both lists in a larger window");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("no minimize 1"), std::string::npos) << line;
}

} // namespace
} // namespace tarvik
