#pragma once

#include <cstddef>
#include <cstdint>

namespace zava {
namespace pc {

// Where bsdiff delivers its record stream and takes its work space from. `write` returns 0 on success.
struct bsdiff_stream {
    void* opaque;
    void* (*malloc)(size_t size);
    void (*free)(void* ptr);
    int (*write)(bsdiff_stream* stream, const void* buffer, int size);
};

// Told, whenever the work has moved on far enough, which part of the new data it reads until the next call:
// [from, to), never longer than kBsdiffSweepWindow. A caller whose new data is a file mapping can drop the
// rest of the mapping from memory.
constexpr int64_t kBsdiffSweepWindow = int64_t(256) << 10;
struct bsdiff_sweep {
    void* opaque;
    void (*keep)(bsdiff_sweep* sweep, int64_t from, int64_t to);
};

// Computes the records that turn the old bytes into the new bytes and hands them, in order, to
// stream->write: per record three offtout numbers (diff length, extra length, old-position move), the diff
// bytes (new minus old, modulo 256) and the extra bytes. Returns 0, or -1 on bad sizes, a failed allocation
// or a failed write. The old data must be shorter than 2 GiB (old positions are 32-bit). Work space: a
// hash table of 5 bytes per 16 old bytes and a 64 KiB output buffer, from the stream's allocator.
int bsdiff(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
           bsdiff_stream* stream);
// The same, telling `sweep` (if not null) where in the new data the work goes on.
int bsdiff(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
           bsdiff_stream* stream, bsdiff_sweep* sweep);

}  // namespace pc
}  // namespace zava
