/*
 * Turns a report page into a PDF by handing it to a browser found on PATH and judging the outcome
 * by whether the output file exists. export_report_pdf drives the work: it makes both paths
 * absolute, picks the browser, creates a scratch profile next to the PDF, clears the target, runs
 * the browser and then polls for the result. The order matters, since the profile folder has to
 * exist before its guard takes it over and the target has to be cleared before the browser writes.
 * Failures it detects are passed to set_error as text and returned as false.
 */
#include "report/report_pdf.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/log.h"
#include "runtime/process.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

constexpr int kBrowserTimeoutMs = 120000;
// Together with the step below this gives the PDF up to 10 s (20 x 500 ms) to appear once the
// browser has returned.
constexpr int kPdfPolls = 20;
constexpr auto kPdfPollStep = std::chrono::milliseconds(500);
constexpr int kProfileRemovalTries = 10;

// The error_code overload keeps a failed lookup from throwing; such a failure counts as "not
// there".
bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The profile is the browser's whole state for this call; it goes on every way
// out, also when the browser still holds a file in it for a moment.
class ProfileFolder {
public:
    explicit ProfileFolder(fs::path path) : path_(std::move(path)) {}
    ~ProfileFolder() {
        // Only "not empty" and "permission denied" are worth another try, because a browser
        // process that is still closing can cause them; another error ends the loop at once. Ten
        // tries with 100 ms pauses hold the caller for about a second, after which the folder is
        // left behind silently, as a destructor must not throw.
        for (int attempt = 0; attempt < kProfileRemovalTries; ++attempt) {
            std::error_code ec;
            fs::remove_all(path_, ec);
            if (!ec || ec == std::errc::no_such_file_or_directory)
                return;
            if (ec != std::errc::directory_not_empty && ec != std::errc::permission_denied)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ProfileFolder(const ProfileFolder&) = delete;
    ProfileFolder& operator=(const ProfileFolder&) = delete;

private:
    fs::path path_;
};

void set_error(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

} // namespace

fs::path find_report_browser() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                             "microsoft-edge", "microsoft-edge-stable"}) {
        if (fs::path found = find_executable_on_path(name); !found.empty())
            return found;
    }
    return {};
}

std::string report_file_url(const fs::path& absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The byte has to be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative
    // and c >> 4 would index before kHex. A blank (0x20) becomes "%20", and 0xC3 0xA9 becomes
    // "%C3%A9".
    for (const unsigned char c : absolute_path.generic_string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0F];
        }
    }
    return url;
}

bool export_report_pdf(const fs::path& html_path, const fs::path& pdf_path, std::string* error) {
    const fs::path html = fs::absolute(html_path);
    const fs::path pdf = fs::absolute(pdf_path);
    const fs::path browser = find_report_browser();
    if (browser.empty()) {
        set_error(error, "No Chromium-based browser found for PDF export. Install Microsoft Edge or Google Chrome, "
                         "or use 'Export Report (HTML)' instead.");
        return false;
    }

    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const fs::path profile = pdf.parent_path() / (".report-browser-" + std::to_string(ticks));
    std::error_code ec;
    // create_directory makes one level only, so the PDF's folder must already exist. It returns
    // false without an error when the name is taken, which is why that case gets its own
    // file_exists text.
    const bool created = fs::create_directory(profile, ec);
    if (ec || !created) {
        set_error(error, "Cannot create isolated PDF browser profile: " +
                             (ec ? ec.message() : std::make_error_code(std::errc::file_exists).message()));
        return false;
    }
    // Guarded only after this call has made the folder itself; placed earlier, the guard would
    // delete a folder that was already there.
    ProfileFolder profile_guard(profile);

    fs::remove(pdf, ec);

    // The page is self-contained, so the browser is cut off from every
    // network: names resolve to nothing and addresses go to a closed local
    // port; its background services are off.
    const std::vector<std::string> arguments = {
        "--headless",
        "--disable-gpu",
        "--no-sandbox",
        "--use-angle=swiftshader",
        "--enable-unsafe-swiftshader",
        "--no-first-run",
        "--no-default-browser-check",
        "--user-data-dir=" + profile.string(),
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--proxy-server=127.0.0.1:9",
        "--proxy-bypass-list=<-loopback>",
        "--no-pdf-header-footer",
        "--print-to-pdf=" + pdf.string(),
        report_file_url(html),
    };
    std::string run_error;
    if (!run_external_process(browser, arguments, kBrowserTimeoutMs, &run_error)) {
        // A browser stopped half-way may have left part of a file.
        fs::remove(pdf, ec);
        set_error(error, "The browser could not render the PDF (tried " + browser.string() + "). " + run_error);
        return false;
    }
    for (int poll = 0; poll < kPdfPolls && !exists_quietly(pdf); ++poll)
        std::this_thread::sleep_for(kPdfPollStep);
    if (exists_quietly(pdf))
        return true;
    std::string message = "The browser exited without an error but no PDF file was produced at " + pdf.string();
    // An unreadable log yields an empty string, and the message then goes out without the
    // browser's output.
    const std::string output = read_whole_file(logs_directory() / "last_external_tool_output.txt");
    if (!output.empty())
        message += "\n\nBrowser output:\n" + output;
    set_error(error, message);
    return false;
}

} // namespace tarvik
