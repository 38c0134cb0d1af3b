/*
 * Sends one JSON POST to the update service, waits for the answer in a local event loop and passes
 * the checked package to a slot of the receiver. run() sets up the exchange, sendJsonPost() writes
 * it, watchExchange() ends the wait early on a connect timeout or a broken connection, and
 * checkAnswer() turns the body into a package or an empty object. The receiver cannot tell a
 * timeout from a refused offer, as both arrive as an empty object.
 */
#include "comm/QueryFromServer.h"

#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpClientRequest.h"
#include "platform/http/HttpClientResponse.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

namespace zava {
namespace pc {

namespace {
// Only the presence of these keys is tested, so a null "md5" gets through here; version, status
// and url have their form checked in wellFormed().
const char* const kPackageKeys[] = {"product", "branch", "platform", "url",
                                    "pkgsize", "md5",    "version",  "status"};

// The status rule: a release request takes only release packages, a test request anything but debug.
bool statusAccepted(const QString& wanted, const QString& offered) {
    if (wanted == QLatin1String("release")) {
        return offered == QLatin1String("release");
    }
    if (wanted == QLatin1String("test")) {
        return offered != QLatin1String("debug");
    }
    return true;
}

// The offered version and status become part of a file name and the url is fetched, so each must have the
// form a valid service sends.
bool wellFormed(const QJsonObject& pkg) {
    const QString status = pkg.value("status").toString();
    const QUrl url(pkg.value("url").toString(), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return Util::matchesWhole(QStringLiteral("[0-9]{1,3}(\\.[0-9]{1,3}){3}"),
                              pkg.value("version").toString()) &&
           (status == "release" || status == "test" || status == "debug") && url.isValid() &&
           !url.host().isEmpty() && (scheme == "http" || scheme == "https");
}
}  // namespace

QueryFromServer::QueryFromServer() = default;

QueryFromServer::QueryFromServer(QJsonObject requestObject, QueryInfoType queryType, QObject* target,
                                 QSharedPointer<QString> targetSlot)
    : request(std::move(requestObject)), type(queryType), receiver(target), slotName(std::move(targetSlot)) {}

QueryFromServer::~QueryFromServer() = default;

PackageInfo QueryFromServer::checkAnswer(int httpStatus, const QByteArray& body, const QJsonObject& request,
                                         bool verbose, PackageInfo* taken) {
    if (httpStatus != 200) {
        return {};
    }
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    if (answer.isEmpty()) {
        qCritical() << "The response is an invalid json";
        return {};
    }
    if (verbose) {
        qDebug().noquote() << QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    // toInt() gives 0 for a missing key and for text, so "200" in quotes counts as a failure; the
    // code has to be a JSON number.
    if (answer.value("errorcode").toInt() != 200) {
        if (verbose) {
            qDebug() << "Error reason =" << answer.value("reason").toString();
        }
        return {};
    }
    const QJsonValue packages = answer.value("packages");
    if (!packages.isArray() || packages.toArray().size() != 1) {
        qCritical() << "response json error in key word: packages";
        return {};
    }
    const QJsonObject pkg = packages.toArray().at(0).toObject();
    if (taken != nullptr) {
        *taken = pkg;
    }
    for (const char* key : kPackageKeys) {
        if (!pkg.contains(QLatin1String(key))) {
            qCritical() << "Firmware info error";
            return {};
        }
    }
    for (const char* key : {"product", "branch", "platform"}) {
        // A missing or non-text value reads as an empty string on both sides, so a request without
        // a "branch" matches just an offer whose branch is empty or not text.
        if (pkg.value(key).toString() != request.value(key).toString()) {
            qCritical() << "Firmware info error";
            return {};
        }
    }
    if (!statusAccepted(request.value("status").toString(), pkg.value("status").toString()) ||
        !wellFormed(pkg)) {
        qCritical() << "Firmware info error";
        return {};
    }
    return pkg;
}

void QueryFromServer::sendJsonPost(http::HttpClientRequest* req, const QByteArray& body,
                                   const QByteArray& contentType) {
    req->addHeader("Accept", "application/json");
    req->addHeader("Content-Type", contentType);
    req->addHeader("charset", "utf-8");
    req->addHeaderValue("content-length", body.size());
    req->end(body);
}

void QueryFromServer::watchExchange(http::HttpClient& client, QEventLoop& loop, const char* warning) {
    client.setConnectingTimeOut(unsigned(TimeScale::ms(5000)));
    QObject::connect(
        &client, &http::HttpClient::connectingTimeOut, &loop,
        [&loop, warning] {
            qWarning() << warning;
            loop.quit();
        },
        Qt::DirectConnection);
    QObject::connect(&client, &http::HttpClient::aborted, &loop, &QEventLoop::quit, Qt::DirectConnection);
}

void QueryFromServer::run() {
    // The unsigned cast turns a negative value into a large one, so a single comparison refuses
    // everything but 0 and 1, including the QueryInvalid of a default-constructed query. The
    // receiver gets no call in this case.
    if (quint32(type) > 1) {
        qCritical() << "Unknown type =" << quint32(type);
        return;
    }
    // The same setting as the downloader's, so the offer and the download come from one service.
    const QUrl url(GlobalParams::get().fwQueryUrl, QUrl::TolerantMode);

    QJsonObject result;
    QEventLoop loop;
    // Declared after result and loop, so it is destroyed before them; its callbacks hold
    // references to both.
    http::HttpClient client;
    const bool started = client.request(
        http::HttpMethod::Post, url,
        [this](http::HttpClientRequest* req) {
            request.insert("latest", QStringLiteral("true"));
            request.insert("device_info", QString());
            sendJsonPost(req, QJsonDocument(request).toJson(QJsonDocument::Compact));
        },
        [this, &result, &loop](http::HttpClientResponse* resp) {
            resp->collectData(kMaxAnswerBytes);
            QObject::connect(
                resp, &http::HttpInput::end, &loop,
                [this, &result, &loop, resp] {
                    result = checkAnswer(resp->status(), resp->collectedData(), request, false);
                    loop.quit();
                },
                Qt::DirectConnection);
        });
    if (!started) {
        qCritical() << "Start http client request failed";
        return;
    }
    watchExchange(client, loop, "Connecting timeout");
    // Bounds the whole exchange, connect time included: with a scale of 0.1 the wait ends after
    // 600 ms. The result is then still empty and is delivered as such.
    QTimer::singleShot(TimeScale::ms(6000), Qt::CoarseTimer, &loop, &QEventLoop::quit);
    loop.exec();

    if (receiver.isNull()) {
        return;
    }
    if (slotName.isNull()) {
        qCritical() << "No slot name to deliver the answer to";
        return;
    }
    // A receiver living in another thread gets the call queued there, so its slot runs on its own
    // thread, possibly after run() has ended; the QJsonObject argument is copied into that call.
    QMetaObject::invokeMethod(receiver.data(), slotName->toUtf8().constData(), Qt::AutoConnection,
                              Q_ARG(QJsonObject, result));
}

}  // namespace pc
}  // namespace zava
