/*
 * Represents one camera: reads who it is, keeps that identity for other threads, and sends its
 * system commands. The constructor prepares the link with the answer routes and a hook that starts
 * queued uploads. initDev then reads uuid, version and device info in turn, obtains an address and
 * stores the results in identity_, which the getters read under identityMutex_. The commands
 * refuse to run until initDev has set inited_, and in network mode they hand over to separate
 * network versions.
 */
#include "uvc/UvcDevice.h"

#include "comm/GlobalParams.h"
#include "comm/NameTables.h"
#include "comm/Util.h"
#include "uvc/UvcCommandHelpers.h"

#include <QDebug>
#include <QJsonValue>

#include <cstring>
#include <iterator>

namespace zava {
namespace pc {

namespace H = UvcCommandHelpers;

namespace {

// Non-blocking answers: what the camera's commands ask for with sendMsgSyncNonBlock.
const UvcLink::AnswerRoute kAnswerRoutes[] = {
    {3, "AI", 0x092, "AI_FETCH_SHORT_STATUS", 2, {30, 37}},
    {1, "Camera", 0x1D2, "GET_CAMERA_FACEFOCUE", 1, {0, 0}},
    {1, "Camera", 0x3C2, "SET_CAMERA_DEVSTATUS", 1, {0, 0}},
};

// Address byte of the requests built here: sender nibble 0xE, receiver nibble 8.
constexpr uint8_t kModuleSystem = 0xE8;
constexpr uint8_t kSetSystem = 8;
constexpr uint16_t kIdVersion = 0x010;
constexpr uint16_t kIdUuid = 0x060;
constexpr uint16_t kIdUpgrade = 0x061;
constexpr uint16_t kIdSn = 0x063;
constexpr uint16_t kIdChangeIp = 0x064;
constexpr uint16_t kIdDevInfo = 0x065;
constexpr int kUuidLen = 24;
constexpr int kSnLen = 14;
// The fields getDevInfo reads: 4 type bytes, 4 version bytes, 24 id bytes, then one byte each for
// systype and socver, 34 in all.
constexpr int kDevInfoLen = 34;

QString hex32(uint32_t v) {
    return QStringLiteral("0x%1").arg(v, 0, 16);
}

}  // namespace

UvcDevice::UvcDevice(platform::UsbServiceRef service, DevMode mode, QObject* parent)
    : QObject(parent), link_(service, mode) {
    setObjectName(QStringLiteral("UvcDevice"));
    if (service) {
        // Without a service, or without this property, locationId_ keeps its initial value.
        if (const auto loc = service->property(platform::kLocationIdKey)) {
            locationId_ = *loc;
        }
    }
    qDebug().noquote() << "location_id =" << hex32(locationId_);
    // The link gets its own vector, built as a copy of the constant table.
    link_.setAnswerRoutes(
        std::vector<UvcLink::AnswerRoute>(std::begin(kAnswerRoutes), std::end(kAnswerRoutes)));
    link_.setCycleHook([this] { runPendingUpload(); });
}

UvcDevice::~UvcDevice() {
    inited_ = false;
    // The device thread runs this object's upload hand-off, so it ends before any member goes.
    close();
}

// Called from the link's cycle on the device thread. The upload runs to its end inside this call,
// so the cycle waits for it.
void UvcDevice::runPendingUpload() {
    if (!uploadPending) {
        return;
    }
    QString localPath;
    QString targetName;
    {
        // Cleared together with taking the paths, so a file queued while this one is moving runs next.
        std::lock_guard<std::mutex> lock(uploadMutex_);
        localPath = uploadLocalPath;
        targetName = uploadTargetName;
        uploadPending = false;
    }
    // The mutex is already released here, so another thread can queue the next file without
    // waiting for this transfer.
    fileUploadByUvc(localPath, targetName);
    emit fileUploadDone(uploadResult);
}

// ---- identity ------------------------------------------------------------------------------------------

QString UvcDevice::name() const {
    // The copy is made while the lock is held, so a caller keeps a consistent value even if
    // initDev replaces the identity right after. The other identity getters work the same way.
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.name;
}

QString UvcDevice::ip() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.ip;
}

QByteArray UvcDevice::uuid() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.uuid;
}

QString UvcDevice::version() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.version;
}

QString UvcDevice::latestVersion() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.latestVersion;
}

void UvcDevice::setLatestVersion(const QString& version) {
    updateIdentity([&](Identity& id) { id.latestVersion = version; });
}

QJsonObject UvcDevice::devInfo() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.devInfo;
}

QString UvcDevice::sn() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.sn;
}

int UvcDevice::systype() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.systype;
}

int UvcDevice::socver() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return identity_.socver;
}

// Sends a bare 12-byte header with no payload. True only means an answer arrived; each caller
// checks its length, since the expected size differs by command.
bool UvcDevice::identityRequest(uint16_t id, QByteArray& answer) {
    ProtocolMsg::FrmPacket frame = H::frame(kModuleSystem, kSetSystem, id, ProtocolMsg::kHeaderLen);
    return H::sendSync(*this, frame, answer) == 0;
}

// Brings the camera from unknown to usable, and can be run again after a failure. The uuid,
// version and address are required; device info is optional and has fallbacks. On failure,
// identity values stored by earlier steps stay in place, so callers must go by the result and not
// by a filled-in uuid.
bool UvcDevice::initDev() {
    // In network mode the camera is first found on a camera network that has just appeared.
    if (devMode() == DevModeNet && !findNetAddress()) {
        return false;
    }
    // Set before the identity is known because the reads below are themselves guarded by
    // NeedInited and would refuse to send. The failure exits below that return false directly
    // clear it again.
    inited_ = true;

    const QByteArray uuid = getDevUuid();
    // Null, not merely empty, is how the read functions report failure.
    if (uuid.isNull()) {
        qWarning() << "Failed to get device's uuid";
        inited_ = false;
        return false;
    }
    updateIdentity([&](Identity& id) { id.uuid = uuid; });
    const QByteArray uuidHex = uuid.toHex().toUpper();
    qDebug() << "Device uuid is:" << uuidHex.right(16);

    const QString version = getDevVersion();
    if (version.isNull()) {
        qWarning() << "Failed to get device's version";
        inited_ = false;
        return false;
    }
    updateIdentity([&](Identity& id) { id.version = version; });
    qDebug() << "Device version is:" << version;

    // A failed read gives an empty object and does not stop the initialisation; every value taken
    // from it below then falls back to a default.
    const QJsonObject info = getDevInfo();
    qDebug() << "Device Info is:" << info;
    const int infoSystype = info.value(QStringLiteral("systype")).toInt();
    // Only 1 and 2 are accepted from the camera. Anything else, including the 0 of a missing
    // entry, becomes 0 in network mode and 1 otherwise. The value matters later: the main-system
    // guard lets commands through only for 1.
    const int systype =
        (infoSystype == 1 || infoSystype == 2) ? infoSystype : (devMode() == DevModeNet ? 0 : 1);
    // Without a reported serial number, the last 14 hex digits of the uuid stand in, which is its
    // last 7 bytes.
    const QString sn = info.contains(QStringLiteral("devsn")) ? info.value(QStringLiteral("devsn")).toString()
                                                              : QString::fromLatin1(uuidHex.right(14));
    const int socver =
        info.contains(QStringLiteral("socver")) ? info.value(QStringLiteral("socver")).toInt() : 0;
    updateIdentity([&](Identity& id) {
        id.devInfo = info;
        id.systype = systype;
        id.sn = sn;
        id.socver = socver;
    });

    // Needs the uuid, which is why the address is requested only after the identity reads.
    const QString ip = GlobalParams::get().applyForAnIpAddr(uuid, true);
    if (ip.isEmpty()) {
        qWarning() << "There is no ip for current device";
        inited_ = false;
        return false;
    }
    // The camera answers at another address than the one assigned, so moveToPoolAddress takes over
    // and its result is returned. The ip and name updates below are skipped on this path. The
    // local ip hides the getter, hence this->.
    if (devMode() == DevModeNet && ip != this->ip()) {
        return moveToPoolAddress(ip);
    }
    const QString name = QStringLiteral("QUORIX_DoDodu_") + sn.toUpper();
    updateIdentity([&](Identity& id) {
        id.ip = ip;
        id.name = name;
    });
    qDebug() << "Device ip is:" << ip;
    qDebug() << "Device name is:" << name;
    return true;
}

// Checks only NeedInited: the main-system guard depends on systype, which initDev stores after
// this read. getDevVersion and getDevInfo are limited in the same way for the same reason.
QByteArray UvcDevice::getDevUuid() {
    if (!H::guards(*this, H::NeedInited)) {
        return QByteArray();
    }
    if (devMode() == DevModeNet) {
        return getDevUuidNet();
    }
    QByteArray answer;
    if (!identityRequest(kIdUuid, answer)) {
        return QByteArray();
    }
    // An exact match is required, as this value identifies the camera when its address is
    // requested.
    if (answer.size() != kUuidLen) {
        qCritical() << "Dev uuid length error, received length is" << answer.size();
        return QByteArray();
    }
    return answer;
}

QString UvcDevice::getDevVersion() {
    if (!H::guards(*this, H::NeedInited)) {
        return QString();
    }
    if (devMode() == DevModeNet) {
        return getDevVersionNet();
    }
    QByteArray answer;
    if (!identityRequest(kIdVersion, answer)) {
        return QString();
    }
    // The version is a little-endian number in the first 4 bytes; further bytes are ignored.
    if (answer.size() < 4) {
        qCritical() << "Dev version length error, received length is" << answer.size();
        return QString();
    }
    return Util::verUintToStr(H::le32(reinterpret_cast<const uint8_t*>(answer.constData())));
}

// Has no network version: in network mode the guard fails and the result is a null string.
QString UvcDevice::getDevSn() {
    if (!H::guards(*this, H::NeedInited | H::NeedUsbMode)) {
        return QString();
    }
    QByteArray answer;
    if (!identityRequest(kIdSn, answer)) {
        return QString();
    }
    if (answer.size() != kSnLen) {
        qCritical() << "Wrong sn length =" << answer.size();
        return QString();
    }
    qDebug() << "Dev sn =" << answer;
    // The field may hold fewer than 14 characters followed by zeros; qstrnlen stops at the first
    // zero, and at 14 when there is none.
    return QString::fromLatin1(answer.constData(), int(qstrnlen(answer.constData(), kSnLen)));
}

// Collects the camera's description as JSON, using a second request for the serial number. All
// failures of the main request give an empty object; a failed serial number request only changes
// what devsn holds.
QJsonObject UvcDevice::getDevInfo() {
    if (!H::guards(*this, H::NeedInited)) {
        return QJsonObject();
    }
    if (devMode() == DevModeNet) {
        return getDevInfoNet();
    }
    QByteArray answer;
    if (!identityRequest(kIdDevInfo, answer)) {
        return QJsonObject();
    }
    if (answer.size() < kDevInfoLen) {
        qCritical() << "Dev info length error, received length is" << answer.size();
        return QJsonObject();
    }
    const auto* d = reinterpret_cast<const uint8_t*>(answer.constData());
    // These bytes come from the camera and index the name tables below, so each is checked against
    // its table's size first. One unknown value rejects the whole answer.
    if (d[0] >= nameCount(kProductType) || d[1] >= nameCount(kFirmwareType) ||
        d[2] >= nameCount(kPlatformType) || d[3] >= nameCount(kDeviceType)) {
        qCritical() << "Error response:"
                    << "Product type =" << char(d[0]) << "Firmware type =" << char(d[1])
                    << "Platform type =" << char(d[2]) << "Device type =" << char(d[3]);
        return QJsonObject();
    }
    QJsonObject info;
    info.insert(QStringLiteral("product"), QString::fromLatin1(kProductType[d[0]]));
    info.insert(QStringLiteral("branch"), QString::fromLatin1(kFirmwareType[d[1]]));
    info.insert(QStringLiteral("platform"), QString::fromLatin1(kPlatformType[d[2]]));
    info.insert(QStringLiteral("status"), QString::fromLatin1(kDeviceType[d[3]]));
    info.insert(QStringLiteral("version"), Util::verUintToStr(H::le32(d + 4)));
    const QString seqid = QString::fromLatin1(answer.mid(8, 24).toHex().toUpper());
    info.insert(QStringLiteral("seqid"), seqid);
    // Read as signed bytes, so 0xFF becomes -1; initDev replaces such a systype with its default.
    info.insert(QStringLiteral("systype"), int(int8_t(d[32])));
    info.insert(QStringLiteral("socver"), int(int8_t(d[33])));
    const QString sn = getDevSn();
    // The 24 id bytes make 48 hex digits, of which the last 14 are used. As devsn is filled either
    // way, initDev's own uuid fallback applies here only when the whole object is empty.
    info.insert(QStringLiteral("devsn"), sn.isEmpty() ? seqid.right(14) : sn);
    return info;
}

int UvcDevice::reqDevUpgrade() {
    if (!H::guards(*this, H::NeedInited)) {
        return -1;
    }
    const QString current = ip();
    qInfo() << "Require device to upgrade:" << current;
    if (devMode() == DevModeNet) {
        return reqDevUpgradeNet();
    }
    // The host's own address on the camera's link network is .20 of the camera's segment.
    const QString host = current.left(current.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".20");
    const bool upgrading = devMode() == DevModeUpgrading;
    // Bytes 0-3 hold the host address, 4-5 the port, both little-endian, and byte 6 a mode value.
    // With the 12-byte header that makes the frame length of 19.
    QByteArray payload(7, '\0');
    H::putLe32(payload, 0, Util::verStrToUint(host));
    H::putLe16(payload, 4, GlobalParams::get().hostPort);
    payload[6] = char(upgrading ? 0 : 3);
    ProtocolMsg::FrmPacket frame = H::frame(kModuleSystem, kSetSystem, kIdUpgrade, 19, payload);
    // In upgrading mode the frame takes the direct send path; otherwise it goes through the same
    // call the other asynchronous commands use. Either way 0 reports only the send, not that the
    // upgrade has begun.
    const ErrorType r = upgrading ? sendMsgAsyncDirectly(frame) : sendMsgAsync(frame, false);
    if (r != NoError) {
        qCritical() << "Error occurred in sendMsgAsync, ret_val =" << int(r);
        return -1;
    }
    return 0;
}

// Asks the camera to take another address. The stored identity is not changed here, so ip() still
// returns the old address after a successful send.
int UvcDevice::reqDevChangeIpAddr(const QString& newIp) {
    if (!H::guards(*this, H::NeedInited)) {
        return -1;
    }
    qDebug() << "==============" << ip();
    if (devMode() == DevModeNet) {
        return reqDevChangeIpAddrNet(newIp);
    }
    // Four address bytes, low byte first, and one mode byte: 12 + 5 = 17 for the frame length.
    QByteArray payload(5, '\0');
    H::putLe32(payload, 0, Util::verStrToUint(newIp));
    payload[4] = 3;
    ProtocolMsg::FrmPacket frame = H::frame(kModuleSystem, kSetSystem, kIdChangeIp, 17, payload);
    return H::sendAsync(*this, frame);
}

// Returns 2 when no latest version is stored, 1 when it is newer than the camera's and 0
// otherwise, with msg set in each case. It sends nothing, so setLatestVersion and initDev must
// have supplied the two versions.
int UvcDevice::isUpgradeNeeded(QString& msg) {
    const QString latest = latestVersion();
    if (latest.isEmpty()) {
        msg = tr("Cannot get latest firmware info from server!");
        return 2;
    }
    // Compared as numbers because plain text order would put 1.10 below 1.9. An equal or older
    // latest version counts as up to date.
    if (Util::verStrToUint(latest) > Util::verStrToUint(version())) {
        msg = tr("New firmware is available: ") + latest + tr("!");
        return 1;
    }
    msg = tr("Current firmware is up to date!");
    return 0;
}

}  // namespace pc
}  // namespace zava
