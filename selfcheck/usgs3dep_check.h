#pragma once
// The 3DEP download window end to end: the coverage map, the original USGS
// tiles of a box, the area taken from loaded data, a whole-file download with
// cancel and resume from a local server, and a probe of the USGS file server.
// It leaves "3dep_check.txt" and screenshots in its output folder.

#include <QString>

#include <vector>

namespace tarvik {

class TarvikMainWindow;

// `cloud`: a LAS/LAZ file to take the area from; `folder`: the output folder;
// `testUrl`: a LAZ file served with range requests; `testPath`: the same file
// on disk. The pass flag of the result file.
bool tarvikRun3depCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder, const QString& testUrl,
                        const QString& testPath);

// The value at index floor(n / 20) of the ascending order; NaN when empty.
double tarvikCheckFifthPercentile(std::vector<double> values);
// The SHA-256 of a file's bytes as hex; empty when it cannot be read.
QString tarvikCheckFileSha256(const QString& path);

} // namespace tarvik
