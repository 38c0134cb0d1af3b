#pragma once

#include <QByteArray>

#include <cstdint>

namespace zava {
namespace sim {

// The checksums the camera's firmware uses on its side of the link.
class SimCrc {
public:
    SimCrc() = delete;

    // CRC-16/USB: reflected polynomial 0x8005, initial 0xFFFF, final XOR 0xFFFF.
    static uint16_t crc16(const uint8_t* data, int size);
    static uint16_t crc16(const QByteArray& data);
    // CRC-8 with polynomial 0x07 and initial value 0, over the firmware's table, whose entry 0x47 reads 0x0D.
    static uint8_t crc8(const uint8_t* data, int size);
    // zlib's CRC-32.
    static uint32_t crc32(const QByteArray& data);
};

}  // namespace sim
}  // namespace zava
