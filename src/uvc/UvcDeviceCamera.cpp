/*
 * Handles a camera's log preparation, run status, image settings and product identification.
 * Framed commands go through the link under an address, a set and an id, with blocking reads
 * reduced to one signed byte. The settings instead share settingItem, which writes an item number,
 * a length and a value as one block to selector 6; getCameraStatus reads a whole block back from
 * that same selector. The product queries send nothing: they derive a name or a type number from
 * the identity already held, so their results depend on that identity having been read.
 */
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "uvc/UvcCommandHelpers.h"
#include "uvc/UvcDevice.h"
#include "uvc/UvcTransfer.h"

#include <QJsonObject>
#include <QtDebug>

#include <algorithm>
#include <cstring>

namespace zava {
namespace pc {

namespace H = UvcCommandHelpers;

namespace {

// The address picks who receives a frame, and the set is chosen separately: cameraIndicateUpgrade
// pairs the camera address with the system set.
constexpr uint8_t kAddrCamera = 0xE1;
constexpr uint8_t kAddrSystem = 0xE8;
constexpr int kSetCamera = 1;
constexpr int kSetSystem = 8;
constexpr uint8_t kSettingSelector = 6;
constexpr uint8_t kShellLineCode = 0x14;

// Fixed texts only: nothing from outside ever goes into a shell line.
const char* const kCopyLogsLine = "cp /app/private/LogFac* /log/ai/ -rf &";
// The trailing & makes the shell run the copy in the background, so a confirmed line does not mean
// that the files have been copied.
const char* const kCopyFactoryLine = "cp /factory/*.json /log/ai/ &";

QByteArray shellPayload(const char* line) {
    // Layout: the code byte, the text, then zeros. The copy is limited to two bytes less than the
    // payload, leaving room for the code and at least one closing zero. With a 12-byte header the
    // payload is 48 bytes and the text at most 46; anything longer is cut without notice, so check
    // the length when changing a line.
    QByteArray p(kXuBlockLen - ProtocolMsg::kHeaderLen, '\0');
    p[0] = char(kShellLineCode);
    const int len = int(std::strlen(line));
    std::memcpy(p.data() + 1, line, size_t(qMin(len, p.size() - 2)));
    return p;
}

// Data byte 0 of a blocking exchange as a signed value, or `failure`.
int signedByteAnswer(UvcDevice& dev, ProtocolMsg::FrmPacket& f, int failure) {
    QByteArray answer;
    if (H::sendSync(dev, f, answer) != 0 || !H::answerHolds(answer, 1)) {
        return failure;
    }
    // The cast makes 0xFF come out as -1. A caller passing -1 as the failure value therefore
    // cannot tell that answer from a failed exchange.
    return int(int8_t(answer[0]));
}

}  // namespace

int UvcDevice::cameraPrepareLog() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    int result = 0;
    // Each call sends one line and picks the link's queued or direct path by the current mode. A
    // failure sets result to -1 and nothing sets it back, so the second line is still sent after a
    // failed first one and the method reports -1 if either failed.
    auto send = [this, &result](const char* line) {
        ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetCamera, 0x1CD, kXuBlockLen, shellPayload(line));
        const ErrorType e = devMode() != DevModeUvc ? sendMsgAsyncDirectly(f) : sendMsgAsync(f, true);
        if (e != NoError) {
            qCritical() << "Error occurred in sendMsgAsync, ret_val =" << int(e);
            result = -1;
        }
    };
    send(kCopyLogsLine);
    Util::delayMs(TimeScale::ms(500), 100);
    send(kCopyFactoryLine);
    return result;
}

int UvcDevice::cameraGetFaceFocus(QSharedPointer<QString> slotName, QObject* receiver, GetMethod method) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetCamera, 0x1D2, 12);
    if (method == GetNonBlocking) {
        return int(sendMsgSyncNonBlock(f, slotName, receiver));
    }
    return signedByteAnswer(*this, f, 0);
}

int UvcDevice::cameraGetDevRunStatus(int* status, QSharedPointer<QString> slotName, QObject* receiver,
                                     GetMethod method) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // Reading and writing the run status share id 0x3C2. Byte 0 tells them apart: 0 here asks for
    // the value, 1 in cameraSetDevRunStatus sets it from byte 1.
    ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetCamera, 0x3C2, 14, QByteArray(2, '\0'));
    if (method == GetNonBlocking) {
        return int(sendMsgSyncNonBlock(f, slotName, receiver));
    }
    if (!status) {
        return -1;
    }
    QByteArray answer;
    // After a failed exchange the caller's value becomes -1, so an old status is not mistaken for
    // a fresh one.
    if (H::sendSync(*this, f, answer) != 0 || !H::answerHolds(answer, 1)) {
        *status = -1;
        return -1;
    }
    const int value = int(int8_t(answer[0]));
    qDebug() << "Camera Status" << value;
    *status = value;
    return 0;
}

int UvcDevice::cameraSetDevRunStatus(DevStatus status) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    QByteArray p(2, '\0');
    p[0] = 1;
    p[1] = char(status);
    ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetCamera, 0x3C2, 14, p);
    return H::sendAsync(*this, f);
}

int UvcDevice::cameraRestoreFactorySettings() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetCamera, 0x3C4, 13, QByteArray(1, '\x01'));
    return H::sendAsync(*this, f);
}

int UvcDevice::cameraSetFaceFocus(bool on) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetCamera, 0x3D2, 13, QByteArray(1, char(on)));
    return H::sendAsync(*this, f);
}

int UvcDevice::cameraIndicateUpgrade() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // Set 8, id 1 is the one system command the camera module itself answers.
    ProtocolMsg::FrmPacket f = H::frame(kAddrCamera, kSetSystem, 0x001, 13, QByteArray(1, '\x01'));
    return signedByteAnswer(*this, f, -1);
}

int UvcDevice::setUgMode(uint8_t mode) {
    // The guard flags differ from the usual kCommandGuards: this command asks for NeedInited and
    // NeedUsbMode by name.
    if (!H::guards(*this, H::NeedInited | H::NeedUsbMode)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrSystem, kSetSystem, 0x066, 13, QByteArray(1, char(mode)));
    return signedByteAnswer(*this, f, -1);
}

// Builds the block as item, length, then value from byte 2, with the rest zero. A suspend time of
// 300 (0x012C) becomes 11, 2, 0x2C, 0x01. The value may hold at most 58 bytes, which is not
// checked here; the present callers pass one to three. The function name serves only the log.
int UvcDevice::settingItem(const char* function, uint8_t item, const QByteArray& value, bool logSuccess) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    uint8_t block[kXuBlockLen] = {};
    block[0] = item;
    block[1] = uint8_t(value.size());
    std::memcpy(block + 2, value.constData(), size_t(value.size()));
    if (xuBlock(true, kSettingSelector, block) != kXuBlockLen) {
        qCritical() << function << item << "failed";
        return -1;
    }
    if (logSuccess) {
        // Logs just the first value byte, so for a two-byte setting this is the low half: 300
        // shows as 44.
        qDebug() << function << block[2] << "successfully";
    }
    return 0;
}

namespace {

// Keeps the low 8 bits: true becomes 1, 256 becomes 0 and -1 becomes 255. Settings that need a
// range must limit the value before calling this.
QByteArray lowByte(int v) {
    return QByteArray(1, char(v & 0xFF));
}

}  // namespace

int UvcDevice::cameraSetMediaMode(MediaMode mode) {
    return settingItem("cameraSetMediaMode", 0, lowByte(mode), true);
}

int UvcDevice::cameraSetHdr(bool on) {
    return settingItem("cameraSetHdr", 1, lowByte(on), true);
}

int UvcDevice::cameraSetFaceAE(int value) {
    return settingItem("cameraSetFaceAE", 3, lowByte(value), true);
}

int UvcDevice::cameraSetFov(int value) {
    return settingItem("cameraSetFov", 4, lowByte(value), true);
}

int UvcDevice::cameraSetMaskMode(MediaMaskMode mode) {
    return settingItem("cameraSetMaskMode", 5, lowByte(mode), false);
}

int UvcDevice::cameraSetMaskLevel(int level) {
    // The clamp has to come before the cut to one byte: 300 is sent as 100, where lowByte alone
    // would turn it into 44.
    return settingItem("cameraSetMaskLevel", 6, lowByte(std::clamp(level, 0, 100)), false);
}

int UvcDevice::cameraSetButtonMode(int mode) {
    return settingItem("cameraSetButtonMode", 7, lowByte(mode), false);
}

int UvcDevice::cameraSetCustomizeButtonAction(ButtonAction action) {
    // The three action bytes go out unchanged and in order, with a length of 3.
    return settingItem("cameraSetCustomizeButtonAction", 8,
                       QByteArray(reinterpret_cast<const char*>(action.bytes), sizeof action.bytes), false);
}

int UvcDevice::cameraSetNoiseCancellation(int value) {
    return settingItem("cameraSetNoiseCancellation", 10, lowByte(value), true);
}

int UvcDevice::cameraSetSuspendTime(int value) {
    // The one setting sent as 16 bits, low byte first; values above 65535 lose their upper bits.
    QByteArray v(2, '\0');
    H::putLe16(v, 0, uint16_t(value & 0xFFFF));
    return settingItem("cameraSetSuspendTime", 11, v, true);
}

int UvcDevice::cameraSetVerticalMode(int value) {
    return settingItem("cameraSetVerticalMode", 12, lowByte(value), true);
}

bool UvcDevice::getCameraStatus(CameraStatus& status) {
    if (!H::guards(*this, H::NeedUsbMode | H::NeedMainSys)) {
        return false;
    }
    uint8_t block[kXuBlockLen] = {};
    const int moved = xuBlock(false, kSettingSelector, block);
    if (moved != kXuBlockLen) {
        qCritical() << "Invalid ret_val =" << moved;
        return false;
    }
    // Copies the raw block without interpreting it, and only once it arrived whole, so on failure
    // the caller's status is unchanged. The bytes array must hold at least kXuBlockLen bytes.
    std::memcpy(status.bytes, block, kXuBlockLen);
    return true;
}

namespace {

// Shared by the server name and the type number, so both accept the same platforms for this
// product.
bool isDuloPlatform(const QString& platform) {
    return platform == QLatin1String("Hi3516DV300") || platform == QLatin1String("Hi3516CV500") ||
           platform == QLatin1String("SSC336Q");
}

}  // namespace

QJsonObject UvcDevice::getDevInfoForServer() {
    const QJsonObject info = devInfo();
    const QString product = info.value(QLatin1String("product")).toString();
    const QString platform = info.value(QLatin1String("platform")).toString();
    // The product key is added only for the two products tested below; for others it is absent,
    // while a known product on an unlisted platform gets an "Unknown" name.
    QJsonObject out;
    if (product == QLatin1String("Quorix_dulo_2P")) {
        out.insert(QStringLiteral("product"), platform == QLatin1String("SSC339G")
                                                  ? QStringLiteral("QUORIX Dulo4K")
                                              : isDuloPlatform(platform) ? QStringLiteral("QUORIX Dulo")
                                                                         : QStringLiteral("QUORIX Unknown"));
    } else if (product == QLatin1String("Quorix_sarn")) {
        out.insert(QStringLiteral("product"),
                   platform == QLatin1String("SSC339G")   ? QStringLiteral("QUORIX Sarn4K")
                   : platform == QLatin1String("SSC336Q") ? QStringLiteral("QUORIX Sarn")
                                                          : QStringLiteral("QUORIX Unknown"));
    }
    // A key missing from the device info yields an undefined JSON value, and inserting that adds
    // nothing, so branch and platform may be absent from the result.
    out.insert(QStringLiteral("branch"), info.value(QLatin1String("branch")));
    out.insert(QStringLiteral("platform"), info.value(QLatin1String("platform")));
    out.insert(QStringLiteral("version"), version());
    out.insert(QStringLiteral("sn"), sn());
    return out;
}

int UvcDevice::getProductType() {
    // 5 means both "unknown" and "not cached yet". A call made before the identity is read returns
    // 5 without fixing it, and the next call looks again; any other type is returned from then on
    // without consulting the device info.
    if (const int cached = productType.load(); cached != 5) {
        return cached;
    }
    const QJsonObject info = devInfo();
    const QString product = info.value(QLatin1String("product")).toString();
    const QString platform = info.value(QLatin1String("platform")).toString();
    int type = 5;
    // Types come in pairs by platform: 0 and 1 for the first product, 2 and 3 for the second, the
    // odd number being the 4K platform. The third product has only type 4. An unlisted platform
    // leaves 5.
    if (product == QLatin1String("Quorix_dulo_2P")) {
        type = platform == QLatin1String("SSC339G") ? 1 : (isDuloPlatform(platform) ? 0 : 5);
    } else if (product == QLatin1String("Quorix_sarn")) {
        type = platform == QLatin1String("SSC339G") ? 3 : (platform == QLatin1String("SSC336Q") ? 2 : 5);
    } else if (product == QLatin1String("Quorix_vo_1P") && platform == QLatin1String("SSC336Q")) {
        type = 4;
    }
    productType = type;
    return type;
}

int UvcDevice::cameraGetImageCrc(int) {
    return 0;
}

int UvcDevice::cameraGetImage(int, SarnImageType) {
    return 0;
}

}  // namespace pc
}  // namespace zava
