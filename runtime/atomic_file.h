#pragma once
// Every output file is written under a temporary name in its target folder and
// renamed into place only after it was written completely. A failure leaves the
// previous file untouched.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarvik {

// Temporary sibling of a target: "<target>.tarvik-part@<host>.<pid>.<n>.part".
// The first call for a folder in a process also removes the temporaries that
// runs killed earlier on this host left there (remove_stale_temporaries).
std::filesystem::path temporary_output_path(const std::filesystem::path& target);

// Outputs replace regular files only. A target that exists as a device, FIFO,
// socket or folder is refused: the rename into place would delete a device
// node (as root) or a pipe another program waits on. False with a message.
bool check_output_target(const std::filesystem::path& target, std::string* error);

// Removes the temporaries of this host in the folder whose writing process no
// longer exists; those of live processes, of other hosts and every file of
// another naming stay. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// Renames the finished temporary file over the target (same folder, atomic).
// A target that check_output_target refuses is left alone and the temporary
// removed.
bool commit_output_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                        std::string* error);

// Writes a whole file atomically.
bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes, std::string* error);

// Calls write(temporary_path, error) and commits its file when it returns true;
// otherwise removes the temporary file. The target is never touched on failure,
// and a target that check_output_target refuses is refused before writing.
bool write_output_atomically(const std::filesystem::path& target,
                             const std::function<bool(const std::filesystem::path&, std::string*)>& write,
                             std::string* error);

} // namespace tarvik
