#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zava {
namespace sim {

// The camera's own reader of one patch file: "ENDSLEY/BSDIFF43", the new size, one bzip2 stream of
// control/diff/extra records. Every length is checked against both images before it is used.
class SimPatchReader {
public:
    SimPatchReader() = delete;

    static constexpr qint64 kMaxNewSize = qint64(256) << 20;

    // The new size from the head, or -1 when the head is not a patch head.
    static qint64 newSize(const QByteArray& patch);
    // Applies `patch` to `old`; false with a reason when anything does not fit.
    static bool apply(const QByteArray& old, const QByteArray& patch, QByteArray* out, QString* why);
    // The 8-byte sign-magnitude numbers of the format.
    static int64_t readOff(const uint8_t* b);
};

}  // namespace sim
}  // namespace zava
