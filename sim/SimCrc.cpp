#include "sim/SimCrc.h"

#include <array>
#include <zlib.h>

namespace zava {
namespace sim {

namespace {

std::array<uint8_t, 256> makeCrc8Table() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = uint8_t(i);
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80) ? uint8_t((c << 1) ^ 0x07) : uint8_t(c << 1);
        }
        table[i] = c;
    }
    // The firmware's table differs from the computed one in this single entry; frames checked with the
    // plain table fail whenever a header runs through it.
    table[0x47] = 0x0D;
    return table;
}

}  // namespace

uint16_t SimCrc::crc16(const uint8_t* data, int size) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return uint16_t(crc ^ 0xFFFF);
}

uint16_t SimCrc::crc16(const QByteArray& data) {
    return crc16(reinterpret_cast<const uint8_t*>(data.constData()), data.size());
}

uint8_t SimCrc::crc8(const uint8_t* data, int size) {
    static const std::array<uint8_t, 256> table = makeCrc8Table();
    uint8_t crc = 0;
    for (int i = 0; i < size; ++i) {
        crc = table[uint8_t(crc ^ data[i])];
    }
    return crc;
}

uint32_t SimCrc::crc32(const QByteArray& data) {
    return uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

}  // namespace sim
}  // namespace zava
