#pragma once
// The rules a processing plug-in package must meet on disk: safe relative
// names inside the package, the version comparison of its runtime needs, the
// copy of a package folder and the reading of a package archive. A package is
// native code the user chose to install; these checks make sure that what it
// contains stays inside the folder it is installed to.

#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace tarvik {

// The value read as an array of texts: anything that is not an array gives an
// empty list, a non-string element an empty text.
QStringList tarvikJsonStringList(const QJsonValue& value);

// A path text that names something inside a folder: after trimming, turning
// '\' into '/' and normalising ("." parts dropped, a folder cancelled by a
// following "..", repeated separators collapsed) it is not empty, not
// absolute, does not climb above the folder and holds no ':'.
bool tarvikIsSafeRelativePath(const QString& path);

// Dotted version numbers compared part by part; a missing part is lower than
// any present one ("0.1.8" < "0.1.8.11"). Negative, zero or positive.
int tarvikCompareVersions(const QString& left, const QString& right);

// Creates a plug-in folder when missing and deletes the files of earlier
// removals left in it ("*.removed-*"), which were moved aside because they
// could not be deleted at the time.
void tarvikPreparePluginFolder(const QString& folder);

// Removes one entry of a plug-in folder without following links: a link is
// removed itself, never what it leads to; a real folder is removed with what
// it holds (links inside it likewise removed as links).
bool tarvikRemoveFolderEntry(const QString& path);

// Copies the regular files of `source` (no hidden entries) into `target`,
// then each subfolder the same way. An existing target file is never
// overwritten, and a link or special file stops the copy: a package whose link
// points out of it would otherwise carry a foreign file into the plug-in
// folder. What was copied before a failure stays. False with a message.
bool tarvikCopyDirectory(const QString& source, const QString& target, QString& error);

// The member names of a package archive (.tkpkg or .zip; any format the
// archive library reads). False with a message when the archive cannot be read
// or holds a member that is not a plain file or folder (links, devices).
bool tarvikListPackageArchive(const QString& archive, QStringList& names, QString& error);

// Extracts every member into `folder`, refusing unsafe names, links and
// special files again at write time. False with a message.
bool tarvikExtractPackageArchive(const QString& archive, const QString& folder, QString& error);

} // namespace tarvik
