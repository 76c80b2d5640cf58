/*
 * Turns a provider id, a model, a key and the conversation into a ready HTTP request, and reads
 * the model lists and error texts that come back. Both request builders first obtain an address
 * and run it through the check for its kind (cloud, local or custom), and only then add key
 * headers, so a refused address yields false and a reason instead of a request. Cloud addresses
 * come from the settings, the local one from the environment or a fixed default, the custom one
 * from the caller. Apart from the settings and the environment the functions keep no state between
 * calls.
 */
#include "assistant/assistant_providers.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace tarvik {

namespace {

QSettings appSettings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

// Text that is not JSON, or whose top level is not an object, gives an empty object. Lookups in it
// then yield empty strings and arrays, so the readers below need no parse-error branch.
QJsonObject parseObject(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

void addHeader(AssistantRequest& out, const char* name, const QByteArray& value)
{
    out.headers.append({QByteArray(name), value});
}

// The URL made of a validated base and a fixed path.
QUrl withPath(const QUrl& base, const QString& path)
{
    QUrl url = base;
    QString basePath = url.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    // path() returned decoded text, so it is set back in decoded mode, where a percent sign stands
    // for itself.
    url.setPath(basePath + path, QUrl::DecodedMode);
    return url;
}

} // namespace

const AssistantProvider* tarvikAIProvider(const QString& id)
{
    for (const AssistantProvider& p : tarvikAIProviders())
        if (id == QLatin1String(p.id))
            return &p;
    return nullptr;
}

QString tarvikAIStatusName(const QString& id)
{
    const AssistantProvider* p = tarvikAIProvider(id);
    // An unknown id is shown as itself, so a status text always has something to name.
    return p ? QString::fromUtf8(p->statusName) : id;
}

QString tarvikAIKeyPlaceholder(const QString& id)
{
    const AssistantProvider* p = tarvikAIProvider(id);
    // Unknown ids share this branch with the providers that need no key, so they get the hint for
    // local models unless the id is "custom".
    if (!p || !p->keyRequired) {
        if (id == QLatin1String("custom"))
            return QStringLiteral("API key, if the endpoint asks for one");
        return QStringLiteral("Not required for local models");
    }
    return QStringLiteral("%1 API key").arg(QString::fromUtf8(p->statusName));
}

QString tarvikAIServiceSettingKey(const QString& id)
{
    return QStringLiteral("tarvikAI/serviceUrl_") + id;
}

QString tarvikAIDefaultServiceUrl(const QString& id)
{
    if (id == QLatin1String("openai"))
        return QStringLiteral("https://api.openai.com");
    if (id == QLatin1String("anthropic"))
        return QStringLiteral("https://api.anthropic.com");
    if (id == QLatin1String("gemini"))
        return QStringLiteral("https://generativelanguage.googleapis.com");
    // Ids without a cloud service get an empty address, which tarvikAICheckServiceUrl then
    // refuses.
    return {};
}

bool tarvikAICheckServiceUrl(const QUrl& url, QString& error)
{
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        error = QStringLiteral("the service address in the settings must be an HTTPS address");
        return false;
    }
    return true;
}

bool tarvikAIServiceBase(const QString& id, QUrl& base, QString& error)
{
    // The default applies only when the setting is absent. A setting that holds just blanks is
    // trimmed to nothing and refused by the check.
    const QString text =
        appSettings().value(tarvikAIServiceSettingKey(id), tarvikAIDefaultServiceUrl(id)).toString().trimmed();
    // The base is filled in even when the check fails, so callers must go by the returned bool.
    // Strict parsing rejects malformed text instead of repairing it.
    base = QUrl(text, QUrl::StrictMode);
    return tarvikAICheckServiceUrl(base, error);
}

bool tarvikAIIsLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool tarvikAIOllamaBase(QUrl& base, QString& error)
{
    // A variable that is set but empty does not fall back to the default address; the empty text
    // is refused below.
    const QString text = qEnvironmentVariableIsSet("TARVIK_OLLAMA_URL")
                             ? qEnvironmentVariable("TARVIK_OLLAMA_URL").trimmed()
                             : QStringLiteral("http://127.0.0.1:11434");
    base = QUrl(text, QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    if (!base.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        !tarvikAIIsLoopbackHost(base.host()) || !base.userInfo().isEmpty() || base.hasQuery() ||
        base.hasFragment()) {
        error = QStringLiteral("the local model service must be on this computer (TARVIK_OLLAMA_URL)");
        return false;
    }
    return true;
}

bool tarvikAICheckCustomEndpoint(const QUrl& url, bool sendsKey, QString& error)
{
    // A query is accepted here, unlike for the cloud services, since the user enters the whole
    // address. The scheme is lowered once because the key rule below compares it again.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty()) {
        error = QStringLiteral("the custom endpoint must be an http or https address");
        return false;
    }
    if (sendsKey && scheme == QLatin1String("http") && !tarvikAIIsLoopbackHost(url.host())) {
        error = QStringLiteral("an API key is only sent over HTTPS or to this computer");
        return false;
    }
    return true;
}

QString tarvikAICustomModelsUrl(const QString& endpoint)
{
    static const QRegularExpression chat(QStringLiteral("/chat/completions/?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    QString url = endpoint;
    url.replace(chat, QStringLiteral("/models"));
    if (!url.endsWith(QLatin1String("/models"), Qt::CaseInsensitive)) {
        url = url.trimmed();
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        url += QLatin1String("/models");
    }
    return url;
}

QNetworkRequest tarvikAINetworkRequest(const AssistantRequest& request, int transferTimeoutMs)
{
    QNetworkRequest r(request.url);
    for (const auto& [name, value] : request.headers)
        r.setRawHeader(name, value);
    // The timeout counts time without any data moving, not the length of the whole transfer, so a
    // long streamed answer is not cut off while it keeps arriving.
    r.setTransferTimeout(transferTimeoutMs);
    // Redirects could carry the key's headers to another host.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return r;
}

bool tarvikAIModelListRequest(const QString& providerId, const QString& key, const QString& endpoint,
                              AssistantRequest& out, QString& error)
{
    // Starting from an empty request keeps headers of an earlier call, which may include another
    // provider's key, out of this one.
    out = AssistantRequest{};
    if (providerId == QLatin1String("ollama")) {
        QUrl base;
        if (!tarvikAIOllamaBase(base, error))
            return false;
        out.url = withPath(base, QStringLiteral("/api/tags"));
    } else if (providerId == QLatin1String("custom")) {
        // The address is checked after the rewrite to the model list, so the rule about keys
        // applies to the URL that is really called.
        const QUrl url(tarvikAICustomModelsUrl(endpoint.trimmed()), QUrl::StrictMode);
        if (!tarvikAICheckCustomEndpoint(url, !key.isEmpty(), error))
            return false;
        out.url = url;
        if (!key.isEmpty())
            addHeader(out, "Authorization", "Bearer " + key.toUtf8());
    } else {
        // Ids other than Gemini and Anthropic get the OpenAI form. An unknown id normally ends at
        // the address check, because it has no default address.
        QUrl base;
        if (!tarvikAIServiceBase(providerId, base, error))
            return false;
        if (providerId == QLatin1String("gemini")) {
            out.url = withPath(base, QStringLiteral("/v1beta/models"));
            addHeader(out, "x-goog-api-key", key.toUtf8());
        } else if (providerId == QLatin1String("anthropic")) {
            out.url = withPath(base, QStringLiteral("/v1/models"));
            addHeader(out, "x-api-key", key.toUtf8());
            addHeader(out, "anthropic-version", "2023-06-01");
        } else {
            out.url = withPath(base, QStringLiteral("/v1/models"));
            addHeader(out, "Authorization", "Bearer " + key.toUtf8());
        }
    }
    addHeader(out, "X-TarvikAI-Provider", providerId.toUtf8());
    return true;
}

QStringList tarvikAIListedModels(const QString& providerId, const QByteArray& body)
{
    const bool gemini = providerId == QLatin1String("gemini");
    const QJsonArray list = parseObject(body).value(gemini ? QLatin1String("models") : QLatin1String("data")).toArray();
    QStringList names;
    for (const QJsonValue& entry : list) {
        QString name = entry.toObject().value(gemini ? QLatin1String("name") : QLatin1String("id")).toString();
        // The prefix is seven characters long, so "models/abc" becomes "abc". The chat request
        // puts "/v1beta/models/" before the name itself and would otherwise carry the prefix
        // twice.
        if (name.startsWith(QLatin1String("models/")))
            name = name.mid(7);
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

QString tarvikAIModelListError(const QByteArray& body, const QString& errorString)
{
    // Providers send "error" either as a plain string or as an object with a "message". A body
    // with neither leaves the message empty, and the network error string takes its place.
    const QJsonValue error = parseObject(body).value(QLatin1String("error"));
    QString message = error.isObject() ? error.toObject().value(QLatin1String("message")).toString()
                                       : error.toString();
    if (message.isEmpty())
        message = errorString;
    return message;
}

QStringList tarvikAIOllamaModels(const QByteArray& body)
{
    QList<QPair<QString, QString>> models; // modified_at, name
    for (const QJsonValue& entry : parseObject(body).value(QLatin1String("models")).toArray()) {
        const QJsonObject o = entry.toObject();
        const QString name = o.value(QLatin1String("name")).toString();
        if (!name.isEmpty())
            models.append({o.value(QLatin1String("modified_at")).toString(), name});
    }
    // The timestamps are compared as text, which orders them correctly as long as they share one
    // format and offset. Entries without a timestamp hold an empty string and go last; equal ones
    // keep the order of the answer.
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList names;
    for (const auto& m : models)
        names << m.second;
    return names;
}

QJsonObject tarvikAIGeminiGenerationConfig(const QString& model)
{
    QJsonObject config{{QStringLiteral("temperature"), 0.15}, {QStringLiteral("maxOutputTokens"), 1200}};
    // A zero budget turns thinking off for the flash models, so the 1200 output tokens all go to
    // the visible answer.
    if (model.contains(QLatin1String("flash"), Qt::CaseInsensitive))
        config.insert(QStringLiteral("thinkingConfig"), QJsonObject{{QStringLiteral("thinkingBudget"), 0}});
    return config;
}

QJsonObject tarvikAIOpenAiSampling(const QString& model)
{
    // Only the plain, mini and nano forms, with or without a date suffix, match: "gpt-5-nano" gets
    // "minimal", while "gpt-5.1" and "o3-mini" get "low". "gpt-4o" is not taken as a reasoning
    // model at all and gets a temperature.
    static const QRegularExpression minimal(QStringLiteral("^gpt-5(-mini|-nano)?(-[0-9]{4}-[0-9]{2}-[0-9]{2})?$"));
    const QString name = model.trimmed().toLower();
    const bool reasoning = name.startsWith(QLatin1String("gpt-5")) || name.startsWith(QLatin1String("o1")) ||
                           name.startsWith(QLatin1String("o3")) || name.startsWith(QLatin1String("o4"));
    // Reasoning tokens count against max_completion_tokens, so these models get 1500 where the
    // others get 350; with the smaller limit the reasoning could leave little room for an answer.
    // No temperature is sent to them.
    if (reasoning)
        return {{QStringLiteral("reasoning_effort"),
                 minimal.match(name).hasMatch() ? QStringLiteral("minimal") : QStringLiteral("low")},
                {QStringLiteral("max_completion_tokens"), 1500}};
    return {{QStringLiteral("temperature"), 0.15}, {QStringLiteral("max_completion_tokens"), 350}};
}

bool tarvikAIChatRequest(const AssistantChatInput& in, AssistantRequest& out, QString& error)
{
    out = AssistantRequest{};
    const QString& id = in.providerId;
    // Taking the shorter list keeps the index valid in both. With 13 entries first is 3 and
    // entries 3 to 12 are sent; with 4 entries the difference is negative and first stays 0.
    const qsizetype count = std::min(in.roles.size(), in.contents.size());
    const qsizetype first = std::max<qsizetype>(0, count - 10);
    QJsonArray history;
    for (qsizetype i = first; i < count; ++i)
        history.append(QJsonObject{{QStringLiteral("role"), in.roles.at(i)}, {QStringLiteral("content"), in.contents.at(i)}});
    // The system prompt heads this list but is kept out of history, because Anthropic takes it in
    // a field of its own and accepts no system entry among the messages.
    QJsonArray messages{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                    {QStringLiteral("content"), in.systemPrompt}}};
    for (const QJsonValue& entry : history)
        messages.append(entry);

    QJsonObject body;
    if (id == QLatin1String("ollama")) {
        QUrl base;
        if (!tarvikAIOllamaBase(base, error))
            return false;
        out.url = withPath(base, QStringLiteral("/api/chat"));
        body = {{QStringLiteral("model"), in.model},
                {QStringLiteral("stream"), true},
                {QStringLiteral("messages"), messages},
                {QStringLiteral("options"), QJsonObject{{QStringLiteral("temperature"), 0.15},
                                                        {QStringLiteral("num_ctx"), 16384},
                                                        {QStringLiteral("num_predict"), 700}}}};
    } else if (id == QLatin1String("custom")) {
        const QUrl url(in.endpoint.trimmed(), QUrl::StrictMode);
        if (!tarvikAICheckCustomEndpoint(url, !in.key.isEmpty(), error))
            return false;
        out.url = url;
        if (!in.key.isEmpty())
            addHeader(out, "Authorization", "Bearer " + in.key.toUtf8());
        body = {{QStringLiteral("model"), in.model},
                {QStringLiteral("messages"), messages},
                {QStringLiteral("temperature"), 0.15},
                {QStringLiteral("max_tokens"), 350},
                {QStringLiteral("stream"), true}};
    } else {
        QUrl base;
        if (!tarvikAIServiceBase(id, base, error))
            return false;
        if (id == QLatin1String("anthropic")) {
            out.url = withPath(base, QStringLiteral("/v1/messages"));
            addHeader(out, "x-api-key", in.key.toUtf8());
            addHeader(out, "anthropic-version", "2023-06-01");
            body = {{QStringLiteral("model"), in.model},
                    {QStringLiteral("max_tokens"), 350},
                    {QStringLiteral("temperature"), 0.15},
                    {QStringLiteral("system"), in.systemPrompt},
                    {QStringLiteral("messages"), history},
                    {QStringLiteral("stream"), true}};
        } else if (id == QLatin1String("gemini")) {
            // The model is a path segment: encoded, so a typed name cannot
            // reach another path or add a query.
            QUrl url = base;
            // The base path is taken encoded because the model name joined to it is already
            // percent-encoded. Decoded mode would encode the percent sign again and turn the "%2F"
            // of a model "a/b" into "%252F".
            QString basePath = url.path(QUrl::FullyEncoded);
            while (basePath.endsWith(QLatin1Char('/')))
                basePath.chop(1);
            url.setPath(basePath + QStringLiteral("/v1beta/models/") +
                            QString::fromLatin1(QUrl::toPercentEncoding(in.model)) +
                            QStringLiteral(":streamGenerateContent"),
                        QUrl::StrictMode);
            // With this query Gemini streams server-sent events; without it the answer is one JSON
            // array.
            url.setQuery(QStringLiteral("alt=sse"));
            out.url = url;
            addHeader(out, "x-goog-api-key", in.key.toUtf8());
            QJsonArray contents;
            // Gemini knows the roles "user" and "model" only, so "assistant" is renamed and
            // whatever else occurs counts as the user.
            for (qsizetype i = first; i < count; ++i)
                contents.append(QJsonObject{
                    {QStringLiteral("role"),
                     in.roles.at(i) == QLatin1String("assistant") ? QStringLiteral("model") : QStringLiteral("user")},
                    {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), in.contents.at(i)}}}}});
            body = {{QStringLiteral("systemInstruction"),
                     QJsonObject{{QStringLiteral("parts"),
                                  QJsonArray{QJsonObject{{QStringLiteral("text"), in.systemPrompt}}}}}},
                    {QStringLiteral("contents"), contents},
                    {QStringLiteral("generationConfig"), tarvikAIGeminiGenerationConfig(in.model)}};
        } else {
            out.url = withPath(base, QStringLiteral("/v1/chat/completions"));
            addHeader(out, "Authorization", "Bearer " + in.key.toUtf8());
            body = {{QStringLiteral("model"), in.model},
                    {QStringLiteral("messages"), messages},
                    {QStringLiteral("stream"), true}};
            // Which fields are sent depends on the model, so they are merged in rather than listed
            // in the body above.
            const QJsonObject sampling = tarvikAIOpenAiSampling(in.model);
            for (auto it = sampling.begin(); it != sampling.end(); ++it)
                body.insert(it.key(), it.value());
        }
    }
    addHeader(out, "Content-Type", "application/json");
    addHeader(out, "X-TarvikAI-Provider", id.toUtf8());
    out.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return true;
}

QString tarvikAIRedactKeys(const QString& text, const QString& enteredKey)
{
    QString out = text;
    const QString key = enteredKey.trimmed();
    // An empty search text would match at every position and fill the message with "<key>". The
    // entered key goes first, since it may have a shape that the patterns below do not know.
    if (!key.isEmpty())
        out.replace(key, QStringLiteral("<key>"), Qt::CaseSensitive);
    // The value ends at "&", a blank or a quote, so "?key=abc&alt=sse" becomes
    // "?key=<key>&alt=sse" and the rest of the address stays readable.
    static const QRegularExpression query(QStringLiteral("([?&]key=)[^&\\s\"']+"));
    out.replace(query, QStringLiteral("\\1<key>"));
    // The minimum lengths leave short words such as "sk-1" alone. This also catches a key other
    // than the one now in the field.
    static const QRegularExpression shaped(
        QStringLiteral("\\b(?:sk-[A-Za-z0-9_\\-]{8,}|AIza[A-Za-z0-9_\\-]{20,})"));
    out.replace(shaped, QStringLiteral("<key>"));
    return out;
}

QString tarvikAIStatusStyle(const QString& text, bool connected)
{
    if (connected)
        return QStringLiteral("QLabel{color:#43d17a;font-weight:600;}");
    // The words are looked for anywhere in the text and in any case, so "OpenAI: connection
    // failed" turns red. A connected status has already returned, whatever its text contains.
    if (text.compare(QLatin1String("Not connected"), Qt::CaseInsensitive) != 0)
        for (const char* word : {"failed", "unavailable", "not responding", "required"})
            if (text.contains(QLatin1String(word), Qt::CaseInsensitive))
                return QStringLiteral("QLabel{color:#ff6b6b;font-weight:600;}");
    return QStringLiteral("QLabel{color:#aeb7c2;}");
}

} // namespace tarvik
