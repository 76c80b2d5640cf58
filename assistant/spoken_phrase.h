#pragma once
// Repairs misheard or misspelt domain words (canopy hight model, tarvikflw)
// against the program's own vocabulary by a small edit distance, before a
// transcript goes to the assistant and before a question is matched against
// the compiled answers. Pure functions of their text.

#include <QString>

namespace tarvik {

// Levenshtein distance over UTF-16 code units, case-sensitive.
int tarvikEditDistance(const QString& a, const QString& b);
// Whether a spoken word stands for the canonical one: equal, or close enough
// for the canonical word's length (words of three letters or fewer match
// only themselves).
bool tarvikSpokenWordMatches(const QString& spoken, const QString& canonical);
// The text with misheard phrases and words of the vocabulary corrected and
// runs of white space made single blanks; a blank text comes back unchanged.
QString tarvikNormaliseSpokenPhrase(const QString& text);

} // namespace tarvik
