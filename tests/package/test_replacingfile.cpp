// A replaced store file gets the mode a plain create would give it, or keeps the old file's.

#include "package/PackageIo.h"
#include "support/PackageFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using zava::pc::ReplacingFile;

namespace {

QString modeOf(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString::number(st.st_mode & 07777, 8);
}

// The process's umask while it lives.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    const mode_t old_;
};

}  // namespace

class TestReplacingFile : public QObject {
    Q_OBJECT

private slots:
    void mode_data();
    void mode();
};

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
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(oldMode)), 0);
    }
    {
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

QTEST_GUILESS_MAIN(TestReplacingFile)
#include "test_replacingfile.moc"
