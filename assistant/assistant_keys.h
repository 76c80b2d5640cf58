#pragma once
// API keys the user asked TarvikAI to remember: one per provider, in a file
// of the per-user secrets folder that only the user can read (mode 0600).
// A key is never written to the settings, a project, a log or a report, and
// no text made here contains it.

#include <QString>

namespace tarvik {

// "Tarvik/TarvikAI/<id>": the name a key is known by.
QString tarvikAICredentialTarget(const QString& providerId);
// The stored key's file name in the secrets folder ("TarvikAI-<id>"); empty
// for a provider that takes no key.
QString tarvikAIKeyFileName(const QString& providerId);

// Failures are silent: a failed store or delete leaves things as they were,
// a failed read gives an empty key.
bool tarvikAIStoreKey(const QString& providerId, const QString& key);
QString tarvikAIReadKey(const QString& providerId);
bool tarvikAIDeleteKey(const QString& providerId);

} // namespace tarvik
