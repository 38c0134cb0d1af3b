#pragma once

#include "comm/QueryFromServer.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>

class QEventLoop;

namespace zava {
namespace pc {

// Fetches the newest package of one product into `downloadDir`: asks the update service again, keeps a local
// copy whose MD5 already matches, else downloads under an inactivity time-out with size, status and MD5
// checks; camera firmware is then verified and given its "Ugsys_" twin. Every run ends with exactly one
// report of kind DownloadError, AlreadyCurrent or DownloadFinished.
class PkgDownloader : public QThread {
    Q_OBJECT
public:
    enum InfoType : qint32 {
        PackageStarted = 0,    // value: the announced size; info: the package file name
        DownloadProgress = 1,  // value: bytes received since the previous report
        DownloadError = 2,     // info: what failed
        AlreadyCurrent = 3,
        DownloadFinished = 4
    };
    Q_ENUM(InfoType)

    PkgDownloader();
    ~PkgDownloader() override;

    bool queryLatestFwInfo();
    bool downloadFirmware();
    // product_branch_platform_version_status, then ".bin" for camera firmware or ".dmg" for the tool.
    QString getPkgName();
    QString getPkgVer(QJsonObject info);

    // Asks a running download to stop at the next event; the run still ends with its one final report.
    void cancel();

public slots:
    void run() override;

signals:
    void notifyInfo(PkgDownloader::InfoType type, int value, QString info);

public:
    QJsonObject query;
    QJsonObject pkgInfo;
    QElapsedTimer reportClock;
    QString downloadDir;
    int bytesSinceReport = 0;

private:
    // Where the body goes until every check passed: hidden, and not matching the store's "<product>_*".
    QString partPath();
    bool namePartsSafe() const;
    void runSteps();
    // Whether the "Ugsys_" twin beside the package at `path` is there and verifies.
    static bool twinSound(const QString& path);
    // Verifies the package and writes its twin; on failure reports the run's error and returns false.
    bool verifyAndPair(const QString& path);
    void report(InfoType type, int value, const QString& info);
    void flushProgress();
    // Runs `loop` unless cancelled; cancel() can end it from another thread.
    void execLoop(QEventLoop& loop);

    QMutex loopMutex_;
    QPointer<QEventLoop> activeLoop_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace pc
}  // namespace zava
