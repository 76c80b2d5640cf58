/*
 * Maps a provider id to a file name, then stores, reads or deletes that provider's key through the
 * secret-file functions. The id check in tarvikAIKeyFileName comes first in all three operations,
 * so an id outside its list, such as "ollama", gets no secret file.
 */
#include "assistant/assistant_keys.h"

#include "runtime/secret_file.h"

namespace tarvik {

QString tarvikAICredentialTarget(const QString& providerId)
{
    return QStringLiteral("Tarvik/TarvikAI/") + providerId;
}

QString tarvikAIKeyFileName(const QString& providerId)
{
    for (const char* id : {"openai", "anthropic", "gemini", "custom"})
        if (providerId == QLatin1String(id))
            return QStringLiteral("TarvikAI-") + providerId;
    return {};
}

bool tarvikAIStoreKey(const QString& providerId, const QString& key)
{
    const QString name = tarvikAIKeyFileName(providerId);
    if (name.isEmpty() || key.isEmpty())
        return false;
    std::string error;
    return write_secret(name.toStdString(), key.toStdString(), &error);
}

QString tarvikAIReadKey(const QString& providerId)
{
    const QString name = tarvikAIKeyFileName(providerId);
    if (name.isEmpty())
        return {};
    // No value becomes an empty QString, the same result as for an unknown provider.
    const std::optional<std::string> value = read_secret(name.toStdString());
    return value ? QString::fromStdString(*value) : QString();
}

bool tarvikAIDeleteKey(const QString& providerId)
{
    const QString name = tarvikAIKeyFileName(providerId);
    if (name.isEmpty())
        return false;
    std::string error;
    return remove_secret(name.toStdString(), &error);
}

} // namespace tarvik
