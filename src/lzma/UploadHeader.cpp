/*
 * Builds and checks the fixed head placed before an LZMA2 stream; parse reads back what make
 * wrote.
 */
#include "lzma/UploadHeader.h"

#include <QtEndian>

namespace LZMA {

namespace {
// Exactly four characters without a terminating zero, so sizeof is the magic's length.
const char kMagic[4] = {'l', 'z', 'm', 'a'};
}

QByteArray UploadHeader::make(unsigned char prop, quint32 size) {
    QByteArray head(kMagic, sizeof kMagic);
    head.append(char(prop));
    uchar le[4];
    // Fixes the byte order on every platform: 0x01020304 is stored as 04 03 02 01.
    qToLittleEndian<quint32>(size, le);
    head.append(reinterpret_cast<const char*>(le), sizeof le);
    return head;
}

bool UploadHeader::parse(const QByteArray& data, unsigned char* prop, quint32* size) {
    // The length test comes first because the reads below reach up to byte 8.
    if (data.size() < kSize || !data.startsWith(QByteArray::fromRawData(kMagic, sizeof kMagic))) {
        return false;
    }
    const unsigned char p = uchar(data[4]);
    if (p > kMaxProp) {
        return false;
    }
    *prop = p;
    *size = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(data.constData() + 5));
    return true;
}

}  // namespace LZMA
