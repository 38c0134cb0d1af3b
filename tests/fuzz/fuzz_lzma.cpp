// LZMA decoding of arbitrary streams in every decode path, with arbitrary properties and sizes; run with
// -rss_limit_mb so that a dictionary the properties ask for without bounds shows.
// Input: byte 0 picks the path (0 decode2, 1 decode, 2 the coder's decode2, 3 an upload file, 4 a round trip
// at level 0 or 1); bit 3 gives a size from the next 4 bytes (else the size is unknown); then 5 property
// bytes (LZMA2 uses the first); the rest is the stream.

#include "lzma/LZMA.h"
#include "lzma/LZMACoder.h"
#include "lzma/UploadHeader.h"

#include <QBuffer>
#include <QByteArray>
#include <QtEndian>

#include <cstdint>

namespace {

constexpr size_t kMaxInput = 1 << 16;

void atMost(const QByteArray& out, unsigned long long size) {
    if (size != LZMA::kSizeUnknown && quint64(out.size()) > size)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || size > kMaxInput)
        return 0;
    const uint8_t mode = data[0];
    size_t at = 1;
    unsigned long long given = LZMA::kSizeUnknown;
    if ((mode & 8) && size >= at + 4 + 5) {
        given = qFromLittleEndian<quint32>(data + at);
        at += 4;
    }
    const QByteArray props(reinterpret_cast<const char*>(data + at), 5);
    at += 5;
    if (at > size)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data + at), int(size - at));
    QByteArray out;
    switch (mode & 7) {
        case 0:
            LZMA::decode2(stream, &out, given, uchar(props.at(0)));
            atMost(out, given);
            break;
        case 1:
            LZMA::decode(stream, &out, given, props);
            atMost(out, given);
            break;
        case 2: {
            QByteArray input = stream;
            QBuffer in(&input), sink(&out);
            in.open(QIODevice::ReadOnly);
            sink.open(QIODevice::WriteOnly);
            LZMA::LZMACoder coder;
            coder.setIO(&in, &sink);
            coder.setLzmaProp(uchar(props.at(0)));
            coder.setUncompressedSize(given);
            coder.decode2();
            atMost(out, given);
            break;
        }
        case 3: {
            const QByteArray file = props + stream;
            unsigned char prop = 0;
            quint32 unpacked = 0;
            if (LZMA::UploadHeader::parse(file, &prop, &unpacked)) {
                LZMA::decode2(file.mid(LZMA::UploadHeader::kSize), &out, unpacked, prop);
                atMost(out, unpacked);
            }
            break;
        }
        case 4: {
            unsigned char prop = 0;
            QByteArray packed;
            if (LZMA::encode2(stream, &packed, &prop, (mode >> 4) & 1) != LZMA::SzOk)
                __builtin_trap();
            if (LZMA::decode2(packed, &out, quint64(stream.size()), prop) != LZMA::SzOk || out != stream)
                __builtin_trap();
            break;
        }
        default:
            break;
    }
    return 0;
}
