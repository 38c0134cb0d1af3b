#pragma once

#include <QByteArray>

#include <cstdint>

// Deterministic old/new pairs shaped like firmware segments, for the patch benchmark and the patch tests.
namespace patchbench {

struct Pair {
    QByteArray oldData;
    QByteArray newData;
};

// Two builds of one segment of `size` bytes: code (with calls and address literals that move when
// functions are added or removed), compressed resources and 0xFF padding. The new build adds, drops and
// edits functions, recompresses the tail of one resource and so shifts everything after the first change.
Pair firmwarePair(int size, uint32_t seed);

// old = X + filler + X', new = X' + filler + X', where X' differs from the random block X in a few bytes.
Pair nearDuplicatePair(int blockSize, uint32_t seed);

// `size` random bytes.
QByteArray randomBytes(int size, uint32_t seed);

}  // namespace patchbench
