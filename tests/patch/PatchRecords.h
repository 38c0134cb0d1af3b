#pragma once

#include "platform/bsdiff/offt.h"

#include <QByteArray>

#include <cstdint>

// Hand-made records of the patch stream: one 8-byte number, and a control record (diff length, extra length,
// move of the old position).
inline QByteArray num(int64_t v) {
    uint8_t b[8];
    zava::pc::offtout(v, b);
    return QByteArray(reinterpret_cast<const char*>(b), 8);
}

inline QByteArray control(int64_t x, int64_t y, int64_t z) {
    return num(x) + num(y) + num(z);
}
