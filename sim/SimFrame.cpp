/*
 * Converts command frames between wire bytes and fields. Both directions keep one checksum order:
 * the CRC-8 runs over the header with both checksum fields zero, then the CRC-16 over the whole
 * frame with the CRC-8 in place. decode() writes to out only once all its checks have passed.
 */
#include "sim/SimFrame.h"

#include "sim/SimCrc.h"

namespace zava {
namespace sim {

namespace {

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

void putBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

SimFrame::Check SimFrame::decode(const uint8_t* data, int size, SimFrame* out) {
    if (size < kHeaderSize) {
        return TooShort;
    }
    if (data[0] != 0xAA) {
        return BadHead;
    }
    // The version and a 12-bit length share two bytes: 0x20 0x0D means version 2 and 13 bytes.
    const int length = (data[1] & 0x0F) << 8 | data[2];
    if (length > size || length < kHeaderSize) {
        return BadLength;
    }
    QByteArray copy(reinterpret_cast<const char*>(data), length);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(copy.data());
    const uint16_t receivedCrc16 = be16(bytes + 6);
    const uint8_t receivedCrc8 = bytes[8];
    // The received checksums are saved above, then cleared in the copy, so the caller's buffer
    // stays untouched.
    bytes[6] = bytes[7] = 0;
    const uint8_t version = data[1] >> 4;
    if (version == 2) {
        bytes[8] = 0;
        if (SimCrc::crc8(bytes, kHeaderSize) != receivedCrc8) {
            return BadCrc8;
        }
        // The CRC-16 covers the CRC-8 byte, so it must be back in place before the next check.
        bytes[8] = receivedCrc8;
    }
    if (SimCrc::crc16(bytes, length) != receivedCrc16) {
        return BadCrc16;
    }
    if (out) {
        out->head = bytes[0];
        out->version = version;
        out->flags = bytes[3];
        out->seq = be16(bytes + 4);
        out->crc16 = receivedCrc16;
        out->crc8 = receivedCrc8;
        out->addr = bytes[9];
        const uint16_t cmd = be16(bytes + 10);
        out->set = uint8_t(cmd >> 12);
        out->id = uint16_t(cmd & 0x0FFF);
        out->payload = copy.mid(kHeaderSize);
    }
    return Valid;
}

SimFrame::Check SimFrame::decode(const QByteArray& bytes, SimFrame* out) {
    return decode(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size(), out);
}

QByteArray SimFrame::encode() const {
    const int total = length();
    QByteArray wire(kHeaderSize, '\0');
    uint8_t* h = reinterpret_cast<uint8_t*>(wire.data());
    h[0] = head;
    putBe16(h + 1, uint16_t((version & 0x0F) << 12 | (total & 0x0FFF)));
    h[3] = flags;
    putBe16(h + 4, seq);
    h[9] = addr;
    putBe16(h + 10, uint16_t((set & 0x0F) << 12 | (id & 0x0FFF)));
    // Must run while bytes 6 to 8 are still zero, which is the state decode() recreates for its
    // check.
    if (version == 2) {
        h[8] = SimCrc::crc8(h, kHeaderSize);
    }
    wire.append(payload);
    // append() may reallocate, so h can no longer be used.
    uint8_t* w = reinterpret_cast<uint8_t*>(wire.data());
    putBe16(w + 6, SimCrc::crc16(w, total));
    return wire;
}

SimFrame SimFrame::response(const SimFrame& request, uint8_t module, uint8_t status, const QByteArray& data) {
    SimFrame answer;
    answer.flags = 0x01;
    answer.seq = request.seq;
    answer.addr = uint8_t(module << 4 | 0x0E);
    answer.set = request.set;
    answer.id = request.id;
    // The status is the first payload byte, so an answer without data is 13 bytes long.
    answer.payload = QByteArray(1, char(status)) + data;
    return answer;
}

}  // namespace sim
}  // namespace zava
