#include "httpserver/PackageCheck.h"

#include "package/FirmwarePackage.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <sys/stat.h>

namespace zava {
namespace pc {

namespace {

struct Outcome {
    FileStamp stamp;  // invalid: the file changed during the check, nothing is remembered
    bool verified = false;
    bool twinWritten = false;
    QString md5;  // empty: the file could not be read
};

struct Waiter {
    QPointer<QObject> context;
    PackageCheck::Done done;
};

// One check on its way, in the service's thread; its waiters are told when it is done.
struct Running : QObject {
    QFutureWatcher<Outcome> watcher;
    QList<Waiter> waiters;
};

struct Remembered {
    FileStamp stamp;
    PackageCheck::Known known = PackageCheck::Known::Nothing;
    QString md5;
};

struct Registry {
    QHash<QString, Remembered> remembered;
    QHash<QString, Running*> running;  // by path and kind of check
};

Registry& registry() {
    thread_local Registry r;
    return r;
}

FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.size = qint64(st.st_size);
    s.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
    s.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + qint64(st.st_ctim.tv_nsec);
    s.device = quint64(st.st_dev);
    s.inode = quint64(st.st_ino);
    return s;
}

QString md5Of(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return QString();
    }
    return QString::fromLatin1(hash.result().toHex());
}

Outcome check(const QString& path, PackageCheck::Kind kind) {
    Outcome out;
    const FileStamp before = FileStamp::ofPath(path);
    if (kind != PackageCheck::Kind::Describe) {
        FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
        out.verified = pkg.verifyFirmware();
        out.twinWritten =
            out.verified && kind == PackageCheck::Kind::VerifyAndTwin && pkg.generateUgsysFwPackage();
    }
    out.md5 = md5Of(path);
    if (FileStamp::ofPath(path) == before) {
        out.stamp = before;
    }
    return out;
}

// What is remembered of the file at `path` as it is now (`stamp`); null when nothing is.
const Remembered* rememberedFor(const QString& path, const FileStamp& stamp) {
    const auto it = registry().remembered.constFind(path);
    if (!stamp.isValid() || it == registry().remembered.constEnd() || it->stamp != stamp) {
        return nullptr;
    }
    return &*it;
}

}  // namespace

FileStamp FileStamp::ofPath(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? stampOf(st) : FileStamp();
}

FileStamp FileStamp::ofOpenFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? stampOf(st) : FileStamp();
}

PackageCheck::Known PackageCheck::known(const QString& path, const FileStamp& stamp) {
    const Remembered* kept = rememberedFor(path, stamp);
    return kept != nullptr ? kept->known : Known::Nothing;
}

QString PackageCheck::knownMd5(const QString& path, const FileStamp& stamp) {
    const Remembered* kept = rememberedFor(path, stamp);
    return kept != nullptr ? kept->md5 : QString();
}

void PackageCheck::logRemembered(const QString& path, const FileStamp& stamp, Known known) {
    qDebug().noquote()
        << "Package unchanged since its check (size" << stamp.size << "bytes, modified"
        << QDateTime::fromMSecsSinceEpoch(stamp.modifiedNs / 1000000).toString(Qt::ISODateWithMs)
        << (known == Known::Valid ? "), valid, not verified again:" : "), invalid, not verified again:")
        << path;
}

void PackageCheck::run(const QString& path, Kind kind, QObject* context, Done done) {
    Registry& reg = registry();
    const QString key = path + QLatin1Char('\n') + QString::number(int(kind));
    Running* running = reg.running.value(key);
    if (running != nullptr) {
        running->waiters.append({context, std::move(done)});
        return;
    }
    running = new Running;
    running->waiters.append({context, std::move(done)});
    reg.running.insert(key, running);
    QObject::connect(&running->watcher, &QFutureWatcherBase::finished, running, [running, path, key, kind] {
        const Outcome out = running->watcher.result();
        Registry& r = registry();
        if (out.stamp.isValid()) {
            Remembered& kept = r.remembered[path];
            if (kept.stamp != out.stamp) {
                kept = Remembered{out.stamp, Known::Nothing, QString()};
            }
            if (kind != Kind::Describe) {
                kept.known = out.verified ? Known::Valid : Known::Invalid;
            }
            if (!out.md5.isEmpty()) {
                kept.md5 = out.md5;
            }
        }
        r.running.remove(key);
        running->deleteLater();
        for (const Waiter& w : running->waiters) {
            if (w.context) {
                w.done(out.verified, out.twinWritten);
            }
        }
    });
    QFutureInterface<Outcome> promise;
    promise.reportStarted();
    running->watcher.setFuture(promise.future());
    QThreadPool::globalInstance()->start([promise, path, kind]() mutable {
        const Outcome out = check(path, kind);
        promise.reportResult(out);
        promise.reportFinished();
    });
}

}  // namespace pc
}  // namespace zava
