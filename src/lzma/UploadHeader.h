#pragma once

#include <QByteArray>

namespace LZMA {

// The head of a ".lzma" upload file, which the camera unpacks on arrival:
//   0  4  "lzma"
//   4  1  LZMA2 dictionary property byte (0x18 at level 5)
//   5  4  unpacked size, unsigned 32-bit little-endian
//   9     the raw LZMA2 stream of encode2, no other container
class UploadHeader {
public:
    static constexpr int kSize = 9;
    // Property bytes above this have no dictionary size.
    static constexpr unsigned char kMaxProp = 40;

    static QByteArray make(unsigned char prop, quint32 size);
    // False when the data is shorter than the head, does not start with "lzma" or has a property byte above
    // kMaxProp. The stream starts at kSize.
    static bool parse(const QByteArray& data, unsigned char* prop, quint32* size);
};

}  // namespace LZMA
