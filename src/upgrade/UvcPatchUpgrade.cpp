/*
 * Runs one firmware upgrade or log export for a single camera in its own thread. devUpgrade waits
 * until the camera's stream is free, doUpgrade checks the packages, brings the camera into its
 * upgrade system and writes the new system, and finishDevice hands the listed camera back. Because
 * the camera restarts on the way, curDev is closed and replaced by a new object found at the same
 * locationId, while origDev still refers to the listed one. The job thread updates progress, and a
 * timer in the owner's thread reports it.
 */
#include "upgrade/UvcPatchUpgrade.h"

#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "package/FirmwareManager.h"
#include "package/FirmwarePackage.h"
#include "platform/Platform.h"
#include "platform/usb/UsbBus.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <memory>

namespace zava {
namespace pc {

namespace UpgradeGates {

// Only these two platforms have version gates; on another platform neither a package nor a camera
// counts as old.
bool hasOldGates(const QString& platform) {
    return platform == QLatin1String("Hi3516DV300") || platform == QLatin1String("Hi3516CV500");
}

// The limit is inclusive, here and in the two checks below: a version equal to the constant still
// falls under the gate.
bool packageTooOld(const QString& platform, uint32_t packageVersion) {
    return hasOldGates(platform) && packageVersion <= kOldVersion;
}

bool oldCamera(const QString& platform, uint32_t cameraVersion) {
    return hasOldGates(platform) && cameraVersion <= kOldVersion;
}

bool wholePackage(uint32_t upgradeProgramVersion) {
    return upgradeProgramVersion <= kWholeUploadVersion;
}

}  // namespace UpgradeGates

namespace {

// 10 waits of 3000 ms give a busy camera about 30 s before the job fails.
constexpr int kBusyTries = 10;
constexpr int kBusyWaitMs = 3000;
// Running progress stops at 99, which keeps 100 for the success report that devUpgrade sends
// itself.
constexpr int kProgressMax = 99;
constexpr int kTimerIntervalMs = 1000;
constexpr int kDestroyWaitMs = 1500;
constexpr int kUgsysAttempts = 2;
constexpr int kUpgradeRequestTries = 3;
constexpr int kReopenTries = 3;
constexpr int kStageUgsysReady = 1;
// Progress is set to this before the main package is written, whichever path came before, so a
// path with fewer steps jumps ahead to 27.
constexpr int kStageMain = 27;
// Sleeps are cut into slices so that a job being destroyed ends soon.
constexpr int kSleepSliceMs = 50;

// QT_TRANSLATE_NOOP only marks the text for translation. The lookup happens in tr() when the
// message is sent, so the context string here has to match the class name.
const char kStartWarning[] = QT_TRANSLATE_NOOP(
    "zava::pc::UvcPatchUpgrade",
    "Warning:\nDo not disconnect the device during upgrade, otherwise the device will crash!\n");
const char kBusyWarning[] = QT_TRANSLATE_NOOP(
    "zava::pc::UvcPatchUpgrade", "Warning: Please close any other programs that might use device!");
const char kFailed[] =
    QT_TRANSLATE_NOOP("zava::pc::UvcPatchUpgrade", "Upgrade failed, please try again later.");
const char kTooOld[] = QT_TRANSLATE_NOOP("zava::pc::UvcPatchUpgrade", "Upgrade package is too old.");
const char kSucceeded[] = QT_TRANSLATE_NOOP("zava::pc::UvcPatchUpgrade", "Upgrade successfully!");

}  // namespace

// If the serial is not found, the constructor returns with curDev empty and no timer. The job can
// still be started, and devUpgrade then reports the failure.
UvcPatchUpgrade::UvcPatchUpgrade(const QString& serial, UvcTaskType type, QObject* parent)
    : QThread(parent), sn(serial), taskType(type) {
    progress = 0;
    const UvcDevices::DevicePtr dev = UvcDevices::get().getDevBySn(sn);
    if (!dev) {
        qCritical() << "No matched device: sn =" << sn;
        return;
    }
    dev->setDevMode(UvcDevice::DevModeUpgrading);
    locationId = dev->locationId();
    curDev = dev;
    // A weak reference: it lets the job tell the listed camera from one it reopened itself without
    // keeping the listed one alive.
    origDev = dev;
    const uint32_t formats = dev->captureFormats();
    qDebug().noquote() << "Supported stream formats:" << QString::number(formats, 16);
    // Bit 0 stands for MJPEG and wins over bit 1 for YUVS: 3 gives MJPEG, 2 gives YUVS, and 0
    // falls back to MJPEG.
    streamFormat = (formats & 1u)   ? UvcDevice::ImageFormatMjpeg
                   : (formats & 2u) ? UvcDevice::ImageFormatYuvs
                                    : UvcDevice::ImageFormatMjpeg;
    timer = new QTimer;
    connect(timer, &QTimer::timeout, this, &UvcPatchUpgrade::updateProgress);
    // The signal is emitted from the job thread and delivered in the thread this object lives in,
    // because a QTimer can only be started and stopped in its own thread.
    connect(this, &UvcPatchUpgrade::enableTimer, this, &UvcPatchUpgrade::onEnableTimer);
}

UvcPatchUpgrade::~UvcPatchUpgrade() {
    // The timer has no parent and is deleted here, so the destructor has to run in the thread the
    // timer belongs to.
    if (timer) {
        timer->stop();
        delete timer;
        timer = nullptr;
    }
    if (isRunning()) {
        // Set before wait(), because the job's sleeps and loops end by reading this flag.
        aborted_ = true;
        quit();
        if (!wait(kDestroyWaitMs)) {
            // Last resort: the thread is stuck inside a transfer that does not come back.
            terminate();
            // run() disables termination, so terminate() does not cut the thread off and this wait
            // lasts until run() returns. It has no limit because the job uses this object's
            // members until then.
            wait();
        }
    }
}

UvcPatchUpgrade::Stats UvcPatchUpgrade::stats() const {
    Stats s;
    s.fixedWaitMs = fixedWaitMs_;
    s.patchMs = patchMs_;
    s.uploadMs = uploadMs_;
    s.uploadBytes = uploadBytes_;
    s.downloadMs = downloadMs_;
    s.downloadBytes = downloadBytes_;
    return s;
}

void UvcPatchUpgrade::run() {
    // Cancelling this thread would unwind through the patch list's worker threads and through log writes,
    // either of which ends the process: terminate() from the destructor waits for the stop flag instead.
    QThread::setTerminationEnabled(false);
    qDebug() << "Thread =" << QThread::currentThread();
    if (taskType == TaskUpgrade) {
        devUpgrade();
    } else if (taskType == TaskExportLog) {
        QString msg;
        const bool ok = extractLogFromDev(msg);
        // An export reports 1 or 0 with its message, unlike an upgrade, which ends with 100 or a
        // negative code.
        emit progressUpdate(ok ? 1 : 0, msg);
    }
}

void UvcPatchUpgrade::updateProgress() {
    emit progressUpdate(std::min(progress.load(), kProgressMax), QString());
}

void UvcPatchUpgrade::onEnableTimer(bool enable) {
    if (!timer) {
        return;
    }
    if (enable) {
        timer->start(TimeScale::ms(kTimerIntervalMs));
    } else {
        timer->stop();
    }
}

// Load and store are two separate steps, so progress must be changed from one thread at a time;
// the timer's side just reads it.
void UvcPatchUpgrade::addProgress(int n) {
    progress.store(std::min(progress.load() + n, kProgressMax));
}

void UvcPatchUpgrade::setProgress(int value) {
    progress.store(std::min(value, kProgressMax));
}

// The full scaled time is added to fixedWaitMs_ up front, even if aborted_ then cuts the sleep
// short. The caller is not told of the abort, so a loop around this has to test aborted_ itself.
void UvcPatchUpgrade::sleepMs(int ms) {
    int left = TimeScale::ms(ms);
    fixedWaitMs_ += left;
    while (left > 0 && !aborted_) {
        const int slice = std::min(left, kSleepSliceMs);
        QThread::msleep(static_cast<unsigned long>(slice));
        left -= slice;
    }
}

// The slice is rounded up so that there are at most as many sleeps as steps: 1000 ms in 3 steps
// gives slices of 334 ms and 1002 ms in all. Without steps the wait is made of whole seconds, so
// 1500 ms becomes 2000.
void UvcPatchUpgrade::delayMs(int ms, int steps) {
    if (ms < 1) {
        return;
    }
    const int slice = steps > 0 ? (ms + steps - 1) / steps : 1000;
    for (int left = ms; left > 0; left -= slice) {
        sleepMs(slice);
        if (steps > 0) {
            addProgress();
        }
    }
}

// After a failed reopen curDev stays empty, so the remaining rounds return at once. The closing
// report is the failure code whatever the rounds gave.
void UvcPatchUpgrade::test() {
    for (int i = 0; i < 10; ++i) {
        reopenWithDelay(12, -1);
    }
    if (const UvcDevices::DevicePtr now = releaseDevice()) {
        now->setDevMode(UvcDevice::DevModeUvc);
        now->open();
        now->initDev();
    }
    emit progressUpdate(-3, tr(kFailed));
}

bool UvcPatchUpgrade::devUpgrade() {
    if (!curDev) {
        // Nothing to touch; the window still needs its final report to end its wait.
        qCritical() << "upgrade failed";
        emit progressUpdate(-3, tr(kFailed));
        return false;
    }
    for (int busy = 0; curDev->streamIsOccupied();) {
        qWarning() << "streamIsOccupied";
        emit progressUpdate(-2, tr(kBusyWarning));
        sleepMs(kBusyWaitMs);
        if (++busy >= kBusyTries || aborted_) {
            // The job has not closed the camera yet at this point, so this path sets its mode back
            // itself and does not go through finishDevice.
            curDev->setDevMode(UvcDevice::DevModeUvc);
            curDev->initDev();
            curDev.reset();
            emit progressUpdate(-3, tr(kFailed));
            return false;
        }
    }
    emit enableTimer(true);
    setProgress(0);
    const int result = doUpgrade();
    // The timer is switched off before the final report, or a late tick could put a value of 99 or
    // less over it.
    emit enableTimer(false);
    // The camera is released before the outcome is reported. Of the error codes only -2 gets its
    // own text; -1 and -3 both end as the general failure.
    finishDevice(result);
    if (result == -2) {
        qCritical() << "upgrade package is too old";
        emit progressUpdate(-3, tr(kTooOld));
    } else if (result != 0) {
        qCritical() << "upgrade failed";
        emit progressUpdate(-3, tr(kFailed));
    } else {
        qInfo() << "upgrade successfully!";
        emit progressUpdate(100, tr(kSucceeded));
    }
    qDebug() << "Quit Uvc patch upgrade";
    return result == 0;
}

// Gives up the job's device and returns the listed camera only if the list still holds the very
// object the job began with. If the camera was removed or listed anew meanwhile, the result is
// empty and the callers leave the list alone.
UvcDevices::DevicePtr UvcPatchUpgrade::releaseDevice() {
    const UvcDevices::DevicePtr orig = origDev.toStrongRef();
    if (curDev && curDev != orig) {
        curDev->deinitAvCapture();
    }
    curDev.reset();
    sleepMs(500);
    const UvcDevices::DevicePtr now = UvcDevices::get().getDevBySn(sn);
    return now && now == orig ? now : UvcDevices::DevicePtr();
}

void UvcPatchUpgrade::finishDevice(int result) {
    const UvcDevices::DevicePtr now = releaseDevice();
    if (!now) {
        return;
    }
    now->setDevMode(UvcDevice::DevModeUvc);
    if (result == 0) {
        return;
    }
    // A failure leaves three cases: a camera gone from the bus is taken off the list, one the job
    // closed is opened again, and one it never closed, as after a package refused early, stays as
    // it is.
    if (!UvcDevices::get().uvcDeviceExisted(locationId)) {
        qDebug() << "Start to remove device";
        UvcDevices::get().deleteDeviceByLocationId(locationId);
    } else if (listedClosedByJob_) {
        reopenListedAfterFailure(now);
    }
}

// A failed job must not leave the listed camera closed while it is still attached: re-open it as it was,
// or, when the camera restarted meanwhile (its old service is stale), hand the current one to the list as a
// new arrival.
void UvcPatchUpgrade::reopenListedAfterFailure(const UvcDevices::DevicePtr& listed) {
    // open() reports success as 0, while initDev() returns true.
    if (listed->open() == 0 && listed->initDev()) {
        return;
    }
    listed->close();
    UvcDevices::get().deleteDeviceByLocationId(locationId);
    platform::UsbMatch match;
    match.locationId = locationId;
    const QList<platform::UsbServiceRef> found = platform::Platform::bus().services(match);
    if (!found.isEmpty()) {
        emit UvcDevices::get().deviceInserted(found.first());
    }
}

int UvcPatchUpgrade::doUpgrade() {
    emit progressUpdate(0, tr(kStartWarning));
    FirmwareManager* store = FirmwareManager::get(QJsonObject());
    const QString name = store->getLocalLatestFwName();
    if (name.isEmpty()) {
        qCritical() << "Cannot find valid firmware";
        return -1;
    }
    const QString mainPath = store->folder() + name;
    auto mainPkg = std::make_unique<FirmwarePackage>(mainPath, FirmwarePackage::PKG_TYPE_NORMAL);
    if (!mainPkg->verifyFirmware()) {
        qCritical() << "firmware check " << mainPath << "failed";
        return -1;
    }
    const int pkgSoc = mainPkg->socVersion();
    // A package with SoC version 0 is accepted for any camera; otherwise the two versions must be
    // equal.
    if (pkgSoc != 0 && pkgSoc != curDev->socver()) {
        qCritical() << "firmware soc version mismatch" << curDev->socver() << pkgSoc;
        return -1;
    }
    const QString platformName = curDev->devInfo().value(QLatin1String("platform")).toString();
    if (UpgradeGates::packageTooOld(platformName, mainPkg->version())) {
        qCritical() << "Upgrade package is too old";
        return -2;
    }

    const QString ugsysPath = store->folder() + QStringLiteral("Ugsys_") + name;
    std::unique_ptr<FirmwarePackage> ugsys;
    // A package already in the folder is used if it verifies. If not, it is deleted and the second
    // pass generates a new one; when that does not verify either, attempt reaches 2 and the job
    // ends. A failed generation ends it at once.
    for (int attempt = 0;; ++attempt) {
        if (attempt == kUgsysAttempts ||
            (!QFileInfo::exists(ugsysPath) && !mainPkg->generateUgsysFwPackage())) {
            qCritical() << "generateUgsysFwPackage failed";
            return -1;
        }
        ugsys = std::make_unique<FirmwarePackage>(ugsysPath, FirmwarePackage::PKG_TYPE_UGSYS);
        if (ugsys->verifyFirmware()) {
            break;
        }
        qCritical() << "firmware check " << ugsysPath << "failed";
        ugsys.reset();
        QFile::remove(ugsysPath);
    }
    setProgress(kStageUgsysReady);

    const int systype = curDev->systype();
    const bool oldCamera = UpgradeGates::oldCamera(platformName, Util::verStrToUint(curDev->version()));
    // This test comes before the indication message and before any restart, so a refusal here ends
    // the job while the camera still runs its main system.
    if (oldCamera && systype == 1 && !oldRoadPossible()) {
        return -1;
    }
    if (systype == 1) {
        ProtocolMsg::FrmPacket indication;
        indication.head = 0xAA;
        indication.setVersion(0);
        indication.setLength(13);
        indication.flags = 0x12;
        indication.addr = 0xE1;
        indication.setCmd(8, 0x001);
        indication.payload[0] = 1;
        // A failed indication is only logged, and the upgrade goes on after a short pause.
        if (curDev->sendMsgAsyncDirectly(indication) != UvcDevice::NoError) {
            qCritical() << "sendMsgAsyncDirectly failed";
            sleepMs(100);
        }
    } else if (systype != 2) {
        qCritical() << "Unknown device system type" << systype;
        return -1;
    }

    if (oldCamera) {
        if (systype != 1) {
            qCritical() << "Device is not in DevMainSys";
            return -1;
        }
        // A file left by an earlier run is never flashed: only what is extracted now is used.
        const QString ugfs = store->folder() + QStringLiteral("ugfs.bin");
        QFile::remove(ugfs);
        const bool ok = ugsys->extractUpdaterfs(ugfs) && updateUgSysForOldDev(ugfs);
        QFile::remove(ugfs);
        if (!ok) {
            qCritical() << "Update ug_sys failed";
            return -3;
        }
    } else if (systype == 1) {
        // The request is tried up to three times until it returns 0. The 100 ms pause follows a
        // successful try too.
        int rc = -1;
        for (int i = 0; i < kUpgradeRequestTries && rc != 0; ++i) {
            rc = curDev->reqDevUpgrade();
            sleepMs(100);
        }
        if (rc != 0) {
            qDebug() << "reqDevUpgrade failed";
            return -1;
        }
        qDebug() << "===============" << progress.load();
        if (!reopenIntoUpgradeSystem(7, 5)) {
            qCritical() << "reopenWithDelay failed";
            sleepMs(100);
            return -3;
        }
        qDebug() << "===============" << progress.load();
        sleepMs(1000);
        bool whole = false;
        // With MJPEG the version is not asked for and the package goes through updateSysForNewDev.
        // With the other format, an upgrade program at or below kWholeUploadVersion takes
        // updateUpgradeSystemDirectly instead.
        if (streamFormat != UvcDevice::ImageFormatMjpeg) {
            const uint32_t version = curDev->getUpgradeProgramVer();
            qDebug().noquote() << "Upgrade program version:" << QString::number(version, 16);
            whole = UpgradeGates::wholePackage(version);
        }
        if (whole) {
            if (!updateUpgradeSystemDirectly(ugsys.get())) {
                qCritical() << "Update ug_sys failed";
                ugsys.reset();
                QFile::remove(ugsysPath);
                return -3;
            }
        } else if (!updateSysForNewDev(ugsys.get())) {
            qCritical() << "Update upgrade system failed";
            return -3;
        }
    }

    qDebug() << "===============" << progress.load();
    setProgress(kStageMain);
    ugsys.reset();
    QFile::remove(ugsysPath);
    qInfo() << "Enter upgrade system, progress:" << progress.load();

    // A camera found with system type 2 skipped the branches above and has not been reopened yet.
    // That is done here, with the marker check, before the main package is written.
    if (!reopened_) {
        if (!reopenIntoUpgradeSystem(2, -1)) {
            qCritical() << "reopenWithDelay failed";
            sleepMs(100);
            return -3;
        }
        setProgress(kStageMain);
    }
    if (!updateSysForNewDev(mainPkg.get())) {
        qCritical() << "Update main system failed";
        return -3;
    }
    curDev->setSystype(1);
    qInfo() << "Upgrade done, progress:" << progress.load();
    setProgress(kProgressMax);
    mainPkg.reset();
    // The main package is deleted only after success; when writing it fails, it stays in the
    // folder for another try.
    QFile::remove(mainPath);
    return 0;
}

// steps counts the progress steps of the whole call, the last one falling after the reopen. For 7
// seconds and 5 steps the slice is (7000 + 3) / 4 = 1750 ms, which makes four sleeps with a step
// each and the fifth step at the end. With -1 progress is left alone.
bool UvcPatchUpgrade::reopenWithDelay(int seconds, int steps) {
    if (!curDev) {
        qCritical() << "device cannot be null";
        return false;
    }
    const UvcDevices::DevicePtr orig = origDev.toStrongRef();
    curDev->close();
    // Set only when the listed device itself is closed; finishDevice reads the flag to decide
    // whether that one needs opening again.
    if (curDev == orig) {
        listedClosedByJob_ = true;
    }
    qInfo() << "Close device and sleep" << seconds << "seconds";
    int total = seconds * 1000;
    const int slice = steps >= 2 ? (total + steps - 2) / (steps - 1) : 1000;
    while (seconds > 0 && total > 0) {
        sleepMs(slice);
        total -= slice;
        if (steps >= 2) {
            addProgress();
        }
    }
    qInfo() << "Sleep done and try to reopen device";
    if (curDev != orig) {
        curDev->deinitAvCapture();
    }
    curDev.reset();
    sleepMs(1000);
    qInfo() << "reopen device";
    sleepMs(1000);
    UvcDevice* raw = UvcDevices::get().uvcDeviceWithLocationId(locationId);
    // A camera that is slow to come back gets up to three more lookups, each after 2 s, so about 6
    // s on top of the waits above.
    for (int i = 0; !raw && i < kReopenTries && !aborted_; ++i) {
        sleepMs(2000);
        raw = UvcDevices::get().uvcDeviceWithLocationId(locationId);
    }
    if (!raw) {
        qCritical() << "new UvcDevice failed";
        return false;
    }
    if (orig) {
        raw->setDevInfo(orig->devInfo());
    }
    raw->setDevMode(UvcDevice::DevModeUpgrading);
    // Each reopen gives a new device object, so the frame signal has to be connected again, or a
    // download would fill no slots.
    connect(raw, &UvcDevice::streamVideoData, this, &UvcPatchUpgrade::onStreamVideoData,
            Qt::QueuedConnection);
    // curDev takes ownership of the raw pointer here. It must not be wrapped a second time, and a
    // return between the lookup and this line would lose the object.
    curDev = UvcDevices::DevicePtr(raw);
    reopened_ = true;
    if (steps > 0) {
        addProgress();
    }
    return true;
}

// The marker is asked for only if the reopen worked, because upgradeSystemAnswers uses curDev
// without testing it.
bool UvcPatchUpgrade::reopenIntoUpgradeSystem(int seconds, int steps) {
    return reopenWithDelay(seconds, steps) && upgradeSystemAnswers();
}

// The request only says a frame was moved; a camera that ignored it still runs its main system, where
// these selectors change settings. So nothing is sent before the upgrade system's marker answers.
bool UvcPatchUpgrade::upgradeSystemAnswers() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            sleepMs(1000);
        }
        // Cleared for each of the two attempts, so bytes left from the first cannot pass for an
        // answer to the second.
        uint8_t block[UpgradeBlocks::kBlockLen] = {};
        if (curDev->transFileMagicGet(block) &&
            UpgradeBlocks::marker(block) == UpgradeBlocks::Marker::UpgradeSystem) {
            return true;
        }
    }
    qCritical() << "upgrade system does not answer";
    return false;
}

}  // namespace pc
}  // namespace zava
