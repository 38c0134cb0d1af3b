#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFontMetrics>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zava {
namespace pc {

class Util {
public:
    Util() = delete;

    static const quint32 crc32_tab[256];
    static const quint8 crc16_high_tab[256];
    static const quint8 crc16_low_tab[256];
    static const quint8 crc8_table[256];

    static quint32 crc32Init();
    static quint32 crc32Update(const void* buf, quint32 len, quint32 crc);
    static quint32 crc32Final(quint32 crc);
    static quint32 crc32ForBuf(const void* buf, quint32 len);
    // A length of 0 means the rest of the device from the offset. `ok` (optional) turns false, and the result
    // is 0, when the device cannot be opened or ends before the range does.
    static quint32 crc32ForFile(QIODevice* dev, quint32 offset, quint32 length, bool* ok = nullptr);

    static quint16 crc16ForBuf(const quint8* buf, quint32 len);
    static quint8 crc8ForBuf(const quint8* buf, quint32 len);

    // Whether the whole text matches the pattern. Checks of outside input use this: "^...$" alone also
    // accepts a text that ends with a line break.
    static bool matchesWhole(const QString& pattern, const QString& text);

    static quint32 verStrToUint(const QString& ver);
    static QString verUintToStr(quint32 ver);

    // The digest forms return an empty array when the device cannot be opened or ends before the range does.
    static QByteArray md5ForFile(QIODevice* dev, quint32 offset);
    static QByteArray md5ForFile(QIODevice* dev, quint32 offset, int length);
    static bool md5ForFile(QIODevice* dev, quint32 offset, int length, QCryptographicHash& hash);

    static QStringList getLocalIpList();
    static QStringList getLocalIpSegs();

    static void delayMs(int ms, int maxTime);

    static int calculateTextHeight(const QString& text, const QFontMetrics& fm, int width);

    static QString findHidDevice();
};

}  // namespace pc
}  // namespace zava
