// bspatch over arbitrary record streams. Input: new size (2 bytes, little-endian), old size in 16-byte units
// (1 byte), then the record stream. Any result is fine; reading or writing outside the buffers is not.
#include "platform/bsdiff/bspatch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Under ASan the new buffer ends at the new size, so that ASan sees a single byte read or written past it;
// elsewhere guard bytes after it must come out unchanged, so that such a write shows in every build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_BSPATCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(FUZZ_BSPATCH_ASAN)
constexpr size_t kGuardLen = 0;
#else
constexpr size_t kGuardLen = 64;
#endif
constexpr uint8_t kGuardByte = 0xA5;

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int readSource(const zava::pc::bspatch_stream* stream, void* buffer, int len) {
    auto* src = static_cast<Source*>(stream->opaque);
    if (len < 0 || size_t(len) > src->size - src->pos) {
        return -1;
    }
    std::memcpy(buffer, src->data + src->pos, size_t(len));
    src->pos += size_t(len);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const int64_t newSize = int64_t(data[0]) | int64_t(data[1]) << 8;
    const size_t oldSize = size_t(data[2]) * 16;
    // Exact-size heap buffers, so that ASan sees a single byte past either end.
    std::vector<uint8_t> oldData(oldSize);
    for (size_t i = 0; i < oldSize; ++i) {
        oldData[i] = uint8_t(i * 7 + 3);
    }
    std::vector<uint8_t> newData(static_cast<size_t>(newSize) + kGuardLen, kGuardByte);
    Source src{data + 3, size - 3, 0};
    zava::pc::bspatch_stream stream{&src, readSource};
    zava::pc::bspatch(oldData.data(), int64_t(oldSize), newData.data(), newSize, &stream);
    for (size_t i = size_t(newSize); i < newData.size(); ++i) {
        if (newData[i] != kGuardByte) {
            std::fprintf(stderr, "bspatch wrote at offset %zu of a new buffer of %zu bytes\n", i,
                         size_t(newSize));
            std::abort();
        }
    }
    return 0;
}
