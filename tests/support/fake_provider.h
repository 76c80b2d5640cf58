#pragma once
// A language-model provider on 127.0.0.1 that a test starts for itself: it
// records every request (method, path, headers, body) and answers with a
// scripted reply sent in chunks (HTTP chunked transfer), which may stop
// half-way (dropped connection) or stall (no more data). A network manager
// sends the made-up HTTPS hosts "*.test" there over plain HTTP, so the
// address rules of the program see only HTTPS addresses.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

#include "support/loopback_network.h"

namespace tarvik::test {

struct FakeRequest {
    QByteArray method;
    QByteArray path; // with its query
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct FakeReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QByteArray> chunks;
    int chunkDelayMs = 0;
    enum class End { Complete, Drop, Stall } end = End::Complete;
    // Off: the body is sent as it is and ends when the connection closes, as
    // a server without chunked encoding answers.
    bool chunked = true;
};

inline FakeReply fakeJson(int status, const QByteArray& body)
{
    FakeReply r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    r.chunks = {body};
    return r;
}

class FakeProvider {
public:
    std::function<FakeReply(const FakeRequest&, int hit)> respond = [](const FakeRequest&, int) {
        return fakeJson(404, "{}");
    };
    QList<FakeRequest> requests;

    FakeProvider()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                serve(socket);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

private:
    QTcpServer server_;

    void serve(QTcpSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (*answered || headEnd < 0)
                return;
            FakeRequest request;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines.at(i).indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                           lines.at(i).mid(colon + 1).trimmed());
            }
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (buffer->size() < headEnd + 4 + length)
                return;
            request.body = buffer->mid(headEnd + 4, length);
            *answered = true;
            requests.append(request);
            int hit = 0;
            for (const FakeRequest& r : requests)
                hit += r.path == request.path ? 1 : 0;
            answer(socket, respond(request, hit));
        });
    }

    void answer(QTcpSocket* socket, const FakeReply& reply)
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
        head += reply.chunked ? "Transfer-Encoding: chunked\r\nConnection: close\r\n" : "Connection: close\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        socket->write(head + "\r\n");
        auto chunks = std::make_shared<QList<QByteArray>>(reply.chunks);
        if (!reply.chunked) {
            for (const QByteArray& chunk : reply.chunks)
                socket->write(chunk);
            socket->disconnectFromHost();
            return;
        }
        QTimer::singleShot(0, socket, [socket, chunks, reply] { sendChunks(socket, chunks, reply.end, reply.chunkDelayMs); });
    }

    static void sendChunks(QTcpSocket* socket, const std::shared_ptr<QList<QByteArray>>& chunks, FakeReply::End end,
                           int delayMs)
    {
        if (!chunks->isEmpty()) {
            const QByteArray chunk = chunks->takeFirst();
            socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            socket->flush();
            QTimer::singleShot(delayMs, socket, [socket, chunks, end, delayMs] { sendChunks(socket, chunks, end, delayMs); });
            return;
        }
        if (end == FakeReply::End::Complete) {
            socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
        } else if (end == FakeReply::End::Drop) {
            // Closed after the written bytes, without the closing chunk.
            socket->disconnectFromHost();
        }
        // Stall: the connection stays open and silent.
    }
};

// Sends "https://<name>.test/..." to the fake over plain HTTP.
class FakeProviderNetwork : public LoopbackNetwork {
public:
    explicit FakeProviderNetwork(quint16 port, QObject* parent = nullptr)
        : LoopbackNetwork(
              port, [](const QString& host) { return host.endsWith(QLatin1String(".test")); }, parent)
    {
    }
};

} // namespace tarvik::test
