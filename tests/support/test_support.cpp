/*
 * Gives tests their sample data, private folders and awkward files to work with. TempDir owns a
 * folder on disk, and ScopedHome builds on it by pointing the environment there and putting the
 * old values back at the end. The environment belongs to the whole process, so a ScopedHome
 * affects all code running during its life, and nested ones must end in reverse order.
 */
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace fs = std::filesystem;

namespace tarvik::test {

fs::path shared_data_dir() {
    // A variable that is set and not empty decides alone: when it names no folder the result is
    // empty, without falling back to the default path.
    if (const char* env = std::getenv("TARVIK_SHARED_DATA"); env && *env) {
        fs::path p(env);
        std::error_code ec;
        return fs::is_directory(p, ec) ? p : fs::path();
    }
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(TARVIK_DEFAULT_SHARED_DATA), ec);
    if (ec || !fs::is_directory(p, ec))
        return {};
    return p;
}

fs::path shared_data_file(const std::string& name) {
    fs::path dir = shared_data_dir();
    if (dir.empty())
        return {};
    std::error_code ec;
    fs::path p = dir / name;
    return fs::exists(p, ec) ? p : fs::path();
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path candidate = base / ("tarvik_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so one left by an
        // earlier process with the same id is passed over and the next number tried. The atomic
        // counter keeps objects made in parallel threads apart.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    fs::remove_all(path_, ec);
}

// Every variable the constructor changes must be listed here, since the destructor restores only
// these.
static const char* kSandboxVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                          "XDG_STATE_HOME", "TARVIK_FFMPEG"};

ScopedHome::ScopedHome() {
    for (const char* name : kSandboxVariables) {
        const char* v = std::getenv(name);
        // The value is copied because later setenv calls may invalidate getenv's pointer. The flag
        // tells an unset variable from an empty one.
        saved_.push_back({name, v != nullptr, v ? v : ""});
    }
    const fs::path home = dir_.path();
    fs::create_directories(home / ".local/share");
    fs::create_directories(home / ".config");
    fs::create_directories(home / ".cache");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::unsetenv("TARVIK_FFMPEG");
}

// The body runs before the members are destroyed, so the environment is restored before dir_
// removes the folder.
ScopedHome::~ScopedHome() {
    for (const Saved& s : saved_) {
        if (s.set)
            ::setenv(s.name.c_str(), s.value.c_str(), 1);
        else
            ::unsetenv(s.name.c_str());
    }
}

fs::path ScopedHome::app_data() const { return dir_.path() / ".local/share/Tarvik"; }

// A file that can't be opened gives an empty string, just like an empty file.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> product_files(const fs::path& products) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(products))
        if (e.is_regular_file() && e.path().extension() != ".json")
            files.push_back(e.path().lexically_relative(products));
    // Directory iteration has no fixed order; sorting lets the lists of two runs be compared
    // directly.
    std::sort(files.begin(), files.end());
    return files;
}

void write_text_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_script(const fs::path& path, const std::string& body) {
    write_text_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Each early return leaves ready false and entries empty, because both are filled only after the
// last step.
NonRegularFiles::NonRegularFiles(const std::filesystem::path& folder, const std::string& extension,
                                 const std::filesystem::path& device) {
    const std::filesystem::path fifo = folder / ("pipe." + extension);
    const std::filesystem::path directory = folder / ("folder." + extension);
    const std::filesystem::path socket_path = folder / ("socket." + extension);
    const std::filesystem::path link = folder / ("device." + extension);
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        return;
    std::filesystem::create_directory(directory);
    socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socket_fd_ < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // bind is what creates the socket's entry in the folder.
    if (::bind(socket_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return;
    std::filesystem::create_symlink(device, link);
    entries = {{fifo, "FIFO"}, {directory, "folder"}, {socket_path, "socket"}, {link, "character device"}};
    ready = true;
}

// Closes the descriptor only; the paths stay until the owner of the folder removes them.
NonRegularFiles::~NonRegularFiles() {
    if (socket_fd_ >= 0)
        ::close(socket_fd_);
}

} // namespace tarvik::test
