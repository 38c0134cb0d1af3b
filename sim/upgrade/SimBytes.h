#pragma once

#include <QByteArray>

#include <cstdint>

namespace zava {
namespace sim {

// Little-endian fields of the upgrade system's blocks and files. Reads past the end give 0, so a short
// buffer never reads out of bounds (callers check sizes where it matters).
inline uint32_t le32At(const QByteArray& b, qint64 at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        const qint64 k = at + i;
        v = v << 8 | (k >= 0 && k < b.size() ? uint8_t(b[int(k)]) : 0u);
    }
    return v;
}

inline void putLe32(QByteArray& b, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = char(v >> (8 * i));
    }
}

inline uint16_t le16At(const QByteArray& b, int at) {
    return uint16_t(le32At(b, at) & 0xFFFF);
}

// A NUL-terminated text inside [at, at + field); empty optional-like result when no NUL is found.
inline bool textAt(const QByteArray& b, int at, int field, QByteArray* out) {
    const QByteArray area = b.mid(at, field);
    const int nul = area.indexOf('\0');
    if (nul < 0) {
        return false;
    }
    *out = area.left(nul);
    return true;
}

}  // namespace sim
}  // namespace zava
