#include "cli/chm_plugins.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "runtime/log.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

using RegisterFn = void (*)(chm::Registry*);

std::string dl_error_text() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

void report(std::vector<std::string>& messages, std::string message) {
    write_log_line("WARNING", "CHM plug-in: " + message);
    messages.push_back(std::move(message));
}

} // namespace

std::string chm_plugin_folder_refusal(const std::string& option, const std::string& folder) {
    if (folder.empty())
        return {};
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(folder), ec);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory)
        return {};
    if (ec)
        return option + " names " + folder + ", which cannot be opened: " + ec.message();
    return option + " names " + folder + ", which is not a folder";
}

std::uint64_t load_chm_plugins(chm::Registry* registry, const std::string& folder,
                               std::vector<std::string>& messages) {
    if (folder.empty() || registry == nullptr)
        return 0;
    const fs::path directory(folder);
    std::error_code ec;
    const fs::file_status folder_status = fs::status(directory, ec);
    // Absent also covers a path that runs through a file ("notes.txt/plugins").
    if (folder_status.type() == fs::file_type::not_found)
        return 0;
    if (ec)
        throw fs::filesystem_error("status", directory, ec);

    // The listing order of a directory is arbitrary; sorting makes "the last
    // library to register an id wins" the same on every machine.
    std::vector<fs::path> libraries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().extension().string() != ".so")
            continue;
        std::error_code status_error;
        const bool regular = entry.is_regular_file(status_error);
        // An entry whose status cannot be read (a link loop, a link into a
        // folder the user may not enter) is skipped and named.
        if (status_error && status_error != std::errc::no_such_file_or_directory) {
            report(messages, "Skipped " + entry.path().string() + " (" + status_error.message() + ")");
            continue;
        }
        if (!regular)
            continue;
        libraries.push_back(entry.path());
    }
    std::sort(libraries.begin(), libraries.end());

    std::uint64_t registered = 0;
    for (const fs::path& library : libraries) {
        const std::string path = library.string();
        dlerror();
        // RTLD_LOCAL keeps one plug-in's symbols from satisfying another's.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            report(messages, "Could not load " + path + " (error " + dl_error_text() + ")");
            continue;
        }
        // Looking symbols up runs nothing of the library; its registration is
        // called only once its ABI version matched. The handle is never closed:
        // factories and objects it makes may outlive this call, and a library
        // that failed a check costs only its mapping.
        dlerror();
        void* symbol = dlsym(handle, kChmPluginRegisterSymbol);
        if (symbol == nullptr) {
            report(messages, std::string("Missing ") + kChmPluginRegisterSymbol + ": " + path);
            continue;
        }
        dlerror();
        const auto* version = static_cast<const std::int32_t*>(dlsym(handle, kChmPluginAbiSymbol));
        if (version == nullptr) {
            report(messages, std::string("Missing ") + kChmPluginAbiSymbol + ": " + path);
            continue;
        }
        if (*version != chm::kChmPluginAbiVersion) {
            report(messages, "Incompatible CHM plug-in ABI version " + std::to_string(*version) + " (expected " +
                                 std::to_string(chm::kChmPluginAbiVersion) + "): " + path);
            continue;
        }
        const auto register_plugins = reinterpret_cast<RegisterFn>(symbol);
        register_plugins(registry);
        ++registered;
        write_log_line("INFO", "CHM plug-in registered: " + path);
    }
    return registered;
}

} // namespace tarvik
