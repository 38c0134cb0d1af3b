#pragma once

#include "package/RawHeader.h"

#include <QList>
#include <QString>
#include <QTemporaryFile>
#include <QtGlobal>

class QCryptographicHash;
class QIODevice;

namespace zava {
namespace pc {

// Range reads and copies over package files. Every length is checked in 64 bits and every read and write
// must deliver all its bytes, so a file that changes or ends early gives a failure, never a loop.
class PackageIo {
public:
    static constexpr int kCopyChunk = 2048;
    static constexpr int kBundleChunk = 1024 * 1024;

    // True when [offset, offset + length) lies inside [0, limit).
    static bool inside(qint64 offset, qint64 length, qint64 limit) {
        return offset >= 0 && length >= 0 && offset <= limit && length <= limit - offset;
    }

    // A run of bytes inside a file: its start and length.
    struct Area {
        qint64 offset;
        qint64 size;
    };
    // True when every area, empty or not, lies inside [begin, end] and no two of them share a byte, so that
    // checking each area in full costs no more than reading the file once.
    static bool disjointInside(QList<Area> areas, qint64 begin, qint64 end);

    // Copies `length` bytes at `offset` of `src` to `dst` in pieces of at most `chunk` bytes; `md5`
    // (optional) sees every byte copied.
    static bool copyRange(QIODevice* src, qint64 offset, qint64 length, QIODevice* dst, int chunk,
                          QCryptographicHash* md5 = nullptr);
    // Adds the range to `md5`.
    static bool md5Range(QIODevice* src, qint64 offset, qint64 length, QCryptographicHash& md5);
    // CRC-32 of the range; an empty range has the CRC of no bytes.
    static bool crc32Range(QIODevice* src, qint64 offset, qint64 length, quint32& crc);
    // A run of bytes of a source file.
    struct Piece {
        QIODevice* dev;
        qint64 offset;
        qint64 size;
    };

    // Writes a rebuilt package or sub-package to `path`, atomically: `header` with its header-area length,
    // total, count, data MD5 (at `md5Offset`) and CRC filled in; the module headers, each pointed at its
    // piece (offset 8) and re-checksummed; then the pieces back to back in pieces of kCopyChunk bytes.
    static bool writeRebuilt(const QString& path, RawHeader header, int md5Offset, QList<RawHeader> headers,
                             const QList<Piece>& pieces);

    // The MD5 digest of a whole device, empty on a read failure.
    static QByteArray md5OfDevice(QIODevice* dev);
};

// A file the system writes, replaced as a whole: the bytes go to a new hidden file beside the target, which
// commit() renames over it. Only a regular file, or nothing, may stand at the target: a link there is refused
// and never followed (a rename that meets one put there meanwhile replaces the link itself, never what it
// points to), and no folder, pipe or device is written over. A file not committed leaves nothing behind. A
// new file gets the mode a plain create would give it, an existing one keeps its own.
class ReplacingFile {
public:
    explicit ReplacingFile(const QString& target);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False, with the reason in errorString(), when the target is refused or nothing can be created.
    bool open();
    QIODevice* device() { return &temp_; }
    qint64 write(const char* data, qint64 size) { return temp_.write(data, size); }
    qint64 write(const QByteArray& data) { return temp_.write(data); }
    // Flushes, syncs and renames into place; a short or failed write anywhere discards the file, and so does
    // a temporary whose name no longer leads to the file written.
    bool commit();
    QString errorString() const { return error_.isEmpty() ? temp_.errorString() : error_; }

    // True when `path` names nothing or a regular file that is no link: a target written over in place.
    static bool regularTarget(const QString& path);

private:
    // The temporary, noting any write that took fewer bytes than it was given: one straight to the file may
    // stop early without setting an error.
    class Output : public QTemporaryFile {
    public:
        using QTemporaryFile::QTemporaryFile;
        bool shortWrite() const { return shortWrite_; }

    protected:
        qint64 writeData(const char* data, qint64 size) override;

    private:
        bool shortWrite_ = false;
    };

    QString target_;
    Output temp_;
    QString error_;
};

}  // namespace pc
}  // namespace zava
