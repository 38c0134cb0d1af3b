#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

class QIODevice;

namespace zava {
namespace pc {

// A 256-byte record of the package formats, kept as raw bytes so carried fields survive every copy
// untouched. Numbers are little-endian u32; the CRC-32 of bytes 0..251 sits at 252.
class RawHeader {
public:
    static constexpr int kSize = 256;
    static constexpr int kCrcOffset = 252;
    static constexpr int kTextSize = 16;

    quint32 u32(int offset) const;
    void setU32(int offset, quint32 value);
    quint8 u8(int offset) const { return raw_[offset]; }

    // A fixed 16-byte text field; a field without a terminator is read up to its end only.
    QString text(int offset) const;
    QByteArray bytes(int offset, int length) const;
    void setBytes(int offset, const QByteArray& value);

    quint32 storedCrc() const { return u32(kCrcOffset); }
    quint32 computeCrc() const;
    bool crcValid() const { return storedCrc() == computeCrc(); }
    void updateCrc() { setU32(kCrcOffset, computeCrc()); }

    // Zero-fills first, so a short read never leaves bytes of an earlier read behind.
    bool readFrom(QIODevice* dev, qint64 offset);

    void clear() { raw_.fill(0); }
    const char* constData() const { return reinterpret_cast<const char*>(raw_.data()); }
    QByteArray toByteArray() const { return QByteArray(constData(), kSize); }
    void setFromBytes(const char* data) { std::copy(data, data + kSize, raw_.begin()); }

private:
    std::array<quint8, kSize> raw_{};
};

static_assert(sizeof(RawHeader) == RawHeader::kSize, "package headers are exactly 256 bytes");

}  // namespace pc
}  // namespace zava
