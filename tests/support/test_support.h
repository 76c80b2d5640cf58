#pragma once
// Helpers shared by every test program.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik::test {

// The folder of real sample clouds (../shared/data beside the project, or
// $TARVIK_SHARED_DATA); empty when it is absent, as in a user's fresh clone.
std::filesystem::path shared_data_dir();

// Full path of a sample file, or empty when it is not there.
std::filesystem::path shared_data_file(const std::string& name);

// A fresh folder under the system temporary folder, removed with its contents
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points HOME and the XDG folders at a private temporary folder for the life of
// the object, so that tests never touch the user's real logs and settings.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    // $XDG_DATA_HOME/Tarvik, where the application data lands.
    std::filesystem::path app_data() const;

private:
    TempDir dir_;
    struct Saved { std::string name; bool set; std::string value; };
    std::vector<Saved> saved_;
};

// One path of every kind that is not a regular file, named "<stem>.<extension>"
// in `folder`: a FIFO, a folder, a bound socket and a link to a character device.
struct NonRegularFiles {
    struct Entry {
        std::filesystem::path path;
        const char* kind; // as the refusal messages name it
    };
    NonRegularFiles(const std::filesystem::path& folder, const std::string& extension,
                    const std::filesystem::path& device);
    ~NonRegularFiles();
    NonRegularFiles(const NonRegularFiles&) = delete;
    NonRegularFiles& operator=(const NonRegularFiles&) = delete;
    std::vector<Entry> entries;
    bool ready = false; // every entry could be made

private:
    int socket_fd_ = -1;
};

std::string read_text_file(const std::filesystem::path& path);
// Every product file below a run's Products folder, relative and sorted,
// metadata sidecars (".json", which name their run) left out.
std::vector<std::filesystem::path> product_files(const std::filesystem::path& products);
void write_text_file(const std::filesystem::path& path, const std::string& text);
// Writes an executable shell script (mode 0755).
void write_script(const std::filesystem::path& path, const std::string& body);

} // namespace tarvik::test

// Skips the current test with a clear message when a sample file is missing.
#define TARVIK_REQUIRE_SHARED_FILE(var, name)                                                     \
    const std::filesystem::path var = ::tarvik::test::shared_data_file(name);                     \
    if (var.empty())                                                                               \
        GTEST_SKIP() << "sample data file '" << (name) << "' not found (../shared/data is absent)"
