#pragma once

#include <QByteArray>
#include <QString>

namespace zava {
namespace sim {

// The "bspt" patch list as the camera checks and applies it: a 64-byte header, one 64-byte entry per
// segment, then the patches. Every field is checked before a patch is applied.
class SimPatchList {
public:
    SimPatchList() = delete;

    static constexpr int kEntry = 64;

    // Checks the list against an image of `imageSize` bytes (header and entry CRCs, sizes, reserved header
    // bytes zero, MD5s, patches packed in entry order from the table's end to the file's end, segments
    // non-empty and contiguous over the whole image, each patch's new size equal to its segment).
    static bool check(const QByteArray& list, qint64 imageSize, QString* why);
    // check(), then every patch applied to its segment of `old`.
    static bool apply(const QByteArray& old, const QByteArray& list, QByteArray* out, QString* why);
};

}  // namespace sim
}  // namespace zava
