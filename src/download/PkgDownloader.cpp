#include "download/PkgDownloader.h"

#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "package/FirmwarePackage.h"
#include "package/PackageIo.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpClientRequest.h"
#include "platform/http/HttpClientResponse.h"

#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace zava {
namespace pc {

namespace {
// Least time between two progress reports; bytes arriving in between are summed in
// bytesSinceReport.
constexpr int kReportEveryMs = 51;
// The whole download must keep up at least this rate, with a fixed allowance on top, so a service that drips
// a byte now and then cannot keep it going for ever.
constexpr qint64 kFloorBytesPerSecond = 16 * 1024;
constexpr qint64 kDownloadAllowanceMs = 30000;
constexpr qint64 kLongestDownloadMs = 24LL * 3600 * 1000;

qint64 downloadLimitMs(qint64 announced) {
    // Dividing first keeps even the largest accepted size within 64 bits. 16777216 bytes give 1024
    // * 1000 ms, so with the allowance the limit is 1054000 ms; a size of 0 or -1 leaves the
    // allowance alone.
    const qint64 forSize = announced > 0 ? announced / kFloorBytesPerSecond * 1000 : 0;
    return std::min(kLongestDownloadMs, kDownloadAllowanceMs + forSize);
}

qint64 announcedSize(const QJsonObject& pkg) {
    // Read wide: a package over 2 GiB must not read as a small number.
    const QJsonValue v = pkg.value("pkgsize");
    // A missing or non-numeric size counts as 0, which only an empty body can match.
    if (!v.isDouble()) {
        return 0;
    }
    // A size no file can have (negative, fractional or beyond 64 bits) matches no body at all.
    const double size = v.toDouble();
    // The range tests come before the casts because converting a double that does not fit is
    // undefined. 1536.5 becomes 1536 in the cast, differs from the original and gives -1.
    return size >= 0 && size < 9.0e18 && size == double(qint64(size)) ? qint64(size) : -1;
}

// The 5000 ms inactivity limit of both steps. While the connection is still being made, the connect limit
// of the same length decides, so that a service that cannot be reached is reported as such.
void watchIdle(QTimer& idle, const http::HttpClient& client, QEventLoop& loop) {
    // The timer repeats, so a tick passed over while connecting is followed by another check 5000
    // ms later. Handlers call idle.start() on each sign of life to begin the interval again.
    // client and loop are held by reference and must outlive the timer.
    idle.setInterval(TimeScale::ms(5000));
    QObject::connect(
        &idle, &QTimer::timeout, &loop,
        [&client, &loop] {
            if (!client.isConnecting()) {
                loop.quit();
            }
        },
        Qt::DirectConnection);
    idle.start();
}

// Whether the whole file's MD5 is the announced one (hexadecimal, either case); an unreadable file never is.
bool md5Matches(QIODevice* file, const QJsonObject& pkgInfo) {
    const QByteArray md5 = Util::md5ForFile(file, 0).toHex();
    // toHex() writes lower case, hence the lowering of the announced value. Without the isEmpty()
    // test an empty hash would equal a missing md5 field.
    return !md5.isEmpty() && md5 == pkgInfo.value("md5").toString().toLower().toUtf8();
}
}  // namespace

PkgDownloader::PkgDownloader() : QThread(nullptr) {}

PkgDownloader::~PkgDownloader() {
    if (isRunning()) {
        // Nobody is left to take the result: end a running download now rather than at its next time-out.
        cancel();
        quit();
        // A QThread must not be destroyed while its thread runs, so this blocks until run() has
        // returned.
        wait();
    }
}

// The name is how a later run finds an earlier download. Fields "cam", "main", "linux", "1.2",
// "rel" with pkg_type 1 give "cam_main_linux_1.2_rel.bin"; a pkg_type that is 0, missing or not a
// JSON number gives ".dmg".
QString PkgDownloader::getPkgName() {
    QStringList parts;
    for (const char* key : {"product", "branch", "platform", "version", "status"}) {
        parts << pkgInfo.value(key).toString();
    }
    return parts.join('_') + (query.value("pkg_type").toInt() != 0 ? ".bin" : ".dmg");
}

// Runs the query step in the caller's thread and blocks it meanwhile. It works on the same query
// and pkgInfo as run(), so it must not overlap a running download. After a success both are
// emptied, and query has to be set again before a start.
QString PkgDownloader::getPkgVer(QJsonObject info) {
    query = std::move(info);
    if (!queryLatestFwInfo()) {
        return QString();
    }
    const QString version = pkgInfo.value("version").toString();
    pkgInfo = QJsonObject();
    query = QJsonObject();
    return version;
}

void PkgDownloader::cancel() {
    cancelled_ = true;
    requestInterruption();
    QMutexLocker lock(&loopMutex_);
    if (activeLoop_) {
        // Queued because the loop belongs to the thread that runs it. A quit posted between
        // execLoop() releasing the mutex and loop.exec() starting is still delivered, whereas a
        // direct quit() there would be lost.
        QMetaObject::invokeMethod(activeLoop_.data(), "quit", Qt::QueuedConnection);
    }
}

void PkgDownloader::execLoop(QEventLoop& loop) {
    {
        // Testing the flag and publishing the loop under one lock leaves no gap: either the cancel
        // is seen here, or cancel() finds activeLoop_ set.
        QMutexLocker lock(&loopMutex_);
        if (cancelled_) {
            return;
        }
        activeLoop_ = &loop;
    }
    loop.exec();
    // The loop lives on the caller's stack, so the pointer is cleared under the lock before that
    // loop goes away.
    QMutexLocker lock(&loopMutex_);
    activeLoop_ = nullptr;
}

void PkgDownloader::report(InfoType type, int value, const QString& info) {
    emit notifyInfo(type, value, info);
}

// Reports carry the bytes since the last report, not a total, so the receiver has to add them up:
// pieces of 1000 and 500 bytes within one interval arrive as 1500.
void PkgDownloader::flushProgress() {
    if (bytesSinceReport > 0) {
        report(DownloadProgress, bytesSinceReport, QString());
        bytesSinceReport = 0;
    }
}

QString PkgDownloader::partPath() {
    // downloadDir is joined without a separator and so has to end in a slash. The differing name
    // keeps an unfinished file from being found as the package.
    return downloadDir + "." + getPkgName() + ".part";
}

// These five fields go straight into a file path, where a slash would lead into another directory;
// version "1/2" is refused, and so is an empty field. The key list has to match the one in
// getPkgName().
bool PkgDownloader::namePartsSafe() const {
    for (const char* key : {"product", "branch", "platform", "version", "status"}) {
        const QString part = pkgInfo.value(key).toString();
        if (part.isEmpty() || part.contains('/') || part.contains('\\') || part.contains(QChar(0))) {
            return false;
        }
    }
    return true;
}

void PkgDownloader::run() {
    // A new run drops the flag left by an earlier cancel but takes over an interruption already
    // requested for this one.
    cancelled_ = isInterruptionRequested();
    runSteps();
}

// Each path ends in one closing report: DownloadError, AlreadyCurrent or DownloadFinished.
// verifyAndPair() reports its own errors, so after a false from it this method just returns.
void PkgDownloader::runSteps() {
    qDebug() << "Thread =" << QThread::currentThread();
    if (!queryLatestFwInfo()) {
        report(DownloadError, 0, "Failed to get package info!");
        return;
    }
    qDebug() << "queryLatestFwInfo successfully";
    const QString name = getPkgName();
    const QString path = downloadDir + name;
    report(PackageStarted, pkgInfo.value("pkgsize").toInt(), name);

    if (QFile::exists(path)) {
        QFile local(path);
        if (!local.open(QIODevice::ReadOnly)) {
            qCritical() << "Open file failed:" << path;
            report(DownloadError, 0, "Failed to open package file");
            return;
        }
        if (md5Matches(&local, pkgInfo)) {
            local.close();
            // A twin that an earlier run failed to write (or that was damaged since) is made again.
            if (query.value("pkg_type").toInt() != 0 && !twinSound(path) && !verifyAndPair(path)) {
                return;
            }
            report(AlreadyCurrent, 0, "Local package is up to update");
            return;
        }
        local.close();
        // Same name but another MD5: the file is not the one on offer and makes way for a fresh
        // download.
        local.remove();
    }

    if (!downloadFirmware()) {
        report(DownloadError, 0, "Download error and failed to get package");
        return;
    }
    qDebug() << "downloadFirmware successfully";
    // For pkg_type 0 the MD5 comparison in downloadFirmware() is the last check; no second file is
    // made.
    if (query.value("pkg_type").toInt() == 0) {
        report(DownloadFinished, 0, "Download successfully");
        return;
    }
    if (verifyAndPair(path)) {
        report(DownloadFinished, 0, "Download successfully");
    }
}

bool PkgDownloader::twinSound(const QString& path) {
    const int slash = path.lastIndexOf('/');
    // "/d/cam.bin" becomes "/d/Ugsys_cam.bin". Without a slash lastIndexOf() gives -1, and the
    // prefix goes in front of the whole name.
    const QString twinPath = path.left(slash + 1) + "Ugsys_" + path.mid(slash + 1);
    if (!QFileInfo(twinPath).isFile()) {
        return false;
    }
    FirmwarePackage twin(twinPath, FirmwarePackage::PKG_TYPE_UGSYS);
    return twin.verifyFirmware();
}

bool PkgDownloader::verifyAndPair(const QString& path) {
    bool verified = false;
    bool twinWritten = false;
    {
        FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
        verified = pkg.verifyFirmware();
        twinWritten = verified && pkg.generateUgsysFwPackage();
    }
    if (!verified) {
        qDebug().nospace() << "Local package is invalid: " << path;
        // Its MD5 matches the offer, so a kept copy would pass as current next time without a check.
        QFile::remove(path);
        report(DownloadError, 0, "Firmware verify failed");
        return false;
    }
    // The package itself stays here: the next run finds its MD5 right and the twin missing or
    // unsound, and tries the pairing again without a download.
    if (!twinWritten) {
        qDebug() << "Generate ugsys package failed:" << path;
        report(DownloadError, 0, "Generate ugsys failed");
        return false;
    }
    return true;
}

bool PkgDownloader::queryLatestFwInfo() {
    qDebug() << "Thread =" << QThread::currentThread();
    QEventLoop loop;
    bool ok = false;
    http::HttpClient client;
    const QString address = GlobalParams::get().fwQueryUrl;
    if (address.isEmpty()) {
        qCritical() << "Cloud server url is not provided in config file";
        return false;
    }
    QTimer idle;
    watchIdle(idle, client, loop);

    const bool started = client.request(
        http::HttpMethod::Post, QUrl(address, QUrl::TolerantMode),
        [this, &idle](http::HttpClientRequest* req) {
            QJsonObject body;
            for (const char* key : {"product", "branch", "platform", "status", "version", "seqid"}) {
                // A key missing from query is sent as an empty string, so the body has the same
                // fields for each request.
                body.insert(key, query.value(key).toString());
            }
            body.insert("latest", QStringLiteral("true"));
            body.insert("device_info", QString());
            const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
            qDebug().noquote() << text;
            QueryFromServer::sendJsonPost(req, text);
            idle.start();
        },
        [this, &idle, &loop, &ok](http::HttpClientResponse* resp) {
            resp->collectData(QueryFromServer::kMaxAnswerBytes);
            qDebug() << "Thread =" << QThread::currentThread();
            idle.start();
            QObject::connect(
                resp, &http::HttpInput::end, &loop,
                [this, &idle, &loop, &ok, resp] {
                    idle.stop();
                    qDebug() << "Http resp status  =" << resp->statusString();
                    qDebug() << "Http resp version =" << resp->httpVersion();
                    const PackageInfo pkg = QueryFromServer::checkAnswer(
                        resp->status(), resp->collectedData(), query, true, &pkgInfo);
                    // checkAnswer() has filled pkgInfo by now, which namePartsSafe() reads; an
                    // answer with unusable name fields counts as a failed query.
                    if (!pkg.isEmpty() && !namePartsSafe()) {
                        qCritical() << "Firmware info error";
                    } else {
                        ok = !pkg.isEmpty();
                    }
                    loop.quit();
                },
                Qt::DirectConnection);
        });
    if (!started) {
        qCritical() << "Start http client request failed";
        return false;
    }
    QueryFromServer::watchExchange(client, loop, "Connecting timeout");
    execLoop(loop);
    // A cancel that arrives after a good answer still makes the step fail, so runSteps() goes no
    // further.
    return ok && !cancelled_;
}

bool PkgDownloader::downloadFirmware() {
    qDebug() << "Thread =" << QThread::currentThread();
    const QString address = pkgInfo.value("url").toString();
    qDebug() << "url =" << address;
    const QString finalPath = downloadDir + getPkgName();
    const QString tempPath = partPath();
    const qint64 expected = announcedSize(pkgInfo);
    QFile::remove(tempPath);

    QEventLoop loop;
    bool ok = false;
    http::HttpClient client;
    std::unique_ptr<QFile> file;
    qint64 received = 0;
    // Once the step has decided, pieces still buffered in this read must not reach the handlers.
    bool decided = false;
    reportClock.start();
    bytesSinceReport = 0;

    QTimer idle;
    watchIdle(idle, client, loop);
    QTimer whole;
    whole.setSingleShot(true);
    QObject::connect(
        &whole, &QTimer::timeout, &loop,
        [&] {
            qWarning() << "Download too slow: not complete within" << whole.interval() << "ms";
            decided = true;
            loop.quit();
        },
        Qt::DirectConnection);
    whole.start(TimeScale::ms(int(downloadLimitMs(expected))));

    auto onData = [&](const QByteArray& piece) {
        if (decided) {
            return;
        }
        idle.start();
        received += piece.size();
        if (received > expected) {
            // More than announced: stop before the disk fills.
            qWarning() << "File larger than announced:" << received << ">" << expected;
            decided = true;
            loop.quit();
            return;
        }
        file->write(piece);
        bytesSinceReport += piece.size();
        if (reportClock.elapsed() >= kReportEveryMs) {
            report(DownloadProgress, bytesSinceReport, QString());
            bytesSinceReport = 0;
            reportClock.restart();
        }
    };
    auto onEnd = [&](http::HttpClientResponse* resp) {
        if (decided) {
            return;
        }
        decided = true;
        idle.stop();
        whole.stop();
        flushProgress();
        qDebug() << "File size received =" << file->size();
        if (file->size() != expected) {
            qWarning() << "File size differs from the announced" << expected;
            loop.quit();
            return;
        }
        file->flush();
        file->close();
        if (resp->status() != 200) {
            qWarning() << "Http status" << resp->status() << "for the package";
            loop.quit();
            return;
        }
        QFile downloaded(tempPath);
        if (md5Matches(&downloaded, pkgInfo)) {
            ok = true;
        } else {
            qCritical() << "File md5 check error";
        }
        loop.quit();
    };

    const bool started = client.request(
        http::HttpMethod::Get, QUrl(address, QUrl::TolerantMode), nullptr,
        [&](http::HttpClientResponse* resp) {
            qDebug() << "Http resp status  =" << resp->statusString();
            qDebug() << "Http resp version =" << resp->httpVersion();
            qDebug() << "File length =" << resp->headers().value("content-length", "0").toLongLong();
            idle.start();
            file = std::make_unique<QFile>(tempPath);
            // Created afresh: whatever stands at that name (a link above all) is neither followed nor reused.
            if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                qCritical() << "Open file failed";
                loop.quit();
                return;
            }
            qDebug() << "File path =" << finalPath;
            QObject::connect(resp, &http::HttpInput::data, &loop, onData, Qt::DirectConnection);
            QObject::connect(
                resp, &http::HttpInput::end, &loop, [&onEnd, resp] { onEnd(resp); }, Qt::DirectConnection);
        });
    if (!started) {
        qCritical() << "Start http client request failed";
        return false;
    }
    QueryFromServer::watchExchange(client, loop, "Connecting timeout");
    execLoop(loop);

    flushProgress();
    if (file) {
        file->close();
        file.reset();
    }
    ok = ok && !cancelled_;
    if (ok && !ReplacingFile::regularTarget(finalPath)) {
        qCritical() << "Open file failed" << finalPath << "not a regular file";
        ok = false;
    }
    if (ok) {
        QFile::remove(finalPath);
        if (!QFile::rename(tempPath, finalPath)) {
            qCritical() << "Open file failed" << finalPath;
            ok = false;
        }
    }
    // Nothing of a failed download stays: the store would take a partial file for the newest package.
    QFile::remove(tempPath);
    return ok;
}

}  // namespace pc
}  // namespace zava
