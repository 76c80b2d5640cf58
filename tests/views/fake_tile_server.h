#pragma once
// A small HTTP tile server on 127.0.0.1 that a test starts for itself, and a
// network manager that sends requests for the made-up host
// "tiles.example.test" there. The address rules of the program see only the
// made-up HTTPS address, so nothing in them is loosened for tests.

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QString>

#include "support/fake_http_server.h"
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

// The generic server answering as a tile server does.
class FakeTileServer : public FakeHttpServer {
public:
    FakeTileServer() { contentType = "image/png"; }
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
