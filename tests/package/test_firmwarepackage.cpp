// Verification of firmware packages and camera sub-packages written by the Python generator.

#include "package/CameraPackage.h"
#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"
#include "support/PackageFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

using zava::pc::CameraPackage;
using zava::pc::FirmwarePackage;

namespace {
const QString kName = QStringLiteral("P_B_Hi3516DV300_1.0.2.6_release.bin");
}

// base_ is generated once and shared by several tests, so a test that alters bytes must work on a
// file of its own.
class TestFirmwarePackage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void verify_data();
    void verify();
    void truncatedAtEveryLength();
    void deviceType_data();
    void deviceType();
    void verifyTwiceKeepsOneModuleList();
    void cameraModuleIds_data();
    void cameraModuleIds();
    void cameraModuleMissingWritesNothing();
    void cameraModuleWriteFailure();

private:
    QString makePackage(const QString& name, const QStringList& args);

    QTemporaryDir dir_;
    QString base_;
};

void TestFirmwarePackage::initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(QDir().mkpath(dir_.filePath("base")));
    base_ = dir_.filePath("base/" + kName);
    QVERIFY(PackageFixture::run({"package", base_}));
}

// The name may contain folders, which are created first, and `args` go to the generator after the
// path. An empty result means that the generator failed.
QString TestFirmwarePackage::makePackage(const QString& name, const QStringList& args) {
    const QString path = dir_.filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    if (!PackageFixture::run(QStringList{"package", path} + args))
        return QString();
    return path;
}

void TestFirmwarePackage::verify_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ugsys");  // verify the generator's "Ugsys_" file of the package instead
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("camera");

    const QString fileInvalid = "File name invalid:";
    const QString crc = "crc32 check failed for package header:";
    const QString headerError = "Package header error";
    // Steps are chained by adding lists: m(a) + m(b) passes "--mutate" twice, each time followed
    // by its own step.
    auto m = [](const QString& step) { return QStringList{"--mutate", step}; };

    QTest::newRow("valid") << QStringList() << kName << false << 0 << true << "" << true;
    QTest::newRow("name without prefix")
        << QStringList() << "X_" + kName << false << 0 << false << fileInvalid << false;
    QTest::newRow("prefix differs in case") << QStringList() << "p_B_Hi3516DV300_1.0.2.6_release.bin" << false
                                            << 0 << false << fileInvalid << false;
    QTest::newRow("published as type 1")
        << QStringList() << kName << false << 1 << false << fileInvalid << false;
    QTest::newRow("ugsys as type 0") << QStringList() << kName << true << 0 << false << fileInvalid << false;
    QTest::newRow("ugsys as type 1") << QStringList() << kName << true << 1 << true << "" << true;
    // The file name carries no version here; the one in the parent folder's name is enough.
    QTest::newRow("version only in folder")
        << QStringList() << "v1.0.2.6/P_B_Hi3516DV300_release.bin" << false << 0 << true << "" << true;
    QTest::newRow("version missing") << QStringList() << "P_B_Hi3516DV300_1.0.2.7_release.bin" << false << 0
                                     << false << "Version in file name:" << false;
    QTest::newRow("carried header byte")
        << m("pkg.byte200=flip!nocrc") << kName << false << 0 << false << crc << false;
    QTest::newRow("module header byte")
        << m("mdl0.byte30=flip!nocrc") << kName << false << 0 << false << crc << false;
    // Unlike the two rows above, this step has no "!nocrc" and the package must still verify,
    // although a byte of the module header changed.
    QTest::newRow("module md5 is not read")
        << m("mdl0.byte75=flip") << kName << false << 0 << true << "" << true;
    QTest::newRow("data byte") << m("file.byte5000=flip") << kName << false << 0 << false
                               << "Md5 check failed:" << false;
    // The same byte as in the row before. With the payload md5 matching again, the change has to
    // be caught by a later check, which reports a crc failure.
    QTest::newRow("data byte, payload md5 fixed")
        << m("file.byte5000=flip!md5") << kName << false << 0 << false << crc << false;
    // The total size in the header must match the file size exactly, so one byte too many fails
    // just like one too few.
    QTest::newRow("one byte longer") << m("file.append=1") << kName << false << 0 << false << headerError
                                     << false;
    QTest::newRow("one byte shorter")
        << m("file.truncate=-1") << kName << false << 0 << false << headerError << false;
    QTest::newRow("wrong magic") << m("pkg.magic=0xAB20EC99") << kName << false << 0 << false << headerError
                                 << false;
    // A package without a camera module is valid; only the camera flag turns false.
    QTest::newRow("no camera module")
        << QStringList{"--modules", "2,3"} << kName << false << 0 << true << "" << false;
    QTest::newRow("zero-size module")
        << QStringList{"--mod-sizes", "2:0"} << kName << false << 0 << true << "" << true;
    QTest::newRow("zero-size last camera module")
        << QStringList{"--cam-sizes", "3:0"} << kName << false << 0 << true << "" << true;
    // Malformed sizes and offsets behind valid CRCs.
    QTest::newRow("count 0xFFFFFFFF")
        << m("pkg.count=0xFFFFFFFF") << kName << false << 0 << false << headerError << false;
    // 256 * (0x01000000 + 1) is 0x100000100, which 32-bit arithmetic cuts to 256. That equals the
    // header length set by the second step, so only a wider calculation notices the mismatch.
    QTest::newRow("count wraps in 32 bits") << m("pkg.count=0x01000000") + m("pkg.hdrlen=256") << kName
                                            << false << 0 << false << headerError << false;
    // Three modules need 256 * 4 = 1024 bytes of headers, but the area was laid out for two, which
    // is 768.
    QTest::newRow("header area too short")
        << m("pkg.count=3") << kName << false << 0 << false << headerError << false;
    QTest::newRow("header area past end")
        << m("pkg.hdrlen=0x7FFFFFFF") << kName << false << 0 << false << headerError << false;
    // 0xFFFFFF00 + 0x200 is 0x100000100, or 0x100 once cut to 32 bits, so a wrapped end would seem
    // to lie inside the file.
    QTest::newRow("module offset wraps") << m("mdl1.offset=0xFFFFFF00") + m("mdl1.size=0x200") << kName
                                         << false << 0 << false << headerError << false;
    QTest::newRow("module past end") << m("mdl1.size=0x10000") << kName << false << 0 << false << headerError
                                     << false;
    // No zero byte ends these texts, so reading must stop at the width of the field. The name has
    // to repeat the platform text in full for the prefix to match.
    QTest::newRow("texts without terminator")
        << m("pkg.platform=raw:H") + m("pkg.status=raw:s") << "P_B_HHHHHHHHHHHHHHHH_1.0.2.6.bin" << false << 0
        << true << "" << true;
    // The camera sub-package.
    QTest::newRow("camera magic AMAB")
        << m("cam.byte3=0x42!md5") << kName << false << 0 << false << headerError << false;
    QTest::newRow("camera header byte")
        << m("cam.byte100=flip!nocrc!md5") << kName << false << 0 << false << crc << false;
    QTest::newRow("camera total past module")
        << m("cam.total=0x100000!md5") << kName << false << 0 << false << headerError << false;
    QTest::newRow("camera header area past total")
        << m("cam.hdrlen=0x7FFFFFFF!md5") << kName << false << 0 << false << headerError << false;
    // In 32 bits, 256 * (0x40000000 + 1) would shrink to 256, a header area that fits easily.
    QTest::newRow("camera count huge")
        << m("cam.count=0x40000000!md5") << kName << false << 0 << false << headerError << false;
    QTest::newRow("camera module wraps")
        << m("cammdl1.offset=0xFFFFFF00!md5") << kName << false << 0 << false << headerError << false;
    QTest::newRow("camera module past total")
        << m("cammdl2.size=0x4000!md5") << kName << false << 0 << false << headerError << false;
    QTest::newRow("camera module data") << m("file.byte2000=flip!md5") + m("cam.byte0=0x41!md5") << kName
                                        << false << 0 << false << "Md5 check failed:" << false;
}

void TestFirmwarePackage::verify() {
    QFETCH(QStringList, args);
    QFETCH(QString, name);
    QFETCH(bool, ugsys);
    QFETCH(int, type);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(bool, camera);

    // The plain package for a "Ugsys_" row goes into a folder of its own under a valid name, and
    // the twin made from it is what gets verified.
    QString path = makePackage(ugsys ? "src/" + kName : name, args);
    QVERIFY(!path.isEmpty());
    if (ugsys) {
        const QString twin = dir_.filePath(name.startsWith("Ugsys_") ? name : "Ugsys_" + name);
        QVERIFY(PackageFixture::run({"ugsys", path, twin}));
        path = twin;
    }

    LogCapture log;
    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE(type));
    QCOMPARE(pkg.verifyFirmware(), ok);
    QCOMPARE(pkg.isVerified(), ok);
    if (ok) {
        QCOMPARE(log.firstFailure(), QString());
        QCOMPARE(pkg.modules().size(), int(pkg.header().moduleCount()));
        QCOMPARE(pkg.totalSize(), quint32(QFileInfo(path).size()));
    } else {
        // Only the start is compared, since the rest of a message can vary. Taking the first
        // failure shows which check stopped the verification, not just that one did.
        QVERIFY2(log.firstFailure().startsWith(message), qPrintable(log.firstFailure()));
    }
    if (message == "Version in file name:") {
        // A version mismatch must report exactly these two critical messages, in this order.
        QCOMPARE(log.messages(QtCriticalMsg),
                 QStringList({"Version in file name: " + QFileInfo(path).fileName(),
                              "Version in pkg header: 1.0.2.6"}));
    }
    // A missing camera package and one that failed to verify both count as false, so rows needn't
    // tell them apart.
    QCOMPARE(pkg.cameraPackage() != nullptr && pkg.cameraPackage()->isVerified(), camera);
    // Most rows share one path, so the file is removed to keep it from standing in for the next
    // row's package.
    QFile::remove(path);
}

// Cuts the package at every length up to 1024, which takes in all 768 bytes of its header area and
// the start of the data, then at a few larger lengths. None of the cuts may verify.
void TestFirmwarePackage::truncatedAtEveryLength() {
    const QByteArray whole = PackageFixture::readAll(base_);
    QVERIFY(whole.size() > 4096);
    QList<int> lengths;
    for (int k = 0; k <= 1024; ++k)
        lengths.append(k);
    // Each length must be smaller than the package: left() returns the whole array for a larger
    // one, and that would verify.
    lengths << 2047 << 4000 << 8191 << whole.size() - 256 << whole.size() - 1;
    const QString path = dir_.filePath("cut/" + kName);
    QDir().mkpath(dir_.filePath("cut"));
    LogCapture log;
    for (int len : lengths) {
        QVERIFY(PackageFixture::writeAll(path, whole.left(len)));
        FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
        QVERIFY2(!pkg.verifyFirmware(), qPrintable(QString::number(len)));
        QVERIFY(!pkg.isVerified());
    }
}

void TestFirmwarePackage::deviceType_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("type");
    // The status text must match exactly, in lower case. Anything else, such as "Release" or an
    // empty text, gives 3.
    QTest::newRow("release") << "release" << 0;
    QTest::newRow("test") << "test" << 1;
    QTest::newRow("debug") << "debug" << 2;
    QTest::newRow("Release") << "Release" << 3;
    QTest::newRow("empty") << "" << 3;
}

void TestFirmwarePackage::deviceType() {
    QFETCH(QString, status);
    QFETCH(int, type);
    // The name has "x" where the status word usually stands, so the device type can only come from
    // the header.
    const QString path = makePackage("P_B_Hi3516DV300_1.0.2.6_x.bin", {"--status", status});
    QVERIFY(!path.isEmpty());
    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    QCOMPARE(pkg.getDeviceType(), type);
}

void TestFirmwarePackage::verifyTwiceKeepsOneModuleList() {
    // A later failure must also clear what an earlier success left behind.
    const QString path = makePackage("twice/" + kName, {});
    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    QVERIFY(pkg.verifyFirmware());
    // Lists that grew with each verification would hold 4 and 6 modules here instead of 2 and 3.
    QCOMPARE(pkg.modules().size(), 2);
    QCOMPARE(pkg.cameraPackage()->modules().size(), 3);

    QByteArray bytes = PackageFixture::readAll(path);
    // XOR with a nonzero value changes the byte whatever it was.
    bytes[5000] = char(bytes[5000] ^ 0x5A);
    QFile f(path);
    // ReadWrite keeps the contents, while WriteOnly alone would empty the file. One byte is
    // replaced in place, so the size stays right and the md5 is what fails.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(5000) && f.write(bytes.constData() + 5000, 1) == 1);
    f.close();
    LogCapture log;
    QVERIFY(!pkg.verifyFirmware());
    QVERIFY(!pkg.isVerified());
    QVERIFY(log.firstFailure().startsWith("Md5 check failed:"));
}

void TestFirmwarePackage::cameraModuleIds_data() {
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<QList<int>>("expected");
    // Module 0 has to be in the list, so it is added at the end when the caller left it out. A
    // list that already has it keeps its order.
    QTest::newRow("7 gets 0 appended") << QList<int>{7} << QList<int>{7, 0};
    QTest::newRow("0, 7 unchanged") << QList<int>{0, 7} << QList<int>{0, 7};
    QTest::newRow("all in a new order") << QList<int>{3, 0, 7} << QList<int>{3, 0, 7};
}

void TestFirmwarePackage::cameraModuleIds() {
    QFETCH(QList<int>, ids);
    QFETCH(QList<int>, expected);
    FirmwarePackage pkg(base_, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    QList<CameraPackage::CAM_MDL_ID> camIds;
    for (int id : ids)
        camIds.append(CameraPackage::CAM_MDL_ID(id));
    // Every row writes to this same path, so generating must replace the previous copy completely.
    QString out = dir_.filePath("camera.bin");
    QVERIFY(pkg.cameraPackage()->generateCameraModule(out, camIds, zava::pc::DEV_PLATFORM_HI3516DV300));
    QList<int> got;
    // The call edits the caller's list, so reading camIds afterwards shows whether 0 was appended.
    for (auto id : camIds)
        got.append(int(id));
    QCOMPARE(got, expected);

    // The copy verifies read back at offset 0 and holds the source modules' bytes in list order.
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    CameraPackage copy(&file, 0);
    QVERIFY(copy.verifyFirmware());
    QCOMPARE(copy.modules().size(), expected.size());
    const QByteArray src = PackageFixture::readAll(base_);
    const QByteArray dst = PackageFixture::readAll(out);
    // Module offsets count from the start of the sub-package. The source therefore needs this base
    // added, while the copy starts at 0 in its own file.
    const qint64 sub = pkg.cameraPackage()->offset();
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(int(copy.modules()[i].id()), expected[i]);
        for (const auto& m : pkg.cameraPackage()->modules()) {
            if (int(m.id()) == expected[i]) {
                QCOMPARE(dst.mid(copy.modules()[i].offset(), copy.modules()[i].size()),
                         src.mid(sub + m.offset(), m.size()));
            }
        }
    }
}

void TestFirmwarePackage::cameraModuleMissingWritesNothing() {
    FirmwarePackage pkg(base_, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    // The shared package has no camera module with id 9, so the search must fail before the output
    // file is created.
    QList<CameraPackage::CAM_MDL_ID> camIds{CameraPackage::CAM_MDL_ID(9)};
    QString out = dir_.filePath("missing.bin");
    LogCapture log;
    QVERIFY(!pkg.cameraPackage()->generateCameraModule(out, camIds, zava::pc::DEV_PLATFORM_HI3516DV300));
    QCOMPARE(log.firstFailure(), QString("Cannot find module with packet id = 9"));
    QVERIFY(!QFile::exists(out));

    // Without a file behind it the object must refuse both to generate and to verify.
    CameraPackage unverified(nullptr, 0);
    QVERIFY(!unverified.generateCameraModule(out, camIds, zava::pc::DEV_PLATFORM_HI3516DV300));
    QVERIFY(!unverified.verifyFirmware());
    // The log still holds the message about id 9 from above, so this one is searched for rather
    // than expected first.
    QVERIFY(log.messages(QtCriticalMsg).contains("There is no camera package in upgrade package"));
}

void TestFirmwarePackage::cameraModuleWriteFailure() {
    FirmwarePackage pkg(base_, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    // The output for this module has to be larger than the 4096-byte limit set below, or the write
    // would succeed and nothing would be tested.
    QList<CameraPackage::CAM_MDL_ID> camIds{CameraPackage::CAM_MDL_ID_UPDATERFS};
    QString out = dir_.filePath("full.bin");

    // A full disk: writes past 4 KiB fail with EFBIG instead of a signal.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered. An unprivileged process can raise that again up to the hard
    // limit, but can't raise a lowered hard limit.
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written;
    {
        LogCapture log;
        written = pkg.cameraPackage()->generateCameraModule(out, camIds, zava::pc::DEV_PLATFORM_HI3516DV300);
    }
    // The limit and the signal handler are restored before the result is checked, because a
    // failing QVERIFY returns at once and the small limit would stay in force for the rest of the
    // process.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(!written);
    // A write that breaks off midway must not leave a partial file behind.
    QVERIFY(!QFile::exists(out));
}

QTEST_GUILESS_MAIN(TestFirmwarePackage)
#include "test_firmwarepackage.moc"
