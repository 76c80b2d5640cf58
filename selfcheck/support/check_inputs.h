#pragma once
// The input files of a built-in check: the clouds of a folder and copies of
// inputs the check's steps may write beside.

#include <QString>
#include <QStringList>

namespace tarvik {

// The LAS and LAZ files of a folder, by name, as absolute paths.
QStringList tarvikCheckCloudFiles(const QString& folder);

// A copy of an input file in the folder "inputs" of the check's output
// folder, for a check whose steps let the program write beside its source
// (a .lax index, for one): the folder the user named is left as it was. An
// earlier copy is replaced. Empty when the copy could not be made.
QString tarvikCheckInputCopy(const QString& input, const QString& outputFolder);

} // namespace tarvik
