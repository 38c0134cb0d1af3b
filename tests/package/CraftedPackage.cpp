/*
 * Builds package and camera sub-package images in memory, laid out from whatever module sizes and
 * offsets the caller gives, even ones that point outside the blob. A shared step writes the
 * little-endian header fields and appends the data. Checksums follow from the inside out, because
 * each module checksum lies in a header that its own CRC covers, and the main header's CRC comes
 * last since it covers the payload digest.
 */
#include "CraftedPackage.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <zlib.h>

namespace {

void put32(QByteArray& b, qint64 off, quint32 v) {
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data() + off));
}

// The CRC covers bytes 0 to 251 of a 256-byte header and sits in the last four, so call this after
// every other field is set.
void fixCrc(QByteArray& b, qint64 base) {
    put32(b, base + 252, quint32(crc32(0, reinterpret_cast<const Bytef*>(b.constData() + base), 252)));
}

// The bytes of a range as far as it lies inside the blob.
QByteArray range(const QByteArray& b, qint64 off, qint64 size) {
    // A start at or past the end yields nothing; offset 900 with size 200 in a 1000-byte blob
    // yields 100 bytes.
    return off < b.size() ? b.mid(int(off), int(std::min<qint64>(size, b.size() - off))) : QByteArray();
}

QByteArray md5(const QByteArray& b) {
    return QCryptographicHash::hash(b, QCryptographicHash::Md5);
}

// Header, module headers (id, size, offset) and data; the caller fills in the checksums.
QByteArray layout(const QList<CraftedPackage::Module>& modules, const QByteArray& data, quint32 magic) {
    const qint64 hdrLen = CraftedPackage::headerArea(modules.size());
    QByteArray b(int(hdrLen), '\0');
    b += data;
    put32(b, 0, magic);
    put32(b, 4, quint32(hdrLen));
    put32(b, 8, quint32(b.size()));
    put32(b, 12, quint32(modules.size()));
    for (int i = 0; i < modules.size(); ++i) {
        const qint64 base = 256 * (qint64(i) + 1);
        put32(b, base, modules[i].id);
        put32(b, base + 4, quint32(modules[i].size));
        put32(b, base + 8, quint32(modules[i].offset));
    }
    return b;
}

}  // namespace

QByteArray CraftedPackage::camera(const QList<Module>& modules, const QByteArray& data) {
    QByteArray b = layout(modules, data, 0x43414D41);
    for (int i = 0; i < modules.size(); ++i) {
        const qint64 base = 256 * (qint64(i) + 1);
        b.replace(int(base + 68), 16, md5(range(b, modules[i].offset, modules[i].size)));
        fixCrc(b, base);
    }
    const qint64 hdrLen = headerArea(modules.size());
    b.replace(20, 16, md5(b.mid(int(hdrLen))));
    fixCrc(b, 0);
    return b;
}

QByteArray CraftedPackage::package(const QList<Module>& modules, const QByteArray& data) {
    QByteArray b = layout(modules, data, 0xAB20EC98);
    for (int i = 0; i < modules.size(); ++i) {
        const qint64 base = 256 * (qint64(i) + 1);
        const QByteArray bytes = range(b, modules[i].offset, modules[i].size);
        put32(b, base + 68,
              bytes.isEmpty()
                  ? 0
                  : quint32(crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size()))));
        fixCrc(b, base);
    }
    // Each text has exactly the replaced length, so nothing behind it moves.
    b.replace(16, 1, "P");
    b.replace(32, 1, "B");
    put32(b, 48, 0x01000206);
    b.replace(72, 11, "Hi3516DV300");
    b.replace(88, 7, "release");
    const qint64 hdrLen = headerArea(modules.size());
    b.replace(56, 16, md5(b.mid(int(hdrLen))));
    fixCrc(b, 0);
    return b;
}

QByteArray CraftedPackage::filler(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    // Without i >> 7 the pattern would repeat every 256 bytes; with it, bytes 256 apart differ.
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 17 + (i >> 7)) & 0xFF);
    return b;
}
