/*
 * Corrects transcript words in two passes over the same word list: phrases first, then single
 * words. Both passes share one closeness rule, built on the edit distance, and write the
 * vocabulary's lower-case spelling only where a word differs. Text that matches nothing keeps its
 * words and case.
 */
#include "assistant/spoken_phrase.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tarvik {

namespace {

// Tried in this order; a longer phrase that shares words with a shorter one
// comes first so the shorter one finds its words already right.
const char* const kPhrases[] = {
    "canopy cover",          "canopy height model",       "canopy height",      "canopy gap",
    "canopy metrics",        "digital terrain model",     "height normalization", "ground filtering",
    "tree detection",        "individual tree metrics",   "cloud metrics",      "grid metrics",
    "voxel metrics",         "area based modeling",       "plot products",      "point cloud",
    "hillshade",             "contours",                  "tarvikflow",         "catalog",
    "biomass",               "vegetation classification", "terrain ruggedness index", "normalized height",
    "ground classification"};

const char* const kWords[] = {"chm", "dtm", "laz", "las", "tri", "lai", "tarvikflow", "catalog"};

} // namespace

int tarvikEditDistance(const QString& a, const QString& b)
{
    // Two rows replace the full table: `previous[j]` is the distance from the first i units of `a`
    // to the first j of `b`. After each swap the finished row is `previous`, so the answer is its
    // last entry; an empty `a` gives the length of `b`.
    std::vector<int> previous(static_cast<std::size_t>(b.size()) + 1);
    std::vector<int> current(previous.size());
    for (std::size_t j = 0; j < previous.size(); ++j)
        previous[j] = static_cast<int>(j);
    for (qsizetype i = 0; i < a.size(); ++i) {
        current[0] = static_cast<int>(i) + 1;
        for (qsizetype j = 0; j < b.size(); ++j) {
            const int substitution = previous[j] + (a.at(i) == b.at(j) ? 0 : 1);
            current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous.back();
}

bool tarvikSpokenWordMatches(const QString& spoken, const QString& canonical)
{
    if (spoken == canonical)
        return true;
    // The distance is at least the difference in length, so a difference above 2 can be refused
    // before computing it.
    if (canonical.size() < 4 || spoken.size() < 3 || std::abs(spoken.size() - canonical.size()) > 2)
        return false;
    // Short words get one edit, since two would catch ordinary words: "could" is two edits from
    // "cloud" and is refused, while "canpy" is one from "canopy" and passes.
    const int allowed = canonical.size() <= 5 ? 1 : 2;
    return tarvikEditDistance(spoken, canonical) <= allowed;
}

QString tarvikNormaliseSpokenPhrase(const QString& text)
{
    if (text.trimmed().isEmpty())
        return text;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList words = text.split(blanks, Qt::SkipEmptyParts);
    QStringList lower;
    for (const QString& word : words)
        lower << word.toLower();

    // `lower` keeps the words as spoken during this loop; replacements go to `words` at the same
    // index, so the two lists must stay the same length.
    for (const char* entry : kPhrases) {
        const QStringList phrase = QString::fromLatin1(entry).split(QLatin1Char(' '));
        const qsizetype n = phrase.size();
        for (qsizetype e = 0; e + n <= lower.size(); ++e) {
            bool matches = true;
            bool differs = false;
            for (qsizetype k = 0; k < n && matches; ++k) {
                matches = tarvikSpokenWordMatches(lower.at(e + k), phrase.at(k));
                differs = differs || lower.at(e + k) != phrase.at(k);
            }
            // A phrase already right keeps the speaker's letter case.
            if (matches && differs)
                for (qsizetype k = 0; k < n; ++k)
                    words[e + k] = phrase.at(k);
        }
    }
    for (const char* entry : kWords) {
        const QString canonical = QString::fromLatin1(entry);
        // Lower-cased again from `words`, so this pass sees the phrase corrections made above.
        for (QString& word : words) {
            const QString low = word.toLower();
            if (low != canonical && tarvikSpokenWordMatches(low, canonical))
                word = canonical;
        }
    }
    return words.join(QLatin1Char(' '));
}

} // namespace tarvik
