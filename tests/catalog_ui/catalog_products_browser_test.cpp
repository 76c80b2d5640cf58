// The product browser's walk of a product folder and the Processing History
// rows of a Catalog manifest, without a window.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "catalog_ui/catalog_products_browser.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Builds a real folder tree, lists it once, then looks each file up by name to compare its group
// and status text.
TEST(CatalogProductsBrowser, GroupsFilesByTheirTopLevelFolder)
{
    test::TempDir dir;
    const fs::path products = dir.path() / "Products";
    fs::create_directories(products / "DTM" / "tiles");
    fs::create_directories(products / "CloudMetrics");
    fs::create_directories(products / "Empty");
    test::write_text_file(products / "loose.txt", "abc");
    // Exactly 1024 bytes, so the expected "1024 bytes" below pins that the status does not switch
    // to a larger unit at that size.
    test::write_text_file(products / "DTM" / "final_DTM.tif", std::string(1024, 'x'));
    test::write_text_file(products / "DTM" / "tiles" / "a_DTM.tif", "12345");
    // Paired with a plain .json of the same stem: this one must show a fixed text in place of its
    // size, while the other still shows its byte count.
    test::write_text_file(products / "CloudMetrics" / "plot_metrics.meta.json", "{}");
    test::write_text_file(products / "CloudMetrics" / "plot_metrics.json", std::string(1024, 'j'));

    // Keyed by name so the checks do not depend on listing order; the file names must stay
    // distinct, or entries would overwrite each other and lower the count.
    std::map<QString, ProductTreeEntry> byName;
    for (const ProductTreeEntry& e :
         tarvikProductTreeEntries(QString::fromStdString(products.string()), QStringLiteral("Catalog Products")))
        byName[e.name] = e;
    // Five files were written; the Empty folder and the nested tiles folder add no entries of
    // their own.
    ASSERT_EQ(byName.size(), 5u);
    struct Case {
        const char* name;
        const char* group;
        const char* status;
    };
    // a_DTM.tif lies in DTM/tiles yet is grouped under DTM, and loose.txt, directly in the root,
    // falls under Other.
    for (const Case& c : std::vector<Case>{
             {"loose.txt", "Catalog Products / Other", "3 bytes"},
             {"final_DTM.tif", "Catalog Products / DTM", "1024 bytes"},
             {"a_DTM.tif", "Catalog Products / DTM", "5 bytes"},
             {"plot_metrics.meta.json", "Catalog Products / CloudMetrics", "Reproducibility metadata"},
             {"plot_metrics.json", "Catalog Products / CloudMetrics", "1024 bytes"},
         }) {
        const ProductTreeEntry& e = byName[QString::fromLatin1(c.name)];
        EXPECT_EQ(e.group, QString::fromLatin1(c.group)) << c.name;
        EXPECT_EQ(e.status, QString::fromLatin1(c.status)) << c.name;
        EXPECT_TRUE(e.path.endsWith(QString::fromLatin1(c.name)));
    }
    // No label: the group is the folder alone. A missing folder lists nothing.
    EXPECT_EQ(tarvikProductTreeEntries(QString::fromStdString((products / "DTM").string()), QString()).size(), 2u);
    EXPECT_TRUE(tarvikProductTreeEntries(QString::fromStdString((dir.path() / "none").string()), QStringLiteral("x"))
                    .empty());
    // A null path also gives an empty list, even with a label set.
    EXPECT_TRUE(tarvikProductTreeEntries(QString(), QStringLiteral("x")).empty());
}

TEST(CatalogProductsBrowser, HistoryRowsComeFromTheManifestDataLines)
{
    // A manifest holding just its header line has no tiles, so no rows.
    EXPECT_TRUE(tarvikManifestHistoryRows(QStringLiteral("tile_id,state,points,dtm,chm,tree_metrics\n")).empty());
    // The CRLF endings matter: a carriage return left on the second line would make its state
    // differ from "failed", and the final line break must not add a third row.
    const std::vector<QStringList> rows = tarvikManifestHistoryRows(
        QStringLiteral("tile_id,state,points,dtm,chm,tree_metrics\r\n1,done,1200,/a.tif,,\r\n2,failed\r\n"));
    ASSERT_EQ(rows.size(), 2u);
    // The first cell joins tile_id and points, the second is state; the raster path and the empty
    // trailing fields do not appear.
    EXPECT_EQ(rows[0], (QStringList{QStringLiteral("Tile 1 (1200 points)"), QStringLiteral("done")}));
    // A short line gives what it holds.
    EXPECT_EQ(rows[1], (QStringList{QStringLiteral("Tile 2 ( points)"), QStringLiteral("failed")}));
}

} // namespace
} // namespace tarvik
