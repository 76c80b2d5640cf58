// The Catalog parallel self-check: how it compares the products of its two
// runs, and the check itself run by the built program on the bcts tiles.

#include <gtest/gtest.h>

#include <QString>

#include <gdal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/gdal_registration.h"
#include "selfcheck/catalog_parallel_check.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString q(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// A 3 x 2 Float32 GeoTIFF holding `values`.
void writeRaster(const fs::path& path, std::vector<float> values)
{
    // The GTiff driver can be looked up by name only once the GDAL drivers are registered.
    ensure_gdal_registered();
    GDALDatasetH dataset =
        GDALCreate(GDALGetDriverByName("GTiff"), path.string().c_str(), 3, 2, 1, GDT_Float32, nullptr);
    // A failed assertion leaves only this helper, not the calling test, which then goes on to
    // compare a file that may be missing or incomplete.
    ASSERT_NE(dataset, nullptr);
    // Reads six floats from the buffer, row by row, so the vector must hold at least 3 x 2 values.
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 3, 2, values.data(), 3, 2, GDT_Float32, 0,
                           0),
              CE_None);
    // Closing writes what GDAL still holds in memory; the comparison opens the file by its path
    // and needs it complete.
    GDALClose(dataset);
}

TEST(CatalogParallelCheck, ProductsAreComparedByKindWithoutTolerance)
{
    test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<float> first, second;
        bool identical;
        const char* detail;
    };
    const float nan = std::nanf("");
    // NaN in the same cell of both rasters counts as equal, although NaN differs from itself in a
    // plain comparison; NaN on one side only is a difference without a size, so the detail stays
    // empty. The float nearest to 5.001 lies 0.000999928 above 5, which is the number the detail
    // must show.
    const Case rasters[] = {
        {"same", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, true, ""},
        {"both_nan", {1, nan, 3, 4, 5, 6}, {1, nan, 3, 4, 5, 6}, true, ""},
        {"one_cell", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5.001f, 6}, false, "largest difference 0.000999928"},
        {"one_nan", {1, 2, 3, 4, 5, 6}, {1, 2, nan, 4, 5, 6}, false, ""},
    };
    for (const Case& c : rasters) {
        const fs::path a = dir / (std::string(c.name) + "_a.tif"), b = dir / (std::string(c.name) + "_b.tif");
        writeRaster(a, c.first);
        writeRaster(b, c.second);
        const ProductComparison compared = tarvikCompareCatalogProducts(q(a), q(b));
        EXPECT_EQ(compared.identical, c.identical) << c.name;
        EXPECT_EQ(compared.detail, QString::fromLatin1(c.detail)) << c.name;
    }

    // Tables with the same text are identical; 2.5 against 2.6 is a difference, reported without a
    // detail.
    test::write_text_file(dir / "a.csv", "id,z\n1,2.5\n");
    test::write_text_file(dir / "b.csv", "id,z\n1,2.5\n");
    test::write_text_file(dir / "c.csv", "id,z\n1,2.6\n");
    EXPECT_TRUE(tarvikCompareCatalogProducts(q(dir / "a.csv"), q(dir / "b.csv")).identical);
    const ProductComparison table = tarvikCompareCatalogProducts(q(dir / "a.csv"), q(dir / "c.csv"));
    EXPECT_FALSE(table.identical);
    EXPECT_TRUE(table.detail.isEmpty());

    // The point cloud part comes last because skipping leaves the test here, after the raster and
    // table comparisons have run.
    const fs::path source = test::shared_data_file("MixedConifer.laz");
    if (source.empty())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    fs::copy_file(source, dir / "a.laz");
    fs::copy_file(source, dir / "b.laz");
    // The copy takes over the permissions of its source, so a read-only sample would give a copy
    // that the stream below could not open for writing.
    fs::permissions(dir / "b.laz", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(tarvikCompareCatalogProducts(q(dir / "a.laz"), q(dir / "b.laz")).identical);
    {
        // One byte of the point data changed; the header still counts the same.
        std::fstream file(dir / "b.laz", std::ios::in | std::ios::out | std::ios::binary);
        // Opened for both reading and writing, the file is not truncated, so one byte in its
        // middle is replaced and the size stays the same.
        file.seekp(static_cast<std::streamoff>(fs::file_size(dir / "b.laz") / 2));
        file.put('\x5a');
    }
    const ProductComparison cloud = tarvikCompareCatalogProducts(q(dir / "a.laz"), q(dir / "b.laz"));
    EXPECT_FALSE(cloud.identical);
    EXPECT_EQ(cloud.detail, QStringLiteral("same point count, different bytes"));
    // Products of different kinds are never identical, here a point cloud against a table.
    EXPECT_FALSE(tarvikCompareCatalogProducts(q(dir / "a.laz"), q(dir / "a.csv")).identical);
}

} // namespace
} // namespace tarvik
