/*
 * Sends telemetry records as JSON POST requests, with both job types going through one helper that
 * blocks in a local event loop. PushToServer picks a path by type and adds country and system to
 * its record. PushDevUsageState either sends the record it holds or, for flag types, asks for
 * camera state first and sends the outcome. Nothing is sent without a configured base URL, and
 * failures are logged rather than returned.
 */
#include "telemetry/TelemetryJobs.h"

#include "comm/GlobalParams.h"
#include "comm/QueryFromServer.h"
#include "comm/TimeScale.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpClientResponse.h"
#include "telemetry/TelemetryRecords.h"
#include "uvc/UvcDevices.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QLocale>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace zava {
namespace pc {

namespace {

// Indexed by the PushInfoType value, so the order is part of the contract; a new entry also means
// raising the bound of 4 in pathOf() and run().
const char* const kPushPaths[] = {"dev/submit/", "dev/status/submit/", "dev/function/count/",
                                  "dulocam/status/submit/", "dulocam/devnum/stat/"};
const char* const kKinds[] = {"main_status", "ext_status", "main_event", "ext_event"};

// An answer is a small JSON object; what goes beyond this is not kept.
constexpr int kMaxAnswerBytes = 64 * 1024;

// The end of every telemetry exchange: only a 200 answer is read.
void checkAnswer(int status, const QByteArray& bytes, bool logAnswer) {
    if (status != 200) {
        return;
    }
    // Text that does not parse and JSON that is not an object both give an empty object here, so a
    // literal {} is reported as invalid too.
    const QJsonObject answer = QJsonDocument::fromJson(bytes).object();
    if (answer.isEmpty()) {
        qCritical() << "The response is an invalid json";
        return;
    }
    if (logAnswer) {
        qDebug().noquote() << QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    // The HTTP status is not enough: the body needs its own numeric errorcode of 200. toInt()
    // gives 0 for a string, so "200" in quotes counts as an error.
    if (!answer.contains("errorcode") || answer.value("errorcode").toInt() != 200) {
        qCritical() << "Error reason =" << answer.value("reason").toString();
    }
}

// One synchronous POST as the cloud jobs make it: connect limit 5000 ms, the whole exchange 6000 ms.
// `bodyOf` runs once connected and gives the bytes to send.
void postJson(const QString& url, const std::function<QByteArray()>& bodyOf, const char* timeoutWarning,
              bool logAnswer) {
    // The loop is declared before the client, so it is destroyed after it and outlives the
    // callbacks that hold a reference to it. Capturing `bodyOf` by reference relies on this
    // function blocking until the exchange is over.
    QEventLoop loop;
    http::HttpClient client;
    const bool started = client.request(
        http::HttpMethod::Post, QUrl(url, QUrl::TolerantMode),
        [&bodyOf](http::HttpClientRequest* req) { QueryFromServer::sendJsonPost(req, bodyOf()); },
        [&loop, logAnswer](http::HttpClientResponse* resp) {
            resp->collectData(kMaxAnswerBytes);
            QObject::connect(
                resp, &http::HttpInput::end, &loop,
                [&loop, resp, logAnswer] {
                    checkAnswer(resp->status(), resp->collectedData(), logAnswer);
                    loop.quit();
                },
                Qt::DirectConnection);
        });
    // Without a started request no answer would come to end the loop, so it is not entered.
    if (!started) {
        qCritical() << "Start http client request failed";
        return;
    }
    QueryFromServer::watchExchange(client, loop, timeoutWarning);
    // The upper bound for the whole exchange. With the loop as its context, the timer cannot fire
    // after this function has returned.
    QTimer::singleShot(TimeScale::ms(6000), Qt::CoarseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

// ---- PushToServer --------------------------------------------------------------------------------------

PushToServer::PushToServer() = default;

PushToServer::PushToServer(QJsonObject record, PushInfoType pushType)
    : body(std::move(record)), type(pushType) {}

// An empty result means telemetry is off, and callers must check for it before appending a path.
QString PushToServer::baseUrl() {
    QString base = GlobalParams::get().telemetryUrl.trimmed();
    if (base.isEmpty()) {
        // Serial numbers and user actions would go out in clear: nothing is sent unless a service is set.
        qInfo() << "Telemetry is off: no telemetry_url is set";
        return QString();
    }
    // The paths have no leading slash, so the base must end in one: "host/api" becomes
    // "host/api/".
    if (!base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    return base;
}

// The unsigned cast turns negative values into large ones, so a single comparison rejects both
// ends of the range with null.
const char* PushToServer::pathOf(PushInfoType pushType) {
    return quint32(pushType) <= 4 ? kPushPaths[pushType] : nullptr;
}

void PushToServer::run() {
    // Checked before anything else, so that pathOf() is sure to find an entry when the URL is
    // built.
    if (quint32(type) > 4) {
        qCritical() << "Unknown type =" << quint32(type);
        return;
    }
    const QString base = baseUrl();
    if (base.isEmpty()) {
        return;
    }
    postJson(
        base + QLatin1String(pathOf(type)),
        [this] {
            // Runs once the connection is up and changes the member itself; insert() replaces a
            // country or system the record already had.
            body.insert("country", QLocale::countryToString(QLocale().country()));
            body.insert("system", QSysInfo::productType() + QSysInfo::productVersion());
            return QJsonDocument(body).toJson(QJsonDocument::Compact);
        },
        "Connecting timeout: PushToServer failed", false);
}

// ---- PushDevUsageState ---------------------------------------------------------------------------------

PushDevUsageState::PushDevUsageState() = default;

PushDevUsageState::PushDevUsageState(QString serial, unsigned int stateType)
    : sn(std::move(serial)), type(DevUsageStateType(stateType)) {}

PushDevUsageState::PushDevUsageState(QJsonObject record, DevUsageStateType stateType)
    : body(std::move(record)), type(stateType) {
    // Read from `body` because `record` has already been moved from.
    sn = body.value("sn").toString();
    qDebug() << "sn =" << sn << "type =" << quint32(type);
}

// The value splits into a product base, a multiple of 4, and a record kind from 0 to 3. 105 is 104
// + 1 and gives dev/sarn4k/ext_status/submit; 8 has no product and gives an empty string.
QString PushDevUsageState::pathOf(quint32 value) {
    const quint32 kind = value % 4;
    const quint32 base = value - kind;
    const char* product = base == 0     ? "dulo"
                          : base == 4   ? "dulo4k"
                          : base == 100 ? "sarn"
                          : base == 104 ? "sarn4k"
                                        : nullptr;
    if (product == nullptr) {
        return QString();
    }
    return QStringLiteral("dev/%1/%2/submit").arg(QLatin1String(product), QLatin1String(kKinds[kind]));
}

// An empty result tells the caller not to send: the serial is not among the known devices, the
// type has no path, or telemetry is off.
QString PushDevUsageState::getUrl(DevUsageStateType stateType) {
    if (UvcDevices::get().getDevBySn(sn).isNull()) {
        return QString();
    }
    const QString path = pathOf(stateType);
    if (path.isEmpty()) {
        qCritical() << "Unknown type =" << quint32(stateType);
        return QString();
    }
    const QString base = PushToServer::baseUrl();
    return base.isEmpty() ? QString() : base + path;
}

void PushDevUsageState::pushInfoToServer(DevUsageStateType stateType) {
    const QString url = getUrl(stateType);
    qDebug() << "url =" << url;
    if (url.isEmpty() || body.isEmpty()) {
        return;
    }
    postJson(
        url,
        [this] {
            const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
            qDebug().noquote() << QString::fromUtf8(bytes);
            return bytes;
        },
        "Connecting timeout: PushDevUsageState failed", true);
}

void PushDevUsageState::run() {
    // Values below FlagWords name one record kind, and the body is sent as it stands. From there
    // on the value is a set of flag bits that choose which states to read.
    if (quint32(type) < FlagWords) {
        pushInfoToServer(type);
        return;
    }
    // The camera reads below can take seconds; none is made while telemetry is off.
    if (UvcDevices::get().getDevBySn(sn).isNull() || PushToServer::baseUrl().isEmpty()) {
        return;
    }
    // Both flags may be set. The two reads share `body`, so the main record is pushed before the
    // second read is given it. The returned type selects the path, and NoRecord skips the push.
    if (quint32(type) & MainStateFlag) {
        const DevUsageStateType answer = getMainStateInfo(sn, body);
        if (answer != NoRecord) {
            pushInfoToServer(answer);
        }
    }
    if (quint32(type) & ExtStateFlag) {
        const DevUsageStateType answer = getExtStateInfo(sn, body);
        if (answer != NoRecord) {
            pushInfoToServer(answer);
        }
    }
}

}  // namespace pc
}  // namespace zava
