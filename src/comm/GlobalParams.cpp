#include "comm/GlobalParams.h"

#include "comm/AppPaths.h"
#include "comm/Util.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QMetaType>
#include <QRecursiveMutex>
#include <QSettings>
#include <QSysInfo>
#include <QtDebug>

#include <algorithm>

namespace zava {
namespace pc {

namespace {

// Fixed key of the machine-id hash: the id means something only to this tool.
const char kMachineIdKey[] = "QUORIX_DoDodu/pc_seqid/1";

const char kProductOfTool[] = "Quorix_dododu_pc";

constexpr int kIdleStepMs = 500;
constexpr int kIdleLimitMs = 180000;

// How many dev_info entries a file can hold: the highest numbered entry it has, and never fewer than a full
// list. A hand-edited size far above the entries present would otherwise fill memory with empty cameras.
int devInfoReadLimit(QSettings& s) {
    int highest = GlobalParams::kMaxDevInfos;
    s.beginGroup("dev_info");
    const QStringList entries = s.childGroups();
    s.endGroup();
    for (const QString& entry : entries) {
        bool isNumber = false;
        const int n = entry.toInt(&isNumber);
        if (isNumber) {
            highest = std::max(highest, n);
        }
    }
    return highest;
}

QString networkOf(const QString& ip) {
    return ip.left(ip.lastIndexOf(QLatin1Char('.')));
}

}  // namespace

GlobalParams::GlobalParams() : GlobalParams(AppPaths::mainSettingsFile()) {}

GlobalParams::GlobalParams(const QString& settingsPath) : QObject(nullptr), ipPoolLimit_(20) {
    mutex_ = new QRecursiveMutex;
    // Without a data-directory copy this is the installation's file, and it is written back there.
    settings_ = new QSettings(settingsPath, QSettings::IniFormat);
    initParams();
    qRegisterMetaType<GlobalParams::UgProgressEnum>("GlobalParams::UgProgressEnum");
    buildIpPool();
}

GlobalParams::~GlobalParams() {
    saveParams();
    ipPool_.clear();
    delete settings_;
    delete mutex_;
}

QString GlobalParams::applicationMachineId() {
    const QByteArray id = QSysInfo::machineUniqueId();
    if (id.isEmpty()) {
        return QString();
    }
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, QByteArray(kMachineIdKey));
    mac.addData(id);
    return QString::fromLatin1(mac.result().left(16).toHex());
}

QString GlobalParams::settingsPath() const {
    return settings_->fileName();
}

void GlobalParams::initParams() {
    QSettings& s = *settings_;

    s.beginGroup("cloud_server");
    fwQueryUrl = s.value("fw_query_url", QString::fromLatin1(kDefaultUpdateQueryUrl)).toString();
    s.endGroup();

    s.beginGroup("local_server");
    hostIp = s.value("host_ip", "192.168.88.20").toString();
    hostIpPrefix = s.value("host_ip_prefix", "192.168.").toString();
    hostIpSegEnd = s.value("host_ip_seg_end", 128).toInt();
    hostIpSegStart = s.value("host_ip_seg_start", 89).toInt();
    hostPort = quint16(s.value("host_port", 10086).toInt());
    s.endGroup();

    s.beginGroup("product_info");
    devicePort = quint16(s.value("device_port", 10086).toInt());
    branch = s.value("branch", "PX_E").toString();
    platform = s.value("platform", "Hi3516DV300").toString();
    product = s.value("product", "Quorix_dulo_2P").toString();
    seqid = s.value("seqid", "").toString();
    status = s.value("status", "debug").toString();
    version = s.value("version", "0.0.0.0").toString();
    s.endGroup();

    s.beginGroup("gimbal_ctrl");
    presetSpeedRef = s.value("preset_speed_ref", 20.0).toDouble();
    ctrlSpeedRef = s.value("ctrl_speed_ref", 30.0).toDouble();
    s.endGroup();

    // Every entry is kept, even beyond the limit that applies when cameras are added.
    const int devLimit = devInfoReadLimit(s);
    const int devCount = std::min(s.beginReadArray("dev_info"), devLimit);
    for (int i = 0; i < devCount; ++i) {
        s.setArrayIndex(i);
        DevInfo info;
        info.name = s.value("dev_name", QString::number(i)).toString();
        info.sn = s.value("dev_sn", "null").toString();
        info.firstSeen = s.value("dev_time", 0).toLongLong();
        info.focusMode = s.value("focus_mode", 0).toUInt();
        const int presetCount = std::min(s.beginReadArray("dev_prepset"), kPresetCount);
        for (int k = 0; k < presetCount; ++k) {
            s.setArrayIndex(k);
            PrePosParam& p = info.presets[k];
            p.x = qint16(s.value("prepset_x", 0).toInt());
            p.y = qint16(s.value("prepset_y", 0).toInt());
            p.z = qint16(s.value("prepset_z", 0).toInt());
            p.name = s.value("name", QObject::tr("Preset Location ") + QString::number(k + 1)).toString();
            p.zoom = s.value("zoom", 1.0).toDouble();
            p.used = s.value("used", false).toBool();
        }
        s.endArray();
        devInfos_.append(info);
    }
    s.endArray();

    s.beginGroup("language");
    languageType = s.value("language_type", -1).toInt();
    s.endGroup();

    s.beginGroup("software_pc");
    pcBranch = s.value("pc_branch", "PX_E").toString();
    pcPlatform = s.value("pc_platform", "Win_x64").toString();
    pcStatus = s.value("pc_status", "release").toString();
    pcMacosMonterey = s.value("pc_macos_monterey", false).toBool();
    autoFramingTips = s.value("auto_framing_tips", false).toBool();
    remoteCtrlTips = s.value("remote_ctrl_tips", false).toBool();
    s.endGroup();
    pcSeqid = applicationMachineId();

    s.beginGroup("others");
    ugInfoType = s.value("ug_info_type", 0).toInt();
    font = s.value("font", "Montserrat-Regular.ttf").toString();
    shortcutRange = s.value("shortcut_range", 0).toInt();
    shortcutExt = s.value("shortcut_ext", false).toBool();
    fallbackEnable = s.value("fallback_enable", true).toBool();
    upgradeMethod = s.value("upgrade_method", 0).toInt();
    s.endGroup();
}

void GlobalParams::saveParams() {
    QMutexLocker locker(mutex_);
    QSettings& s = *settings_;

    s.beginGroup("cloud_server");
    s.setValue("fw_query_url", fwQueryUrl);
    s.endGroup();

    s.beginGroup("local_server");
    s.setValue("host_ip", hostIp);
    s.setValue("host_ip_prefix", hostIpPrefix);
    s.setValue("host_ip_seg_end", hostIpSegEnd);
    s.setValue("host_ip_seg_start", hostIpSegStart);
    s.setValue("host_port", int(hostPort));
    s.endGroup();

    s.beginGroup("product_info");
    s.setValue("device_port", int(devicePort));
    s.setValue("branch", branch);
    s.setValue("platform", platform);
    s.setValue("product", product);
    s.setValue("seqid", seqid);
    s.setValue("status", status);
    s.setValue("version", version);
    s.endGroup();

    s.beginGroup("gimbal_ctrl");
    s.setValue("preset_speed_ref", presetSpeedRef);
    s.setValue("ctrl_speed_ref", ctrlSpeedRef);
    s.endGroup();

    // Rewriting an array leaves entries above the new size in the file; drop the old array first so the
    // file holds exactly what is remembered.
    s.remove("dev_info");
    s.beginWriteArray("dev_info", devInfos_.size());
    for (int i = 0; i < devInfos_.size(); ++i) {
        const DevInfo& info = devInfos_.at(i);
        s.setArrayIndex(i);
        s.setValue("dev_name", info.name);
        s.setValue("dev_sn", info.sn);
        s.setValue("dev_time", qint64(info.firstSeen));
        s.setValue("focus_mode", int(info.focusMode));
        s.beginWriteArray("dev_prepset", kPresetCount);
        for (int k = 0; k < kPresetCount; ++k) {
            const PrePosParam& p = info.presets[k];
            s.setArrayIndex(k);
            s.setValue("prepset_x", int(p.x));
            s.setValue("prepset_y", int(p.y));
            s.setValue("prepset_z", int(p.z));
            s.setValue("name", p.name);
            s.setValue("zoom", p.zoom);
            s.setValue("used", p.used);
        }
        s.endArray();
    }
    s.endArray();

    s.beginGroup("language");
    s.setValue("language_type", languageType);
    s.endGroup();

    s.beginGroup("software_pc");
    s.setValue("pc_branch", pcBranch);
    s.setValue("pc_platform", pcPlatform);
    s.setValue("pc_status", pcStatus);
    s.setValue("pc_macos_monterey", pcMacosMonterey);
    s.setValue("auto_framing_tips", autoFramingTips);
    s.setValue("remote_ctrl_tips", remoteCtrlTips);
    s.setValue("pc_seqid", pcSeqid);
    s.endGroup();

    s.beginGroup("others");
    s.setValue("shortcut_range", shortcutRange);
    s.setValue("shortcut_ext", shortcutExt ? 1 : 0);
    s.setValue("fallback_enable", fallbackEnable);
    s.endGroup();

    // Qt reports problems of the file only here, once per run; a malformed file is still rewritten.
    s.sync();
    if (s.status() == QSettings::AccessError) {
        qWarning() << "Settings file cannot be written, this session's settings are lost:" << s.fileName();
    } else if (s.status() == QSettings::FormatError) {
        qWarning() << "Settings file held lines that are not settings; defaults were used for them:"
                   << s.fileName();
    }
}

int GlobalParams::indexOfDev(const QString& sn) const {
    for (int i = 0; i < devInfos_.size(); ++i) {
        if (devInfos_.at(i).sn == sn) {
            return i;
        }
    }
    return -1;
}

void GlobalParams::addOneDevInfo(const QString& name, const QString& sn) {
    const int known = indexOfDev(sn);
    if (known >= 0) {
        devInfos_[known].name = name;
        return;
    }
    DevInfo info;
    info.name = name;
    info.sn = sn;
    info.firstSeen = QDateTime::currentSecsSinceEpoch();
    if (devInfos_.size() >= kMaxDevInfos) {
        // The oldest goes; of equal times the one nearest the front.
        int oldest = 0;
        for (int i = 1; i < devInfos_.size(); ++i) {
            if (devInfos_.at(i).firstSeen < devInfos_.at(oldest).firstSeen) {
                oldest = i;
            }
        }
        devInfos_.removeAt(oldest);
    }
    devInfos_.append(info);
}

void GlobalParams::setDevName(const QString& name, const QString& sn) {
    const int i = indexOfDev(sn);
    if (i >= 0) {
        devInfos_[i].name = name;
    }
}

GlobalParams::DevInfo GlobalParams::getDevInfo(const QString& sn) const {
    for (const DevInfo& info : devInfos_) {
        if (info.sn.compare(sn, Qt::CaseInsensitive) == 0) {
            return info;
        }
    }
    return DevInfo();
}

void GlobalParams::setDevFocusMode(unsigned mode, const QString& sn) {
    const int i = indexOfDev(sn);
    if (i >= 0) {
        devInfos_[i].focusMode = mode;
    }
}

unsigned GlobalParams::getDevFocusMode(const QString& sn) const {
    const int i = indexOfDev(sn);
    return i >= 0 ? devInfos_.at(i).focusMode : 0;
}

GlobalParams::PrePosParam GlobalParams::getPreposParam(const QString& sn, int idx) const {
    const int i = indexOfDev(sn);
    if (idx < 0 || idx >= kPresetCount || i < 0) {
        return PrePosParam();
    }
    return devInfos_.at(i).presets[idx];
}

void GlobalParams::setPreposParam(const QString& sn, const PrePosParam& param, int idx) {
    if (idx < 0 || idx >= kPresetCount) {
        return;
    }
    for (DevInfo& info : devInfos_) {
        if (info.sn == sn) {
            info.presets[idx] = param;
        }
    }
}

void GlobalParams::printDevInfo(const DevInfo& info) const {
    qDebug() << info.name;
    qDebug() << info.sn;
    qDebug() << info.firstSeen;
    for (const PrePosParam& p : info.presets) {
        qDebug() << p.x;
        qDebug() << p.y;
        qDebug() << p.z;
        qDebug() << p.name;
        qDebug() << (p.used ? "true" : "false");
    }
}

ProductInfo GlobalParams::getProductInfo() {
    QMutexLocker locker(mutex_);
    ProductInfo info;
    info.insert("product", product);
    info.insert("branch", branch);
    info.insert("platform", platform);
    info.insert("status", status);
    info.insert("version", version);
    info.insert("seqid", seqid);
    info.insert("pkg_type", 1);
    return info;
}

void GlobalParams::setProductInfo(const QJsonObject& info) {
    QMutexLocker locker(mutex_);
    product = info.value("product").toString();
    branch = info.value("branch").toString();
    platform = info.value("platform").toString();
    status = info.value("status").toString();
    version = info.value("version").toString();
    seqid = info.value("seqid").toString();
}

QString GlobalParams::getPcSoftwareVer() {
    return QStringLiteral("%1.%2.%3.%4").arg(1).arg(0).arg(2).arg(1);
}

ProductInfo GlobalParams::getPcSoftwareInfo() {
    QMutexLocker locker(mutex_);
    ProductInfo info;
    info.insert("product", kProductOfTool);
    info.insert("branch", pcBranch);
    info.insert("platform", pcPlatform);
    info.insert("status", pcStatus);
    info.insert("version", getPcSoftwareVer());
    info.insert("seqid", pcSeqid);
    info.insert("pkg_type", 0);
    return info;
}

void GlobalParams::buildIpPool() {
    QMutexLocker locker(mutex_);
    const QStringList hostNetworks = Util::getLocalIpSegs();
    int counted = 0;
    // The first number is always tried, even when the start lies above the end.
    for (int n = hostIpSegStart;; ++n) {
        if (counted >= ipPoolLimit_) {
            break;
        }
        const QString net = hostIpPrefix + QString::number(n);
        IpAddrRecord rec;
        rec.ip = net + ".10";
        rec.existed = hostNetworks.contains(net);
        ipPool_.append(rec);
        if (rec.existed) {
            qDebug() << "Add existed ip:" << net;
        } else {
            ++counted;
        }
        if (n >= hostIpSegEnd) {
            break;
        }
    }
}

QString GlobalParams::applyForAnIpAddr(const QByteArray& owner, bool inUse) {
    QMutexLocker locker(mutex_);
    auto take = [&](IpAddrRecord& rec, bool setOwner) {
        rec.inUse = inUse;
        rec.idleMs = 0;
        if (setOwner) {
            rec.owner = owner;
        }
        return rec.ip;
    };
    for (IpAddrRecord& rec : ipPool_) {
        if (rec.owner == owner) {
            return take(rec, false);
        }
    }
    // A never-owned address first, so a camera that was given one back recently can still get it again.
    for (IpAddrRecord& rec : ipPool_) {
        if (!rec.inUse && rec.owner.isNull()) {
            return take(rec, true);
        }
    }
    for (IpAddrRecord& rec : ipPool_) {
        if (!rec.inUse) {
            return take(rec, true);
        }
    }
    return QString();
}

void GlobalParams::releaseAnIpAddr(const QString& ip) {
    QMutexLocker locker(mutex_);
    for (IpAddrRecord& rec : ipPool_) {
        if (rec.ip == ip) {
            rec.inUse = false;
            rec.idleMs = 0;
            return;
        }
    }
}

void GlobalParams::deleteAnIpAddr(const QString& ip) {
    QMutexLocker locker(mutex_);
    for (int i = 0; i < ipPool_.size(); ++i) {
        if (ipPool_.at(i).ip == ip && ipPool_.at(i).existed) {
            qDebug() << "Delete ip:" << ip;
            ipPool_.removeAt(i);
            return;
        }
    }
}

void GlobalParams::updateGlobalParams() {
    // Under the lock as well: the device-list thread changes the same records.
    QMutexLocker locker(mutex_);
    for (IpAddrRecord& rec : ipPool_) {
        if (rec.inUse || rec.owner.isNull()) {
            continue;
        }
        if (rec.idleMs >= kIdleLimitMs - kIdleStepMs) {
            rec.idleMs = 0;
            rec.owner = QByteArray();
        } else {
            rec.idleMs += kIdleStepMs;
        }
    }
}

GlobalParams::IpAddrRecord GlobalParams::getLocalJustAddedIp() {
    QMutexLocker locker(mutex_);
    const QStringList hostIps = Util::getLocalIpList();
    for (const QString& hostAddr : hostIps) {
        if (!hostAddr.startsWith(hostIpPrefix) || !hostAddr.endsWith(".20")) {
            continue;
        }
        const QString camIp = networkOf(hostAddr) + ".10";
        for (const IpAddrRecord& rec : ipPool_) {
            if (!rec.inUse && rec.ip == camIp) {
                return rec;
            }
        }
    }
    IpAddrRecord rec;
    if (hostIps.contains("192.168.88.20")) {
        rec.ip = "192.168.88.10";
    }
    return rec;
}

QList<GlobalParams::IpAddrRecord> GlobalParams::getLocalJustRemovedIps() {
    QMutexLocker locker(mutex_);
    const QStringList hostIps = Util::getLocalIpList();
    QList<IpAddrRecord> gone;
    for (const IpAddrRecord& rec : ipPool_) {
        if (rec.inUse && !hostIps.contains(networkOf(rec.ip) + ".20")) {
            gone.append(rec);
        }
    }
    return gone;
}

QList<GlobalParams::IpAddrRecord> GlobalParams::ipPool() {
    QMutexLocker locker(mutex_);
    return ipPool_;
}

}  // namespace pc
}  // namespace zava
