#pragma once
// Small HTTP requests of the 3DEP download (one blocking GET that keeps the
// event loop running), the texts shared by its network steps, and the
// whole-file source: the paged query of the USGS products service and the
// parser of its answers.
//
// Every request identifies itself with the user agent "Tarvik". Addresses are
// settings of the group "usgs3dep/"; the environment variable
// TARVIK_3DEP_API replaces the products endpoint.

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <vector>

#include "download/usgs3dep_records.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QUrl;
struct QJsonParseError;

namespace tarvik {

inline constexpr const char* kUsgs3depUserAgent = "Tarvik";

// A GET request with the user agent, the transfer time-out and redirects that
// never step down from HTTPS to HTTP.
QNetworkRequest usgs3depRequest(const QUrl& url, int timeoutMs);

// Whether an address taken from a downloaded answer may be fetched: http and
// https only, so that an answer cannot point the program at local files or
// resources.
bool usgs3depIsWebUrl(const QUrl& url);

// GETs `url`, processing events in slices of at most 30 ms while it waits.
// False on a network error or an HTTP status of 400 or more, with
// "<reason> (<url>)" in `error`; `body` receives what arrived in any case.
bool usgs3depHttpGet(QNetworkAccessManager& manager, const QUrl& url, QByteArray& body, QString* error,
                     int timeoutMs, const std::function<bool()>& cancelled);

QString usgs3depFileNameFromUrl(const QString& url);
QString usgs3depProjectName(const QString& url, const QString& title);
QString usgs3depFriendlyError(const QString& text);
QString usgs3depJsonErrorText(const QJsonParseError& error);

bool parseUsgsTnmProducts(const QByteArray& answer, std::vector<Usgs3depTile>& items, int& total, QString* error);

// The products endpoint: TARVIK_3DEP_API, else the setting
// "usgs3dep/productsUrl", else the USGS address.
QString usgs3depProductsEndpoint();

// Lists the LiDAR point-cloud files of the products service that meet `area`
// (west, south, east, north in degrees) into `entries` (replaced), 200 per
// page and at most 5000. `message` carries failures and the truncation notice.
bool queryUsgsTnmProducts(QNetworkAccessManager& manager, const std::array<double, 4>& area,
                          std::vector<Usgs3depTile>& entries, QString* message);

} // namespace tarvik
