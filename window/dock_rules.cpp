/*
 * Small stateless rules, none of which calls another, that turn a current size, a list or a stored
 * setting into the value to use, mostly by holding it to a floor or a range.
 */
#include "window/dock_rules.h"

#include <algorithm>

namespace tarvik {

int tarvikWorkspaceToggledWidth(int currentWidth)
{
    // Each result lies on the other side of 400, so repeated calls alternate between 430 and 310.
    return currentWidth < 400 ? 430 : 310;
}

std::optional<QList<QString>> tarvikReorderCatalogOverlays(const QList<QString>& order, const QString& moved,
                                                           const QString& target, bool after)
{
    QList<QString> result = order;
    result.removeAll(moved);
    // Looked up after the removal, so the index fits the shortened list: in A, B, C, moving A
    // after C finds C at 1 and inserts at 2. An entry dropped on itself is gone by now and yields
    // nothing.
    const qsizetype index = result.indexOf(target);
    if (index < 0)
        return std::nullopt;
    result.insert(index + (after ? 1 : 0), moved);
    return result;
}

int tarvikLogPanelRestoredHeight(int previousHeight)
{
    return std::max(previousHeight, 120);
}

int tarvikLogPanelExpandedHeight(int windowHeight)
{
    return std::max(static_cast<int>(windowHeight * 0.72), 320);
}

std::vector<bool> tarvikWorkflowInputSelection(const std::vector<bool>& stored, std::size_t sourceCount)
{
    if (stored.size() == sourceCount)
        return stored;
    return std::vector<bool>(sourceCount, true);
}

int tarvikDefaultTilesAtOnce(int hardwareThreads)
{
    const int threads = std::max(hardwareThreads, 1);
    // 8 threads give 7; 1 and 0 both give 1, because the upper bound never falls below 1.
    return std::clamp(threads - 1, 1, threads);
}

int tarvikAssistantVolume(int stored)
{
    return std::clamp(stored, 0, 100);
}

QString tarvikSpeakerIconName(bool speakReplies, int volume)
{
    return speakReplies && volume > 0 ? QStringLiteral("speak") : QStringLiteral("mute");
}

QString tarvikSpeakerToolTip(bool speakReplies)
{
    return speakReplies ? QStringLiteral("Voice replies are ON: TarvikAI reads each answer aloud. Click to turn them "
                                         "off.")
                        : QStringLiteral("Voice replies are OFF: TarvikAI answers in text only. Click to turn the voice "
                                         "on; the slider that appears sets its volume.");
}

double tarvikMapCorridorWidth(double boxValue)
{
    return std::max(boxValue, 0.01);
}

} // namespace tarvik
