#pragma once
// The Quick Clip self-checks: a clip of the resident points of one file and
// its clip layer ("--quickclip-layer-check"), and a full-resolution clip of a
// streamed tile collection counted against the files ("--quickclip-source-check").
// Both drive the same window operations a user's drawing does and answer
// every message box on the way, so an unattended run never waits.

#include <QPointF>
#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

class TarvikMainWindow;

// Lets events run for `ms` (30 ms at a time, 15 ms sleeps); 0 returns at once.
void tarvikQuickClipCheckWait(int ms);

// The ring of the fractions (fx0, fy0)-(fx1, fy1) of an extent, counter-clockwise
// from the lower left corner.
std::vector<QPointF> tarvikQuickClipCheckBox(double minX, double minY, double maxX, double maxY, double fx0,
                                             double fy0, double fx1, double fy1);

// True when `written` lies within half a percent of `inside` (both bounds
// rounded down and included).
bool tarvikQuickClipCountsMatch(std::uint64_t written, std::uint64_t inside);

// The product name a clip keeping the inside gives a source file: its complete
// base name with every run of characters outside [A-Za-z0-9_.-] as one "_",
// then "_clip.laz".
QString tarvikQuickClipExpectedProductName(const QString& sourceFile);

// True when a product name carries a copy suffix ("_clip_2", "_clip_clip",
// "_clip_" and a digit).
bool tarvikQuickClipHasCopySuffix(const QString& name);

// Clips the middle quarter of a streamed tile collection at full resolution
// and checks the products against an independent count of the tiles' points.
// Writes its lines to the application, diagnostics and information logs.
bool tarvikRunQuickClipSourceCheck(TarvikMainWindow& window, const QString& tilesFolder, const QString& outputFolder);

// Clips two overlapping boxes of one file's resident points and checks the
// clip layer, its use as a tool input and the Quick Clip cache. Writes
// "clip_layer_check.txt" into `outputFolder`.
bool tarvikRunQuickClipLayerCheck(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder);

// Clips the resident points of one file eight times (2D and 3D drawing, inside
// and outside, a box and a concave polygon) and checks each clip layer and
// its display. Writes "clip_matrix_check.txt" into `outputFolder`.
bool tarvikRunQuickClipMatrixCheck(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder);

} // namespace tarvik
