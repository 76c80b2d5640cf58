#pragma once
// Writes small tar or zip archives for tests, including members an unpacker
// must refuse (names climbing out of the folder, symbolic links). Header-only:
// programs that use it link libarchive.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

// One member of an archive: a name and its bytes, or a symbolic link.
struct ArchiveMember {
    std::string name;
    std::string bytes;
    std::string linkTarget; // set: the member is a symbolic link
};

// Writes a tar ("pax") or zip archive of the members.
inline bool writeArchive(const std::filesystem::path& path, bool zip, const std::vector<ArchiveMember>& members)
{
    archive* writer = archive_write_new();
    if (zip)
        archive_write_set_format_zip(writer);
    else
        archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(writer);
        return false;
    }
    bool ok = true;
    for (const ArchiveMember& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        if (!member.linkTarget.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.linkTarget.c_str());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.bytes.size()));
        }
        ok = ok && archive_write_header(writer, entry) == ARCHIVE_OK;
        if (ok && member.linkTarget.empty() && !member.bytes.empty())
            ok = archive_write_data(writer, member.bytes.data(), member.bytes.size()) ==
                 static_cast<la_ssize_t>(member.bytes.size());
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

} // namespace tarvik::test
