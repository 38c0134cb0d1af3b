#pragma once

#include "lzma/LZMA.h"

#include <QIODevice>
#include <QObject>
#include <QRecursiveMutex>

namespace LZMA {

// Streams raw LZMA2 between two devices (not owned), reporting through signals; one job at a time.
class LZMACoder : public QObject {
    Q_OBJECT
public:
    explicit LZMACoder(QObject* parent = nullptr);

    void setIO(QIODevice* in, QIODevice* out);
    void setLzmaProp(unsigned char prop);
    void setUncompressedSize(unsigned long long size);

signals:
    void done(uchar lzmaprop);
    void progress(int i);
    void error(int errcode);

public slots:
    // Needs both devices and a given size (error(5) otherwise); done(0) on success.
    void decode2();
    // Needs both devices (error(5) otherwise); done(property byte) on success.
    void encode2(int compression_level);
    void encode2();

private:
    int percentOf(quint64 part) const;

    // Recursive, so that a slot connected directly to a signal may call the setters.
    QRecursiveMutex mutex_;
    unsigned long long uncompressedSize_ = kSizeUnknown;
    unsigned char lzmaProp_ = 0;
    QIODevice* in_ = nullptr;
    QIODevice* out_ = nullptr;
};

}  // namespace LZMA
