#pragma once

#include <cstdint>

namespace zava {
namespace pc {

// The 8-byte number of the patch record stream: the magnitude little-endian in the low 63 bits, the sign in
// the top bit of the last byte. INT64_MIN has no such form and is never produced.
inline void offtout(int64_t x, uint8_t* buf) {
    uint64_t mag = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
    for (int i = 0; i < 8; ++i) {
        buf[i] = uint8_t(mag >> (8 * i));
    }
    buf[7] &= 0x7F;
    if (x < 0) {
        buf[7] |= 0x80;
    }
}

inline int64_t offtin(const uint8_t* buf) {
    uint64_t mag = 0;
    for (int i = 7; i >= 0; --i) {
        mag = (mag << 8) | buf[i];
    }
    mag &= ~(uint64_t(1) << 63);
    int64_t value = int64_t(mag);
    return (buf[7] & 0x80) ? -value : value;
}

}  // namespace pc
}  // namespace zava
