#pragma once

#include <QByteArray>
#include <QString>

namespace zava {
namespace sim {

// The ".lzma" upload file the camera unpacks: "lzma", the LZMA2 dictionary byte, the unpacked size (LE)
// and a raw LZMA2 stream.
class SimLzmaFile {
public:
    SimLzmaFile() = delete;

    static constexpr int kMaxUnpacked = 256 << 20;

    // False with a reason when the head is wrong, the stream does not decode, or it does not decode to
    // exactly the size the head gives.
    static bool unpack(const QByteArray& file, QByteArray* out, QString* why);
};

}  // namespace sim
}  // namespace zava
