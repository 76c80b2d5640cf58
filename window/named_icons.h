#pragma once
// Every icon of the program is asked for by a short name. Most names are PNG
// files of the resources ("icons/<name>.png", replaceable through
// EditableAssets); a few are painted here so they stay crisp in any theme.

#include <QIcon>
#include <QString>

namespace tarvik {

// Never fails: an unknown name gives an icon that draws nothing. Names are
// case-sensitive.
QIcon tarvikIcon(const QString& name);

// Whether the name is one of the painted icons.
bool tarvikIconIsPainted(const QString& name);

} // namespace tarvik
