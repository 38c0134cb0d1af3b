#pragma once

#include <cstdint>

namespace zava {
namespace pc {

// Source of a record stream; `read` returns 0 only when exactly `size` bytes were delivered.
struct bspatch_stream {
    void* opaque;
    int (*read)(const bspatch_stream* stream, void* buffer, int size);
};

// Rebuilds exactly newSize bytes into newData from the old bytes and the record stream. Every length and
// position is checked against the two buffers first, so a crafted stream gives -1 instead of an overrun;
// old positions outside the old data contribute nothing and are never read, but one that strays further
// than newSize from the old data is refused. Nothing is allocated.
int bspatch(const uint8_t* oldData, int64_t oldSize, uint8_t* newData, int64_t newSize,
            bspatch_stream* stream);

}  // namespace pc
}  // namespace zava
