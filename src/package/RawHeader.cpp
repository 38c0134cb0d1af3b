/*
 * Reads and writes fields at byte offsets into the 256-byte record; callers must keep offset plus
 * width within it. Setters leave the stored CRC stale until updateCrc() runs.
 */
#include "package/RawHeader.h"

#include "comm/Util.h"

#include <QIODevice>
#include <QtEndian>

namespace zava {
namespace pc {

quint32 RawHeader::u32(int offset) const {
    return qFromLittleEndian<quint32>(raw_.data() + offset);
}

void RawHeader::setU32(int offset, quint32 value) {
    qToLittleEndian<quint32>(value, raw_.data() + offset);
}

QString RawHeader::text(int offset) const {
    const char* p = constData() + offset;
    return QString::fromLatin1(p, int(qstrnlen(p, kTextSize)));
}

QByteArray RawHeader::bytes(int offset, int length) const {
    return QByteArray(constData() + offset, length);
}

void RawHeader::setBytes(int offset, const QByteArray& value) {
    // The length comes from value: a 16-byte digest at 56 fills 56 to 71.
    std::copy(value.constBegin(), value.constEnd(), raw_.begin() + offset);
}

quint32 RawHeader::computeCrc() const {
    return Util::crc32ForBuf(raw_.data(), kCrcOffset);
}

bool RawHeader::readFrom(QIODevice* dev, qint64 offset) {
    clear();
    if (!dev || !dev->isOpen() || !dev->seek(offset))
        return false;
    // A short read leaves the bytes that did arrive, so the fields mean nothing after false.
    return dev->read(reinterpret_cast<char*>(raw_.data()), kSize) == kSize;
}

}  // namespace pc
}  // namespace zava
