#include "runtime/checked_text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/platform.h"

namespace tarvik {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool read_fully(int fd, char* data, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

CheckedTextRead refuse(CheckedTextRead result, std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return result;
}

} // namespace

CheckedTextRead read_checked_text_file(const std::filesystem::path& path,
                                       const std::function<bool(std::string_view)>& accepts_head,
                                       std::uint64_t max_bytes, std::string& text, std::string* error)
{
    text.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
        return refuse(CheckedTextRead::Missing, error, "The file " + path.string() + " does not exist.");
    // Refused before it is opened: opening a FIFO for reading waits for a writer.
    std::string not_regular;
    if (!check_regular_input(path, &not_regular))
        return refuse(CheckedTextRead::NotRegular, error, not_regular);
    Descriptor file;
    // Without blocking, in case the path was replaced by a FIFO since the check.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0)
        return refuse(CheckedTextRead::Unreadable, error,
                      "Could not open " + path.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(CheckedTextRead::NotRegular, error, "The input " + path.string() + " is not a regular file.");
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

    std::string head(kCheckedTextHeadBytes, '\0');
    std::size_t got = 0;
    if (!read_fully(file.fd, head.data(), head.size(), got))
        return refuse(CheckedTextRead::Unreadable, error, "Could not read " + path.string() + ".");
    head.resize(got);
    if (!accepts_head(head))
        return refuse(CheckedTextRead::WrongMagic, error,
                      "The file " + path.string() + " does not start like a file of this kind.");
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes)
        return refuse(CheckedTextRead::TooLarge, error,
                      "The file " + path.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(max_bytes) + " a file of this kind may hold.");
    // The size is known and bounded; a file that grows while it is read is
    // held to the same bound.
    std::string body;
    std::size_t rest = 0;
    if (size > got) {
        body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size - got, max_bytes - got)) + 1);
        if (!read_fully(file.fd, body.data(), body.size(), rest))
            return refuse(CheckedTextRead::Unreadable, error, "Could not read " + path.string() + ".");
    }
    if (got + rest > max_bytes)
        return refuse(CheckedTextRead::TooLarge, error,
                      "The file " + path.string() + " grew beyond the " + std::to_string(max_bytes) +
                          " bytes a file of this kind may hold while it was read.");
    text = std::move(head);
    text.append(body.data(), rest);
    return CheckedTextRead::Ok;
}

bool json_object_head(std::string_view head)
{
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    const std::size_t first = head.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && head[first] == '{';
}

} // namespace tarvik
