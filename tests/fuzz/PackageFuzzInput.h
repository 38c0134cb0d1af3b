// Shared by the package fuzz targets: turns fuzzer bytes into a package file.
// Input byte 0 selects help for the fuzzer: bit 0 recomputes every checksum the layout allows (so sizes,
// counts and offsets behind valid CRCs and MD5s are reached), bit 1 sets the total size to the file size.
// The rest is the package file, named from its own header texts.
#pragma once

#include "comm/Util.h"
#include "package/FirmwarePackage.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <zlib.h>

namespace fuzzpkg {

constexpr qint64 kHdr = 256;
constexpr size_t kMaxInput = 1u << 20;

inline quint32 get32(const QByteArray& b, qint64 off) {
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData() + off));
}

inline void put32(QByteArray& b, qint64 off, quint32 v) {
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data() + off));
}

inline bool fits(const QByteArray& b, qint64 off, qint64 len) {
    return off >= 0 && len >= 0 && off <= b.size() && len <= b.size() - off;
}

// zlib's CRC, not the instrumented one of the code under test: the helpers should cost the fuzzer nothing.
inline quint32 crc(const char* data, qint64 len) {
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(data), uInt(len)));
}

inline void fixCrc(QByteArray& b, qint64 base) {
    if (fits(b, base, kHdr))
        put32(b, base + 252, crc(b.constData() + base, 252));
}

inline QByteArray md5(const QByteArray& b, qint64 off, qint64 len) {
    return QCryptographicHash::hash(QByteArray::fromRawData(b.constData() + off, int(len)),
                                    QCryptographicHash::Md5);
}

// Header CRCs bounded by what the file holds, so a huge count costs no more than the file.
inline void fixCamera(QByteArray& b, qint64 off) {
    const qint64 m = std::min<qint64>(get32(b, off + 12), (b.size() - off) / kHdr);
    for (qint64 k = 0; k < m; ++k) {
        const qint64 cb = off + kHdr * (k + 1);
        if (!fits(b, cb, kHdr))
            break;
        const qint64 co = off + qint64(get32(b, cb + 8));
        const qint64 cs = get32(b, cb + 4);
        if (fits(b, co, cs))
            b.replace(int(cb + 68), 16, md5(b, co, cs));
        fixCrc(b, cb);
    }
    const qint64 hdrLen = get32(b, off + 4);
    const qint64 total = get32(b, off + 8);
    if (hdrLen <= total && fits(b, off + hdrLen, total - hdrLen))
        b.replace(int(off + 20), 16, md5(b, off + hdrLen, total - hdrLen));
    fixCrc(b, off);
}

inline void fixChecksums(QByteArray& b) {
    if (b.size() < kHdr)
        return;
    const qint64 n = std::min<qint64>(get32(b, 12), b.size() / kHdr);
    for (qint64 i = 0; i < n; ++i) {
        const qint64 base = kHdr * (i + 1);
        if (!fits(b, base, kHdr))
            break;
        const qint64 off = get32(b, base + 8);
        const qint64 size = get32(b, base + 4);
        if (get32(b, base) == zava::pc::FirmwarePackage::DEV_ID_CAMERA && fits(b, off, kHdr))
            fixCamera(b, off);
        if (fits(b, off, size))
            put32(b, base + 68, size == 0 ? 0 : crc(b.constData() + off, size));
        fixCrc(b, base);
    }
    const qint64 hdrLen = get32(b, 4);
    if (hdrLen <= b.size())
        b.replace(56, 16, md5(b, hdrLen, b.size() - hdrLen));
    fixCrc(b, 0);
}

inline QString text(const QByteArray& b, int off) {
    const QByteArray field = b.mid(off, 16);
    const QByteArray t = field.left(int(qstrnlen(field.constData(), uint(field.size()))));
    for (char c : t) {
        if (c < 0x21 || c > 0x7E || c == '/')
            return QStringLiteral("x");
    }
    return QString::fromLatin1(t);
}

struct Input {
    QByteArray bytes;
    QString name;        // product_branch_platform_version.bin
    QString bundleName;  // product_branch_All_version.bin
    QString platform;
};

// False for inputs the targets skip.
inline bool prepare(const uint8_t* data, size_t size, Input* in) {
    if (size < 1 || size > kMaxInput)
        return false;
    const uint8_t mode = data[0];
    in->bytes = QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QByteArray& bytes = in->bytes;
    if ((mode & 2) && bytes.size() >= kHdr)
        put32(bytes, 8, quint32(bytes.size()));
    if (mode & 1)
        fixChecksums(bytes);
    QString product = "P", branch = "B", version = "0.0.0.0";
    in->platform = "X";
    if (bytes.size() >= kHdr) {
        product = text(bytes, 16);
        branch = text(bytes, 32);
        in->platform = text(bytes, 72);
        version = zava::pc::Util::verUintToStr(get32(bytes, 48));
    }
    in->name = product + '_' + branch + '_' + in->platform + '_' + version + ".bin";
    in->bundleName = product + '_' + branch + "_All_" + version + ".bin";
    return true;
}

}  // namespace fuzzpkg
