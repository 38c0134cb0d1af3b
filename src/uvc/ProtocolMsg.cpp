#include "uvc/ProtocolMsg.h"

#include "comm/Util.h"

#include <algorithm>
#include <cstring>

namespace zava {
namespace pc {

namespace {

void putBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t getBe16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

void putHost16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

ProtocolMsg::ProtocolMsg(QObject* parent) : QObject(parent) {}

void ProtocolMsg::frmHeaderProcessForSend(FrmPacket& frame) {
    const uint16_t verLen = frame.verLen;
    const uint16_t seq = frame.seq;
    const uint16_t cmd = frame.cmd;
    uint8_t* b = frame.bytes();
    putBe16(b + 1, verLen);
    putBe16(b + 4, seq);
    b[6] = b[7] = b[8] = 0;
    putBe16(b + 10, cmd);
    if ((verLen >> 12) == 2) {
        b[8] = Util::crc8ForBuf(b, kHeaderLen);
    }
    // A length beyond the record would read past it; the senders reject those before this point.
    const int len = std::min<int>(verLen & 0x0FFF, int(sizeof(FrmPacket)));
    putBe16(b + 6, Util::crc16ForBuf(b, quint32(len)));
}

int ProtocolMsg::frmCheckAndParseForRecv(uint8_t* data, int size) {
    if (data == nullptr || size < kHeaderLen) {
        return CheckTooShort;
    }
    if (data[0] != 0xAA) {
        return CheckBadHead;
    }
    const int length = ((data[1] & 0x0F) << 8) | data[2];
    // A length below the header would make the answer size negative further on.
    if (length > size || length < kHeaderLen) {
        return CheckBadLength;
    }
    const uint16_t rxCrc = getBe16(data + 6);
    data[6] = data[7] = 0;
    if ((data[1] >> 4) == 2) {
        const uint8_t rxCrc8 = data[8];
        data[8] = 0;
        const uint8_t crc8 = Util::crc8ForBuf(data, kHeaderLen);
        data[8] = crc8;
        if (crc8 != rxCrc8) {
            return CheckBadHeaderCrc;
        }
    }
    if (Util::crc16ForBuf(data, quint32(length)) != rxCrc) {
        return CheckBadCrc;
    }
    // The buffer may be shorter than a FrmPacket: store the host-order fields bytewise.
    putHost16(data + 6, rxCrc);
    putHost16(data + 1, getBe16(data + 1));
    putHost16(data + 4, getBe16(data + 4));
    putHost16(data + 10, getBe16(data + 10));
    return CheckOk;
}

}  // namespace pc
}  // namespace zava
