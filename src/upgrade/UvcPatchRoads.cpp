/*
 * Upgrades a camera by one of two routes. The patch route uploads a compressed header, downloads
 * an image from the camera, computes the difference to the package on the host, uploads that list
 * and lets the camera apply it. The direct route uploads the package file itself. Both then free
 * the camera's source, rename the firmware and wait for the camera to leave the bus; an
 * upgrade-system package finally needs the camera reopened. Steps run strictly in order on curDev,
 * and a failed step ends the route, except for shell lines, whose failures are logged.
 */
#include "comm/TimeScale.h"
#include "package/FirmwarePackage.h"
#include "package/UpgradePkgPatchList.h"
#include "upgrade/UvcPatchUpgrade.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>

#include <cstring>

namespace zava {
namespace pc {

using namespace UpgradeBlocks;

namespace {

// Lowest upgrade program version accepted when the stream format is not MJPEG.
constexpr uint32_t kStreamTypeVersion = 0x01011901;
// The first check has no pause before it, so 60 checks span about 59 pauses of one second.
constexpr int kBspatchChecks = 60;
constexpr int kBspatchPollMs = 1000;
// 60 cycles allow roughly two minutes at 2000 ms and three minutes at 3000 ms, plus the time the
// reads take.
constexpr int kLeaveCycles = 60;
constexpr int kUgsysCycleMs = 2000;
constexpr int kMainCycleMs = 3000;
constexpr int kUgsysCeiling = 21;
constexpr int kMainCeiling = 98;
constexpr int kCommandSleepMs = 300;

}  // namespace

// Ends in a slash because callers append bare file names.
QString UvcPatchUpgrade::storeFolder() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/firmware/");
}

// Uses curDev without a null test; both upgrade routes make that test before they send anything.
bool UvcPatchUpgrade::sendCommand(uint8_t* block, const char* failure) {
    if (!curDev->ugUpCmd(block)) {
        qCritical() << failure;
        return false;
    }
    return true;
}

// Returns nothing, so a failed cleanup line cannot stop an upgrade. A line that shellLine()
// rejects is not sent.
void UvcPatchUpgrade::shell(const char* text) {
    qDebug() << text;
    uint8_t block[kBlockLen];
    if (!shellLine(block, text) || !curDev->ugSyscall(block)) {
        qCritical() << "ugSyscall failed:" << text;
    }
}

bool UvcPatchUpgrade::freeSource() {
    uint8_t block[kBlockLen];
    command(block, UG_UVC_UP_CMD_FREE_SOURCE);
    if (!sendCommand(block, "UG_UVC_UP_CMD_FREE_SOURCE failed")) {
        return false;
    }
    // Gives the camera a pause before the caller's next command; a failed command returns without
    // it.
    sleepMs(kCommandSleepMs);
    return true;
}

bool UvcPatchUpgrade::renameFw(FirmwarePackage* pkg) {
    uint8_t block[kBlockLen];
    renameCommand(block, uint8_t(pkg->getDeviceType()), pkg->version());
    return sendCommand(block, "UG_UVC_UP_CMD_RENAME_FW failed");
}

// Nothing is freed or renamed unless the camera reports the patching finished.
bool UvcPatchUpgrade::watchBspatch() {
    uint8_t state[kBlockLen] = {};
    for (int check = 0;; ++check) {
        if (check > 0) {
            pollSleep(kBspatchPollMs);
        }
        // Clears the two bytes judged below, so they cannot carry over from the previous round.
        state[0] = 0;
        state[1] = 0;
        if (!curDev->ugUpCmdState(state)) {
            qCritical() << "get bspatch state failed";
            return false;
        }
        // The first byte must name the patch command; otherwise the second byte is not read as a
        // patch state.
        if (state[0] != UG_UVC_UP_CMD_BSPATCH) {
            qCritical() << "invalid bspatch state data[0] " << state[0];
            return false;
        }
        if (check == 0) {
            qInfo() << "start bspatch fw successfully";
        }
        // Idle counts as failure because the patch command was sent before this loop began. A
        // value outside the three cases means keep polling.
        switch (state[1]) {
            case kBspatchIdle:
                qCritical() << "bspatch state idle";
                return false;
            case kBspatchFailed:
                qCritical() << "bspatch state failed";
                return false;
            case kBspatchDone:
                qInfo() << "bspatch fw successfully";
                return true;
            default:
                break;
        }
        // Tested after the reply is judged, so a finished patch still succeeds on the 60th check
        // or when an abort has been requested. An abort ends with the same timeout message.
        if (check + 1 == kBspatchChecks || aborted_) {
            qCritical() << "bspatch state timeout";
            return false;
        }
    }
}

bool UvcPatchUpgrade::readMarkerOnce(uint8_t* block) {
    std::memset(block, 0, kBlockLen);
    return curDev->transFileMagicGet(block) && marker(block) != Marker::None;
}

// The camera answers its marker while it installs; afterwards it restarts and leaves the bus. A failed
// read while a device is still at the location is read once more before it counts as "left".
bool UvcPatchUpgrade::waitCameraLeaves(int cycleMs, int progressCeiling, const QElapsedTimer& clock) {
    uint8_t block[kBlockLen];
    // An abort leaves the loop too and returns false through the timeout path below.
    for (int cycle = 0; cycle < kLeaveCycles && !aborted_; ++cycle) {
        if (cycle == 0) {
            sleepMs(cycleMs / 2);
            sleepMs(cycleMs / 2);
        } else {
            pollSleep(cycleMs);
        }
        // The ceiling stops the steps, not the wait: at 21 of 21 the loop goes on polling without
        // adding progress.
        if (progress.load() < progressCeiling) {
            addProgress();
        }
        std::memset(block, 0, kBlockLen);
        const bool read = curDev->transFileMagicGet(block);
        if (read && marker(block) != Marker::None) {
            continue;
        }
        // A successful read without a marker counts as "left" at once, as does a failed read with
        // no device at the location. The second read guards against one failed transfer being
        // taken for the restart.
        if (!read && UvcDevices::get().uvcDeviceExisted(locationId)) {
            pollSleep(1000);
            if (readMarkerOnce(block)) {
                continue;
            }
        }
        qInfo() << "upgrade take" << clock.elapsed() << "ms";
        return true;
    }
    qInfo() << "timeout upgrade take" << clock.elapsed() << "ms";
    qCritical() << "upgrade timeout";
    return false;
}

bool UvcPatchUpgrade::updateSysForNewDev(FirmwarePackage* pkg) {
    QElapsedTimer clock;
    clock.start();
    if (!curDev || !pkg) {
        qCritical() << "device cannot be null";
        return false;
    }
    // Chooses between main firmware and the upgrade system: the shares, the wait's cycle and
    // ceiling, and whether the camera is reopened at the end.
    const bool isMain = pkg->type() == FirmwarePackage::PKG_TYPE_NORMAL;
    const QString folder = storeFolder();

    QString head = folder + QStringLiteral("fwheader.bin");
    // Filled while the header is built and used later as the bounds of the patch list, so both
    // describe the same package layout.
    QList<quint32> offsets;
    if (!pkg->generateFwPatchHead(head, offsets)) {
        qCritical() << "generate patch file header failed";
        return false;
    }
    QString packedHead = head + QStringLiteral(".lzma");
    const bool compressed = fileCompress(head, packedHead);
    // Removed before the result is tested, so a failed compression leaves no header behind. The
    // packed header and the patch list are handled the same way after their uploads.
    QFile::remove(head);
    if (!compressed) {
        qCritical() << "compress failed" << head;
        return false;
    }
    QString fwTarget = QString::fromLatin1(kFwPath);
    const bool headSent = fileUploadByUvc(packedHead, fwTarget, true, -1);
    QFile::remove(packedHead);
    if (!headSent) {
        qCritical() << "fileUploadByUvc failed" << packedHead;
        return false;
    }

    uint8_t streamType = 0;
    // MJPEG keeps type 0 and skips the version query; another format needs an upgrade program new
    // enough to know the stream type command.
    if (streamFormat != UvcDevice::ImageFormatMjpeg) {
        const uint32_t version = curDev->getUpgradeProgramVer();
        qDebug().noquote() << "Upgrade program version:" << QString::number(version, 16);
        if (version < kStreamTypeVersion) {
            qCritical() << "";
            return false;
        }
        streamType = uint8_t(streamFormat);
    }
    uint8_t block[kBlockLen];
    // Sent for MJPEG as well, and ahead of the download that follows.
    commandWithByte(block, UG_UVC_UP_CMD_STREAM_TYPE, streamType);
    if (!sendCommand(block, "UG_UVC_UP_CMD_STREAM_TYPE failed")) {
        return false;
    }

    const QString image = folder + QStringLiteral("devFw.bin");
    // Names the same camera path the header was uploaded to, and passes the package's total size
    // as the length.
    if (!fileDownloadByUvc(fwTarget, image, int(pkg->totalSize()), true)) {
        qCritical() << "download fwpkg failed";
        QFile::remove(image);
        return false;
    }
    qDebug() << "===============" << progress.load();
    const QString list = folder + QStringLiteral("patch.bin");
    QList<uint32_t> bounds;
    for (quint32 o : offsets) {
        bounds.append(o);
    }
    // The downloaded image is the old side of the difference and the package file the new side.
    if (!bspatchListGenerate(image, pkg->path(), list, bounds, isMain ? 10 : 2)) {
        qCritical() << "generate bsdiff patch list failed" << image << pkg->path();
        QFile::remove(image);
        QFile::remove(list);
        return false;
    }
    qDebug() << "===============" << progress.load();
    QFile::remove(image);
    qInfo() << "bsdiff successfully" << image << pkg->path();
    const qint64 listSize = QFileInfo(list).size();
    // A large list is logged but still sent: for a package of 40 MB the message appears above 20
    // MB.
    if (listSize > qint64(pkg->totalSize() / 2)) {
        qCritical() << "How can be fw bs patch so large " << listSize;
    }
    qInfo() << "firmware package bspatch size" << listSize;

    QString listLocal = list;
    QString listTarget = QString::fromLatin1(kPatchListPath);
    const bool listSent = fileUploadByUvc(listLocal, listTarget, false, isMain ? 28 : 8);
    QFile::remove(list);
    if (!listSent) {
        qCritical() << "fileUploadByUvc failed" << list;
        return false;
    }
    qDebug() << "===============" << progress.load();
    sleepMs(kCommandSleepMs);

    // Names the path the list was just uploaded to, so the upload has to be complete first.
    bspatchCommand(block, QByteArray(kPatchListPath));
    if (!sendCommand(block, "UG_UVC_UP_CMD_BSPATCH failed")) {
        return false;
    }
    // watchBspatch() takes an idle answer for a failure, so the first read is held back briefly
    // after the command.
    sleepMs(100);
    if (!watchBspatch()) {
        return false;
    }
    qInfo() << "bspatch fw end successfully";
    addProgress();
    qDebug() << "===============" << progress.load();
    sleepMs(kCommandSleepMs);
    if (!freeSource()) {
        return false;
    }
    // The list is removed after the patching is reported finished, since the camera works from it
    // until then.
    shell(kShellRemovePatchList);
    sleepMs(kCommandSleepMs);
    shell(kShellDropCaches);
    if (!renameFw(pkg)) {
        return false;
    }
    qInfo() << "upgrade take" << clock.elapsed() << "ms";
    // Set before the wait, because the restart can come during it. origDev is a weak reference,
    // and a device object already gone is skipped.
    if (isMain) {
        // The list handles the coming restart as a normal departure and arrival.
        if (const UvcDevices::DevicePtr orig = origDev.toStrongRef()) {
            orig->setDevMode(UvcDevice::DevModeUvc);
        }
    }
    if (!waitCameraLeaves(isMain ? kMainCycleMs : kUgsysCycleMs, isMain ? kMainCeiling : kUgsysCeiling,
                          clock)) {
        return false;
    }
    // Main firmware is finished once the camera has left. The upgrade system has to be opened
    // again, and progress jumps to 21 even if the camera left after a few cycles.
    if (!isMain) {
        setProgress(kUgsysCeiling);
        sleepMs(2000);
        if (!reopenIntoUpgradeSystem(18, 6)) {
            qCritical() << "reopenWithDelay failed";
            return false;
        }
    }
    return true;
}

// Needs no header, download or patch list, so there is no patch state to watch and no list to
// remove on the camera. From freeSource() on, the order matches the patch route.
bool UvcPatchUpgrade::updateUpgradeSystemDirectly(FirmwarePackage* pkg) {
    QElapsedTimer clock;
    clock.start();
    if (!curDev || !pkg) {
        qCritical() << "device cannot be null";
        return false;
    }
    QString local = pkg->path();
    QString target = QString::fromLatin1(kFwPath);
    if (!fileUploadByUvc(local, target, false, 12)) {
        qCritical() << "fileUploadUvcTrans failed" << local;
        return false;
    }
    if (!freeSource()) {
        return false;
    }
    shell(kShellDropCaches);
    if (!renameFw(pkg)) {
        return false;
    }
    // The rename comes before this wait, as in the patch route; if it fails, the method returns
    // without waiting for a restart.
    if (!waitCameraLeaves(kUgsysCycleMs, kUgsysCeiling, clock)) {
        return false;
    }
    setProgress(kUgsysCeiling);
    sleepMs(2000);
    if (!reopenIntoUpgradeSystem(16, 6)) {
        qCritical() << "reopenWithDelay failed";
        return false;
    }
    return true;
}

bool UvcPatchUpgrade::bspatchListGenerate(QString oldPath, QString newPath, const QString& out,
                                          QList<uint32_t>& offsets, int share) {
    QElapsedTimer clock;
    clock.start();
    // The address of aborted_ is passed, not its value, so an abort raised during the long
    // computation can be seen there.
    const bool ok = UpgradePkgPatchList::generate(
        oldPath, newPath, out, offsets, share, [this] { addProgress(); }, 0, &aborted_);
    // Adds up over calls, and failed runs count too.
    patchMs_ += clock.elapsed();
    return ok;
}

}  // namespace pc
}  // namespace zava
