#pragma once
// A network manager for tests that sends requests for made-up HTTPS hosts to
// a fake server of the test on 127.0.0.1 over plain HTTP. The program's
// address rules see only the made-up HTTPS address, so nothing in them is
// loosened for tests. Header-only: programs that use it link Qt Network.

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>

#include <functional>
#include <utility>

namespace tarvik::test {

class LoopbackNetwork : public QNetworkAccessManager {
public:
    LoopbackNetwork(quint16 port, std::function<bool(const QString& host)> redirected, QObject* parent = nullptr)
        : QNetworkAccessManager(parent), port_(port), redirected_(std::move(redirected))
    {
        setProxy(QNetworkProxy::NoProxy);
    }
    QList<QUrl> requested; // the addresses as the program asked for them

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& original, QIODevice* data) override
    {
        requested.append(original.url());
        QNetworkRequest request(original);
        QUrl url = original.url();
        if (redirected_(url.host())) {
            url.setScheme(QStringLiteral("http"));
            url.setHost(QStringLiteral("127.0.0.1"));
            url.setPort(port_);
            request.setUrl(url);
        }
        return QNetworkAccessManager::createRequest(op, request, data);
    }

private:
    quint16 port_;
    std::function<bool(const QString&)> redirected_;
};

} // namespace tarvik::test
