#pragma once

#include <QByteArray>

#include <cstdint>

namespace zava {
namespace sim {

// One command frame as the camera sees it: 12-byte header (big-endian fields) and the payload.
struct SimFrame {
    // Results of decode(), in the order the checks run.
    enum Check {
        Valid = 0,
        BadHead = 1,
        TooShort = 2,
        BadLength = 3,  // length field beyond the bytes received, or below the header size
        BadCrc8 = 4,
        BadCrc16 = 5,
    };

    static constexpr int kHeaderSize = 12;
    static constexpr int kMaxWireSize = 60;

    uint8_t head = 0xAA;
    uint8_t version = 0;
    uint8_t flags = 0;
    uint16_t seq = 0;
    uint16_t crc16 = 0;  // as received; encode() computes its own
    uint8_t crc8 = 0;
    uint8_t addr = 0;
    uint8_t set = 0;
    uint16_t id = 0;
    QByteArray payload;  // bytes 12 .. length-1

    bool isResponse() const { return flags & 0x01; }
    bool wantsAnswer() const { return flags & 0x02; }
    uint8_t sender() const { return addr >> 4; }
    uint8_t receiver() const { return addr & 0x0F; }
    int length() const { return kHeaderSize + payload.size(); }

    // Checks `size` bytes as one frame; on Valid fills `out` (bytes after the length field are ignored).
    static Check decode(const uint8_t* data, int size, SimFrame* out);
    static Check decode(const QByteArray& bytes, SimFrame* out);
    // Wire bytes with both checksums; the CRC-8 only for version 2.
    QByteArray encode() const;

    // A response to `request`: same seq and cmd, module in the high nibble of addr, status then data.
    static SimFrame response(const SimFrame& request, uint8_t module, uint8_t status, const QByteArray& data);
};

}  // namespace sim
}  // namespace zava
