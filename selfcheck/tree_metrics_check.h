#pragma once
// The "--tree-metrics-check" self-check: the tree chain's standalone tools run
// one after another on an opened cloud as a user runs them, then Individual
// Tree Metrics with its dialog answered; the check judges the two tables the
// tool writes, the "AlphaShape3D Crowns" layer it adds and that the crowns are
// really drawn in the 3D scene. Verdict: "tree_metrics_check.txt".

#include <QString>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// Two frames of one view compared on every third pixel in both directions; a
// sample differs when |dR| + |dG| + |dB| is above 25. Nothing is sampled when
// either frame is empty or their sizes differ.
struct FrameDifference {
    long long differing = 0;
    long long sampled = 0;
};
FrameDifference tarvikCrownFrameDifference(const QImage& shown, const QImage& hidden);

// Header and row count of a table: the first line is the header, every later
// line that is not blank counts as a row. False when the file does not open.
struct CheckCsv {
    bool read = false;
    QString header;
    int rows = 0;
};
CheckCsv tarvikCheckReadCsv(const QString& path);

// Where a tree table was written: the products folder, else the output
// folder's "tree_metrics" subfolder; the products-folder path when neither
// holds it.
QString tarvikCheckLocateTreeTable(const QString& outputFolder, const QString& table);

bool tarvikRunTreeMetricsCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
