#include "package/FirmwareManager.h"

#include "comm/GlobalParams.h"
#include "comm/Util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace zava {
namespace pc {

namespace {

QString versionIn(const QString& name) {
    static const QRegularExpression re(QStringLiteral("([0-9]+\\.){3}[0-9]+"));
    const QRegularExpressionMatch match = re.match(name);
    return match.hasMatch() ? match.captured(0) : QString();
}

}  // namespace

FirmwareManager* FirmwareManager::get(const QJsonObject& info) {
    static FirmwareManager instance;
    // Callers share one object, so a pointer obtained earlier also points to the new product from
    // here on.
    instance.updateParam(info);
    return &instance;
}

void FirmwareManager::updateParam(QJsonObject info) {
    // One missing key discards the whole of info, so a prefix never mixes two sources.
    if (!info.contains("product") || !info.contains("branch") || !info.contains("platform"))
        info = GlobalParams::get().getProductInfo();
    // The closing underscore ends the platform name: "P_B_X1_" does not match a file for X10.
    prefix_ = info.value("product").toString() + '_' + info.value("branch").toString() + '_' +
              info.value("platform").toString() + '_';
    folder_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/firmware" + "/";
    QDir().mkpath(folder_);
}

QStringList FirmwareManager::candidates() const {
    // Files only: a folder that happens to carry the prefix is not a package.
    return QDir(folder_).entryList(QStringList{prefix_ + "*"}, QDir::Files, QDir::Name | QDir::IgnoreCase);
}

QString FirmwareManager::getLocalLatestFwName() {
    quint32 bestVersion = 0;
    QString bestName;
    for (const QString& name : candidates()) {
        const QString ver = versionIn(name);
        if (ver.isEmpty())
            continue;
        const quint32 packed = Util::verStrToUint(ver);
        if (packed > bestVersion) {
            bestVersion = packed;
            // Among equal versions, a release name takes over from whatever was held, and a test
            // name only from a debug one. Otherwise the earlier name stays.
            bestName = name;
        } else if (packed == bestVersion) {
            if (name.contains(QLatin1String("release")))
                bestName = name;
            else if (name.contains(QLatin1String("test")) && bestName.contains(QLatin1String("debug")))
                bestName = name;
        }
    }
    return bestName;
}

qint64 FirmwareManager::getLocalLatestFwSize() {
    const QString name = getLocalLatestFwName();
    // Without this test, an empty name would give the size of the folder entry itself.
    return name.isEmpty() ? 0 : QFileInfo(folder_ + name).size();
}

QString FirmwareManager::getLocalLatestFwVersion() {
    return versionIn(getLocalLatestFwName());
}

void FirmwareManager::deleteOldFirmware() {
    deleteAllFirmwareExcept(getLocalLatestFwName());
}

void FirmwareManager::deleteAllFirmwareExcept(const QString& name) {
    for (const QString& candidate : candidates()) {
        if (candidate == name)
            continue;
        // Also a twin name that is a link, dangling or not: it would block the next twin.
        QFile::remove(folder_ + "Ugsys_" + candidate);
        QFile::remove(folder_ + candidate);
    }
}

void FirmwareManager::deleteAllFirmware() {
    // No file has an empty name, so nothing is spared.
    deleteAllFirmwareExcept(QString());
}

void FirmwareManager::deleteFirmware(const QString& name) {
    // Only a file of the store itself.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return;
    const QString path = folder_ + name;
    if (QFile::exists(path))
        QFile::remove(path);
}

}  // namespace pc
}  // namespace zava
