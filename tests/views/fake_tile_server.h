#pragma once
// A small HTTP tile server on 127.0.0.1 that a test starts for itself, and a
// network manager that sends requests for the made-up host
// "tiles.example.test" there. The address rules of the program see only the
// made-up HTTPS address, so nothing in them is loosened for tests.

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "support/loopback_network.h"

namespace tarvik::test {

inline QByteArray pngTile(const QColor& colour, int size = 256)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct FakeResponse {
    FakeResponse(int status_ = 404, QByteArray body_ = {}, QByteArray location_ = {}, int delayMs_ = 0)
        : status(status_), body(std::move(body_)), location(std::move(location_)), delayMs(delayMs_)
    {
    }
    int status;
    QByteArray body;
    QByteArray location; // sent as "Location" when not empty
    int delayMs;
};

class FakeTileServer {
public:
    // Answers a request for the path (with its query) on its n-th hit (from 1).
    std::function<FakeResponse(const QByteArray& path, int hit)> respond = [](const QByteArray&, int) {
        return FakeResponse{};
    };
    QHash<QByteArray, int> hits;
    QList<QByteArray> paths;     // in arrival order
    QByteArray lastUserAgent;
    int open = 0;
    int maxOpen = 0;

    FakeTileServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
    }
    quint16 port() const { return server.serverPort(); }

private:
    QTcpServer server;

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
            const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
            const QByteArray path = request.value(1);
            for (const QByteArray& line : lines)
                if (line.toLower().startsWith("user-agent:"))
                    lastUserAgent = line.mid(11).trimmed();
            const int hit = ++hits[path];
            paths.append(path);
            ++open;
            maxOpen = std::max(maxOpen, open);
            const FakeResponse r = respond(path, hit);
            QTimer::singleShot(r.delayMs, socket, [this, socket, r] {
                QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " Status\r\n";
                head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
                head += "Content-Type: image/png\r\nConnection: close\r\n";
                if (!r.location.isEmpty())
                    head += "Location: " + r.location + "\r\n";
                socket->write(head + "\r\n" + r.body);
                --open;
                socket->disconnectFromHost();
            });
        });
    }
};

// Sends "https://tiles.example.test/..." to the fake server over plain HTTP.
class LocalTileManager : public LoopbackNetwork {
public:
    explicit LocalTileManager(quint16 port, QObject* parent = nullptr)
        : LoopbackNetwork(
              port, [](const QString& host) { return host == QLatin1String("tiles.example.test"); }, parent)
    {
    }
};

} // namespace tarvik::test
