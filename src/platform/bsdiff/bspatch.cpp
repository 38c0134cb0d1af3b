#include "platform/bsdiff/bspatch.h"

#include "platform/bsdiff/offt.h"

namespace zava {
namespace pc {

namespace {

// The read callback takes an int; big parts are read in slices.
constexpr int64_t kReadSlice = 1 << 20;

bool readExactly(bspatch_stream* stream, uint8_t* dest, int64_t size) {
    while (size > 0) {
        const int part = int(size < kReadSlice ? size : kReadSlice);
        if (stream->read(stream, dest, part) != 0) {
            return false;
        }
        dest += part;
        size -= part;
    }
    return true;
}

}  // namespace

int bspatch(const uint8_t* oldData, int64_t oldSize, uint8_t* newData, int64_t newSize,
            bspatch_stream* stream) {
    if (oldSize < 0 || newSize < 0 || stream == nullptr || stream->read == nullptr ||
        (oldSize > 0 && oldData == nullptr) || (newSize > 0 && newData == nullptr)) {
        return -1;
    }
    int64_t newPos = 0;
    int64_t oldPos = 0;
    while (newPos < newSize) {
        uint8_t control[24];
        if (stream->read(stream, control, sizeof control) != 0) {
            return -1;
        }
        const int64_t diffLen = offtin(control);
        const int64_t extraLen = offtin(control + 8);
        const int64_t oldMove = offtin(control + 16);
        if (diffLen < 0 || extraLen < 0 || diffLen > newSize - newPos) {
            return -1;
        }

        if (!readExactly(stream, newData + newPos, diffLen)) {
            return -1;
        }
        // Only the part of [oldPos, oldPos + diffLen) that lies inside the old data is added.
        int64_t from = 0;
        if (oldPos < 0) {
            from = oldPos < -diffLen ? diffLen : -oldPos;
        }
        int64_t to = diffLen;
        if (oldPos > oldSize - diffLen) {
            to = oldSize - oldPos > 0 ? oldSize - oldPos : 0;
        }
        for (int64_t i = from; i < to; ++i) {
            newData[newPos + i] = uint8_t(newData[newPos + i] + oldData[oldPos + i]);
        }
        newPos += diffLen;
        if (__builtin_add_overflow(oldPos, diffLen, &oldPos)) {
            return -1;
        }

        if (extraLen > newSize - newPos) {
            return -1;
        }
        if (!readExactly(stream, newData + newPos, extraLen)) {
            return -1;
        }
        newPos += extraLen;
        // Producers keep the old position within reach of the old data; one further out than the whole new
        // size is a crafted patch.
        if (__builtin_add_overflow(oldPos, oldMove, &oldPos) || oldPos < -newSize ||
            oldPos - oldSize > newSize) {
            return -1;
        }
    }
    return 0;
}

}  // namespace pc
}  // namespace zava
