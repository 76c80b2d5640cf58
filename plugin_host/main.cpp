// tarvik-plugin-host: runs one entry point of a processing plug-in in a
// process of its own, so that a plug-in that crashes, aborts or corrupts its
// memory takes down only this process, never the desktop program and its
// scene. The program checks where the library lies before starting this host.
//
//   tarvik-plugin-host metadata <library>   writes the metadata text
//   tarvik-plugin-host run <library>        reads the request on standard input
//                                           and writes what the plug-in put
//                                           into the response buffer
//
// Exit codes: 0 the call succeeded; 1 the run returned false (the output is
// the plug-in's error text); 2 usage; 3 the library could not be loaded (the
// output is the loader's text); 4 the exports are missing.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/plugin_abi.h"

namespace {

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string readAll(int fd)
{
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "metadata") != 0 && std::strcmp(argv[1], "run") != 0)) {
        std::fprintf(stderr, "usage: tarvik-plugin-host metadata|run <library>\n");
        return 2;
    }
    // Whatever the plug-in prints goes to standard error; standard output
    // carries only the answer.
    const int answer = ::dup(STDOUT_FILENO);
    if (answer < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 2;

    void* library = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = ::dlerror();
        const std::string message = text != nullptr ? text : "unknown loader error";
        writeAll(answer, message.data(), message.size());
        return 3;
    }
    const auto metadata =
        reinterpret_cast<tarvik::ProcessingPluginMetadataFn>(::dlsym(library, tarvik::kProcessingPluginMetadataSymbol));
    const auto run = reinterpret_cast<tarvik::ProcessingPluginRunFn>(::dlsym(library, tarvik::kProcessingPluginRunSymbol));
    if (metadata == nullptr || run == nullptr)
        return 4;

    if (std::strcmp(argv[1], "metadata") == 0) {
        const char* text = metadata();
        if (text != nullptr && !writeAll(answer, text, std::strlen(text)))
            return 2;
        return 0;
    }
    const std::string request = readAll(STDIN_FILENO);
    std::vector<char> buffer(tarvik::kProcessingPluginResponseBytes, '\0');
    const bool ok = run(request.c_str(), buffer.data(), tarvik::kProcessingPluginResponseBytes);
    // Up to the first zero byte, never beyond the buffer's end.
    const std::size_t length = ::strnlen(buffer.data(), buffer.size());
    if (!writeAll(answer, buffer.data(), length))
        return 2;
    return ok ? 0 : 1;
}
