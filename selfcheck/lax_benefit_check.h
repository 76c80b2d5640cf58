#pragma once
// The "--lax-benefit-check" self-check: what the .lax spatial indexes of a
// folder of LAS/LAZ files cost to build (eight of them one at a time and
// several at a time) against what they save when every buffered tile of a
// 500 m grid over the collection is read, with the same points either way.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes "lax_benefit_check.txt" into `outputFolder` (created) after every
// line; leaves a valid .lax beside every source it could index. True when
// every recorded step passed.
bool tarvikRunLaxBenefitCheck(TarvikMainWindow& window, const QString& sourceFolder, const QString& outputFolder);

} // namespace tarvik
