// Printing a report page to PDF through the headless browser: the real
// browser on a two-page page, and stand-in browsers for the ways it fails.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "report/report_pdf.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Sets PATH for one test and puts the old value back.
class ScopedPath {
public:
    // The new value replaces PATH completely, so a browser installed on the machine cannot be
    // found through it during the test.
    explicit ScopedPath(const std::string& value) {
        // The text is copied into old_ before setenv runs, because setenv may invalidate the
        // pointer getenv returned.
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("PATH", value.c_str(), 1);
    }
    // Runs on leaving the scope, also when a failed ASSERT returns early, so later tests see the
    // original PATH.
    ~ScopedPath() {
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    // Keeps an unset PATH apart from an empty one; old_ is "" in both cases.
    bool had_ = false;
    std::string old_;
};

// A stand-in "chromium" that runs the given shell lines.
void write_fake_browser(const fs::path& folder, const std::string& body) {
    fs::create_directories(folder);
    // The name is what the search on PATH looks for, and the script needs its execute bits to be
    // started.
    const fs::path script = folder / "chromium";
    test::write_text_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
}

// True if the folder directly holds an entry whose name starts with the browser's temporary
// profile prefix; rfind with position 0 tests the start alone.
bool has_profile_folder(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".report-browser-", 0) == 0)
            return true;
    return false;
}

// Page tree nodes can be nested, and each /Count covers the pages below it. The root has the
// largest, so the maximum is the total; 0 means no count was found.
int pdf_page_count(const std::string& bytes) {
    int pages = 0;
    // Excluding ">" keeps a match from running past the end of one dictionary into the next.
    const std::regex count(R"(/Type\s*/Pages\b[^>]*?/Count\s+(\d+))");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), count); it != std::sregex_iterator(); ++it)
        pages = std::max(pages, std::stoi((*it)[1].str()));
    return pages;
}

TEST(ReportPdf, FileUrlEscapesWhatAUrlWouldReadOtherwise)
{
    EXPECT_EQ(report_file_url("/tmp/run 1/#a%b/report.html"), "file:///tmp/run%201/%23a%25b/report.html");
    // A non-ASCII letter is escaped byte by byte: ä is C3 A4 in UTF-8.
    EXPECT_EQ(report_file_url("/data/Bäume.html"), "file:///data/B%C3%A4ume.html");
}

TEST(ReportPdf, PrintsTheRealPageInAFolderWithABlankInItsName)
{
    test::ScopedHome home;
    if (find_report_browser().empty())
        GTEST_FAIL() << "No Chromium-family browser on PATH; scripts/install-deps.sh installs chromium.";
    test::TempDir dir;
    // Left unescaped in a URL, the "#" would begin a fragment and cut the path short.
    const fs::path folder = dir.path() / "run #1";
    fs::create_directories(folder);
    const fs::path html = folder / "report.html";
    test::write_text_file(html, "<!DOCTYPE html><html><body><h1>Page one</h1>"
                                "<div style=\"page-break-before: always\"><h1>Page two</h1></div></body></html>");
    const fs::path pdf = folder / "report.pdf";
    // The PDF signature checked below can only come from a new print, since this text lacks it.
    test::write_text_file(pdf, "an old print");
    std::string error = "untouched";
    ASSERT_TRUE(export_report_pdf(html, pdf, &error)) << error;
    EXPECT_EQ(error, "untouched");
    const std::string bytes = test::read_text_file(pdf);
    ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(pdf_page_count(bytes), 2);
    EXPECT_FALSE(has_profile_folder(folder));
}

TEST(ReportPdf, FailuresNameTheCauseAndLeaveNoProfileNorOldPrint)
{
    test::ScopedHome home;
    test::TempDir dir;
    const fs::path html = dir.path() / "report.html";
    test::write_text_file(html, "<html><body>x</body></html>");
    const fs::path pdf = dir.path() / "report.pdf";
    std::string error;
    {
        // The folder is never created, so the search finds no browser.
        ScopedPath path((dir.path() / "empty").string());
        EXPECT_FALSE(export_report_pdf(html, pdf, &error));
        EXPECT_EQ(error, "No Chromium-based browser found for PDF export. Install Microsoft Edge or Google Chrome, "
                         "or use 'Export Report (HTML)' instead.");
        // The error pointer is optional; a failure without one still returns false.
        EXPECT_FALSE(export_report_pdf(html, pdf, nullptr));
    }
    const fs::path failing = dir.path() / "failing";
    // Only shell built-ins are used, because PATH holds nothing but this folder while the script
    // runs.
    write_fake_browser(failing, "echo render failed >&2\nexit 3");
    {
        ScopedPath path(failing.string());
        EXPECT_FALSE(export_report_pdf(html, pdf, &error));
        // Only the start is compared; what follows it is left open here.
        EXPECT_EQ(error.rfind("The browser could not render the PDF (tried " + (failing / "chromium").string() + "). ",
                              0),
                  0u)
            << error;
        EXPECT_FALSE(has_profile_folder(dir.path()));
    }
    // A browser that says it succeeded but prints nothing: the old file is
    // gone, so it cannot pass for the new print.
    const fs::path silent = dir.path() / "silent";
    write_fake_browser(silent, "echo no printer here\nexit 0");
    test::write_text_file(pdf, "an old print");
    {
        ScopedPath path(silent.string());
        EXPECT_FALSE(export_report_pdf(html, pdf, &error));
        // An exit code of 0 is not taken as proof: the missing file makes it a failure, and the
        // browser's own output is passed on.
        EXPECT_EQ(error, "The browser exited without an error but no PDF file was produced at " + pdf.string() +
                             "\n\nBrowser output:\nno printer here\n");
        EXPECT_FALSE(fs::exists(pdf));
        EXPECT_FALSE(has_profile_folder(dir.path()));
    }
}

} // namespace
} // namespace tarvik
