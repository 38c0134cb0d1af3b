/*
 * Supports camera commands from precondition check to number conversion. A command first asks
 * guards whether it may send, then builds its request with frame and passes it to sendAsync or
 * sendSync, which reduce the device's error type to 0 or -1. After a synchronous send, answerHolds
 * confirms the length before le16, le32 or f32 read fields out of the raw bytes. The put functions
 * do the reverse for payloads, low byte first whatever the host's byte order. No state is kept
 * here.
 */
#include "uvc/UvcCommandHelpers.h"

#include "uvc/UvcDevice.h"

#include <QtDebug>

#include <cmath>
#include <cstring>
#include <limits>

namespace zava {
namespace pc {
namespace UvcCommandHelpers {

namespace {

// Only network mode is refused; upgrading mode passes this check.
bool usbModeOk(const UvcDevice& dev) {
    if (dev.devMode() == UvcDevice::DevModeNet) {
        qCritical() << "Net mode not supported";
        return false;
    }
    return true;
}

bool mainSysOk(const UvcDevice& dev) {
    if (dev.systype() != 1) {
        qWarning() << "Only supported in main sys";
        return false;
    }
    return true;
}

}  // namespace

bool guards(const UvcDevice& dev, Guard set) {
    if ((set & NeedInited) && !dev.inited()) {
        qWarning() << "Device has not been inited";
        return false;
    }
    // The && chains below stop at the first failed check, so one refused command logs one line.
    const bool usb = set & NeedUsbMode;
    const bool main = set & NeedMainSys;
    if (set & MainSysFirst) {
        return (!main || mainSysOk(dev)) && (!usb || usbModeOk(dev));
    }
    return (!usb || usbModeOk(dev)) && (!main || mainSysOk(dev));
}

// The length is not derived from the payload: a caller with 7 payload bytes must pass 12 + 7 = 19.
ProtocolMsg::FrmPacket frame(uint8_t addr, int set, int id, int length, const QByteArray& payload) {
    ProtocolMsg::FrmPacket f;
    f.addr = addr;
    f.setCmd(set, id);
    f.setLength(length);
    // Limited to the 64-byte payload area; a longer payload is cut, and the default empty one
    // copies nothing.
    std::memcpy(f.payload, payload.constData(), size_t(qMin<int>(payload.size(), sizeof f.payload)));
    return f;
}

int sendAsync(UvcDevice& dev, ProtocolMsg::FrmPacket& f) {
    const UvcDevice::ErrorType e = dev.sendMsgAsync(f, false);
    if (e != UvcDevice::NoError) {
        qCritical() << "Error occurred in sendMsgAsync, ret_val =" << int(e);
        return -1;
    }
    return 0;
}

int sendSync(UvcDevice& dev, ProtocolMsg::FrmPacket& f, QByteArray& answer) {
    const UvcDevice::ErrorType e = dev.sendMsgSync(f, answer);
    if (e != UvcDevice::NoError) {
        qCritical() << "Error occurred in sendMsgSync, ret_val =" << int(e);
        return -1;
    }
    return 0;
}

bool answerHolds(const QByteArray& answer, int needed) {
    if (answer.size() < needed) {
        qCritical() << "answer too short, size =" << answer.size() << "needed" << needed;
        return false;
    }
    return true;
}

int16_t hundredthsToInt16(double value) {
    const double scaled = std::trunc(value * 100.0);
    // NaN compares false with both limits, so it must be caught before the cast, which is
    // undefined for it. Otherwise 1.239 gives 123 and 400.0 gives 32767.
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= double(std::numeric_limits<int16_t>::max())) {
        return std::numeric_limits<int16_t>::max();
    }
    if (scaled <= double(std::numeric_limits<int16_t>::min())) {
        return std::numeric_limits<int16_t>::min();
    }
    return int16_t(scaled);
}

int64_t roundHalfUp(double value) {
    // Halves move upward for negatives too: 2.5 gives 3, -2.5 gives -2.
    const double r = std::floor(value + 0.5);
    if (std::isnan(r)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it is out of range.
    if (r >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    // Strictly less, because -2^63 itself fits in int64.
    if (r < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return int64_t(r);
}

void putLe16(QByteArray& b, int offset, uint16_t v) {
    b[offset] = char(v & 0xFF);
    b[offset + 1] = char(v >> 8);
}

void putLe32(QByteArray& b, int offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = char((v >> (8 * i)) & 0xFF);
    }
}

void putF32(QByteArray& b, int offset, float f) {
    uint32_t bits;
    // Copying the bits avoids a pointer cast that would break aliasing rules; 1.0f is stored as 00
    // 00 80 3F.
    std::memcpy(&bits, &f, sizeof bits);
    putLe32(b, offset, bits);
}

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    // Widened before shifting, so a top byte of 0x80 or more never shifts into the sign bit of an
    // int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float f32(const uint8_t* p) {
    const uint32_t bits = le32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace UvcCommandHelpers
}  // namespace pc
}  // namespace zava
