#pragma once
// Reading a small text file that the program opens as a workflow, a manifest
// or a similar document of its own. Such a file is checked before it is
// trusted: it must be a regular file (a FIFO or a device named in its place
// would block the open or never end), its first bytes must carry the
// format's magic, and it must not be larger than the format ever needs, so
// that a file of gigabytes without line feeds is refused after a bounded
// first read rather than read whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarvik {

enum class CheckedTextRead {
    Ok,
    Missing,    // no such file, or a folder
    NotRegular, // a FIFO, socket or device (links followed)
    WrongMagic, // the first bytes are not the format's
    TooLarge,
    Unreadable,
};

// The first bytes a magic test sees: at most this many.
inline constexpr std::size_t kCheckedTextHeadBytes = 64;

// Reads the whole file into `text` when every check passes. `accepts_head`
// is given the first bytes of the file (at most kCheckedTextHeadBytes, fewer
// for a shorter file) and tells whether they carry the format's magic. On
// any other result `text` is empty and `error` (when given) names the path
// and the cause.
CheckedTextRead read_checked_text_file(const std::filesystem::path& path,
                                       const std::function<bool(std::string_view)>& accepts_head,
                                       std::uint64_t max_bytes, std::string& text, std::string* error);

// A magic test for JSON documents whose top level is an object: optional
// white space (and a UTF-8 byte order mark), then "{".
bool json_object_head(std::string_view head);

} // namespace tarvik
