/*
 * Loads the tool's parameters from an INI file through tables that tie each key to a member, and
 * saves them through the same tables on destruction. It also keeps the list of remembered cameras
 * and a pool of camera addresses, one for each candidate network. The pool is built after loading
 * because its range comes from the settings. Addresses are then handed out to an owner, given
 * back, and lose that owner after enough idle ticks. One mutex guards the pool and the product
 * information.
 */
#include "comm/GlobalParams.h"

#include "comm/AppPaths.h"
#include "comm/Util.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QMetaType>
#include <QRecursiveMutex>
#include <QSettings>
#include <QSysInfo>
#include <QVariant>
#include <QtDebug>

#include <algorithm>
#include <variant>

namespace zava {
namespace pc {

namespace {

// Fixed key of the machine-id hash: the id means something only to this tool.
const char kMachineIdKey[] = "QUORIX_DoDodu/pc_seqid/1";

const char kProductOfTool[] = "Quorix_dododu_pc";

// Idle time is not measured: each updateGlobalParams() call adds one step. The limit therefore
// means 360 calls, which is three minutes only if the calls come every 500 ms.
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
        // QSettings numbers array entries from 1, so the highest group name is also a count.
        // Groups 1, 2 and 12 give 12, while groups 1 to 3 give the minimum of 10.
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

// The settings file, one row per key: where it lives, the member it fills, its default, and whether it is
// read, written or both (a few keys go one way only). The load and the save both walk these rows.
enum Walk : uint8_t { Read = 1, Write = 2, Both = Read | Write };

// The pointer type held here selects the assign() and stored() overload through std::visit. A
// member of a further type needs an alternative here and an overload of both functions.
template <class Owner>
using Member = std::variant<QString Owner::*, bool Owner::*, double Owner::*, int Owner::*, quint16 Owner::*,
                            qint16 Owner::*, quint32 Owner::*, qint64 Owner::*>;

// The tables fill this by position, so reordering the members changes the meaning of every row.
// Rows that stop early get the defaults for the rest.
template <class Owner>
struct Field {
    const char* key;
    Member<Owner> member;
    QVariant fallback;
    Walk walk = Both;
    bool boolAsNumber = false;                        // written as 1 or 0
    QString (*indexedFallback)(int index) = nullptr;  // a default that depends on the array index
};

void assign(QString& out, const QVariant& v) {
    out = v.toString();
}
void assign(bool& out, const QVariant& v) {
    out = v.toBool();
}
void assign(double& out, const QVariant& v) {
    out = v.toDouble();
}
void assign(int& out, const QVariant& v) {
    out = v.toInt();
}
void assign(quint16& out, const QVariant& v) {
    out = quint16(v.toInt());
}
void assign(qint16& out, const QVariant& v) {
    out = qint16(v.toInt());
}
void assign(quint32& out, const QVariant& v) {
    out = v.toUInt();
}
void assign(qint64& out, const QVariant& v) {
    out = v.toLongLong();
}

// The flag matters to the bool overload alone; the others accept it so that writeFields() can make
// the same call for every type.
QVariant stored(const QString& v, bool) {
    return v;
}
// Both forms load again through toBool(), which takes the texts "0" and "false" as false and "1"
// and "true" as true.
QVariant stored(bool v, bool asNumber) {
    return asNumber ? QVariant(v ? 1 : 0) : QVariant(v);
}
QVariant stored(double v, bool) {
    return v;
}
QVariant stored(int v, bool) {
    return v;
}
QVariant stored(quint16 v, bool) {
    return int(v);
}
QVariant stored(qint16 v, bool) {
    return int(v);
}
QVariant stored(quint32 v, bool) {
    return int(v);
}
QVariant stored(qint64 v, bool) {
    return v;
}

// Rows of one table.
template <class Row>
struct Rows {
    // The view does not own the rows, so the array must outlive it, as the static tables do. A
    // null pointer with count 0 is a valid empty view.
    const Row* first;
    size_t count;
    const Row* begin() const { return first; }
    const Row* end() const { return first + count; }
};
template <class Row, size_t N>
Rows<Row> rows(const Row (&table)[N]) {
    return {table, N};
}

// Reads from whatever group or array entry is current in the settings object, so the caller must
// select it first. The index counts from 0 and matters only to rows with an indexed default.
template <class Owner>
void readFields(QSettings& s, Owner& owner, Rows<Field<Owner>> fields, int index = 0) {
    for (const Field<Owner>& f : fields) {
        if ((f.walk & Read) == 0) {
            continue;
        }
        const QVariant fallback =
            f.indexedFallback != nullptr ? QVariant(f.indexedFallback(index)) : f.fallback;
        // The fallback stands in for a missing key only. A key that is present but holds no number
        // still converts, and gives 0 for the numeric members.
        const QVariant v = s.value(QLatin1String(f.key), fallback);
        std::visit([&](auto member) { assign(owner.*member, v); }, f.member);
    }
}

template <class Owner>
void writeFields(QSettings& s, const Owner& owner, Rows<Field<Owner>> fields) {
    for (const Field<Owner>& f : fields) {
        // A row that is not written is left alone in the file, so a value set there by hand
        // survives the save.
        if ((f.walk & Write) != 0) {
            std::visit(
                [&](auto member) { s.setValue(QLatin1String(f.key), stored(owner.*member, f.boolAsNumber)); },
                f.member);
        }
    }
}

using GP = GlobalParams;

// Counts from 0, so the third camera without a stored name is called "2"; presets below count from
// 1.
QString indexName(int index) {
    return QString::number(index);
}
QString presetName(int index) {
    return QObject::tr("Preset Location ") + QString::number(index + 1);
}

// The groups in file order; the row without fields is the remembered cameras.
struct Section {
    const char* group;
    Rows<Field<GP>> fields;
};

// Built on first use, so they outlive the process-wide store that writes itself back at exit.
Rows<Section> sections() {
    // The store's constructor walks these tables, so they are complete before the store is.
    // Statics are destroyed in reverse order, which keeps the tables alive while the store's
    // destructor saves.
    static const Field<GP> kCloudServer[] = {
        {"fw_query_url", &GP::fwQueryUrl, QString::fromLatin1(kDefaultUpdateQueryUrl)},
        // Read only: telemetry stays off (empty) unless set by hand.
        {"telemetry_url", &GP::telemetryUrl, QString(), Read},
    };
    static const Field<GP> kLocalServer[] = {
        {"host_ip", &GP::hostIp, QStringLiteral("192.168.88.20")},
        {"host_ip_prefix", &GP::hostIpPrefix, QStringLiteral("192.168.")},
        {"host_ip_seg_end", &GP::hostIpSegEnd, 128},
        {"host_ip_seg_start", &GP::hostIpSegStart, 89},
        {"host_port", &GP::hostPort, 10086},
    };
    static const Field<GP> kProductInfo[] = {
        {"device_port", &GP::devicePort, 10086},
        {"branch", &GP::branch, QStringLiteral("PX_E")},
        {"platform", &GP::platform, QStringLiteral("Hi3516DV300")},
        {"product", &GP::product, QStringLiteral("Quorix_dulo_2P")},
        {"seqid", &GP::seqid, QStringLiteral("")},
        {"status", &GP::status, QStringLiteral("debug")},
        {"version", &GP::version, QStringLiteral("0.0.0.0")},
    };
    static const Field<GP> kGimbalCtrl[] = {
        {"preset_speed_ref", &GP::presetSpeedRef, 20.0},
        {"ctrl_speed_ref", &GP::ctrlSpeedRef, 30.0},
    };
    static const Field<GP> kLanguage[] = {
        {"language_type", &GP::languageType, -1},
    };
    // The stored pc_seqid is never read back: it is derived from the host every run.
    static const Field<GP> kSoftwarePc[] = {
        {"pc_branch", &GP::pcBranch, QStringLiteral("PX_E")},
        {"pc_platform", &GP::pcPlatform, QStringLiteral("Win_x64")},
        {"pc_status", &GP::pcStatus, QStringLiteral("release")},
        {"pc_macos_monterey", &GP::pcMacosMonterey, false},
        {"auto_framing_tips", &GP::autoFramingTips, false},
        {"remote_ctrl_tips", &GP::remoteCtrlTips, false},
        {"pc_seqid", &GP::pcSeqid, QVariant(), Write},
    };
    // ug_info_type, font and upgrade_method are read only: set by hand, kept as they are.
    static const Field<GP> kOthers[] = {
        {"ug_info_type", &GP::ugInfoType, 0, Read},
        {"font", &GP::font, QStringLiteral("Montserrat-Regular.ttf"), Read},
        {"shortcut_range", &GP::shortcutRange, 0},
        {"shortcut_ext", &GP::shortcutExt, false, Both, true},
        {"fallback_enable", &GP::fallbackEnable, true},
        {"upgrade_method", &GP::upgradeMethod, 0, Read},
    };
    // A count of 0 is what marks the camera list for both the load and the save. Another section
    // with no fields would be handled as the camera list a second time.
    static const Section kSections[] = {
        {"cloud_server", rows(kCloudServer)},
        {"local_server", rows(kLocalServer)},
        {"product_info", rows(kProductInfo)},
        {"gimbal_ctrl", rows(kGimbalCtrl)},
        {"dev_info", {nullptr, 0}},  // the remembered cameras
        {"language", rows(kLanguage)},
        {"software_pc", rows(kSoftwarePc)},
        {"others", rows(kOthers)},
    };
    return rows(kSections);
}

// One remembered camera, in the "dev_info" array; its presets in the "dev_prepset" array inside it.
Rows<Field<GP::DevInfo>> devInfoFields() {
    // A row with an indexed default leaves its plain fallback invalid, since readFields() does not
    // use it then.
    static const Field<GP::DevInfo> kDevInfo[] = {
        {"dev_name", &GP::DevInfo::name, QVariant(), Both, false, &indexName},
        {"dev_sn", &GP::DevInfo::sn, QStringLiteral("null")},
        {"dev_time", &GP::DevInfo::firstSeen, 0},
        {"focus_mode", &GP::DevInfo::focusMode, 0},
    };
    return rows(kDevInfo);
}

Rows<Field<GP::PrePosParam>> presetFields() {
    static const Field<GP::PrePosParam> kPreset[] = {
        {"prepset_x", &GP::PrePosParam::x, 0},
        {"prepset_y", &GP::PrePosParam::y, 0},
        {"prepset_z", &GP::PrePosParam::z, 0},
        {"name", &GP::PrePosParam::name, QVariant(), Both, false, &presetName},
        {"zoom", &GP::PrePosParam::zoom, 1.0},
        {"used", &GP::PrePosParam::used, false},
    };
    return rows(kPreset);
}

void readDevInfos(QSettings& s, QList<GP::DevInfo>& devInfos) {
    // Every entry is kept, even beyond the limit that applies when cameras are added.
    const int devLimit = devInfoReadLimit(s);
    // The size stored in the file is not taken at face value. With a size of 1000000 but only
    // entries 1 to 3 present, ten are read: three real ones and seven filled with defaults.
    const int devCount = std::min(s.beginReadArray("dev_info"), devLimit);
    for (int i = 0; i < devCount; ++i) {
        s.setArrayIndex(i);
        GP::DevInfo info;
        readFields(s, info, devInfoFields(), i);
        // Presets the file lacks keep their empty defaults.
        const int presetCount = std::min(s.beginReadArray("dev_prepset"), GP::kPresetCount);
        // The cap protects the fixed presets array: a stored size of 5 still reads three.
        for (int k = 0; k < presetCount; ++k) {
            s.setArrayIndex(k);
            readFields(s, info.presets[k], presetFields(), k);
        }
        // The inner array must be closed before the next round, or setArrayIndex() would move
        // within the presets instead of on to the next camera.
        s.endArray();
        devInfos.append(info);
    }
    s.endArray();
}

void writeDevInfos(QSettings& s, const QList<GP::DevInfo>& devInfos) {
    // Rewriting an array leaves entries above the new size in the file; drop the old array first so the
    // file holds exactly what is remembered.
    s.remove("dev_info");
    // Giving the size up front records it even for an empty list, so no cameras loads back as no
    // cameras.
    s.beginWriteArray("dev_info", devInfos.size());
    for (int i = 0; i < devInfos.size(); ++i) {
        s.setArrayIndex(i);
        writeFields(s, devInfos.at(i), devInfoFields());
        // All slots are written, used or not, so each preset keeps its index across a save and
        // load.
        s.beginWriteArray("dev_prepset", GP::kPresetCount);
        for (int k = 0; k < GP::kPresetCount; ++k) {
            s.setArrayIndex(k);
            writeFields(s, devInfos.at(i).presets[k], presetFields());
        }
        s.endArray();
    }
    s.endArray();
}

}  // namespace

GlobalParams::GlobalParams() : GlobalParams(AppPaths::mainSettingsFile()) {}

GlobalParams::GlobalParams(const QString& settingsPath) : QObject(nullptr), ipPoolLimit_(20) {
    mutex_ = new QRecursiveMutex;
    // Without a data-directory copy this is the installation's file, and it is written back there.
    settings_ = new QSettings(settingsPath, QSettings::IniFormat);
    initParams();
    // Lets devUpgradeProgress travel over queued connections, which need the argument type
    // registered under the name used in the signal.
    qRegisterMetaType<GlobalParams::UgProgressEnum>("GlobalParams::UgProgressEnum");
    // Must follow initParams(): the prefix and the segment range are read there.
    buildIpPool();
}

GlobalParams::~GlobalParams() {
    // Comes first because saving uses both the settings object and the mutex. Its lock is released
    // on return, before the mutex is deleted.
    saveParams();
    ipPool_.clear();
    delete settings_;
    delete mutex_;
}

QString GlobalParams::applicationMachineId() {
    const QByteArray id = QSysInfo::machineUniqueId();
    // Hashing an empty id would give every host without one the same value, so the result stays
    // empty instead.
    if (id.isEmpty()) {
        return QString();
    }
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, QByteArray(kMachineIdKey));
    mac.addData(id);
    // SHA-256 yields 32 bytes; the first 16 become the 32 hex digits. Changing the key or this cut
    // gives every host a different id.
    return QString::fromLatin1(mac.result().left(16).toHex());
}

QString GlobalParams::settingsPath() const {
    return settings_->fileName();
}

void GlobalParams::initParams() {
    QSettings& s = *settings_;
    for (const Section& section : sections()) {
        if (section.fields.count == 0) {
            readDevInfos(s, devInfos_);
            continue;
        }
        s.beginGroup(QLatin1String(section.group));
        readFields(s, *this, section.fields);
        s.endGroup();
    }
    pcSeqid = applicationMachineId();
}

void GlobalParams::saveParams() {
    QMutexLocker locker(mutex_);
    QSettings& s = *settings_;
    for (const Section& section : sections()) {
        if (section.fields.count == 0) {
            writeDevInfos(s, devInfos_);
            continue;
        }
        s.beginGroup(QLatin1String(section.group));
        writeFields(s, *this, section.fields);
        s.endGroup();
    }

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

// Adds a camera or, for a known serial, refreshes its name only. The first-seen time, focus mode
// and presets stay, so the choice of which camera to drop goes by first sighting and not by last
// use.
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
    // One entry leaves for each that arrives, so a full list keeps its length. A list loaded with
    // 12 cameras stays at 12 and is not trimmed to the limit.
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

// Unlike addOneDevInfo(), this does nothing for an unknown serial.
void GlobalParams::setDevName(const QString& name, const QString& sn) {
    const int i = indexOfDev(sn);
    if (i >= 0) {
        devInfos_[i].name = name;
    }
}

GlobalParams::DevInfo GlobalParams::getDevInfo(const QString& sn) const {
    for (const DevInfo& info : devInfos_) {
        // This lookup ignores case, while indexOfDev() compares exactly. A camera stored as "AB12"
        // is found here by "ab12", but not by the functions that use the index.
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
    // An unknown camera gives 0, which a caller cannot tell from a stored mode of 0.
    return i >= 0 ? devInfos_.at(i).focusMode : 0;
}

GlobalParams::PrePosParam GlobalParams::getPreposParam(const QString& sn, int idx) const {
    const int i = indexOfDev(sn);
    // Valid slots are 0 to 2. A bad slot or an unknown camera gives a default preset, recognisable
    // by used being false.
    if (idx < 0 || idx >= kPresetCount || i < 0) {
        return PrePosParam();
    }
    return devInfos_.at(i).presets[idx];
}

void GlobalParams::setPreposParam(const QString& sn, const PrePosParam& param, int idx) {
    if (idx < 0 || idx >= kPresetCount) {
        return;
    }
    // Every entry with this serial is updated, not just the first. Duplicates can come from the
    // file, where entries without a serial all load as "null".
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

// Replaces all six texts under one lock, so getProductInfo() cannot see a half-changed set. A key
// that is missing or not a string empties its member instead of keeping the old value, and
// pkg_type is ignored.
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

// Tries three passes in order: the owner's own record, even if in use; a free address with no
// owner; then any free address, which takes it from the owner remembered there. The result is
// empty when every address is in use. With inUse false the address is tied to the owner but can
// still age out or be passed on. The owner should not be empty, since an empty array equals the
// null that marks a record without one.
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

// The owner is kept on purpose: the first pass of applyForAnIpAddr() finds it, so a returning
// camera gets the same address until the idle limit clears it.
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
        // Only records marked existed when the pool was built can be removed; for other addresses
        // the call does nothing.
        if (ipPool_.at(i).ip == ip && ipPool_.at(i).existed) {
            qDebug() << "Delete ip:" << ip;
            ipPool_.removeAt(i);
            return;
        }
    }
}

// One idle tick for the pool. Addresses in use do not age, and those without an owner have nothing
// to forget.
void GlobalParams::updateGlobalParams() {
    // Under the lock as well: the device-list thread changes the same records.
    QMutexLocker locker(mutex_);
    for (IpAddrRecord& rec : ipPool_) {
        if (rec.inUse || rec.owner.isNull()) {
            continue;
        }
        // Compares against the limit less one step, so the owner goes on the call that would reach
        // the limit: 359 calls bring the count to 179500 and the 360th clears it.
        if (rec.idleMs >= kIdleLimitMs - kIdleStepMs) {
            rec.idleMs = 0;
            // Must be null and not merely empty, because applyForAnIpAddr() looks for ownerless
            // addresses with isNull().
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
    // 192.168.88 lies below the default pool range, so its record is made up here and is not part
    // of the pool. An empty ip in the result means that nothing was found.
    IpAddrRecord rec;
    if (hostIps.contains("192.168.88.20")) {
        rec.ip = "192.168.88.10";
    }
    return rec;
}

// Reports each address in use whose network no longer has the host's ".20" address. The records
// are copies and stay in use, so the same ones are reported again until releaseAnIpAddr() is
// called for them.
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

// The copy is taken under the lock, so the caller can walk it freely; changes to it do not reach
// the pool.
QList<GlobalParams::IpAddrRecord> GlobalParams::ipPool() {
    QMutexLocker locker(mutex_);
    return ipPool_;
}

}  // namespace pc
}  // namespace zava
