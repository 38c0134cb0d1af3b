#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QSharedPointer>
#include <QString>

class QEventLoop;

namespace zava {
namespace pc {

namespace http {
class HttpClient;
class HttpClientRequest;
}  // namespace http

// The update service's request: a product-information object plus "latest" ("true") and "device_info" ("").
using PackageQuery = QJsonObject;
// The service's answer: "errorcode" (200 on success), "reason" and "packages", an array of one PackageInfo.
using PackageQueryAnswer = QJsonObject;
// One offered package: "product", "branch", "platform", "url", "pkgsize", "md5", "version", "status", and any
// further keys (release notes) passed on untouched.
using PackageInfo = QJsonObject;

// Asks the update service once for the newest package of one product and hands the offered package (or an
// empty object) to a slot of the receiver, named by text. Runs on the global thread pool.
class QueryFromServer : public QRunnable {
public:
    enum QueryInfoType : qint32 { QuerySoftware = 0, QueryFirmware = 1, QueryInvalid = 2 };

    QueryFromServer();
    QueryFromServer(QJsonObject request, QueryInfoType type, QObject* receiver,
                    QSharedPointer<QString> slotName);
    ~QueryFromServer() override;

    void run() override;

    // How an answer is read; the downloader reads it the same way, with more log lines (`verbose`).
    // `taken` receives the offered element the moment it is taken from "packages", before it is checked.
    // An answer is one small JSON object; what goes beyond this is not kept (and so does not parse), so a
    // service cannot fill the memory within the time limits.
    static constexpr int kMaxAnswerBytes = 4 * 1024 * 1024;

    static PackageInfo checkAnswer(int httpStatus, const QByteArray& body, const QJsonObject& request,
                                   bool verbose, PackageInfo* taken = nullptr);
    // The four headers every JSON POST of the cloud jobs carries, then the body.
    static void sendJsonPost(http::HttpClientRequest* req, const QByteArray& body,
                             const QByteArray& contentType = "application/json");

    // The shared part of every cloud exchange once the request started: the 5000 ms connect limit with its
    // warning, and a connection that breaks off ends the wait at once.
    static void watchExchange(http::HttpClient& client, QEventLoop& loop, const char* warning);

private:
    QJsonObject request;
    QueryInfoType type = QueryInvalid;
    QPointer<QObject> receiver;
    QSharedPointer<QString> slotName;
};

}  // namespace pc
}  // namespace zava
