#include "package/PackageIo.h"

#include "comm/Util.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zava {
namespace pc {

namespace {
// The hashing helpers take an int length; larger ranges go through in slices.
constexpr qint64 kHashSlice = 1 << 30;
}  // namespace

bool PackageIo::disjointInside(QList<Area> areas, qint64 begin, qint64 end) {
    // An empty area shares no byte, but its offset still names a place in the file (a segment start of the
    // patch head): it must lie inside the data area too.
    for (const Area& a : areas) {
        if (a.offset < begin || !inside(a.offset, a.size, end))
            return false;
    }
    areas.erase(std::remove_if(areas.begin(), areas.end(), [](const Area& a) { return a.size == 0; }),
                areas.end());
    std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.offset < b.offset; });
    qint64 covered = begin;
    for (const Area& a : areas) {
        if (a.offset < covered)
            return false;
        covered = a.offset + a.size;
    }
    return true;
}

bool PackageIo::copyRange(QIODevice* src, qint64 offset, qint64 length, QIODevice* dst, int chunk,
                          QCryptographicHash* md5) {
    if (!src || !dst || length < 0 || chunk <= 0)
        return false;
    // An empty range may name any offset, also one a device in memory cannot seek to.
    if (length == 0)
        return true;
    if (!src->seek(offset))
        return false;
    QByteArray buf(int(std::min<qint64>(chunk, std::max<qint64>(length, 1))), Qt::Uninitialized);
    while (length > 0) {
        const qint64 want = std::min<qint64>(length, buf.size());
        if (src->read(buf.data(), want) != want)
            return false;
        if (md5)
            md5->addData(buf.constData(), int(want));
        if (dst->write(buf.constData(), want) != want)
            return false;
        length -= want;
    }
    return true;
}

bool PackageIo::md5Range(QIODevice* src, qint64 offset, qint64 length, QCryptographicHash& md5) {
    // The helper takes 32-bit offsets, so the range must end by 4 GiB for the casts to lose
    // nothing.
    if (!src || !inside(offset, length, 0xFFFFFFFFLL + 1))
        return false;
    while (length > 0) {
        const qint64 part = std::min(length, kHashSlice);
        if (!Util::md5ForFile(src, quint32(offset), int(part), md5))
            return false;
        offset += part;
        length -= part;
    }
    return true;
}

bool PackageIo::crc32Range(QIODevice* src, qint64 offset, qint64 length, quint32& crc) {
    crc = 0;
    if (length == 0)
        return true;
    // A length of exactly 4 GiB at offset 0 passes inside() but would be cast to 0, hence the
    // extra test.
    if (!src || !inside(offset, length, 0xFFFFFFFFLL + 1) || length > 0xFFFFFFFFLL)
        return false;
    bool ok = false;
    crc = Util::crc32ForFile(src, quint32(offset), quint32(length), &ok);
    return ok;
}

bool PackageIo::writeRebuilt(const QString& path, RawHeader header, int md5Offset, QList<RawHeader> headers,
                             const QList<Piece>& pieces) {
    Q_ASSERT(headers.size() == pieces.size());
    const qint64 hdrLen = RawHeader::kSize * (qint64(headers.size()) + 1);
    qint64 running = hdrLen;
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (int i = 0; i < headers.size(); ++i) {
        if (running + pieces[i].size > 0xFFFFFFFFLL) {
            qCritical() << "Package header error";
            return false;
        }
        headers[i].setU32(8, quint32(running));
        headers[i].updateCrc();
        if (!md5Range(pieces[i].dev, pieces[i].offset, pieces[i].size, md5)) {
            qCritical() << "Read file failed:" << pieces[i].offset << pieces[i].size;
            return false;
        }
        running += pieces[i].size;
    }
    header.setU32(4, quint32(hdrLen));
    header.setU32(8, quint32(running));
    header.setU32(12, quint32(headers.size()));
    header.setBytes(md5Offset, md5.result());
    header.updateCrc();

    ReplacingFile output(path);
    if (!output.open()) {
        qCritical().noquote() << "Open file failed:" << path << output.errorString();
        return false;
    }
    bool ok = output.write(header.constData(), RawHeader::kSize) == RawHeader::kSize;
    for (int i = 0; ok && i < headers.size(); ++i)
        ok = output.write(headers[i].constData(), RawHeader::kSize) == RawHeader::kSize;
    for (int i = 0; ok && i < pieces.size(); ++i)
        ok = copyRange(pieces[i].dev, pieces[i].offset, pieces[i].size, output.device(), kCopyChunk);
    if (!ok || !output.commit()) {
        qCritical().noquote() << "Write file failed:" << path << output.errorString();
        return false;
    }
    return true;
}

QByteArray PackageIo::md5OfDevice(QIODevice* dev) {
    QCryptographicHash md5(QCryptographicHash::Md5);
    // An empty device gives the 16-byte digest of no bytes, not an empty array.
    if (!dev || !md5Range(dev, 0, dev->size(), md5))
        return QByteArray();
    return md5.result();
}

namespace {
// Hidden, so that no listing of the folder takes a file being written for a package.
QString tempTemplate(const QString& target) {
    const QFileInfo info(target);
    return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX");
}

// The process's umask, read without changing it where the kernel shows it: other threads create files too.
mode_t processUmask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask & 0777);
    }
    // Meanwhile a file another thread creates comes out tighter, never looser.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// True when `path` itself (not what a link there points to) is the file open at `fd`.
bool sameFile(int fd, const QString& path) {
    struct stat opened;
    struct stat named;
    return !path.isEmpty() && ::fstat(fd, &opened) == 0 &&
           ::lstat(QFile::encodeName(path).constData(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}
}  // namespace

qint64 ReplacingFile::Output::writeData(const char* data, qint64 size) {
    const qint64 written = QTemporaryFile::writeData(data, size);
    if (written != size)
        shortWrite_ = true;
    return written;
}

ReplacingFile::ReplacingFile(const QString& target) : target_(target), temp_(tempTemplate(target)) {}

bool ReplacingFile::regularTarget(const QString& path) {
    const QFileInfo info(path);
    return !info.isSymLink() && (!info.exists() || info.isFile());
}

bool ReplacingFile::open() {
    if (!regularTarget(target_)) {
        error_ = QStringLiteral("not a regular file");
        return false;
    }
    if (!temp_.open()) {
        return false;
    }
    // The old file's mode (the "User" flags only echo this process's access), else what a plain create
    // gives: rw-rw-rw- less the umask.
    const QFileInfo old(target_);
    const QFileDevice::Permissions user =
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    if (old.exists())
        temp_.setPermissions(old.permissions() & ~user);
    else
        ::fchmod(temp_.handle(), 0666 & ~processUmask());
    return true;
}

bool ReplacingFile::commit() {
    const bool flushed = temp_.isOpen() && temp_.flush() && temp_.error() == QFileDevice::NoError;
    if (flushed && temp_.shortWrite())
        error_ = QStringLiteral("short write");
    if (!flushed || temp_.shortWrite() || ::fsync(temp_.handle()) != 0) {
        temp_.close();
        return false;
    }
    const QString written = temp_.fileName();
    // Anything else at the hidden name (a link, another file) would be renamed over the target instead.
    if (!sameFile(temp_.handle(), written)) {
        error_ = QStringLiteral("temporary file replaced");
        temp_.close();
        return false;
    }
    temp_.close();
    // rename() replaces the name itself: a link that appeared since the check is replaced, not followed.
    if (std::rename(QFile::encodeName(written).constData(), QFile::encodeName(target_).constData()) != 0) {
        error_ = QStringLiteral("rename failed: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    temp_.setAutoRemove(false);
    return true;
}

}  // namespace pc
}  // namespace zava
