// Packages whose checksums are right but whose headers claim layouts no real package has: overlapping or
// repeated module data, data inside the header area, camera header areas larger than their module. Each is
// refused before any digest, or the files derived from it stay within the size of the input.

#include "CraftedPackage.h"
#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"
#include "support/PackageFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using zava::pc::FirmwarePackage;
using Module = CraftedPackage::Module;

Q_DECLARE_METATYPE(QList<Module>)

namespace {

constexpr qint64 kHdr = 256;

// A sound camera sub-package with modules 0 and 7, as a twin needs.
QByteArray soundCamera() {
    const QByteArray main = CraftedPackage::filler(3000, 1);
    const QByteArray updater = CraftedPackage::filler(2000, 2);
    const qint64 hdrLen = CraftedPackage::headerArea(2);
    return CraftedPackage::camera({{0, hdrLen, main.size()}, {7, hdrLen + main.size(), updater.size()}},
                                  main + updater);
}

// A camera sub-package that lists module 0 `repeats` times over the same bytes, then module 7.
QByteArray repeatingCamera(int repeats) {
    const QByteArray main = CraftedPackage::filler(4096, 3);
    const QByteArray updater = CraftedPackage::filler(1000, 4);
    const qint64 hdrLen = CraftedPackage::headerArea(repeats + 1);
    QList<Module> mods;
    for (int i = 0; i < repeats; ++i)
        mods.append({0, hdrLen, main.size()});
    mods.append({7, hdrLen + main.size(), updater.size()});
    return CraftedPackage::camera(mods, main + updater);
}

// Package modules [1, 2] around `camera`, then `extra` more headers over module 2's bytes.
QByteArray withCamera(const QByteArray& camera, int extra = 0, quint32 extraOffset = 0) {
    const QByteArray two = CraftedPackage::filler(65536, 5);
    const qint64 hdrLen = CraftedPackage::headerArea(2 + extra);
    QList<Module> mods{{1, hdrLen, camera.size()}, {2, hdrLen + camera.size(), two.size()}};
    for (int i = 0; i < extra; ++i)
        mods.append({2, extraOffset ? extraOffset : hdrLen + camera.size(), two.size()});
    return CraftedPackage::package(mods, camera + two);
}

// `count` opaque modules of id 1, each holding `opaque`, then the module of id 1 holding `camera`.
QByteArray opaqueThenCamera(int count, const QByteArray& opaque, const QByteArray& camera) {
    const qint64 hdrLen = CraftedPackage::headerArea(count + 1);
    QList<Module> mods;
    QByteArray data;
    for (int i = 0; i < count; ++i) {
        mods.append({1, hdrLen + data.size(), opaque.size()});
        data += opaque;
    }
    mods.append({1, hdrLen + data.size(), camera.size()});
    return CraftedPackage::package(mods, data + camera);
}

void flipByte(QByteArray& b, qint64 offset) {
    b[int(offset)] = char(b[int(offset)] ^ 0x5A);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

class TestPackageHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void layoutRefused_data();
    void layoutRefused();
    void headerAreaOneModuleShort_data();
    void headerAreaOneModuleShort();
    void emptyModulesInside_data();
    void emptyModulesInside();
    void twinBoundedByInput();
    void twinHoldsOneModule_data();
    void twinHoldsOneModule();
    void patchHeadBoundedByInput_data();
    void patchHeadBoundedByInput();

private:
    QString path() const { return dir_.filePath(CraftedPackage::name()); }
    QTemporaryDir dir_;
};

void TestPackageHostile::layoutRefused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("failure");

    const QString layout = QStringLiteral("Package header error");
    QTest::newRow("sound") << withCamera(soundCamera()) << QString();
    // Each repeat covers the whole module again: the twin would hold its data 300 times.
    QTest::newRow("camera module repeated over one area") << withCamera(repeatingCamera(300)) << layout;
    // 200 headers over one 64 KiB module: 200 full CRC passes.
    QTest::newRow("package modules over one area") << withCamera(soundCamera(), 200) << layout;
    QTest::newRow("package module over the header area") << withCamera(soundCamera(), 1, 256) << layout;

    QByteArray late = withCamera(soundCamera(), 50);
    flipByte(late, late.size() - 1);  // the payload MD5 no longer matches either
    QTest::newRow("overlap refused before the payload digest") << late << layout;

    const QByteArray camera = soundCamera();
    const qint64 hdrLen = CraftedPackage::headerArea(2);
    QByteArray overHeaders =
        CraftedPackage::camera({{0, kHdr, 3000}, {7, hdrLen + 3000, 2000}}, camera.mid(int(hdrLen)));
    QTest::newRow("camera module over the camera headers") << withCamera(overHeaders) << layout;

    QByteArray camLate = repeatingCamera(20);
    flipByte(camLate, camLate.size() - 1);  // camera data MD5 wrong as well
    QTest::newRow("camera overlap refused before the camera digest") << withCamera(camLate) << layout;

    // A header whose CRC is wrong is named as such, whatever layout its fields claim.
    QByteArray badCrc = withCamera(soundCamera(), 1);
    flipByte(badCrc, 3 * kHdr + 100);
    QTest::newRow("bad module header CRC keeps its message")
        << badCrc << QStringLiteral("crc32 check failed for package header:");
}

void TestPackageHostile::layoutRefused() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, failure);
    QVERIFY(writeFile(path(), bytes));
    for (bool inMemory : {false, true}) {
        LogCapture log;
        auto pkg = inMemory
                       ? std::make_unique<FirmwarePackage>(path(), FirmwarePackage::PKG_TYPE_NORMAL, bytes)
                       : std::make_unique<FirmwarePackage>(path(), FirmwarePackage::PKG_TYPE_NORMAL);
        QCOMPARE(pkg->verifyFirmware(), failure.isEmpty());
        QVERIFY2(log.firstFailure().startsWith(failure), qPrintable(log.firstFailure()));
        if (!failure.isEmpty()) {
            QVERIFY(!pkg->generateUgsysFwPackage());
            QVERIFY(!QFileInfo::exists(dir_.filePath("Ugsys_" + CraftedPackage::name())));
        }
    }
}

// A header-area length of 256 × n instead of 256 + 256 × n, with every checksum made to fit it (the payload
// MD5 then starts at the last module header): that header would sit in the data area. Made by the independent
// generator.
void TestPackageHostile::headerAreaOneModuleShort_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("sound");
    QTest::newRow("sound") << QStringList() << true;
    for (int n = 1; n <= 3; ++n) {
        const QString modules = QStringList({"1", "2", "3"}).mid(0, n).join(',');
        QTest::addRow("package, n = %d, exact", n)
            << QStringList{"--modules", modules, "--mutate",
                           QStringLiteral("pkg.hdrlen=%1!md5").arg(256 + 256 * n)}
            << true;
        QTest::addRow("package, n = %d, 256 x n", n)
            << QStringList{"--modules", modules, "--mutate", QStringLiteral("pkg.hdrlen=%1!md5").arg(256 * n)}
            << false;
    }
    for (const QString& camIds : {QStringLiteral("0,7"), QStringLiteral("0,7,3")}) {
        const int m = camIds.count(',') + 1;
        QTest::addRow("camera, n = %d, 256 x n", m)
            << QStringList{"--cam-ids", camIds, "--mutate", QStringLiteral("cam.hdrlen=%1!md5").arg(256 * m)}
            << false;
    }
}

void TestPackageHostile::headerAreaOneModuleShort() {
    QFETCH(QStringList, args);
    QFETCH(bool, sound);
    QVERIFY(PackageFixture::run(QStringList{"package", path()} + args));
    QByteArray summary;
    // The generator's own structural check takes the layout: only the header-area rule refuses it.
    QVERIFY(PackageFixture::run({"check", path()}, &summary));
    for (bool inMemory : {false, true}) {
        LogCapture log(LogCapture::Echo::None);
        auto pkg = inMemory ? std::make_unique<FirmwarePackage>(path(), FirmwarePackage::PKG_TYPE_NORMAL,
                                                                PackageFixture::readAll(path()))
                            : std::make_unique<FirmwarePackage>(path(), FirmwarePackage::PKG_TYPE_NORMAL);
        QCOMPARE(pkg->verifyFirmware(), sound);
        if (!sound)
            QCOMPARE(log.firstFailure(), QStringLiteral("Package header error"));
    }
}

// An empty module still names a place: its offset must lie inside its container like any other, so that a
// verified package gives patch-head segments inside the package.
void TestPackageHostile::emptyModulesInside_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("sound");

    const QByteArray main = CraftedPackage::filler(3000, 1);
    const QByteArray updater = CraftedPackage::filler(2000, 2);
    const qint64 camHdrLen = CraftedPackage::headerArea(3);
    const qint64 camEnd = camHdrLen + main.size() + updater.size();
    auto withEmpty = [&](qint64 offset) {
        return withCamera(CraftedPackage::camera(
            {{0, camHdrLen, main.size()}, {7, camHdrLen + main.size(), updater.size()}, {3, offset, 0}},
            main + updater));
    };
    QTest::newRow("camera: empty at the end") << withEmpty(camEnd) << true;
    QTest::newRow("camera: empty between modules") << withEmpty(camHdrLen + main.size()) << true;
    QTest::newRow("camera: empty one past the end") << withEmpty(camEnd + 1) << false;
    QTest::newRow("camera: empty far beyond the package") << withEmpty(754974720) << false;
    QTest::newRow("camera: empty inside the camera headers") << withEmpty(kHdr) << false;

    const QByteArray camera = soundCamera();
    const QByteArray two = CraftedPackage::filler(4000, 5);
    const qint64 hdrLen = CraftedPackage::headerArea(3);
    const qint64 end = hdrLen + camera.size() + two.size();
    auto pkgWithEmpty = [&](qint64 offset) {
        return CraftedPackage::package(
            {{1, hdrLen, camera.size()}, {2, hdrLen + camera.size(), two.size()}, {5, offset, 0}},
            camera + two);
    };
    QTest::newRow("package: empty at the end") << pkgWithEmpty(end) << true;
    QTest::newRow("package: empty one past the end") << pkgWithEmpty(end + 1) << false;
    QTest::newRow("package: empty far beyond") << pkgWithEmpty(0xFFFFFF00) << false;
    QTest::newRow("package: empty inside the module headers") << pkgWithEmpty(2 * kHdr) << false;
}

void TestPackageHostile::emptyModulesInside() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, sound);
    QVERIFY(writeFile(path(), bytes));
    LogCapture log;
    FirmwarePackage pkg(path(), FirmwarePackage::PKG_TYPE_NORMAL);
    QCOMPARE(pkg.verifyFirmware(), sound);
    if (!sound) {
        QCOMPARE(log.firstFailure(), QStringLiteral("Package header error"));
        return;
    }
    QString head = dir_.filePath("fwheader.bin");
    QList<quint32> offsets;
    QVERIFY(pkg.generateFwPatchHead(head, offsets));
    QVERIFY(!offsets.isEmpty());
    for (quint32 offset : offsets)
        QVERIFY2(offset <= quint32(bytes.size()), qPrintable(QString::number(offset)));
    QCOMPARE(offsets.last(), quint32(bytes.size()));
    QFile::remove(head);
}

// Opaque modules of id 1 before the real sub-package: only the sub-package is rebuilt and the others are left
// out, so the twin holds no more data than the package.
void TestPackageHostile::twinBoundedByInput() {
    const QByteArray camera = soundCamera();
    constexpr int kOpaque = 100;
    const QByteArray opaque = CraftedPackage::filler(800, 6);  // room for the camera header area
    const QByteArray bytes = opaqueThenCamera(kOpaque, opaque, camera);
    QVERIFY(writeFile(path(), bytes));

    LogCapture log;
    {
        FirmwarePackage pkg(path(), FirmwarePackage::PKG_TYPE_NORMAL);
        QVERIFY(pkg.verifyFirmware());
        QVERIFY(pkg.generateUgsysFwPackage());
    }
    const QString twinPath = dir_.filePath("Ugsys_" + CraftedPackage::name());
    const qint64 twinSize = QFileInfo(twinPath).size();
    QVERIFY2(twinSize <= bytes.size() + 2 * kHdr, qPrintable(QString::number(twinSize)));
    FirmwarePackage twin(twinPath, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(twin.verifyFirmware());
    QCOMPARE(twin.modules().size(), 1);
    QVERIFY(twin.cameraPackage() != nullptr);
    QList<quint32> camIds;
    for (const auto& mdl : twin.cameraPackage()->modules())
        camIds.append(mdl.id());
    QCOMPARE(camIds, (QList<quint32>{0, 7}));
    QCOMPARE(log.messages(QtCriticalMsg), QStringList());
    QFile::remove(twinPath);
}

// Several modules of id 1: the last is the camera sub-package that verification checks, and the twin is its
// rebuild alone, whatever the others hold.
void TestPackageHostile::twinHoldsOneModule_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("verifies");
    const QByteArray camera = soundCamera();
    const QByteArray blob = CraftedPackage::filler(900, 9);  // holds the camera header area of 768 bytes
    const QByteArray two = CraftedPackage::filler(900, 10);
    const qint64 hdr3 = CraftedPackage::headerArea(3);
    QTest::newRow("blob of id 1, then the camera") << opaqueThenCamera(1, blob, camera) << true;
    QTest::newRow("two camera sub-packages")
        << CraftedPackage::package({{1, hdr3, camera.size()},
                                    {2, hdr3 + camera.size(), two.size()},
                                    {1, hdr3 + camera.size() + two.size(), camera.size()}},
                                   camera + two + camera)
        << true;
    // The last module of id 1 is the one checked as camera sub-package: a blob there fails verification.
    QTest::newRow("camera, then a blob of id 1")
        << CraftedPackage::package({{1, hdr3, camera.size()},
                                    {2, hdr3 + camera.size(), two.size()},
                                    {1, hdr3 + camera.size() + two.size(), blob.size()}},
                                   camera + two + blob)
        << false;
}

void TestPackageHostile::twinHoldsOneModule() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, verifies);
    QVERIFY(writeFile(path(), bytes));
    const QString twinPath = dir_.filePath("Ugsys_" + CraftedPackage::name());
    QFile::remove(twinPath);
    {
        LogCapture log(LogCapture::Echo::None);
        FirmwarePackage pkg(path(), FirmwarePackage::PKG_TYPE_NORMAL);
        QCOMPARE(pkg.verifyFirmware(), verifies);
        if (!verifies) {
            QVERIFY(log.firstFailure().startsWith("crc32 check failed for package header:"));
            return;
        }
        QVERIFY(pkg.generateUgsysFwPackage());
        QCOMPARE(log.count(QtDebugMsg, "with device id = 1 is not the camera package: left out"), 1);
    }
    // Byte for byte what the independent generator makes: one module over the last module of id 1.
    const QString expected = dir_.filePath("expected.bin");
    QVERIFY(PackageFixture::run({"ugsys", path(), expected}));
    QCOMPARE(PackageFixture::readAll(twinPath), PackageFixture::readAll(expected));
    FirmwarePackage twin(twinPath, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(twin.verifyFirmware());
    QCOMPARE(twin.modules().size(), 1);
    QCOMPARE(twin.header().moduleCount(), 1u);
    QFile::remove(twinPath);
    QFile::remove(expected);
}

// The patch head takes the camera header area from every module of id 1: a package with a module of id 1
// too short for it is refused by verification, so the upgrade never meets it after the camera changed system.
void TestPackageHostile::patchHeadBoundedByInput_data() {
    QTest::addColumn<int>("opaqueSize");
    QTest::addColumn<bool>("verifies");
    // The camera below has 100 module headers: a header area of 25856 bytes, read once per module of id 1.
    QTest::newRow("tiny modules of id 1") << 16 << false;
    QTest::newRow("empty modules of id 1") << 0 << false;
    QTest::newRow("modules of id 1 one byte short of a camera header area") << 25855 << false;
    QTest::newRow("modules of id 1 exactly a camera header area") << 25856 << true;
    QTest::newRow("modules of id 1 that hold a camera header area") << 26000 << true;
}

void TestPackageHostile::patchHeadBoundedByInput() {
    QFETCH(int, opaqueSize);
    QFETCH(bool, verifies);
    constexpr int kCamModules = 100;
    const qint64 camHdrLen = CraftedPackage::headerArea(kCamModules);
    QList<Module> camMods;
    for (int i = 0; i < kCamModules; ++i)
        camMods.append({quint32(i == 1 ? 7 : i == 0 ? 0 : 100 + i), camHdrLen + 40 * i, 40});
    const QByteArray camera = CraftedPackage::camera(camMods, CraftedPackage::filler(40 * kCamModules, 7));

    constexpr int kOpaque = 40;
    const QByteArray opaque = CraftedPackage::filler(opaqueSize, 8);
    const QByteArray bytes = opaqueThenCamera(kOpaque, opaque, camera);
    QVERIFY(writeFile(path(), bytes));

    QString head = dir_.filePath("fwheader.bin");
    QFile::remove(head);
    for (bool inMemory : {false, true}) {
        LogCapture log(LogCapture::Echo::None);
        auto pkg = inMemory
                       ? std::make_unique<FirmwarePackage>(path(), FirmwarePackage::PKG_TYPE_NORMAL, bytes)
                       : std::make_unique<FirmwarePackage>(path(), FirmwarePackage::PKG_TYPE_NORMAL);
        QCOMPARE(pkg->verifyFirmware(), verifies);
        QList<quint32> offsets;
        if (!verifies) {
            QCOMPARE(log.messages(QtCriticalMsg), QStringList{"Package header error"});
            QVERIFY(!pkg->generateFwPatchHead(head, offsets));
            QVERIFY(!QFileInfo::exists(head));
            QVERIFY(offsets.isEmpty());
            continue;
        }
        QVERIFY(pkg->generateFwPatchHead(head, offsets));
        QVERIFY(QFileInfo(head).size() <= bytes.size());
        QCOMPARE(QFileInfo(head).size(), CraftedPackage::headerArea(kOpaque + 1) + (kOpaque + 1) * camHdrLen);
        QCOMPARE(offsets.last(), quint32(bytes.size()));
        QCOMPARE(log.messages(QtCriticalMsg), QStringList());
        QFile::remove(head);
    }
    // The independent generator's own check agrees.
    QByteArray summary;
    QCOMPARE(PackageFixture::run({"check", path()}, &summary), verifies);
}

QTEST_GUILESS_MAIN(TestPackageHostile)
#include "test_packagehostile.moc"
