#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

// The "bspt" patch list the camera's upgrade system applies: a 64-byte header, one 64-byte entry per
// segment, then every segment's patch file in entry order. Integers are 32-bit little-endian.
//   header: 0 "bspt", 4 64+64n, 8 file size, 12 n, 60 CRC-32 of bytes 0..59
//   entry:  0 i, 4 patch offset, 8 patch size, 12 segment start, 16 segment length, 20 MD5 of the patch,
//           60 CRC-32 of bytes 0..59
namespace UpgradePkgPatchList {

constexpr int kHeaderSize = 64;
constexpr int kEntrySize = 64;
constexpr uint32_t kMaxSegment = 8u << 20;

// Segment ends from the module offsets of a patch head (ascending, the image size last): no segment is
// longer than kMaxSegment, and none spans a module start. False when the offsets go down, pass `size`
// or do not end at it (an empty list gives no segment).
bool segmentBounds(const QList<uint32_t>& offsets, uint64_t size, QList<uint32_t>* bounds);

// How many segments are patched at once: min(cores, 4), so memory stays bounded.
int defaultParallelism();

// Writes the list that turns `oldPath` (the camera's image) into `newPath` (the package) to `out`. Each
// segment's patch is written to out + ".tmp" + i and removed again. `progressPoint` runs (on the calling
// thread) each time a segment end passes a mark of newsize / share. `parallel` <= 0 means
// defaultParallelism(); 1 patches the segments one after the other. The list is the same either way. Once
// `stop` is set no segment is started and the call fails as soon as the running ones are done.
bool generate(const QString& oldPath, const QString& newPath, const QString& out,
              const QList<uint32_t>& offsets, int share, const std::function<void()>& progressPoint,
              int parallel = 0, const std::atomic<bool>* stop = nullptr);

// Defined by a test program only, never by the program: runs on a segment's worker right before that
// segment's patch is written, so a test can hold the write there as a disk that stops answering would.
void beforeSegmentWrite(int segment) __attribute__((weak));

}  // namespace UpgradePkgPatchList
