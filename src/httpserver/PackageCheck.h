#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class QObject;

namespace zava {
namespace pc {

// A file as seen at one moment; a file rewritten or replaced gets another. Device and inode tell another
// file put at the name, and the status-change time a file whose modification time was set back (cp -p,
// rsync -a, touch -r).
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 device = 0;
    quint64 inode = 0;

    bool isValid() const { return size >= 0; }
    bool operator==(const FileStamp& other) const {
        return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs &&
               device == other.device && inode == other.inode;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }

    // Invalid when the file cannot be looked at.
    static FileStamp ofPath(const QString& path);
    static FileStamp ofOpenFile(int fd);
};

// The service's package checks. Each runs on the global thread pool, so a long one holds up no other
// connection; its result, with the MD5 of the file that every check computes, is remembered for the file as
// long as its stamp stays the same. A request for a check that is already running waits for that run. Used
// from the service's thread only.
class PackageCheck {
public:
    enum class Known { Nothing, Valid, Invalid };
    // What a check does besides the MD5: nothing more, verify the package, or verify it and write its
    // "Ugsys_" twin beside it.
    enum class Kind { Describe, Verify, VerifyAndTwin };
    // (package verified, twin written)
    using Done = std::function<void(bool, bool)>;

    PackageCheck() = delete;

    // The remembered result for the package at `path` as it is now (`stamp`).
    static Known known(const QString& path, const FileStamp& stamp);
    // The remembered MD5 (lower-case hex) of the file at `path` as it is now; empty when there is none.
    static QString knownMd5(const QString& path, const FileStamp& stamp);
    // Says in the log that a remembered result stands for the file instead of a new check.
    static void logRemembered(const QString& path, const FileStamp& stamp, Known known);
    // Checks the file at `path` as `kind` says, then calls `done` in the calling thread, unless `context` is
    // gone by then.
    static void run(const QString& path, Kind kind, QObject* context, Done done);
};

}  // namespace pc
}  // namespace zava
