#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "report/report_template.h"
#include "runtime/log.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ReportTemplate, MissingTemplateGivesTheMessage)
{
    test::TempDir dir;
    std::string html = "untouched";
    std::string error;
    EXPECT_FALSE(load_report_template_from(dir.path(), html, &error));
    EXPECT_EQ(error, "Could not find assets/report_template.html next to the running executable.");
    EXPECT_EQ(html, "untouched");
    EXPECT_FALSE(load_report_template_from(dir.path(), html, nullptr));
}

TEST(ReportTemplate, ProgramFolderLookupMatchesTheFilesThere)
{
    // The test program's own folder: whatever lies there decides the outcome.
    const auto folder = executable_directory();
    const bool present = std::filesystem::exists(folder / "assets" / "report_template.html") ||
                         std::filesystem::exists(folder / "report_template.html");
    std::string html;
    std::string error;
    EXPECT_EQ(load_report_template(html, &error), present);
    if (!present)
        EXPECT_EQ(error, "Could not find assets/report_template.html next to the running executable.");
}

TEST(ReportTemplate, AssetsCopyWinsOverTheOneBesideTheProgram)
{
    test::TempDir dir;
    write_text(dir / "report_template.html", "beside\r\n");
    std::string html;
    std::string error = "keep";
    ASSERT_TRUE(load_report_template_from(dir.path(), html, &error));
    EXPECT_EQ(html, "beside\r\n");   // binary read, no line-end conversion
    EXPECT_EQ(error, "keep");
    write_text(dir.path() / "assets" / "report_template.html", "assets");
    ASSERT_TRUE(load_report_template_from(dir.path(), html, &error));
    EXPECT_EQ(html, "assets");
}

TEST(ReportTemplate, FolderInPlaceOfTheTemplateCannotBeRead)
{
    test::TempDir dir;
    const auto folder = dir.path() / "assets" / "report_template.html";
    std::filesystem::create_directories(folder);
    std::string html;
    std::string error;
    EXPECT_FALSE(load_report_template_from(dir.path(), html, &error));
    EXPECT_EQ(error, "Could not read " + folder.string());
}

TEST(ReportTemplate, ReadFileKeepsEveryByte)
{
    test::TempDir dir;
    const std::string bytes("a\0b\r\nc", 6);
    write_text(dir / "f.bin", bytes);
    std::string text = "old";
    ASSERT_TRUE(report_read_file(dir / "f.bin", text));
    EXPECT_EQ(text, bytes);
    EXPECT_FALSE(report_read_file(dir / "missing.bin", text));
    EXPECT_EQ(text, bytes);
}

TEST(ReportTemplate, KeptSectionsAreNumberedWithoutGaps)
{
    std::string page = "<span class=\"no\">01</span>a<span class=\"no\">05</span>b<span class=\"no\">x</span>"
                       "<span class=\"no\">20</span><span class=\"n\">07</span>";
    report_renumber_marks(page, "<span class=\"no\">");
    EXPECT_EQ(page, "<span class=\"no\">01</span>a<span class=\"no\">02</span>b<span class=\"no\">x</span>"
                    "<span class=\"no\">03</span><span class=\"n\">07</span>");
    report_renumber_marks(page, "<span class=\"n\">");
    EXPECT_NE(page.find("<span class=\"n\">01</span>"), std::string::npos);
}

TEST(ReportTemplate, KeepsAndCutsBlocks)
{
    const std::string page = "A<!--BEGIN:SEC_PRODUCTS-->B<!--BEGIN:FIG_DTM-->C<!--BEGIN:FIG_DTM_HIST-->D"
                             "<!--END:FIG_DTM_HIST-->E<!--END:FIG_DTM-->F<!--END:SEC_PRODUCTS-->G";
    const struct {
        const char* name;
        bool keep;
        const char* expected;
    } single[] = {
        {"SEC_PRODUCTS", false, "AG"},
        {"FIG_DTM_HIST", false,
         "A<!--BEGIN:SEC_PRODUCTS-->B<!--BEGIN:FIG_DTM-->CE<!--END:FIG_DTM-->F<!--END:SEC_PRODUCTS-->G"},
        {"FIG_DTM", true,
         "A<!--BEGIN:SEC_PRODUCTS-->BC<!--BEGIN:FIG_DTM_HIST-->D<!--END:FIG_DTM_HIST-->EF<!--END:SEC_PRODUCTS-->G"},
        {"NOT_THERE", true, nullptr},
        {"NOT_THERE", false, nullptr},
    };
    for (const auto& c : single) {
        std::string html = page;
        report_keep_block(html, c.name, c.keep);
        EXPECT_EQ(html, c.expected ? c.expected : page) << c.name << " " << c.keep;
    }

    // An inner block kept inside a cut outer block leaves no trace of either.
    std::string html = page;
    report_keep_block(html, "SEC_PRODUCTS", false);
    report_keep_block(html, "FIG_DTM", true);
    EXPECT_EQ(html, "AG");
    html = page;
    report_keep_block(html, "FIG_DTM", true);
    report_keep_block(html, "SEC_PRODUCTS", false);
    EXPECT_EQ(html, "AG");

    // A second keep finds no marker; a block without its end marker stays as it is.
    html = "x<!--BEGIN:A-->y<!--END:A-->z";
    report_keep_block(html, "A", true);
    report_keep_block(html, "A", true);
    EXPECT_EQ(html, "xyz");
    html = "x<!--END:A--><!--BEGIN:A-->y";
    report_keep_block(html, "A", false);
    EXPECT_EQ(html, "x<!--END:A--><!--BEGIN:A-->y");
}

TEST(ReportTemplate, SplicesOneModelingSectionBeforeTheLastBodyEnd)
{
    const std::string page = "<html><body>x</body></html>";
    std::string html = report_insert_modeling_section(page, "A");
    html = report_insert_modeling_section(html, "B");
    EXPECT_EQ(html, "<html><body>x<!-- TARVIK_MODELING_BEGIN -->B<!-- TARVIK_MODELING_END --></body></html>");
    EXPECT_EQ(report_insert_modeling_section(html, ""), page);

    EXPECT_EQ(report_insert_modeling_section("a</body>b</body>", "S"),
              "a</body>b<!-- TARVIK_MODELING_BEGIN -->S<!-- TARVIK_MODELING_END --></body>");
    EXPECT_EQ(report_insert_modeling_section("short", "S"),
              "short<!-- TARVIK_MODELING_BEGIN -->S<!-- TARVIK_MODELING_END -->");
    // End marker before the begin marker: nothing is removed, the block is added.
    const std::string odd = "<!-- TARVIK_MODELING_END -->q<!-- TARVIK_MODELING_BEGIN --></body>";
    EXPECT_EQ(report_insert_modeling_section(odd, "S"),
              "<!-- TARVIK_MODELING_END -->q<!-- TARVIK_MODELING_BEGIN -->"
              "<!-- TARVIK_MODELING_BEGIN -->S<!-- TARVIK_MODELING_END --></body>");
}

} // namespace
} // namespace tarvik
