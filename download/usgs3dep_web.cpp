/*
 * Lists lidar tiles from the USGS products service and holds the small web helpers around that.
 * queryUsgsTnmProducts() asks for one page after another, hands each answer to
 * parseUsgsTnmProducts() and sorts the collected entries. Both it and usgs3depHttpGet() wait for
 * the reply while events keep being handled, so other code of the program can run before they
 * return. Requests from either are built by usgs3depRequest(), which gives them the same user
 * agent and redirect rule.
 */
#include "download/usgs3dep_web.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

constexpr const char* kDefaultProductsUrl = "https://tnmaccess.nationalmap.gov/api/v1/products";
// Serves both as the page size asked for and as the step of the offset; the two must stay equal,
// or entries would be skipped or listed twice.
constexpr int kPageSize = 200;
constexpr int kMaxListed = 5000;

// Casting a double that does not fit an integer is undefined, so NaN and infinity become 0 and the
// rest is clamped to a limit just below the qint64 range. 1234.9 gives 1234.
qint64 truncatedInteger(double value)
{
    if (!std::isfinite(value))
        return 0;
    return static_cast<qint64>(std::clamp(std::trunc(value), -9.0e18, 9.0e18));
}

// The listing order mixes two keys (title within a project, date between
// projects), which is not a strict weak order; std::stable_sort may then read
// past its range. A merge sort only ever compares within bounds.
template <typename T, typename Less>
void stableMergeSort(std::vector<T>& items, const Less& less)
{
    if (items.size() < 2)
        return;
    std::vector<T> buffer(items.size());
    // Sorted runs double in length with each pass. Five items are merged as 1+1, 1+1 and a lone 1,
    // then 2+2 and the 1, then 4+1.
    for (std::size_t width = 1; width < items.size(); width *= 2) {
        for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
            // Both ends are cut to the size, so a leftover run is merged with an empty one and
            // simply moved across. At lo 4 of five items with width 2, mid and hi are both 5.
            const std::size_t mid = std::min(lo + width, items.size());
            const std::size_t hi = std::min(lo + 2 * width, items.size());
            std::merge(std::make_move_iterator(items.begin() + lo), std::make_move_iterator(items.begin() + mid),
                       std::make_move_iterator(items.begin() + mid), std::make_move_iterator(items.begin() + hi),
                       buffer.begin() + lo, less);
        }
        // The runs of a pass cover the whole range, so the buffer is complete here and becomes the
        // input of the next pass. After the last swap the result is in `items`.
        items.swap(buffer);
    }
}

} // namespace

QNetworkRequest usgs3depRequest(const QUrl& url, int timeoutMs)
{
    QNetworkRequest request(url);
    // Limits the time without any data moving, not the length of the whole transfer, so a large
    // file may take longer than this.
    request.setTransferTimeout(timeoutMs);
    request.setRawHeader("User-Agent", kUsgs3depUserAgent);
    // Follows redirects, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return request;
}

// Relative addresses and schemes such as file or ftp are turned down; the host must be present.
bool usgs3depIsWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool usgs3depHttpGet(QNetworkAccessManager& manager, const QUrl& url, QByteArray& body, QString* error,
                     int timeoutMs, const std::function<bool()>& cancelled)
{
    // Handling events below may delete the reply, for instance together with its manager. The
    // QPointer then turns null, which is why it is tested again after processEvents().
    QPointer<QNetworkReply> reply = manager.get(usgs3depRequest(url, timeoutMs));
    while (reply && !reply->isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        if (!reply || reply->isFinished())
            break;
        if (cancelled && cancelled()) {
            // The aborted reply carries an error code, so a cancelled request leaves through the
            // failure branch below.
            reply->abort();
            break;
        }
        QThread::msleep(5);
    }
    if (!reply) {
        if (error)
            *error = QStringLiteral("%1 (%2)").arg(QStringLiteral("the request was closed"), url.toString());
        return false;
    }
    // An aborted reply is closed and cannot be read. `body` is overwritten on failure too,
    // possibly with the server's error page.
    body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QNetworkReply::NetworkError code = reply->error();
    const QString reason = reply->errorString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Everything needed has been copied out by now; the reply is deleted later by the event loop.
    reply->deleteLater();
    if (code != QNetworkReply::NoError || status >= 400) {
        if (error)
            *error = QStringLiteral("%1 (%2)").arg(reason, url.toString());
        return false;
    }
    return true;
}

QString usgs3depFileNameFromUrl(const QString& url)
{
    // The path leaves out the query, and escapes are decoded, so "a%20b.laz" gives "a b.laz". A
    // path ending in a slash has no name and falls back to the default.
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.isEmpty() ? QStringLiteral("tile.laz") : name;
}

QString usgs3depProjectName(const QString& url, const QString& title)
{
    const QStringList parts = QUrl(url).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Searches from the end for a LAZ or LAS folder and takes the folder above it:
    // ".../ABC_2019/LAZ/x.laz" gives "ABC_2019". Stopping at index 1 means there is always a part
    // before the match.
    for (qsizetype i = parts.size() - 1; i >= 1; --i) {
        if (parts[i].compare(QLatin1String("LAZ"), Qt::CaseInsensitive) == 0 ||
            parts[i].compare(QLatin1String("LAS"), Qt::CaseInsensitive) == 0)
            return parts[i - 1];
    }
    const QStringList words = title.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Without such a folder, the fifth word of the title is used: "USGS Lidar Point Cloud ABC_2019
    // x" gives "ABC_2019". Shorter titles are used whole.
    return words.size() >= 5 ? words[4] : title;
}

QString usgs3depFriendlyError(const QString& text)
{
    // Matches the whole word in any case, so "Illegal value" becomes "unexpected value" while
    // "illegally" is left alone.
    static const QRegularExpression illegal(QStringLiteral("\\billegal\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    return out.replace(illegal, QStringLiteral("unexpected"));
}

QString usgs3depJsonErrorText(const QJsonParseError& error)
{
    if (error.error == QJsonParseError::NoError)
        return {};
    return error.offset <= 0 ? QStringLiteral("the file is empty")
                             : QStringLiteral("the file is not a valid GeoJSON dataset list");
}

// Appends to `items` without clearing it. `total` is set only once the answer has been accepted,
// and a missing total reads as 0.
bool parseUsgsTnmProducts(const QByteArray& answer, std::vector<Usgs3depTile>& items, int& total, QString* error)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (parseError.error == QJsonParseError::NoError) {
            // Valid JSON that is not an object: still not an answer we can read.
            parseError.error = QJsonParseError::IllegalValue;
            // An offset of at least 1 keeps usgs3depJsonErrorText() from calling a valid answer
            // such as [] empty.
            parseError.offset = std::max<int>(1, static_cast<int>(answer.size()));
        }
        if (error)
            *error = QStringLiteral("The USGS service sent an answer that is not JSON (") +
                     usgs3depJsonErrorText(parseError) + QLatin1Char(')');
        return false;
    }
    const QJsonObject root = document.object();
    // An error that comes along with an item list is not fatal; the items are still read.
    if (root.contains(QLatin1String("error")) && !root.contains(QLatin1String("items"))) {
        if (error)
            *error = QStringLiteral("The USGS service answered with an error, so no tiles could be listed (try "
                                    "again in a while; the cloud-optimized source on AWS does not use this "
                                    "service): ") +
                     root.value(QLatin1String("error")).toString();
        return false;
    }
    total = root.value(QLatin1String("total")).toInt();
    const QJsonArray array = root.value(QLatin1String("items")).toArray();
    for (const QJsonValue& value : array) {
        const QJsonObject item = value.toObject();
        // Three places may hold the link, tried from the most specific to the general one. Entries
        // without a usable web address are dropped, so a page can yield fewer tiles than the
        // service sent.
        QString url = item.value(QLatin1String("urls")).toObject().value(QLatin1String("LAZ")).toString();
        if (url.isEmpty())
            url = item.value(QLatin1String("downloadLazURL")).toString();
        if (url.isEmpty())
            url = item.value(QLatin1String("downloadURL")).toString();
        if (url.isEmpty() || !usgs3depIsWebUrl(QUrl(url)))
            continue;
        Usgs3depTile tile;
        tile.title = item.value(QLatin1String("title")).toString();
        tile.publicationDate = item.value(QLatin1String("publicationDate")).toString();
        tile.format = item.value(QLatin1String("format")).toString();
        // Missing fields turn into 0 or empty text and do not reject the entry.
        tile.sizeBytes = truncatedInteger(item.value(QLatin1String("sizeInBytes")).toDouble());
        const QJsonObject box = item.value(QLatin1String("boundingBox")).toObject();
        tile.west = box.value(QLatin1String("minX")).toDouble();
        tile.east = box.value(QLatin1String("maxX")).toDouble();
        tile.south = box.value(QLatin1String("minY")).toDouble();
        tile.north = box.value(QLatin1String("maxY")).toDouble();
        tile.url = url;
        tile.project = usgs3depProjectName(url, tile.title);
        items.push_back(std::move(tile));
    }
    return true;
}

QString usgs3depProductsEndpoint()
{
    // The environment variable wins over the stored setting, and the built-in address is the last
    // resort.
    const QByteArray fromEnvironment = qgetenv("TARVIK_3DEP_API");
    if (!fromEnvironment.isEmpty())
        return QString::fromUtf8(fromEnvironment);
    const QString value = QSettings().value(QStringLiteral("usgs3dep/productsUrl")).toString().trimmed();
    return value.isEmpty() ? QString::fromLatin1(kDefaultProductsUrl) : value;
}

bool queryUsgsTnmProducts(QNetworkAccessManager& manager, const std::array<double, 4>& area,
                          std::vector<Usgs3depTile>& entries, QString* message)
{
    entries.clear();
    int offset = 0;
    // -1 means not known yet, so the first request is always sent. With a total of 450, the
    // offsets 0, 200 and 400 are requested and 600 ends the loop.
    int total = -1;
    const auto fixed = [](double v) { return QString::number(v, 'f', 6); };
    while (true) {
        if (total >= 0 && offset >= total)
            break;
        QUrl url(usgs3depProductsEndpoint());
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("datasets"), QStringLiteral("Lidar Point Cloud (LPC)"));
        query.addQueryItem(QStringLiteral("bbox"), QStringLiteral("%1,%2,%3,%4")
                                                       .arg(fixed(area[0]), fixed(area[1]), fixed(area[2]),
                                                            fixed(area[3])));
        query.addQueryItem(QStringLiteral("max"), QString::number(kPageSize));
        query.addQueryItem(QStringLiteral("offset"), QString::number(offset));
        query.addQueryItem(QStringLiteral("outputFormat"), QStringLiteral("JSON"));
        url.setQuery(query);

        QNetworkReply* reply = manager.get(usgs3depRequest(url, 60000));
        // Waiting for finished() after it has already been emitted would block forever, hence the
        // check first.
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const QByteArray body = reply->readAll();
        const QNetworkReply::NetworkError code = reply->error();
        const QString reason = reply->errorString();
        reply->deleteLater();
        if (code != QNetworkReply::NoError) {
            if (message)
                *message = QStringLiteral("The USGS service could not be reached: ") + reason;
            // Pages fetched before the network failed are kept, in the service's order, and count
            // as success with the message set. An answer that cannot be parsed returns false
            // instead.
            return !entries.empty();
        }
        std::vector<Usgs3depTile> page;
        int pageTotal = 0;
        if (!parseUsgsTnmProducts(body, page, pageTotal, message))
            return false;
        total = pageTotal;
        offset += kPageSize;
        // A page without usable entries ends the listing even if the total promises more.
        if (page.empty())
            break;
        for (Usgs3depTile& tile : page)
            entries.push_back(std::move(tile));
        if (offset >= kMaxListed)
            break;
    }
    // The message can be set although the result is true, so callers should show it in both cases.
    if (static_cast<qint64>(entries.size()) < total && message)
        *message = QStringLiteral("The USGS lists %1 tiles for this area; the first %2 are listed. Draw a smaller "
                                  "area, or use the cloud-optimized source, which downloads any area as tiles.")
                       .arg(total)
                       .arg(static_cast<qulonglong>(entries.size()));
    // Titles ascend within a project; between projects the later date comes first. Dates are
    // compared as text, which gives the right order when they are written year first.
    stableMergeSort(entries, [](const Usgs3depTile& a, const Usgs3depTile& b) {
        if (a.project == b.project)
            return a.title < b.title;
        return a.publicationDate > b.publicationDate;
    });
    return true;
}

} // namespace tarvik
