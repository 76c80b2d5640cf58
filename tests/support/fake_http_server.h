#pragma once
// A small HTTP server on 127.0.0.1 that a test starts for itself and answers
// through a function of the path. It counts the requests, their user agents
// and the peak number answered at once, and can redirect, delay an answer or
// drop a connection half-way through a body. Header-only: programs that use
// it link Qt Network.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace tarvik::test {

struct FakeResponse {
    FakeResponse(int status_ = 404, QByteArray body_ = {}, QByteArray location_ = {}, int delayMs_ = 0)
        : status(status_), body(std::move(body_)), location(std::move(location_)), delayMs(delayMs_)
    {
    }
    int status;
    QByteArray body;
    QByteArray location; // sent as "Location" when not empty
    int delayMs;
    bool dropHalfway = false; // announce the whole body, send half, close
    QList<QByteArray> headers; // further header lines, e.g. "Content-Range: bytes 0-9/10"
};

class FakeHttpServer {
public:
    // Answers a request for `path` (with its query) on its n-th hit (from 1).
    std::function<FakeResponse(const QByteArray& path, int hit)> respond = [](const QByteArray&, int) {
        return FakeResponse{};
    };
    QHash<QByteArray, int> hits;
    QList<QByteArray> paths; // in arrival order
    QList<QByteArray> userAgents;
    QByteArray lastUserAgent;
    QList<QByteArray> ranges; // the "Range" value of each request (empty without one), in arrival order
    QByteArray contentType = "application/json";
    int open = 0;
    int maxOpen = 0;

    FakeHttpServer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                serve(socket);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    int requestsStartingWith(const QByteArray& prefix) const
    {
        return static_cast<int>(std::count_if(paths.begin(), paths.end(),
                                              [&](const QByteArray& p) { return p.startsWith(prefix); }));
    }
    void reset()
    {
        hits.clear();
        paths.clear();
        userAgents.clear();
        ranges.clear();
        maxOpen = 0;
    }

private:
    QTcpServer server_;

    void serve(QTcpSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            buffer->append(socket->readAll());
            if (*answered || !buffer->contains("\r\n\r\n"))
                return;
            *answered = true;
            const QList<QByteArray> lines = buffer->split('\n');
            const QByteArray path = lines.value(0).trimmed().split(' ').value(1);
            QByteArray range;
            for (const QByteArray& line : lines) {
                if (line.toLower().startsWith("user-agent:")) {
                    lastUserAgent = line.mid(11).trimmed();
                    userAgents.append(lastUserAgent);
                }
                if (line.toLower().startsWith("range:"))
                    range = line.mid(6).trimmed();
            }
            ranges.append(range);
            const int hit = ++hits[path];
            paths.append(path);
            ++open;
            maxOpen = std::max(maxOpen, open);
            const FakeResponse r = respond(path, hit);
            QTimer::singleShot(r.delayMs, socket, [this, socket, r] {
                QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " Status\r\n";
                head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
                head += "Content-Type: " + contentType + "\r\nConnection: close\r\n";
                if (!r.location.isEmpty())
                    head += "Location: " + r.location + "\r\n";
                for (const QByteArray& header : r.headers)
                    head += header + "\r\n";
                head += "\r\n";
                --open;
                if (r.dropHalfway) {
                    socket->write(head + r.body.left(r.body.size() / 2));
                    socket->flush();
                    socket->abort();
                    socket->deleteLater();
                    return;
                }
                socket->write(head + r.body);
                socket->disconnectFromHost();
            });
        });
    }
};

} // namespace tarvik::test
