// A replaced store file gets the mode a plain create would give it, or keeps the old file's, and is put in
// place only when every byte went into the very file that is renamed over the target.

#include "package/PackageIo.h"
#include "support/PackageFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using zava::pc::ReplacingFile;

namespace {

// Uses lstat, so a link at the path is reported with its own mode and not that of the file it
// points to. The mask 07777 drops the file type bits and keeps the permission, set-id and sticky
// bits; the number is printed in octal without a leading zero, so 0640 gives "640". "missing"
// can't equal such a number and shows up readably in a failed comparison.
QString modeOf(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString::number(st.st_mode & 07777, 8);
}

// The process's umask while it lives.
class UmaskScope {
public:
    // umask can't be read without being set, so the one call installs the new mask and hands back
    // the old one for the destructor. The mask belongs to the whole process, not to a thread or a
    // folder.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    const mode_t old_;
};

// Caps how large a file of this process may grow while it lives, with the signal that would end the process
// ignored: a write across the cap stops short, the next one fails.
class FileSizeCap {
public:
    // The signal is ignored in the initialiser, before the body lowers the limit, so there is no
    // moment at which a write over the cap could end the process.
    explicit FileSizeCap(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Starts from the current limits so that the hard limit stays as it is: an unprivileged
        // process may raise its soft limit again only up to the hard one. The min is there because
        // a soft limit above the hard one is refused.
        rlimit capped = old_;
        capped.rlim_cur = std::min(bytes, old_.rlim_max);
        active_ = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    // Undone in reverse order: the limit goes back first, and only then can the signal get its old
    // handler, which may be the default that ends the process.
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    bool active() const { return active_; }

private:
    void (*handler_)(int);
    rlimit old_{};
    bool active_ = false;
};

}  // namespace

class TestReplacingFile : public QObject {
    Q_OBJECT

private slots:
    void mode_data();
    void mode();
    void refusesReplacedTemporary_data();
    void refusesReplacedTemporary();
    void refusesShortWrite_data();
    void refusesShortWrite();
};

// Masks and modes are octal literals. A plain create asks for 0666 and the umask clears bits from
// it, so 027 leaves 0640. With an old file the umask must play no part: 0660 stays 660 even under
// 077, which would otherwise have cut it to 600.
void TestReplacingFile::mode_data() {
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("oldMode");  // -1: no file at the target yet
    QTest::addColumn<QString>("expected");
    QTest::newRow("new, umask 077") << 077 << -1 << "600";
    QTest::newRow("new, umask 027") << 027 << -1 << "640";
    QTest::newRow("new, umask 022") << 022 << -1 << "644";
    QTest::newRow("new, umask 002") << 002 << -1 << "664";
    QTest::newRow("old 660, umask 077") << 077 << 0660 << "660";
    QTest::newRow("old 604, umask 022") << 022 << 0604 << "604";
    QTest::newRow("old 600, umask 002") << 002 << 0600 << "600";
}

void TestReplacingFile::mode() {
    QFETCH(int, umask);
    QFETCH(int, oldMode);
    QFETCH(QString, expected);
    QTemporaryDir store;
    QVERIFY(store.isValid());
    const QString target = store.filePath("out.bin");
    if (oldMode >= 0) {
        QVERIFY(PackageFixture::writeAll(target, "old"));
        // chmod isn't subject to the umask, so the old file has exactly the mode of the row,
        // whatever mode it was created with.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(oldMode)), 0);
    }
    {
        // The mask covers the whole life of the ReplacingFile, which is declared later and so
        // destroyed first. The old file above is made under the process's normal mask.
        const UmaskScope scope{mode_t(umask)};
        ReplacingFile file(target);
        QVERIFY2(file.open(), qPrintable(file.errorString()));
        QCOMPARE(file.write(QByteArray("new")), qint64(3));
        QVERIFY2(file.commit(), qPrintable(file.errorString()));
    }
    QCOMPARE(PackageFixture::readAll(target), QByteArray("new"));
    QCOMPARE(modeOf(target), expected);
    QCOMPARE(PackageFixture::entries(store.path()), QStringList{"out.bin"});
}

void TestReplacingFile::refusesReplacedTemporary_data() {
    QTest::addColumn<QString>("inItsPlace");  // at the hidden name when committing; "" for the file itself
    QTest::addColumn<bool>("oldTarget");
    // Two states of the target times four things at the hidden name give eight rows. The empty
    // string can't serve as a readable row name, so it appears as "untouched".
    for (bool old : {true, false}) {
        for (const char* what : {"", "link", "dangling", "file"})
            QTest::addRow("%s, %s", *what ? what : "untouched", old ? "old target" : "no target")
                << what << old;
    }
}

void TestReplacingFile::refusesReplacedTemporary() {
    QFETCH(QString, inItsPlace);
    QFETCH(bool, oldTarget);
    QTemporaryDir store, outside;
    QVERIFY(store.isValid() && outside.isValid());
    const QString target = store.filePath("out.bin");
    const QString victim = outside.filePath("victim");
    // This path is never created by the test. Should a commit write through the dangling link, a
    // file would appear here.
    const QString absent = outside.filePath("absent");
    const QByteArray secret("not to be overwritten");
    QVERIFY(PackageFixture::writeAll(victim, secret));
    if (oldTarget)
        QVERIFY(PackageFixture::writeAll(target, "previous"));
    // Listed before the temporary exists, so it holds the old target or nothing. After a refused
    // commit the folder must match it again, which means that neither the temporary nor whatever
    // was planted at its name may remain.
    const QStringList before = PackageFixture::entries(store.path());
    const QByteArray content("new content");
    {
        ReplacingFile file(target);
        QVERIFY2(file.open(), qPrintable(file.errorString()));
        QCOMPARE(file.write(content), qint64(content.size()));
        // Asking for the name puts the temporary in the folder ahead of the commit.
        auto* dev = qobject_cast<QFileDevice*>(file.device());
        QVERIFY(dev);
        const QString temp = dev->fileName();
        QCOMPARE(QFileInfo(temp).path(), store.path());
        QVERIFY2(QFileInfo(temp).fileName().startsWith(".out.bin."), qPrintable(temp));
        // Removing the name doesn't close the file: the open device still refers to the data
        // written above, while the name is free for something else. A rename by name would then
        // put the wrong thing over the target.
        if (!inItsPlace.isEmpty())
            QVERIFY(QFile::remove(temp));
        if (inItsPlace == "link")
            QVERIFY(QFile::link(victim, temp));
        else if (inItsPlace == "dangling")
            QVERIFY(QFile::link(absent, temp));
        else if (inItsPlace == "file")
            QVERIFY(PackageFixture::writeAll(temp, "planted"));

        const bool committed = file.commit();
        if (inItsPlace.isEmpty()) {
            QVERIFY2(committed, qPrintable(file.errorString()));
            QCOMPARE(PackageFixture::readAll(target), content);
        } else {
            QVERIFY(!committed);
            QVERIFY2(file.errorString().contains("replaced"), qPrintable(file.errorString()));
        }
    }
    QCOMPARE(PackageFixture::readAll(victim), secret);
    // Both halves are needed: exists() follows links and is false for a dangling one, so
    // isSymLink() has to rule out that a link was left at the path.
    QVERIFY(!QFileInfo(absent).exists() && !QFileInfo(absent).isSymLink());
    if (inItsPlace.isEmpty()) {
        QCOMPARE(PackageFixture::entries(store.path()), QStringList{"out.bin"});
        return;
    }
    QCOMPARE(PackageFixture::entries(store.path()), before);
    if (oldTarget)
        QCOMPARE(PackageFixture::readAll(target), QByteArray("previous"));
}

void TestReplacingFile::refusesShortWrite_data() {
    QTest::addColumn<QString>("how");
    // One block larger than the device's buffer goes straight to the file and may stop early; small ones
    // are buffered and fail at a flush.
    QTest::newRow("one block") << "block";
    QTest::newRow("one block, pointer and length") << "pointer";
    QTest::newRow("one block through the device") << "device";
    QTest::newRow("small writes") << "small";
}

void TestReplacingFile::refusesShortWrite() {
    QFETCH(QString, how);
    QTemporaryDir store;
    QVERIFY(store.isValid());
    const QString target = store.filePath("out.bin");
    QVERIFY(PackageFixture::writeAll(target, "previous"));
    const QStringList before = PackageFixture::entries(store.path());
    // Sixteen times the cap of 4096 bytes set below, so no variant can fit its data under it.
    const QByteArray data(64 * 1024, 'x');
    {
        ReplacingFile file(target);
        QVERIFY2(file.open(), qPrintable(file.errorString()));
        // The results live outside the capped block, so that they can be checked once the limit
        // has been lifted.
        qint64 written = 0;
        bool committed = false;
        bool capped = false;
        {
            // Nothing here may log: the test's own output could be a file too.
            const FileSizeCap cap(4096);
            capped = cap.active();
            if (how == "block") {
                written = file.write(data);
            } else if (how == "pointer") {
                written = file.write(data.constData(), data.size());
            } else if (how == "device") {
                // Goes round ReplacingFile::write, so the commit has to notice the shortfall
                // although the object was never handed the bytes or the short count.
                written = file.device()->write(data);
            } else {
                // 64 writes of 1024 bytes. A failed write returns -1, which the max turns into 0
                // so that it doesn't lower the sum. The sum isn't compared afterwards, since a
                // buffered write can count as done before its bytes reach the file.
                for (int at = 0; at < data.size(); at += 1024)
                    written += std::max<qint64>(0, file.write(data.constData() + at, 1024));
            }
            // Has to run under the cap: bytes still in the buffer are flushed at this point at the
            // latest, and that flush must hit the limit.
            committed = file.commit();
        }
        QVERIFY(capped);
        // A single large write that crosses the limit is cut there: 4096 of 65536 bytes are taken
        // and reported.
        if (how != "small")
            QCOMPARE(written, qint64(4096));
        QVERIFY(!committed);
        QVERIFY(!file.errorString().isEmpty());
    }
    QCOMPARE(PackageFixture::readAll(target), QByteArray("previous"));
    QCOMPARE(PackageFixture::entries(store.path()), before);
}

QTEST_GUILESS_MAIN(TestReplacingFile)
#include "test_replacingfile.moc"
