#pragma once

// A minimal host side for the simulator's own tests: raw control transfers on a camera's interface, with
// frames built by the simulator's coder (itself checked against fixed bytes in test_simframe).

#include "platform/usb/UsbVideoControl.h"
#include "sim/SimFrame.h"

#include <QByteArray>

namespace simtest {

using zava::pc::platform::UsbDevRequest;
using zava::pc::platform::UsbVideoControl;
using zava::sim::SimFrame;

struct Address {
    uint8_t unit = 6;
    uint8_t interfaceNumber = 0;
};

inline int transfer(UsbVideoControl& vc, bool in, uint8_t selector, QByteArray* block, Address a = {},
                    uint16_t length = 60) {
    block->resize(qMax<int>(length, block->size()));
    UsbDevRequest r;
    r.bmRequestType = in ? 0xA1 : 0x21;
    r.bRequest = in ? 0x81 : 0x01;
    r.wValue = uint16_t(selector << 8);
    r.wIndex = uint16_t(a.unit << 8 | a.interfaceNumber);
    r.wLength = length;
    r.data = reinterpret_cast<uint8_t*>(block->data());
    return vc.controlRequest(r);
}

inline SimFrame request(uint8_t set, uint16_t id, uint16_t seq, const QByteArray& payload = QByteArray(),
                        uint8_t flags = 0x12) {
    SimFrame f;
    f.flags = flags;
    f.seq = seq;
    f.addr = uint8_t(0xE0 | ((set == 8 && id == 0x001) ? 1 : set));
    f.set = set;
    f.id = id;
    f.payload = payload;
    return f;
}

// One frame SET on the command channel; the count moved.
inline int send(UsbVideoControl& vc, const SimFrame& frame, Address a = {}) {
    QByteArray block = frame.encode().leftJustified(60, '\0');
    return transfer(vc, false, 2, &block, a);
}

// One GET on the command channel: the 60 bytes returned (empty on failure).
inline QByteArray receive(UsbVideoControl& vc, Address a = {}) {
    QByteArray block(60, '\x7f');
    return transfer(vc, true, 2, &block, a) == 60 ? block : QByteArray();
}

}  // namespace simtest
