#pragma once
// Making a given list of LAS/LAZ files the resident cloud, every point read,
// without touching the Catalog or the workflow configuration. The processing
// plug-ins use it to show the point-cloud products they returned.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarvik {

class TarvikMainWindow;

// The files that count: existing regular files whose suffix is "las" or "laz"
// in any case, as cleaned absolute paths, each once, sorted without regard
// to case (paths that differ only in case are two files).
QStringList tarvikStandaloneInputCandidates(const QStringList& paths);

// Loads the candidates of `paths` centred on their union extent (shift x and
// y = minus its centre, z unshifted, scale 1). Above 30,000,000 points the
// user is asked first. False, after one message box, when nothing usable was
// given, a file could not be inspected or loaded, or the user declined; the
// scene is then unchanged.
bool tarvikLoadStandaloneInputFiles(TarvikMainWindow& window, const QStringList& paths);

} // namespace tarvik
