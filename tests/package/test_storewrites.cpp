// Every file the package operations write is put in place only as a regular file: a link (dangling or not)
// or a pipe at the output name is refused and never followed, and nothing else is left beside it.

#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"
#include "support/PackageFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <sys/stat.h>

using zava::pc::FirmwarePackage;

namespace {

// Names both the package inside the store and its copy outside. The two extraction writers are
// also expected to produce a file of this name, which is why their target is pkgPath.
const QString kName = QStringLiteral("P_B_Hi3516DV300_1.0.2.6_release.bin");

}  // namespace

class TestStoreWrites : public QObject {
    Q_OBJECT

private slots:
    void outputOnlyAsRegularFile_data();
    void outputOnlyAsRegularFile();
};

// Six writers times four obstacles make 24 rows, so each way of writing a file meets each kind of
// thing at its output name.
void TestStoreWrites::outputOnlyAsRegularFile_data() {
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("inTheWay");  // "file" (an old regular file), "link", "dangling", "fifo"
    for (const char* writer : {"ugsys", "package", "patch head", "updaterfs", "copy", "bundle cut"}) {
        for (const char* what : {"file", "link", "dangling", "fifo"})
            QTest::addRow("%s, %s", writer, what) << writer << what;
    }
}

// Runs in three stages: choose the writer and the path it will write, put the obstacle at that
// path, then write and compare the folder with its listing from just before. Only the regular file
// may be replaced.
void TestStoreWrites::outputOnlyAsRegularFile() {
    QFETCH(QString, writer);
    QFETCH(QString, inTheWay);
    QTemporaryDir store, outside;
    QVERIFY(store.isValid() && outside.isValid());
    const QString pkgPath = store.filePath(kName);
    QVERIFY(PackageFixture::run({"package", pkgPath}));
    // The sources of the extraction lie outside the store; their output goes into it.
    const QString single = outside.filePath(kName);
    QVERIFY(QFile::copy(pkgPath, single));
    const QString bundle = outside.filePath("P_B_All_1.0.2.6_release.bin");
    QVERIFY(PackageFixture::run({"bundle", bundle, "--platforms", "Hi3519A,Hi3516DV300"}));

    QString target;
    // The closures capture by reference and run only after the obstacle is in place. Everything
    // they use is a local of this method and so still exists at that point.
    std::function<bool()> write;
    // Opened and verified while the package still lies in the store; the extraction rows delete it
    // afterwards and work from the sources outside.
    FirmwarePackage pkg(pkgPath, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    if (writer == "ugsys") {
        // generateUgsysFwPackage takes no output path, so the test has to spell out the name it
        // writes in order to block it.
        target = store.filePath("Ugsys_" + kName);
        write = [&] { return pkg.generateUgsysFwPackage(); };
    } else if (writer == "package") {
        target = store.filePath("rebuilt.bin");
        write = [&] {
            QList<FirmwarePackage::DEV_ID> ids{FirmwarePackage::DEV_ID(2)};
            QList<zava::pc::CameraPackage::CAM_MDL_ID> camIds;
            return pkg.generateFwPackage(ids, camIds, target);
        };
    } else if (writer == "patch head") {
        target = store.filePath("fwheader.bin");
        write = [&] {
            QList<quint32> offsets;
            return pkg.generateFwPatchHead(target, offsets);
        };
    } else if (writer == "updaterfs") {
        target = store.filePath("ugfs.bin");
        write = [&] { return pkg.extractUpdaterfs(target); };
    } else if (writer == "copy") {
        // The package itself occupies the output name. It has to go first, because neither a link
        // nor a pipe can be created at a name that exists.
        QVERIFY(QFile::remove(pkgPath));
        target = pkgPath;
        write = [&] {
            // The call returns a path, so success here means that it is exactly the expected one;
            // any other result counts as not written.
            return FirmwarePackage::extractFirmware(single, "Hi3516DV300", store.path() + "/") == target;
        };
    } else {
        QVERIFY(QFile::remove(pkgPath));
        target = pkgPath;
        write = [&] {
            return FirmwarePackage::extractFirmware(bundle, "Hi3516DV300", store.path() + "/") == target;
        };
    }

    const QString victim = outside.filePath("victim");
    const QByteArray secret("not to be overwritten");
    QVERIFY(PackageFixture::writeAll(victim, secret));
    const QString absent = outside.filePath("absent");
    if (inTheWay == "file") {
        QVERIFY(PackageFixture::writeAll(target, "stale"));
        // Owner read and write plus group read, that is 0640. Under the common umask 022 a new
        // file would get 0644, so the missing right for others shows that the old permissions were
        // kept.
        QVERIFY(QFile::setPermissions(
            target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    } else if (inTheWay == "link") {
        QVERIFY(QFile::link(victim, target));
    } else if (inTheWay == "dangling") {
        QVERIFY(QFile::link(absent, target));
    } else {
        // Opening a pipe for writing normally waits for a reader, and there is none here. A writer
        // that opened the target without looking would hang instead of failing.
        QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
    }
    // Taken with the obstacle already there, so the comparison after the write also proves that a
    // refused link or pipe was left in place.
    const QStringList before = PackageFixture::entries(store.path());

    LogCapture log(LogCapture::Echo::None);
    const bool written = write();
    QCOMPARE(PackageFixture::readAll(victim), secret);
    QVERIFY(!QFileInfo(absent).exists() && !QFileInfo(absent).isSymLink());
    if (inTheWay == "file") {
        // An old regular file is replaced as a whole, keeping its permissions.
        QVERIFY2(written, qPrintable(log.firstFailure()));
        QCOMPARE(PackageFixture::entries(store.path()), before);
        QVERIFY(PackageFixture::readAll(target) != "stale");
        const QFileDevice::Permissions perms = QFileInfo(target).permissions();
        QVERIFY(perms.testFlag(QFileDevice::ReadOwner) && perms.testFlag(QFileDevice::WriteOwner));
        QVERIFY(perms.testFlag(QFileDevice::ReadGroup) && !perms.testFlag(QFileDevice::ReadOther));
        return;
    }
    QVERIFY(!written);
    QCOMPARE(PackageFixture::entries(store.path()), before);
    // Said in the writer's own failure line (a debug line for the bundle cut).
    bool said = false;
    // Path and reason must stand in the same line; two separate lines that hold one each don't
    // count.
    for (const QString& line : log.all())
        said = said || (line.contains(target) && line.contains("not a regular file"));
    QVERIFY2(said, qPrintable(log.all().join('\n')));
}

QTEST_GUILESS_MAIN(TestStoreWrites)
#include "test_storewrites.moc"
