/*
 * Checks, copies, lists and extracts plug-in packages, with libarchive reading the archives and Qt
 * walking the folders. Listing and extraction share the helpers that open an archive, read a
 * member's name and filter its type, yet each opens the archive anew, so extraction repeats the
 * member checks instead of relying on an earlier listing. Copy, listing and extraction stop at the
 * first failure with a message; files written until then stay for the caller to deal with.
 */
#include "plugins/plugin_package.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QVersionNumber>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>

namespace tarvik {

namespace {

// Freeing also closes the archive, so the early returns below need no clean-up of their own.
struct ArchiveReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Readers and writers are both of type archive; a deleter type for each keeps one from being moved
// into the other's pointer.
struct ArchiveWriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadCloser>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteCloser>;

QString archiveErrorText(archive* a)
{
    const char* text = archive_error_string(a);
    return text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("unknown archive error");
}

ArchiveReader openArchive(const QString& path, QString& error)
{
    ArchiveReader reader(archive_read_new());
    // With all filters and formats enabled, libarchive recognises the compression and the format
    // from the content, not from the file's extension.
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK) {
        // The text belongs to the archive object, so it is copied into a QString before the return
        // frees the reader.
        error = archiveErrorText(reader.get());
        return {};
    }
    return reader;
}

QString memberName(archive_entry* entry)
{
    // The UTF-8 form is null when the stored name cannot be converted; the raw bytes are then read
    // in the local encoding. A member with neither gives an empty name, which
    // tarvikIsSafeRelativePath refuses.
    if (const char* utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    const char* local = archive_entry_pathname(entry);
    return local != nullptr ? QString::fromLocal8Bit(local) : QString();
}

// Only plain files and folders: a symbolic or hard link could make a later
// member land outside the package, and a device has no place in one.
bool isPlainMember(archive_entry* entry)
{
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
        return false;
    const mode_t type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR;
}

} // namespace

QStringList tarvikJsonStringList(const QJsonValue& value)
{
    QStringList texts;
    for (const QJsonValue& element : value.toArray())
        texts << element.toString();
    return texts;
}

bool tarvikIsSafeRelativePath(const QString& path)
{
    QString text = path.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (text.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(text);
    if (clean.isEmpty() || clean.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(clean))
        return false;
    // cleanPath has already cancelled each ".." that follows a folder, so "a/../b" arrives as "b"
    // and passes, while "a/../../b" arrives as "../b" and is refused.
    if (clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")) ||
        clean.contains(QLatin1String("/../")) || clean.endsWith(QLatin1String("/..")))
        return false;
    // A colon is refused anywhere in the path, so "C:data" fails even on a platform that counts it
    // as relative.
    return !clean.contains(QLatin1Char(':'));
}

int tarvikCompareVersions(const QString& left, const QString& right)
{
    const int order = QVersionNumber::compare(QVersionNumber::fromString(left.trimmed()),
                                              QVersionNumber::fromString(right.trimmed()));
    // Reduces the result to -1, 0 or 1. Parts compare as numbers, so "0.1.10" is above "0.1.9"
    // although it sorts lower as text; a suffix is not read, so "1.2-beta" equals "1.2".
    return (order > 0) - (order < 0);
}

void tarvikPreparePluginFolder(const QString& folder)
{
    QDir().mkpath(folder);
    const QDir dir(folder);
    // Hidden is needed to catch leftovers whose names begin with a dot. A file that still cannot
    // be deleted is passed over and tried again at the next call.
    for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.removed-*")}, QDir::Files | QDir::Hidden))
        QFile::remove(file.absoluteFilePath());
}

bool tarvikRemoveFolderEntry(const QString& path)
{
    // std::filesystem::remove_all looks at the entry itself (symlink_status),
    // so a link to a folder loses only the link.
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing. A path that does not exist is
    // no error, so removing it again also gives true.
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
    return !ec;
}

bool tarvikCopyDirectory(const QString& source, const QString& target, QString& error)
{
    const QDir from(source);
    // Tested before the target is created, so a wrong source leaves no empty folder behind.
    if (!QFileInfo(source).isDir()) {
        error = QStringLiteral("Package source directory does not exist.");
        return false;
    }
    if (!QDir().mkpath(target)) {
        error = QStringLiteral("Could not create the plugin package directory.");
        return false;
    }
    // System entries are listed too, so that a special file or a broken link is
    // refused rather than silently left out.
    const QFileInfoList entries =
        from.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Subfolders wait until the files of this level are copied, so a bad entry found here stops
    // the copy before any descent.
    QFileInfoList folders;
    for (const QFileInfo& entry : entries) {
        // The link test is needed on its own: isFile() and isDir() follow a link and would accept
        // one that leads to an ordinary file or folder.
        if (entry.isSymLink() || (!entry.isFile() && !entry.isDir())) {
            error = QStringLiteral("Package contains a link or special file: ") + entry.fileName();
            return false;
        }
        if (entry.isDir()) {
            folders << entry;
            continue;
        }
        if (!QFile::copy(entry.absoluteFilePath(), QDir(target).filePath(entry.fileName()))) {
            error = QStringLiteral("Could not copy package file: ") + entry.fileName();
            return false;
        }
    }
    for (const QFileInfo& folder : folders)
        if (!tarvikCopyDirectory(folder.absoluteFilePath(), QDir(target).filePath(folder.fileName()), error))
            return false;
    return true;
}

bool tarvikListPackageArchive(const QString& archivePath, QStringList& names, QString& error)
{
    names.clear();
    QString openError;
    ArchiveReader reader = openArchive(archivePath, openError);
    if (!reader) {
        error = QStringLiteral("Could not inspect the plugin package archive. ") + openError;
        return false;
    }
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return true;
        // libarchive's codes fall as the trouble grows, so this lets warnings pass and stops at
        // failed or fatal results. The extraction uses the same limit.
        if (status < ARCHIVE_WARN) {
            error = QStringLiteral("Could not inspect the plugin package archive. ") + archiveErrorText(reader.get());
            return false;
        }
        const QString name = memberName(entry);
        if (!isPlainMember(entry)) {
            error = QStringLiteral("Package contains a link or special file: ") + name.trimmed();
            return false;
        }
        // Names are added as they are read, so after a failure the list holds the members before
        // the bad one; it is complete only when the result is true.
        names << name;
        archive_read_data_skip(reader.get());
    }
}

bool tarvikExtractPackageArchive(const QString& archivePath, const QString& folder, QString& error)
{
    const QString prefix = QStringLiteral("Could not extract the plugin package. ");
    QString openError;
    ArchiveReader reader = openArchive(archivePath, openError);
    if (!reader) {
        error = prefix + openError;
        return false;
    }
    ArchiveWriter writer(archive_write_disk_new());
    // The listing already refused unsafe members; they are refused again here
    // once more, so that nothing is written through a link or above the
    // staging folder even if the archive changed in between. (The names given
    // to the writer are absolute, made from the checked relative names.)
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    const QDir root(folder);
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN) {
            error = prefix + archiveErrorText(reader.get());
            return false;
        }
        const QString name = memberName(entry).trimmed();
        if (!isPlainMember(entry) || !tarvikIsSafeRelativePath(name)) {
            error = QStringLiteral("Package contains an unsafe path: ") + name;
            return false;
        }
        // The check worked on its own copy of the name, so its changes are repeated here to make
        // the path written the same as the path checked: "a\b/../c.so" becomes "a/c.so" and lands
        // directly in "a" below the target folder.
        QString relative = name;
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QByteArray target = QFile::encodeName(QDir::cleanPath(root.absoluteFilePath(QDir::cleanPath(relative))));
        archive_entry_set_pathname(entry, target.constData());
        // Owner and permissions of the packer's machine mean nothing here.
        archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            error = prefix + archiveErrorText(writer.get());
            return false;
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read < ARCHIVE_WARN) {
                    error = prefix + archiveErrorText(reader.get());
                    return false;
                }
                // The offset goes with each block because a sparse file's blocks need not follow
                // one another without gaps.
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    error = prefix + archiveErrorText(writer.get());
                    return false;
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            error = prefix + archiveErrorText(writer.get());
            return false;
        }
    }
    // Closed explicitly because libarchive puts off some work on folders until then, and the
    // deleter would drop a failure.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        error = prefix + archiveErrorText(writer.get());
        return false;
    }
    return true;
}

} // namespace tarvik
