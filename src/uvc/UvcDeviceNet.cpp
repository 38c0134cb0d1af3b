// The camera object's network mode: identity reads, state requests, log download and reboot over the
// camera's HTTP interface. That interface is plain, unauthenticated HTTP: whoever answers at the camera's
// address is trusted, so nothing a caller passes ever reaches its shell endpoint, only the fixed "reboot".
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpClientRequest.h"
#include "platform/http/HttpClientResponse.h"
#include "uvc/UvcDevice.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace zava {
namespace pc {

namespace {

constexpr int kIdleMs = 4000;
constexpr int kConnectMs = 5000;
constexpr int kWholeMs = 5000;
// A JSON answer of the camera is small; more is not kept.
constexpr int kMaxAnswerBytes = 64 * 1024;

QUrl deviceUrl(const QString& ip, const char* path) {
    return QUrl(QStringLiteral("http://") + ip + QLatin1Char(':') +
                    QString::number(GlobalParams::get().devicePort) + QLatin1String(path),
                QUrl::TolerantMode);
}

// What one POST to the camera gave.
struct PostResult {
    bool started = false;
    bool connectFailed = false;
    bool answered = false;  // an answer came whole
    QJsonObject answer;     // empty when the body was not a JSON object
};

// One POST on the calling thread: a 4000 ms limit between signs of life, 5000 ms for the connection and,
// unless `whole` is false, 5000 ms for everything.
PostResult postToCamera(const QString& ip, const char* path, const QByteArray& body,
                        const QByteArray& contentType, const char* function, bool whole) {
    PostResult r;
    QEventLoop loop;
    http::HttpClient client;
    QTimer idle;
    idle.setInterval(TimeScale::ms(kIdleMs));
    QObject::connect(&idle, &QTimer::timeout, &loop, &QEventLoop::quit);
    idle.start();
    r.started = client.request(
        http::HttpMethod::Post, deviceUrl(ip, path),
        [&](http::HttpClientRequest* req) {
            idle.start();
            req->addHeader("Accept", "application/json");
            req->addHeader("Content-Type", contentType);
            req->addHeader("charset", "utf-8");
            req->addHeaderValue("content-length", body.size());
            req->end(body);
        },
        [&](http::HttpClientResponse* resp) {
            idle.start();
            resp->collectData(kMaxAnswerBytes);
            QObject::connect(
                resp, &http::HttpInput::end, &loop,
                [&r, &idle, &loop, resp] {
                    idle.stop();
                    r.answered = true;
                    r.answer = QJsonDocument::fromJson(resp->collectedData()).object();
                    if (r.answer.isEmpty()) {
                        qCritical() << "The response is an invalid json";
                    }
                    loop.quit();
                },
                Qt::DirectConnection);
        });
    if (!r.started) {
        return r;
    }
    client.setConnectingTimeOut(unsigned(TimeScale::ms(kConnectMs)));
    QObject::connect(
        &client, &http::HttpClient::connectingTimeOut, &loop,
        [&r, &loop, function] {
            qWarning().noquote()
                << QStringLiteral("Connecting timeout: %1 failed").arg(QLatin1String(function));
            r.connectFailed = true;
            loop.quit();
        },
        Qt::DirectConnection);
    QObject::connect(&client, &http::HttpClient::aborted, &loop, &QEventLoop::quit, Qt::DirectConnection);
    if (whole) {
        QTimer::singleShot(TimeScale::ms(kWholeMs), Qt::CoarseTimer, &loop, &QEventLoop::quit);
    }
    loop.exec();
    return r;
}

// A state request is done once the camera answered with a JSON object, whatever its status line says; a
// camera that never answers has not taken it.
int stateResult(const PostResult& r) {
    return r.answered && !r.answer.isEmpty() ? 0 : -1;
}

// The "file-name" header reduced to a plain name inside the log folder; empty when nothing safe is left.
QString safeLogName(const QByteArray& header) {
    // Backslashes become slashes first, so fileName() also strips Windows-style folders:
    // "..\Logs\Cam.TAR.GZ" ends as "cam.tar.gz". The cut to 128 characters comes after the folders
    // are gone.
    const QString name =
        QFileInfo(QString::fromUtf8(header).toLower().replace(QLatin1Char('\\'), QLatin1Char('/')))
            .fileName()
            .left(128);
    // A header ending in a slash gives an empty name, and ".." survives fileName(), so both are
    // refused here.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return QString();
    }
    // A single control character rejects the whole name; getDevLogFile then falls back to a name
    // made from the uuid.
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return QString();
        }
    }
    return name;
}

}  // namespace

bool UvcDevice::findNetAddress() {
    constexpr int kTries = 5;
    for (int i = 0; i < kTries; ++i) {
        // The wait comes before each look, so even an address that is already recorded costs one
        // wait. Five misses take about 15 s (5 * 3000 ms, before scaling).
        Util::delayMs(TimeScale::ms(3000), 100);
        const GlobalParams::IpAddrRecord record = GlobalParams::get().getLocalJustAddedIp();
        if (!record.ip.isEmpty()) {
            setIp(record.ip);
            qDebug() << "Temporary ip:" << record.ip;
            return true;
        }
        qDebug() << "There is no new device inserted, will wait and try again";
    }
    qCritical() << "There is no new device inserted";
    return false;
}

// Calls releaseAnIpAddr for the address whatever the camera answered. The result is false on both
// paths; a failed request shows only in inited_, which is then cleared.
bool UvcDevice::moveToPoolAddress(const QString& poolAddress) {
    qDebug() << "Due to different ip, reqDevChangeIpAddr";
    const int r = reqDevChangeIpAddr(poolAddress);
    GlobalParams::get().releaseAnIpAddr(poolAddress);
    if (r != 0) {
        qWarning() << "reqDevChangeIpAddr failed";
        inited_ = false;
    }
    return false;
}

void UvcDevice::setIp(const QString& address) {
    updateIdentity([&](Identity& id) { id.ip = address; });
}

// Unlike the other POSTs here it has no limit for the whole exchange (`whole` is false); the idle
// and connection limits still apply. The result is an empty string for no answer, for no JSON
// object and for a missing "version" alike.
QString UvcDevice::getDevVersionNet() {
    const PostResult r =
        postToCamera(ip(), "/query_device_info", QByteArray(), "application/json", "getDevVersion", false);
    return r.answered && !r.answer.isEmpty() ? r.answer.value("version").toString() : QString();
}

QByteArray UvcDevice::getDevUuidNet() {
    const PostResult r =
        postToCamera(ip(), "/query_device_info", QByteArray(), "application/json", "getDevUuid", true);
    if (!r.answered || r.answer.isEmpty()) {
        return QByteArray();
    }
    const QByteArray uuid = QByteArray::fromHex(r.answer.value("seqid").toString().toUtf8());
    // An answer without an id gives none, not an empty one the address pool would take as a key.
    return uuid.isEmpty() ? QByteArray() : uuid;
}

QJsonObject UvcDevice::getDevInfoNet() {
    const PostResult r =
        postToCamera(ip(), "/query_device_info", QByteArray(), "application/json", "getDevInfo", true);
    if (!r.answered || r.answer.isEmpty()) {
        return QJsonObject();
    }
    const QJsonObject& a = r.answer;
    QJsonObject info;
    // toString() turns a missing or non-string value into an empty string, so a filled result has
    // each of these keys.
    for (const char* key : {"product", "branch", "platform", "status", "version", "seqid"}) {
        info.insert(key, a.value(key).toString());
    }
    const QString seqid = info.value("seqid").toString();
    const QString devsn = a.value("devsn").toString();
    // Without a serial number the last 14 characters of seqid stand in; a shorter seqid is used
    // whole.
    info.insert("devsn", devsn.isEmpty() ? seqid.right(14) : devsn);
    info.insert("systype", a.contains("systype") ? a.value("systype").toInt() : 0);
    info.insert("socver", a.contains("socver") ? a.value("socver").toInt() : 0);
    qDebug() << info;
    return info;
}

int UvcDevice::reqDevUpgradeNet() {
    const QString current = ip();
    const int dot = current.lastIndexOf(QLatin1Char('.'));
    // The server address is the camera's own with the last part replaced: a.b.c.33 gives a.b.c.20.
    // An address without a dot gets ".20" appended.
    const QString host = (dot < 0 ? current : current.left(dot)) + QStringLiteral(".20");
    const QJsonObject body{
        {"server_ip", host}, {"server_mode", 3}, {"server_port", int(GlobalParams::get().hostPort)}};
    const PostResult r =
        postToCamera(current, "/start_upgrade", QJsonDocument(body).toJson(QJsonDocument::Compact),
                     "application/json", "reqDevUpgrade", true);
    qDebug() << "reqDevUpgrade finished" << (r.started ? "true" : "false");
    if (!r.started) {
        qCritical() << "Start http client request failed";
        return -1;
    }
    return stateResult(r);
}

// Posted to the present address. ip() is not changed here, even on success, so later requests go
// to the old address until setIp is called.
int UvcDevice::reqDevChangeIpAddrNet(const QString& newIp) {
    const QJsonObject body{{"device_ip", newIp}, {"server_mode", 3}};
    const PostResult r = postToCamera(ip(), "/change_ip", QJsonDocument(body).toJson(QJsonDocument::Compact),
                                      "application/json", "reqDevChangeIpAddr", true);
    qDebug() << "reqDevChangeIpAddr finished" << (r.started ? "true" : "false");
    if (!r.started) {
        qCritical() << "Start http client request failed";
        return -1;
    }
    return stateResult(r);
}

bool UvcDevice::reqDevReboot() {
    if (devMode() != DevModeNet) {
        qWarning() << "Only supported in net mode";
        return false;
    }
    const PostResult r =
        postToCamera(ip(), "/run_shell_script", QByteArray("reboot"), "text/plain", "reqDevReboot", true);
    if (!r.started || !r.answered || r.answer.isEmpty()) {
        return false;
    }
    qDebug() << r.answer;
    // The shell endpoint confirms with the text "200"; a number is not its confirmation.
    if (r.answer.value("errorcode").toString() != QLatin1String("200")) {
        qCritical() << "Execute shell cmd failed";
        return false;
    }
    return true;
}

// Runs on the calling thread until the archive is complete or a limit ends the wait. The result is
// 0 only after the file was committed under its final name, and -1 otherwise.
int UvcDevice::getDevLogFile() {
    if (!inited_) {
        qWarning() << "Device has not been inited";
        return -1;
    }
    if (devMode() != DevModeNet) {
        qWarning() << "Only supported in net mode";
        return -1;
    }
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/log/");
    QDir().mkpath(folder);
    int result = -1;
    QEventLoop loop;
    http::HttpClient client;
    QTimer idle;
    // A named timer, unlike the singleShot in postToCamera, because the response callback has to
    // stop it.
    QTimer whole;
    idle.setInterval(TimeScale::ms(kIdleMs));
    QObject::connect(&idle, &QTimer::timeout, &loop, &QEventLoop::quit);
    whole.setSingleShot(true);
    QObject::connect(&whole, &QTimer::timeout, &loop, &QEventLoop::quit);
    idle.start();
    // Written under a temporary name and kept only when the whole archive came with status 200.
    std::unique_ptr<QSaveFile> file;
    const QByteArray uuidHex = uuid().toHex().toUpper();
    const bool started = client.request(
        http::HttpMethod::Get, deviceUrl(ip(), "/download_log"), http::HttpClient::RequestCallback(),
        [&](http::HttpClientResponse* resp) {
            idle.start();
            // Data flows: from here only the idle limit applies, so a large archive is not cut off.
            whole.stop();
            const http::HttpHeaders& h = resp->headers();
            qDebug() << "content-length =" << h.value("content-length");
            qDebug() << "content-type =" << h.value("content-type");
            qDebug() << "file-name =" << h.value("file-name");
            QString name = h.contains("file-name") ? safeLogName(h.value("file-name")) : QString();
            if (!name.isEmpty()) {
                qDebug() << "file_path =" << name;
            } else {
                name = QString::fromLatin1(uuidHex) + QStringLiteral(".tar.gz");
            }
            // The time prefix keeps a later download with the same name from replacing an earlier
            // one, down to one second.
            const QString path = folder + QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss_") + name;
            qDebug() << "file path =" << path;
            file = std::make_unique<QSaveFile>(path);
            if (!file->open(QIODevice::WriteOnly)) {
                qCritical() << "Open file failed";
                loop.quit();
                return;
            }
            // -1 stands for "no length given" and switches off the size test in the end handler.
            const qint64 announced =
                h.contains("content-length") ? h.value("content-length").toLongLong() : -1;
            QObject::connect(
                resp, &http::HttpInput::data, &loop,
                [&](const QByteArray& piece) {
                    // Restarted for each piece, so the total time is open as long as no pause
                    // reaches the idle limit.
                    idle.start();
                    file->write(piece);
                },
                Qt::DirectConnection);
            QObject::connect(
                resp, &http::HttpInput::end, &loop,
                [&, resp, announced] {
                    idle.stop();
                    qDebug() << "File size received =" << file->size();
                    // commit() stands last in the chain, so it runs only when status and size fit.
                    // It also fails if an earlier write failed, which is why the result of write()
                    // is not tested above.
                    if (resp->status() == 200 && (announced < 0 || file->size() == announced) &&
                        file->commit()) {
                        result = 0;
                    }
                    loop.quit();
                },
                Qt::DirectConnection);
        });
    qDebug() << "getDevLogFile finished:" << (started ? "true" : "false");
    if (!started) {
        qCritical() << "Start http client request failed";
        return -1;
    }
    client.setConnectingTimeOut(unsigned(TimeScale::ms(kConnectMs)));
    QObject::connect(
        &client, &http::HttpClient::connectingTimeOut, &loop,
        [&loop] {
            qWarning() << "Connecting timeout: getDevLogFile failed";
            loop.quit();
        },
        Qt::DirectConnection);
    QObject::connect(&client, &http::HttpClient::aborted, &loop, &QEventLoop::quit, Qt::DirectConnection);
    // Bounds only the time until the response arrives, at which point the callback above stops it.
    whole.start(TimeScale::ms(kWholeMs));
    loop.exec();
    // An archive that did not come whole is dropped with its temporary file.
    return result;
}

}  // namespace pc
}  // namespace zava
