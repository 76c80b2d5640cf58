#pragma once
// The language-model providers TarvikAI talks to: their table, the addresses
// of their services, the model-list and chat requests, and the hiding of API
// keys in any text a provider sends back. Qt Core and Network only, so all of
// it is tested without a window.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "window/assistant_provider_table.h"

namespace tarvik {

// Null for an unknown id.
const AssistantProvider* tarvikAIProvider(const QString& id);
QString tarvikAIStatusName(const QString& id);
// The key field's hint for a provider: not required for the local models,
// the provider's own key for a cloud service, an optional one for a custom
// endpoint.
QString tarvikAIKeyPlaceholder(const QString& id);

// The settings key of a cloud service's address ("tarvikAI/serviceUrl_openai")
// and its default.
QString tarvikAIServiceSettingKey(const QString& id);
QString tarvikAIDefaultServiceUrl(const QString& id);

// The base address of a cloud service from the settings. Keys travel in the
// request headers, so only an HTTPS address with a host and nothing else
// (no user, query or fragment) is accepted; false with the reason otherwise.
bool tarvikAIServiceBase(const QString& id, QUrl& base, QString& error);
bool tarvikAICheckServiceUrl(const QUrl& url, QString& error);

// The local model service: http://127.0.0.1:11434, or TARVIK_OLLAMA_URL when
// set. It is reached without TLS, so it must stay on this computer.
bool tarvikAIOllamaBase(QUrl& base, QString& error);
bool tarvikAIIsLoopbackHost(const QString& host);

// A user-entered OpenAI-compatible endpoint: http or https with a host and
// no user name in it. A key is sent in clear over plain HTTP, so a key is
// only sent over HTTPS or to this computer.
bool tarvikAICheckCustomEndpoint(const QUrl& url, bool sendsKey, QString& error);
// The model-list address made from a chat-completions endpoint.
QString tarvikAICustomModelsUrl(const QString& endpoint);

// A prepared request: address, headers and (for POST) the JSON body.
struct AssistantRequest {
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};
QNetworkRequest tarvikAINetworkRequest(const AssistantRequest& request, int transferTimeoutMs);

// The model-list request of a provider. False with a reason when the
// address is not acceptable (the caller has checked key and endpoint).
bool tarvikAIModelListRequest(const QString& providerId, const QString& key, const QString& endpoint,
                              AssistantRequest& out, QString& error);
// The names of a model-list answer: "models"/"name" for Gemini (without the
// "models/" prefix), "data"/"id" otherwise; empty names dropped.
QStringList tarvikAIListedModels(const QString& providerId, const QByteArray& body);
// The error message of a model-list failure: the JSON "error" member (its
// "message" when it is an object), else the network error string.
QString tarvikAIModelListError(const QByteArray& body, const QString& errorString);
// Ollama's installed models, newest "modified_at" first.
QStringList tarvikAIOllamaModels(const QByteArray& body);

// The chat request: the system entry and the last ten history entries.
struct AssistantChatInput {
    QString providerId;
    QString model;
    QString key;
    QString endpoint;
    QString systemPrompt;
    QStringList roles;
    QStringList contents;
};
bool tarvikAIChatRequest(const AssistantChatInput& input, AssistantRequest& out, QString& error);
QJsonObject tarvikAIGeminiGenerationConfig(const QString& model);
// The OpenAI sampling fields for a model ("reasoning_effort" and
// "max_completion_tokens", or "temperature" and "max_completion_tokens").
QJsonObject tarvikAIOpenAiSampling(const QString& model);

// `text` with API keys hidden: the entered key, the value of a "key" query
// parameter and words shaped like OpenAI or Google keys become "<key>".
QString tarvikAIRedactKeys(const QString& text, const QString& enteredKey);

// The status line's style sheet for a text (green when connected, red for a
// failure word, grey otherwise).
QString tarvikAIStatusStyle(const QString& text, bool connected);

} // namespace tarvik
