#pragma once
// Which LAS classes serve as terrain support in the DTM and Height
// Normalization dialogs: the class text, its two pick lists, the preset combo
// and the line that says what the current ground-filter result is. Also the
// compaction of per-point arrays after a tool kept only some points.

#include <QString>

#include <cstdint>
#include <vector>

#include "pointcloud/point.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tarvik {

class QtSceneModel;

// The codes of a class text in text order: decimal integers separated by ",";
// blanks around a code are ignored, empty and non-integer items skipped.
// Codes outside 0..255 are skipped too (no LAS class can hold them).
std::vector<int> tarvikParseTerrainClassText(const QString& text);
// "2,9" from {2, 9}.
QString tarvikJoinTerrainClasses(const std::vector<int>& codes);

// The name shown for a LAS class code in the pick lists; the short list shows
// codes 13 to 18 as "Reserved / user-defined".
QString tarvikLasClassName(int code, bool shortList);

// The short list (DTM dialog): OK replaces the text with the checked codes of
// 0..18 in list order; with nothing checked, or on Cancel, the text stays.
void chooseTerrainClassesSimple(QWidget* parent, QLineEdit* classText);
// The full list (Height Normalization dialog): OK keeps the text's codes
// 19..255 after the checked ones; the text is set even when it becomes empty.
void chooseTerrainClasses(QWidget* parent, QLineEdit* classText);

// What the dialogs' OK computes, without a dialog.
QString tarvikSimpleClassChoiceResult(const QString& text, const std::vector<int>& checked);
QString tarvikFullClassChoiceResult(const QString& text, const std::vector<int>& checked);

// Preset combo entries and the entry the class text selects.
inline constexpr int kClassPresetGroundOnly = 0;
inline constexpr int kClassPresetGroundWater = 1;
inline constexpr int kClassPresetCustom = 2;
void tarvikFillClassPresetCombo(QComboBox* combo);
int tarvikClassPresetFor(const QString& text);
void terrainClassPresetIndex(QComboBox* combo, const QString& text);

// The terrain-support controls of the DTM dialog. The source combo gets
// "Current ground-filter result" and "LAS classification classes" and opens
// on the source of the last DTM run when a ground-filter result covers every
// point, else on the classes; the preset, the class text and the select
// button work only while the classes are the source. The preset and the text
// follow each other; the button opens the short class list.
struct DtmTerrainSupportControls {
    QComboBox* source = nullptr;
    QComboBox* preset = nullptr;
    QLineEdit* classes = nullptr;
    QPushButton* select = nullptr;
};
bool tarvikHasGroundFilterResult(const QtSceneModel& scene);
void tarvikSetUpDtmTerrainSupport(QWidget* dialog, const DtmTerrainSupportControls& controls,
                                  const QtSceneModel& scene);

// The ground-result line of the DTM dialog.
QString tarvikGroundResultSummaryText(const QtSceneModel& scene);
void groundResultSummary(const QtSceneModel& scene, QLabel* label);

// The Height Normalization classes of an accepted dialog: codes 0..255 of the
// text, {2, 9} when none.
std::vector<std::uint8_t> tarvikHeightNormalizationClasses(const QString& text);

// Support mask of the points whose class is one of `codes` (1 = support).
std::vector<std::uint8_t> tarvikClassSupportMask(const std::vector<Point>& points,
                                                 const std::vector<int>& codes);

// Replaces a per-point array that was as long as the cloud before a tool kept
// a subset with its entries at `kept` (in that order); any other length is
// left alone, because it never belonged to those points.
void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept, std::vector<float>& array);
void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<std::int32_t>& array);
void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<std::uint32_t>& array);
void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<std::uint8_t>& array);
void compactPointArrayToKept(std::size_t countBefore, const std::vector<std::size_t>& kept,
                             std::vector<double>& array);
// The scene's companion arrays (original elevations, per-point ground
// elevation, ground-filter mask with its count, tree labels) after a thinning.
void tarvikCompactSceneArraysToKept(QtSceneModel& scene, std::size_t countBefore, const std::vector<std::size_t>& kept);

} // namespace tarvik
