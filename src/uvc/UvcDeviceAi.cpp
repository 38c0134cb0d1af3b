/*
 * Sends a camera's AI, gimbal and preset commands over two routes. The framed route packs a
 * payload, wraps it with H::frame under an address, a set and an id, then passes it to
 * H::sendAsync, or waits in H::sendSync and unpacks the answer by byte offset. The direct route
 * moves one block of kXuBlockLen bytes through xuBlock, where the selector picks the function and
 * a write succeeds only if the whole block moved. The length given to H::frame is 12 plus the
 * payload size, so the two must change together. Getters fill their outputs only after the answer
 * has passed its checks.
 */
#include "uvc/UvcCommandHelpers.h"
#include "uvc/UvcDevice.h"
#include "uvc/UvcTransfer.h"

#include <QtDebug>

#include <cstring>

namespace zava {
namespace pc {

namespace H = UvcCommandHelpers;

namespace {

// Address and set number are paired in this file: AI frames use the AI address with set 3, gimbal
// frames the gimbal address with set 2.
constexpr uint8_t kAddrAi = 0xE3;
constexpr uint8_t kAddrGimbal = 0xE2;
constexpr int kSetAi = 3;
constexpr int kSetGimbal = 2;
// Shortest answers the framed getters accept, each one more than the last offset read: 37 for the
// AI status, 19 for the fourth boot float, 5 for the third attitude value. Reading a field further
// on means raising the matching length first.
constexpr int kAiStatusAnswerLen = 38;
constexpr int kBootPosAnswerLen = 20;
constexpr int kAttitudeAnswerLen = 6;
constexpr uint8_t kPresetSelector = 7;
// Fixed part of a preset record, ahead of the name. Its last byte, offset 9, is where
// presetPositionGet finds the name length.
constexpr int kPresetHeadLen = 10;

// Appends value by value, so zero bytes survive; building the array from a C string would stop at
// the first zero.
QByteArray bytes(std::initializer_list<uint8_t> list) {
    QByteArray b;
    for (uint8_t v : list) {
        b.append(char(v));
    }
    return b;
}

}  // namespace

int UvcDevice::aiGimbalSpeedCtrl(double first, double second) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // Byte 0 is a fixed 3, then come three floats at offsets 1, 5 and 9: a constant 200 and the
    // two arguments narrowed from double. That makes 13 bytes, and 12 + 13 gives the frame length
    // 25.
    QByteArray p(13, '\0');
    p[0] = 3;
    H::putF32(p, 1, 200.0f);
    H::putF32(p, 5, float(first));
    H::putF32(p, 9, float(second));
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x023, 25, p);
    return H::sendAsync(*this, f);
}

int UvcDevice::aiSetGimbalBootPos(float a, float b, float c, float d) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    QByteArray p(16, '\0');
    H::putF32(p, 0, a);
    H::putF32(p, 4, b);
    H::putF32(p, 8, c);
    H::putF32(p, 12, d);
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x035, 28, p);
    return H::sendAsync(*this, f);
}

int UvcDevice::aiGetGimbalBootPos(float& a, float& b, float& c, float& d) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x036, 12);
    QByteArray answer;
    if (H::sendSync(*this, f, answer) != 0 || !H::answerHolds(answer, kBootPosAnswerLen)) {
        return -1;
    }
    // The floats start at byte 4, not at 0 as in the payload of aiSetGimbalBootPos; the first four
    // bytes of the answer are skipped. On an earlier failure the caller's four variables keep
    // their old values.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(answer.constData());
    a = H::f32(data + 4);
    b = H::f32(data + 8);
    c = H::f32(data + 12);
    d = H::f32(data + 16);
    return 0;
}

int UvcDevice::aiTrgGimbalBootPos() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x03A, 12);
    return H::sendAsync(*this, f);
}

int UvcDevice::aiSetEnabled(bool enabled) {
    if (!H::guards(*this, H::NeedUsbMode | H::NeedMainSys)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x051, 14, bytes({0, uint8_t(enabled)}));
    return H::sendAsync(*this, f);
}

int UvcDevice::aiSetGestureCtrlIndividual(int type, bool on) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f =
        H::frame(kAddrAi, kSetAi, 0x090, 14, bytes({uint8_t(type & 0xFF), uint8_t(on)}));
    return H::sendAsync(*this, f);
}

int UvcDevice::aiSetTrackingMode(int mode) {
    if (!H::guards(*this, H::NeedUsbMode)) {
        return -1;
    }
    // Only the low byte travels, so a mode of 256 would arrive as 0.
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x091, 13, bytes({uint8_t(mode & 0xFF)}));
    return H::sendAsync(*this, f);
}

int UvcDevice::aiGetAiStatus(AiStatus* status, QSharedPointer<QString> slotName, QObject* receiver,
                             GetMethod method) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x092, 12);
    // This path returns the link's ErrorType as an int, not the 0 or -1 of the blocking path, and
    // never touches status. That is why the null check on status comes only afterwards.
    if (method == GetNonBlocking) {
        return int(sendMsgSyncNonBlock(f, slotName, receiver));
    }
    if (!status) {
        return -1;
    }
    QByteArray answer;
    if (H::sendSync(*this, f, answer) != 0 || !H::answerHolds(answer, kAiStatusAnswerLen)) {
        return -1;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(answer.constData());
    status->gestureTarget = data[30];
    status->byte31 = data[31];
    status->trackingMode = int8_t(data[32]) <= 2 ? data[32] : 0;
    // Byte 37 feeds two fields: secondMode accepts 0 to 2 and turns anything else into 0, while
    // buttonSwitch keeps the raw byte. An answer of 5 gives secondMode 0 and buttonSwitch 5.
    status->secondMode = data[37] <= 2 ? data[37] : 0;
    status->buttonSwitch = data[37];
    // This float covers bytes 33 to 36, between the two mode bytes, so it is not aligned and is
    // decoded through the helper.
    status->value = H::f32(data + 33);
    qDebug() << "AI Status: " << status->gestureTarget << status->buttonSwitch;
    return 0;
}

int UvcDevice::aiSetGestureZoomFactor(float factor) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    QByteArray p(4, '\0');
    H::putF32(p, 0, factor);
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x093, 16, p);
    return H::sendAsync(*this, f);
}

int UvcDevice::aiSetButtonSwitchForVo(bool on) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrAi, kSetAi, 0x094, 13, bytes({uint8_t(on)}));
    return H::sendAsync(*this, f);
}

int UvcDevice::gimbalGetAttitudeInfo(int16_t& x, int16_t& y, int16_t& z) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    ProtocolMsg::FrmPacket f = H::frame(kAddrGimbal, kSetGimbal, 0x001, 12);
    QByteArray answer;
    if (H::sendSync(*this, f, answer) != 0 || !H::answerHolds(answer, kAttitudeAnswerLen)) {
        return -1;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(answer.constData());
    // The caller gets the raw signed 16-bit values; only the log line divides by 100, so 1234 is
    // returned as 1234 and logged as 12.34.
    x = int16_t(H::le16(data));
    y = int16_t(H::le16(data + 2));
    z = int16_t(H::le16(data + 4));
    qDebug() << "x =" << x / 100.0 << "; y =" << y / 100.0 << "; z =" << z / 100.0;
    return 0;
}

int UvcDevice::gimbalSpeedCtrl(double first, double second) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // Bytes 0 and 1 stay zero; the two speeds follow at offsets 2 and 4.
    QByteArray p(6, '\0');
    H::putLe16(p, 2, uint16_t(H::hundredthsToInt16(first)));
    H::putLe16(p, 4, uint16_t(H::hundredthsToInt16(second)));
    ProtocolMsg::FrmPacket f = H::frame(kAddrGimbal, kSetGimbal, 0x004, 18, p);
    return H::sendAsync(*this, f);
}

int UvcDevice::gimbalSetSpeedPosition(int16_t x, int16_t y, int16_t z, double a, double b, double c) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // The payload order differs from the parameter order: a, b and c are converted and go first,
    // at 0, 2 and 4, then x, y and z follow at 6, 8 and 10 exactly as the caller passed them.
    QByteArray p(12, '\0');
    H::putLe16(p, 0, uint16_t(H::hundredthsToInt16(a)));
    H::putLe16(p, 2, uint16_t(H::hundredthsToInt16(b)));
    H::putLe16(p, 4, uint16_t(H::hundredthsToInt16(c)));
    H::putLe16(p, 6, uint16_t(x));
    H::putLe16(p, 8, uint16_t(y));
    H::putLe16(p, 10, uint16_t(z));
    ProtocolMsg::FrmPacket f = H::frame(kAddrGimbal, kSetGimbal, 0x006, 24, p);
    return H::sendAsync(*this, f);
}

int UvcDevice::gimbalLock(bool lock) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // The same flag fills all three payload bytes, so this method cannot lock one of them alone.
    const uint8_t v = uint8_t(lock);
    ProtocolMsg::FrmPacket f = H::frame(kAddrGimbal, kSetGimbal, 0x022, 15, bytes({v, v, v}));
    return H::sendAsync(*this, f);
}

namespace {

// A switch on a direct selector: byte 0 of a cleared block.
int directSwitch(UvcDevice& dev, int (UvcDevice::*xu)(bool, uint8_t, uint8_t*), uint8_t selector, bool on) {
    // The transfer comes in as a member pointer because xuBlock is private: a free function cannot
    // name it, but the UvcDevice methods calling this one can.
    uint8_t block[kXuBlockLen] = {};
    block[0] = uint8_t(on);
    return (dev.*xu)(true, selector, block) == kXuBlockLen ? 0 : -1;
}

// Byte 0 of a direct read, or the moved count (-1 for a failed request) when the read fell short.
int directRead(UvcDevice& dev, int (UvcDevice::*xu)(bool, uint8_t, uint8_t*), uint8_t selector, bool& on,
               const char* failure) {
    uint8_t block[kXuBlockLen] = {};
    const int moved = (dev.*xu)(false, selector, block);
    // A short read is refused like a failed one: both return -1 and leave the caller's flag as it
    // was. The moved count goes only to the log.
    if (moved != kXuBlockLen) {
        qCritical() << failure << moved;
        return -1;
    }
    on = block[0] != 0;
    return 0;
}

}  // namespace

int UvcDevice::aiSetTargetSelect(bool on) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    if (directSwitch(*this, &UvcDevice::xuBlock, 3, on) != 0) {
        qCritical() << "set ai select target" << on << " failed";
        return -1;
    }
    qDebug() << "set ai target select" << on << "successfully";
    return 0;
}

int UvcDevice::aiGetTargetSelect(bool& on) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    return directRead(*this, &UvcDevice::xuBlock, 3, on, "Invalid ret =");
}

int UvcDevice::aiSetGestureCtrl(bool on) {
    if (!H::guards(*this, H::NeedUsbMode | H::NeedMainSys)) {
        return -1;
    }
    if (directSwitch(*this, &UvcDevice::xuBlock, 4, on) != 0) {
        qCritical() << "set ai gesture" << on << "failed";
        return -1;
    }
    qDebug() << "set ai gesture" << on << "successfully";
    return 0;
}

int UvcDevice::aiGetGestureCtrl(bool& on) {
    if (!H::guards(*this, H::kCommandGuards | H::MainSysFirst)) {
        return -1;
    }
    return directRead(*this, &UvcDevice::xuBlock, 4, on, "Invalid ret ");
}

int UvcDevice::aiSetGimbalLock(bool on) {
    if (!H::guards(*this, H::NeedUsbMode | H::NeedMainSys)) {
        return -1;
    }
    if (directSwitch(*this, &UvcDevice::xuBlock, 5, on) != 0) {
        qCritical() << "set gimbal lock" << on << "failed";
        return -1;
    }
    qDebug() << "set gimbal lock" << on << "successfully";
    return 0;
}

int UvcDevice::aiGetGimbalLock(bool& on) {
    if (!H::guards(*this, H::NeedUsbMode | H::NeedMainSys)) {
        return -1;
    }
    return directRead(*this, &UvcDevice::xuBlock, 5, on, "Invalid ret_val =");
}

int UvcDevice::gimbalReset() {
    if (!H::guards(*this, H::NeedUsbMode | H::NeedMainSys)) {
        return -1;
    }
    // The block stays all zero. Selector 6 is also the one settingItem writes, but the settings
    // sent there carry a length of at least 1 in byte 1, where this block has 0.
    uint8_t block[kXuBlockLen] = {};
    if (xuBlock(true, 6, block) != kXuBlockLen) {
        qCritical() << "gimbal reset failed";
        return -1;
    }
    return 0;
}

int UvcDevice::presetPositionAdd(UvcPreSetPosInfo* info) {
    // The limit comes from the block size: one operation byte, the 10-byte head and a 49-byte name
    // fill exactly 60 bytes. A longer name would make the copy below run past the block.
    if (!info || info->nameLen > 49) {
        return -1;
    }
    uint8_t block[kXuBlockLen] = {};
    // Byte 0 selects the preset operation on this shared selector: 0 adds, 1 removes, 2 queries
    // and 3 triggers.
    block[0] = 0;
    std::memcpy(block + 1, info, size_t(kPresetHeadLen + info->nameLen));
    if (xuBlock(true, kPresetSelector, block) != kXuBlockLen) {
        qCritical() << "add gimbal preset pose failed";
        return -1;
    }
    return 0;
}

int UvcDevice::presetPositionRemove(uint8_t id) {
    uint8_t block[kXuBlockLen] = {};
    block[0] = 1;
    block[1] = id;
    if (xuBlock(true, kPresetSelector, block) != kXuBlockLen) {
        qCritical() << "remove gimbal preset pose failed";
        return -1;
    }
    return 0;
}

int UvcDevice::presetPositionTrigger(uint8_t id) {
    uint8_t block[kXuBlockLen] = {};
    block[0] = 3;
    block[1] = id;
    if (xuBlock(true, kPresetSelector, block) != kXuBlockLen) {
        qCritical() << "trigger gimbal preset pose failed";
        return -1;
    }
    return 0;
}

int UvcDevice::presetPositionGet(uint8_t id, UvcPreSetPosInfo* info) {
    if (!info) {
        return -1;
    }
    uint8_t block[kXuBlockLen] = {};
    // A query takes two transfers on one selector: this write names the preset, then the read
    // below fetches its record. Another preset command sent between them could change what the
    // read returns.
    block[0] = 2;
    block[1] = 1;
    block[2] = id;
    if (xuBlock(true, kPresetSelector, block) != kXuBlockLen) {
        qCritical() << "query gimbal preset failed";
        return -1;
    }
    std::memset(block, 0, sizeof block);
    // Only a failed request counts here; the block was cleared, so a short answer reads as zeros.
    if (xuBlock(false, kPresetSelector, block) < 0) {
        qCritical() << "get gimbal preset failed";
        return -1;
    }
    // A usable answer starts with 0xAA and 1. If nothing arrived, the cleared block holds 0 here
    // and is rejected.
    if (block[0] != 0xAA || block[1] != 1) {
        qCritical() << "Preset info invalid" << block[0] << block[1];
        return -1;
    }
    // A missing preset still returns 0. Callers must test for id 255, since the other fields of
    // info are left unchanged.
    if (block[2] != 0) {
        qInfo() << "Preset not present" << block[2];
        info->id = 255;
        return 0;
    }
    // The record starts at byte 3, after the three answer bytes, so its name length sits at 3 + 9.
    // The longest accepted name, 47, ends the copy exactly at the block's end: 3 + 10 + 47 = 60.
    const int n = block[3 + 9];
    if (n >= 48) {
        qCritical() << "Preset info name len error" << n;
        return -1;
    }
    // Copies the head and n name bytes and adds no terminator; whatever info held beyond that
    // stays, so the name must be read by its length.
    std::memcpy(info, block + 3, size_t(kPresetHeadLen + n));
    return 0;
}

}  // namespace pc
}  // namespace zava
