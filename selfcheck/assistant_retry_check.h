#pragma once
// The "--tarvikai-retry-check" self-check of the assistant, with no real
// provider: "Remember key" stores a key and fills it in again and turning it
// off removes the stored keys; a chat request to an address where nothing
// listens is retried twice with a visible status before it is reported as
// failed with its reason. The keys live in a store of the check's own for
// the whole run, so the user's remembered keys are never read or deleted.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// The number of entries that contain "retrying".
int tarvikRetryStatusCount(const QStringList& statuses);

bool tarvikRunAssistantRetryCheck(TarvikMainWindow& window, const QString& resultFile);

} // namespace tarvik
