#pragma once

#include "upgrade/UvcDownloadSlots.h"
#include "uvc/UvcDevice.h"
#include "uvc/UvcDevices.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWeakPointer>

#include <atomic>
#include <cstdint>

class QTimer;

namespace zava {
namespace pc {

class FirmwarePackage;

// The version gates of an upgrade, apart from the procedure so that they can be checked on their own.
namespace UpgradeGates {

constexpr uint32_t kOldVersion = 0x01000206;          // 1.0.2.6: package too old / old camera
constexpr uint32_t kWholeUploadVersion = 0x01011900;  // upgrade programs up to here take whole packages

enum class Road {
    TooOld,           // -2
    NotInMainSystem,  // -1, old camera outside its main system
    UnknownSystype,   // -1
    OldCamera,        // the old-camera road, then the main stage
    Differential,     // upgrade system patched, then the main stage
    WholePackage,     // upgrade system uploaded whole, then the main stage
    MainStageOnly,    // camera already in its upgrade system
};

// Only these two platforms know the old gates.
bool hasOldGates(const QString& platform);
bool packageTooOld(const QString& platform, uint32_t packageVersion);
bool oldCamera(const QString& platform, uint32_t cameraVersion);
bool wholePackage(uint32_t upgradeProgramVersion);

// The road from what the procedure learns; `readUgProgVer` is asked only when `format` is not 0.
template <class ReadVer>
Road chooseRoad(const QString& platform, uint32_t packageVersion, uint32_t cameraVersion, int systype,
                int format, ReadVer readUgProgVer) {
    if (packageTooOld(platform, packageVersion)) {
        return Road::TooOld;
    }
    if (systype != 1 && systype != 2) {
        return Road::UnknownSystype;
    }
    if (oldCamera(platform, cameraVersion)) {
        return systype == 1 ? Road::OldCamera : Road::NotInMainSystem;
    }
    if (systype != 1) {
        return Road::MainStageOnly;
    }
    if (format != 0 && wholePackage(readUgProgVer())) {
        return Road::WholePackage;
    }
    return Road::Differential;
}

}  // namespace UpgradeGates

// One firmware upgrade (task 0) or log export (task 1) of one camera, on a thread of its own. The object
// lives in the thread that made it (the GUI thread), which must run an event loop: the progress timer and
// the video-frame slot run there, everything else on the job's thread.
class UvcPatchUpgrade : public QThread {
    Q_OBJECT

public:
    // Stored as an int: any other value makes a job that does nothing.
    enum UvcTaskType : int { TaskUpgrade = 0, TaskExportLog = 1 };

    // Where the time of a finished upgrade went, for the benchmark.
    struct Stats {
        qint64 fixedWaitMs = 0;  // sum of the fixed sleeps (scaled)
        qint64 patchMs = 0;      // making the patch lists
        qint64 uploadMs = 0;     // control-channel uploads
        qint64 uploadBytes = 0;
        qint64 downloadMs = 0;  // video-channel downloads, stream start to last packet
        qint64 downloadBytes = 0;
    };

    UvcPatchUpgrade(const QString& sn, UvcTaskType type, QObject* parent = nullptr);
    ~UvcPatchUpgrade() override;

    int currentProgress() const { return progress.load(); }
    Stats stats() const;
    // Makes every wait of the job end at its next look; the job then fails. Any thread may call it.
    void requestStop() { aborted_ = true; }

signals:
    void progressUpdate(int value, const QString& msg);
    void enableTimer(bool enable);

private slots:
    void updateProgress();
    void onEnableTimer(bool enable);

public slots:
    void onStreamVideoData(QByteArray frame);

protected:
    void run() override;

public:
    // ---- the procedure (job thread); public so that tests can drive single steps on a job
    bool devUpgrade();
    int doUpgrade();
    // A test sequence: ten re-opens, then the listed camera handed back; nothing in the program calls it.
    void test();
    bool reopenWithDelay(int seconds, int steps);
    bool extractLogFromDev(QString& msg);
    // The local archive of a log export: the serial number is reduced to [A-Za-z0-9_-] for the name.
    static QString logFileSerial(const QString& serial);
    static QString logArchivePath(const QString& serial, const QDateTime& when);
    QString lastLogArchive() const { return lastLogArchive_; }
    bool updateUgSysForOldDev(const QString& ugfsPath);

    // ---- the old camera's text upload through its main system's shell (frames 1/0x1CD)
    static constexpr int kShellTextMax = 46;
    static constexpr int kTextUploadMaxChunks = 9999;
    // The transfer program the old road types into the camera; installed with the tool, not built here.
    static QString transferProgramPath();
    static QStringList textUploadWriterLines();
    // False (and no lines) when the data needs more chunks than the join script can count.
    static bool textUploadChunks(const QByteArray& data, QStringList* lines);
    static QStringList textUploadJoinLines(int count, const QString& target);
    // Every line of one upload in order; false when any would not fit whole in a shell frame.
    static bool textUploadPlan(const QByteArray& data, const QString& target, QStringList* lines);
    // The transfer program is there and fits a text upload.
    static bool oldRoadPossible();
    bool sendShellText(const QString& line);
    // The same, with an info line of the text once it went out.
    bool sendShellTextLogged(const QString& line);
    bool fileUploadSyscallV0(QString& local, QString& target);
    int transFileJoinSeqString(int count, QString& target);

    // ---- transfers (job thread, on the camera object in use)
    bool fileUploadByUvc(QString& local, QString& target, bool compressed, int share);
    bool fileDownloadByUvc(const QString& target, const QString& local, int len, bool generate);
    bool streamActivate();
    void streamDeactivate();
    bool fileCompress(const QString& in, const QString& out);

    // ---- upgrade-system and main updates
    bool updateSysForNewDev(FirmwarePackage* pkg);
    bool updateUpgradeSystemDirectly(FirmwarePackage* pkg);
    bool bspatchListGenerate(QString oldPath, QString newPath, const QString& out, QList<uint32_t>& offsets,
                             int share);

    // Sleeps the scaled time and counts it as a fixed wait.
    void delayMs(int ms, int steps);
    // The camera object in use, for tests.
    UvcDevices::DevicePtr device() const { return curDev; }
    const UvcDownloadSlots& downloadSlots() const { return slots_; }

private:
    void sleepMs(int ms);
    void addProgress(int n = 1);
    void setProgress(int value);
    // After a re-open into the upgrade system: its marker must answer before any block is sent.
    bool upgradeSystemAnswers();
    bool reopenIntoUpgradeSystem(int seconds, int steps);
    bool logCleanUp(bool inUpgradeSystem);
    // Waits until the camera has left its upgrade system after a rename: false after 60 busy cycles.
    bool waitCameraLeaves(int cycleMs, int progressCeiling, const QElapsedTimer& clock);
    bool readMarkerOnce(uint8_t* block);
    bool watchBspatch();
    void shell(const char* text);
    bool sendCommand(uint8_t* block, const char* failure);
    bool renameFw(FirmwarePackage* pkg);
    bool freeSource();
    // Lets go of a private camera object, then the listed object when the list still holds it (else null).
    UvcDevices::DevicePtr releaseDevice();
    void finishDevice(int result);
    void reopenListedAfterFailure(const UvcDevices::DevicePtr& listed);

    bool uploadSend(const QByteArray& data, int share, uint32_t* lastDone, uint32_t* nextSeq);
    bool uploadCheck(const QByteArray& data, uint32_t lastDone, uint32_t nextSeq, const QElapsedTimer& clock);
    bool downloadStart(const QString& target, int len, bool generate, uint8_t* request,
                       UpgradeFileDownloadState* state);
    bool downloadStream(uint8_t* request);
    bool downloadEnd(uint8_t* request);
    bool downloadSave(const QString& target, const QString& local);
    bool checkDownloadState(const UpgradeFileDownloadState& st, int len, const QByteArray& path);
    // Sleeps the scaled time without counting it as a fixed wait (polls of camera work).
    void pollSleep(int ms);
    QString storeFolder() const;

    std::atomic<int> progress{0};
    UvcDevices::DevicePtr curDev;
    QWeakPointer<UvcDevice> origDev;
    bool listedClosedByJob_ = false;
    uint32_t locationId = UvcDevice::kNoLocation;
    UvcDevice::ImageFormat streamFormat = UvcDevice::ImageFormatMjpeg;
    UvcDownloadSlots slots_;
    QString sn;
    QString lastLogArchive_;
    QTimer* timer = nullptr;
    UvcTaskType taskType;
    bool reopened_ = false;
    std::atomic<bool> aborted_{false};

    std::atomic<qint64> fixedWaitMs_{0};
    std::atomic<qint64> patchMs_{0};
    std::atomic<qint64> uploadMs_{0};
    std::atomic<qint64> uploadBytes_{0};
    std::atomic<qint64> downloadMs_{0};
    std::atomic<qint64> downloadBytes_{0};
};

}  // namespace pc
}  // namespace zava
