#include "comm/TimeScale.h"
#include "upgrade/UvcPatchUpgrade.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>

#include <cstring>

namespace zava {
namespace pc {

using namespace UpgradeBlocks;

namespace {

constexpr uint32_t kStreamTypeVersion = 0x01011901;
constexpr char kCameraLogPath[] = "/log/zava_log.tar.gz";
constexpr char kReboot[] = "reboot";

const char kBusyWarning[] = QT_TRANSLATE_NOOP(
    "zava::pc::UvcPatchUpgrade", "Warning: Please close any other programs that might use device!");

}  // namespace

// The serial number comes from the camera: only a plain name part may reach the file name.
QString UvcPatchUpgrade::logFileSerial(const QString& serial) {
    QString out = serial;
    for (QChar& ch : out) {
        const ushort u = ch.unicode();
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                           u == '_' || u == '-';
        if (!plain) {
            ch = QLatin1Char('_');
        }
    }
    return out;
}

QString UvcPatchUpgrade::logArchivePath(const QString& serial, const QDateTime& when) {
    const QString ts = when.toString(QStringLiteral("yyyyMMdd_hhmmss_"));
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/log/") +
           QStringLiteral("%1zava_log_%2.tar.gz").arg(ts, logFileSerial(serial));
}

bool UvcPatchUpgrade::extractLogFromDev(QString& msg) {
    msg.clear();
    // "reboot" on selector 3 means a setting in the main system: only a camera known to run its upgrade
    // system gets it.
    bool inUpgradeSystem = false;
    if (!curDev) {
        qCritical() << "No matched device: sn =" << sn;
        return false;
    }
    const int systype = curDev->systype();
    if (curDev->streamIsOccupied()) {
        qWarning() << "streamIsOccupied";
        msg = tr(kBusyWarning);
        inUpgradeSystem = systype == 2;
        return logCleanUp(inUpgradeSystem);
    }
    if (systype == 1) {
        curDev->cameraPrepareLog();
        sleepMs(1000);
        // A request whose answer was lost may still have moved the camera: the re-open tells.
        curDev->reqDevUpgrade();
        if (!reopenWithDelay(7, -1)) {
            qCritical() << "reopenWithDelay failed";
            sleepMs(100);
            return logCleanUp(false);
        }
    } else if (systype == 2) {
        if (!reopenWithDelay(2, -1)) {
            qCritical() << "reopenWithDelay failed";
            sleepMs(100);
            return logCleanUp(false);
        }
    } else {
        qCritical() << "Unknown device system type" << systype;
        return logCleanUp(false);
    }
    if (!upgradeSystemAnswers()) {
        return logCleanUp(false);
    }
    inUpgradeSystem = true;

    uint8_t value = 0;
    if (streamFormat != UvcDevice::ImageFormatMjpeg) {
        const uint32_t version = curDev->getUpgradeProgramVer();
        qDebug().noquote() << "Upgrade program version:" << QString::number(version, 16);
        if (version < kStreamTypeVersion) {
            return logCleanUp(inUpgradeSystem);
        }
        value = uint8_t(streamFormat);
    }
    uint8_t block[kBlockLen];
    commandWithByte(block, UG_UVC_UP_CMD_STREAM_TYPE, value);
    if (!sendCommand(block, "UG_UVC_UP_CMD_STREAM_TYPE failed")) {
        return logCleanUp(inUpgradeSystem);
    }
    commandWithByte(block, UG_UVC_UP_CMD_PACK_LOG, value);
    if (!sendCommand(block, "UG_UVC_UP_CMD_PACK_LOG failed")) {
        return logCleanUp(inUpgradeSystem);
    }
    sleepMs(2000);
    std::memset(block, 0, 6);
    if (!curDev->ugUpCmdState(block)) {
        qCritical() << "get UG_UVC_UP_CMD_PACK_LOG state failed";
        return logCleanUp(inUpgradeSystem);
    }
    if (block[0] != UG_UVC_UP_CMD_PACK_LOG) {
        qCritical() << "invalid UG_UVC_UP_CMD_PACK_LOG state data[0] " << block[0];
        return logCleanUp(inUpgradeSystem);
    }
    const uint32_t size = le32(block + 1);
    if (size == 0 || size > uint32_t(UvcDownloadSlots::kMaxFileLen)) {
        qCritical() << "Get log file size failed" << size;
        return logCleanUp(inUpgradeSystem);
    }
    const QString archive = logArchivePath(sn, QDateTime::currentDateTime());
    QDir().mkpath(QFileInfo(archive).absolutePath());
    if (!fileDownloadByUvc(QString::fromLatin1(kCameraLogPath), archive, int(size), false)) {
        qCritical() << "download failed";
        return logCleanUp(inUpgradeSystem);
    }
    lastLogArchive_ = archive;
    if (const UvcDevices::DevicePtr orig = origDev.toStrongRef()) {
        orig->setDevMode(UvcDevice::DevModeUvc);
    }
    uint8_t reboot[kBlockLen];
    if (!shellLine(reboot, kReboot) || !curDev->ugSyscall(reboot)) {
        qCritical() << "ugSyscall failed:" << kReboot;
        return logCleanUp(inUpgradeSystem);
    }
    sleepMs(1000);
    if (curDev != origDev.toStrongRef()) {
        curDev->deinitAvCapture();
    }
    curDev.reset();
    return true;
}

bool UvcPatchUpgrade::logCleanUp(bool inUpgradeSystem) {
    const UvcDevices::DevicePtr orig = origDev.toStrongRef();
    if (orig) {
        orig->setDevMode(UvcDevice::DevModeUvc);
    }
    if (curDev) {
        curDev->deinitAvCapture();
        if (inUpgradeSystem) {
            shell(kReboot);
        }
        if (curDev == orig) {
            curDev.reset();
            return false;
        }
        curDev.reset();
    }
    sleepMs(1000);
    const UvcDevices::DevicePtr now = UvcDevices::get().getDevBySn(sn);
    if (now && now == orig) {
        if (!UvcDevices::get().uvcDeviceExisted(locationId)) {
            qDebug() << "Start to remove device";
            UvcDevices::get().deleteDeviceByLocationId(locationId);
        } else if (listedClosedByJob_ && !inUpgradeSystem) {
            // No restart is coming: the camera is still in its main system behind a closed object.
            reopenListedAfterFailure(now);
        }
    }
    return false;
}

}  // namespace pc
}  // namespace zava
