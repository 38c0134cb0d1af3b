// The files derived from a verified package, checked against the Python generator's own writers.

#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"
#include "support/PackageFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <zlib.h>

using zava::pc::FirmwarePackage;

namespace {

const QString kProduct = QStringLiteral("Quorix_vo_1P");
const QString kBranch = QStringLiteral("PX_E");

QString packageName(const QString& platform) {
    return kProduct + '_' + kBranch + '_' + platform + "_1.0.2.6_release.bin";
}

// The caller must make sure that four bytes exist at off, as no range is checked here.
quint32 le32(const QByteArray& b, qint64 off) {
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData() + off));
}

// Leaves the header's checksum stale. A test that wants the header accepted calls fixHeaderCrc()
// afterwards.
void setLe32(QByteArray& b, qint64 off, quint32 v) {
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data() + off));
}

// zlib as the independent CRC reference when a test rewrites a header itself.
void fixHeaderCrc(QByteArray& b, qint64 base) {
    // Bytes 0 to 251 of the header at base are covered and the result goes to 252, so this must be
    // the last change to that header.
    setLe32(b, base + 252, quint32(crc32(0, reinterpret_cast<const Bytef*>(b.constData() + base), 252)));
}

// Keeps every write of this process below `bytes` while it lives; writes past it fail with EFBIG.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is lowered. By default SIGXFSZ ends the process, and
    // the test needs the write to return an error instead.
    explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        // Only the soft limit changes. The hard limit stays as it was, so the destructor can raise
        // the soft one again without privileges.
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    // Undoes the steps in reverse: the old limit returns first, then the old handler. It also runs
    // when a failed check leaves the test early, so later tests can write normally.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit old_{};
    void (*handler_)(int);
};

}  // namespace

// Each test asks the Python generator for fresh packages in a numbered folder of its own, runs one
// writer of FirmwarePackage on them and compares the bytes, the log and the folder contents.
class TestPackageRebuild : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void ugsys_data();
    void ugsys();
    void ugsysNoOpAndRefusals();
    void ugsysAfterTwoVerifications();
    void chosenModules_data();
    void chosenModules();
    void patchHead_data();
    void patchHead();
    void bundleCut_data();
    void bundleCut();
    void bundleRejects_data();
    void bundleRejects();
    void singlePlatformCopy();
    void updaterfs_data();
    void updaterfs();
    void writersUnderFileLimit();

private:
    // Returns the path of a newly generated package, or an empty string if the generator failed.
    QString make(const QString& sub, const QString& name, const QStringList& args);
    QStringList listing(const QString& folder) const;

    QTemporaryDir dir_;
    // Counts the folders made by make() and by the bundle tests, so names never repeat and a
    // folder listing shows one test row's files only.
    int seq_ = 0;
};

void TestPackageRebuild::initTestCase() {
    QVERIFY(dir_.isValid());
}

QString TestPackageRebuild::make(const QString& sub, const QString& name, const QStringList& args) {
    // With an empty sub the package lies directly in the numbered folder. The updated counter
    // keeps rows with the same package name apart.
    const QString folder = dir_.filePath(QString("%1/%2").arg(++seq_).arg(sub));
    QDir().mkpath(folder);
    const QString path = folder + '/' + name;
    // The caller's arguments come after the fixed ones. Product and branch are the constants
    // packageName() uses, so the header and the file name agree.
    if (!PackageFixture::run(QStringList{"package", path, "--product", kProduct, "--branch", kBranch} + args))
        return QString();
    return path;
}

QStringList TestPackageRebuild::listing(const QString& folder) const {
    // Hidden files are included so that a leftover temporary file would show up. Subfolders such
    // as store and out are not listed, and sorting by name makes the result comparable.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

void TestPackageRebuild::ugsys_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("camIds");
    QTest::addColumn<QString>("folder");
    // Camera ids in the twin, in order. Module 0 comes first even where the source lists the
    // updater before it, as in 7,3,0.
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("Hi3516DV300") << "Hi3516DV300"
                                 << "0,7,3"
                                 << "" << QList<int>{0, 7};
    QTest::newRow("Hi3516CV500, updater first") << "Hi3516CV500"
                                                << "7,3,0"
                                                << "" << QList<int>{0, 7};
    // For the two SSC platforms the updater is camera module 10, where the Hi platforms have 7.
    QTest::newRow("SSC336Q") << "SSC336Q"
                             << "0,10,3"
                             << "" << QList<int>{0, 10};
    QTest::newRow("SSC339G") << "SSC339G"
                             << "3,10,0"
                             << "" << QList<int>{0, 10};
    QTest::newRow("Hi3559A") << "Hi3559A"
                             << "0,7"
                             << "" << QList<int>{0, 7};
    // The name also occurs in the folder: the twin still lands beside the package.
    QTest::newRow("name in folder") << "Hi3516DV300"
                                    << "0,7,3" << packageName("Hi3516DV300") << QList<int>{0, 7};
}

void TestPackageRebuild::ugsys() {
    QFETCH(QString, platform);
    QFETCH(QString, camIds);
    QFETCH(QString, folder);
    QFETCH(QList<int>, expected);
    const QString name = packageName(platform);
    const QString path = make(folder, name, {"--platform", platform, "--cam-ids", camIds});
    QVERIFY(!path.isEmpty());
    const QString dirPath = QFileInfo(path).path();
    const QString twin = dirPath + "/Ugsys_" + name;

    {
        // The package object is gone before the folder is listed and the twin is read.
        FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
        QVERIFY(pkg.verifyFirmware());
        QVERIFY(pkg.generateUgsysFwPackage());
    }
    // Exactly two files: the source and its twin, with no temporary file left over.
    QCOMPARE(listing(dirPath), QStringList({name, "Ugsys_" + name}));

    const QString expectedPath = dir_.filePath("expected.bin");
    // The generator derives its own twin from the same source, and the two must match byte for
    // byte.
    QVERIFY(PackageFixture::run({"ugsys", path, expectedPath}));
    QCOMPARE(PackageFixture::readAll(twin), PackageFixture::readAll(expectedPath));

    QByteArray report;
    QVERIFY(PackageFixture::run({"check", twin}, &report));
    const QJsonObject summary = QJsonDocument::fromJson(report).object();
    QCOMPARE(summary["count"].toInt(), 1);
    // One package header and one module header: 2 * 256 = 512.
    QCOMPARE(summary["hdrlen"].toInt(), 512);
    const QJsonArray modules = summary["modules"].toArray();
    QCOMPARE(modules.size(), 1);
    QCOMPARE(modules[0].toObject()["id"].toInt(), 1);
    // The payload is the data of the only module, so both digests run over the same bytes.
    QCOMPARE(summary["payload_md5"].toString(), modules[0].toObject()["md5"].toString());
    QList<int> ids;
    for (const auto& m : summary["camera"].toArray())
        ids.append(m.toObject()["id"].toInt());
    QCOMPARE(ids, expected);
    // The carried bytes of the source header survive.
    const QByteArray src = PackageFixture::readAll(path);
    const QByteArray out = PackageFixture::readAll(twin);
    // Bytes 52 to 55 lie between the version and the MD5. The next line takes 105 to 251, from
    // behind the soc version up to the checksum at 252.
    QCOMPARE(out.mid(52, 4), src.mid(52, 4));
    QCOMPARE(out.mid(105, 147), src.mid(105, 147));

    // The twin must also pass the program's own verification, not only the generator's check.
    FirmwarePackage ugsysPkg(twin, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(ugsysPkg.verifyFirmware());
}

void TestPackageRebuild::ugsysNoOpAndRefusals() {
    const QString name = packageName("Hi3516DV300");
    const QString path = make("", name, {});
    const QString folder = QFileInfo(path).path();
    {
        FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
        LogCapture log;
        // Without a verification the writer has to refuse, name the reason and leave the folder
        // untouched. The same object works once it has been verified.
        QVERIFY(!pkg.generateUgsysFwPackage());
        QCOMPARE(log.firstFailure(), QString("Please verify firmware first by calling verifyFirmware()"));
        QCOMPARE(listing(folder), QStringList{name});
        QVERIFY(pkg.verifyFirmware());
        QVERIFY(pkg.generateUgsysFwPackage());
    }
    // Already contains the twin, so the later comparison shows that nothing was added when the
    // twin is asked for a twin.
    const QStringList before = listing(folder);
    FirmwarePackage twin(folder + "/Ugsys_" + name, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(twin.verifyFirmware());
    LogCapture log;
    // Succeeds without writing: a package opened as the ugsys type only logs that it is one
    // already.
    QVERIFY(twin.generateUgsysFwPackage());
    QVERIFY(log.messages(QtInfoMsg).contains("Current package is already used for ugsys"));
    QCOMPARE(listing(folder), before);
}

void TestPackageRebuild::ugsysAfterTwoVerifications() {
    const QString name = packageName("Hi3516DV300");
    const QString path = make("", name, {});
    const QString twin = QFileInfo(path).path() + "/Ugsys_" + name;
    FirmwarePackage once(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(once.verifyFirmware());
    QVERIFY(once.generateUgsysFwPackage());
    const QByteArray single = PackageFixture::readAll(twin);
    // Removed so that the next comparison reads a newly written file and not this one.
    QVERIFY(QFile::remove(twin));

    FirmwarePackage twice(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(twice.verifyFirmware());
    // A second run must not add to the state left by the first, such as listing the modules twice.
    // The twin has to equal the one made after a single run.
    QVERIFY(twice.verifyFirmware());
    QVERIFY(twice.generateUgsysFwPackage());
    QCOMPARE(PackageFixture::readAll(twin), single);
}

void TestPackageRebuild::chosenModules_data() {
    QTest::addColumn<QString>("modules");
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<QList<int>>("camIds");
    QTest::addColumn<QList<int>>("expectedCam");  // camera ids in the output; empty: module 1 copied whole
    QTest::addColumn<QString>("message");
    // The output follows the order asked for, here 2 then 1. An empty camera list means module 1
    // is copied whole.
    QTest::newRow("reordered, module 1 whole")
        << "1,2" << QList<int>{2, 1} << QList<int>() << QList<int>() << "";
    // Asking for camera module 7 alone still gives 7 and then 0, so module 0 is added behind the
    // requested ones. Package module 2 was not asked for and is dropped.
    QTest::newRow("module 1 reduced")
        << "1,2,3" << QList<int>{1, 3} << QList<int>{7} << QList<int>{7, 0} << "";
    // Camera ids have no effect when module 1 is not among the chosen modules.
    QTest::newRow("camera ids without module 1")
        << "1,2" << QList<int>{2} << QList<int>{7} << QList<int>() << "";
    // One missing id refuses the whole request, even though module 1 is there.
    QTest::newRow("absent module") << "1,2" << QList<int>{1, 9} << QList<int>{0, 7} << QList<int>()
                                   << "Cannot find module with device id = 9";
    QTest::newRow("absent camera module")
        << "1,2" << QList<int>{1} << QList<int>{9} << QList<int>() << "Cannot find module with packet id = 9";
    QTest::newRow("no module 1") << "2,3" << QList<int>{1} << QList<int>{0, 7} << QList<int>()
                                 << "Cannot find module with device id = 1";
}

void TestPackageRebuild::chosenModules() {
    QFETCH(QString, modules);
    QFETCH(QList<int>, ids);
    QFETCH(QList<int>, camIds);
    QFETCH(QList<int>, expectedCam);
    QFETCH(QString, message);
    const QString path = make("", packageName("Hi3516DV300"), {"--modules", modules});
    QVERIFY(!path.isEmpty());
    const QString folder = QFileInfo(path).path();
    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    QList<FirmwarePackage::DEV_ID> devIds;
    for (int id : ids)
        devIds.append(FirmwarePackage::DEV_ID(id));
    QList<zava::pc::CameraPackage::CAM_MDL_ID> cams;
    for (int id : camIds)
        cams.append(zava::pc::CameraPackage::CAM_MDL_ID(id));
    // The output has the source's file name, so it goes into a folder of its own.
    QString out = folder + "/out/" + packageName("Hi3516DV300");
    QVERIFY(QDir().mkpath(folder + "/out"));
    LogCapture log;
    const bool ok = pkg.generateFwPackage(devIds, cams, out);
    QCOMPARE(ok, message.isEmpty());
    if (!ok) {
        QCOMPARE(log.firstFailure(), message);
        // A refused request leaves no partial or temporary file behind.
        QVERIFY(listing(folder + "/out").isEmpty());
        return;
    }
    QCOMPARE(listing(folder + "/out"), QStringList{packageName("Hi3516DV300")});
    QByteArray report;
    QVERIFY(PackageFixture::run({"check", out}, &report));
    const QJsonObject summary = QJsonDocument::fromJson(report).object();
    QList<int> gotIds;
    for (const auto& m : summary["modules"].toArray())
        gotIds.append(m.toObject()["id"].toInt());
    QCOMPARE(gotIds, ids);
    // Modules other than a reduced module 1 keep their bytes.
    const QByteArray src = PackageFixture::readAll(path);
    const QByteArray dst = PackageFixture::readAll(out);
    FirmwarePackage rebuilt(out, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(rebuilt.verifyFirmware());
    for (int i = 0; i < ids.size(); ++i) {
        const auto& m = rebuilt.modules()[i];
        // A reduced module 1 is rebuilt and has other bytes than the source. Its camera ids are
        // compared below instead.
        if (m.id() == 1 && !expectedCam.isEmpty())
            continue;
        // Modules are matched by id, because their position and offset can differ between source
        // and output.
        for (const auto& s : pkg.modules()) {
            if (s.id() == m.id())
                QCOMPARE(dst.mid(m.offset(), m.size()), src.mid(s.offset(), s.size()));
        }
    }
    if (!expectedCam.isEmpty()) {
        QList<int> gotCam;
        for (const auto& c : summary["camera"].toArray())
            gotCam.append(c.toObject()["id"].toInt());
        QCOMPARE(gotCam, expectedCam);
    }
}

void TestPackageRebuild::patchHead_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<quint32>>("offsets");  // empty: take the generator's
    QTest::addColumn<QString>("message");
    QTest::newRow("modules 1, 2") << QStringList() << QList<quint32>() << "";
    // Header areas take 768 + 1024 = 1792 bytes. Camera module 0 ends at 1792 + 3976 = 5768, where
    // 7 starts, and 7 ends at 9768, where 3 starts. The last entry is the package's total size,
    // 9868 + 1511 = 11379. The end of module 3 at 9868 is not listed.
    QTest::newRow("example offsets") << QStringList{"--cam-sizes", "0:3976,7:4000,3:100"}
                                     << QList<quint32>{5768, 9768, 9868 + 1511} << "";
    // The offsets must come out ascending even when the camera's modules are not stored by rising
    // position.
    QTest::newRow("camera modules out of order")
        << QStringList{"--cam-order", "1,2,0"} << QList<quint32>() << "";
    // The empty module 7 starts where its neighbour does. The offsets must rise strictly, so the
    // shared one may appear once only.
    QTest::newRow("two camera modules at one offset")
        << QStringList{"--cam-sizes", "7:0", "--cam-order", "0,1,2"} << QList<quint32>() << "";
    QTest::newRow("camera module in the middle")
        << QStringList{"--modules", "2,1,3"} << QList<quint32>() << "";
    QTest::newRow("no camera") << QStringList{"--modules", "2,3"} << QList<quint32>()
                               << "camera fw does not exist";
}

void TestPackageRebuild::patchHead() {
    QFETCH(QStringList, args);
    QFETCH(QList<quint32>, offsets);
    QFETCH(QString, message);
    const QString path = make("", packageName("Hi3516DV300"), args);
    QVERIFY(!path.isEmpty());
    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    QString out = QFileInfo(path).path() + "/fwheader.bin";
    QList<quint32> got;
    LogCapture log;
    const bool ok = pkg.generateFwPatchHead(out, got);
    if (!message.isEmpty()) {
        QVERIFY(!ok);
        QCOMPARE(log.firstFailure(), message);
        QVERIFY(!QFile::exists(out));
        return;
    }
    QVERIFY(ok);

    const QString expected = dir_.filePath("head.bin");
    const QString expectedOffsets = dir_.filePath("offsets.txt");
    QVERIFY(PackageFixture::run({"patchhead", path, expected, expectedOffsets}));
    const QByteArray head = PackageFixture::readAll(out);
    QCOMPARE(head, PackageFixture::readAll(expected));
    QList<quint32> want;
    // One decimal number per line. The empty piece after the final line break is skipped.
    for (const QByteArray& line : PackageFixture::readAll(expectedOffsets).split('\n')) {
        if (!line.isEmpty())
            want.append(line.toUInt());
    }
    // Where the row gives figures, the generator's list is held against them first, so the
    // reference itself is pinned to numbers worked out by hand.
    if (!offsets.isEmpty())
        QCOMPARE(want, offsets);
    QCOMPARE(got, want);
    for (int i = 1; i < got.size(); ++i)
        QVERIFY(got[i - 1] < got[i]);
    // The list ends with the size of the whole package.
    QCOMPARE(got.last(), pkg.totalSize());

    // The package header is the source's; each module header points at its piece.
    const QByteArray src = PackageFixture::readAll(path);
    QCOMPARE(head.left(256), src.left(256));
    for (int i = 0; i < pkg.modules().size(); ++i) {
        const auto& m = pkg.modules()[i];
        // Header 0 is the package's, so module i has its header at 256 * (i + 1).
        const qint64 base = 256 * (i + 1);
        // Of the camera module only its header area is taken, while other modules go in whole.
        const quint32 pieceLen = m.id() == 1 ? pkg.cameraPackage()->header().hdrLen() : m.size();
        QCOMPARE(le32(head, base + 156), pieceLen);
        // The piece offset at 152 counts from the start of the patch head, whereas m.offset()
        // counts from the start of the source.
        QCOMPARE(head.mid(le32(head, base + 152), pieceLen), src.mid(m.offset(), pieceLen));
    }
}

void TestPackageRebuild::bundleCut_data() {
    QTest::addColumn<int>("index");
    QTest::newRow("first") << 0;
    QTest::newRow("second") << 1;
    QTest::newRow("third") << 2;
}

void TestPackageRebuild::bundleCut() {
    QFETCH(int, index);
    const QStringList platforms{"Hi3516DV300", "SSC336Q", "Hi3516CV500"};
    const QString folder = dir_.filePath(QString("bundle%1").arg(++seq_));
    QVERIFY(QDir().mkpath(folder + "/store"));
    const QString bundle = folder + '/' + packageName("All");
    QVERIFY(PackageFixture::run(
        {"bundle", bundle, "--platforms", platforms.join(','), "--product", kProduct, "--branch", kBranch}));
    const QByteArray all = PackageFixture::readAll(bundle);
    // The packages lie back to back, each giving its total size at byte 8. Adding up the sizes of
    // those before it gives the start of package index; for index 0 it stays 0.
    qint64 offset = 0;
    for (int i = 0; i < index; ++i)
        offset += le32(all, offset + 8);
    const QByteArray slice = all.mid(offset, le32(all, offset + 8));

    const QString out = FirmwarePackage::extractFirmware(bundle, platforms[index], folder + "/store/");
    // The cut file is named after the requested platform, in place of the All in the bundle's
    // name.
    QCOMPARE(out, folder + "/store/" + packageName(platforms[index]));
    QCOMPARE(PackageFixture::readAll(out), slice);
    FirmwarePackage pkg(out, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
}

void TestPackageRebuild::bundleRejects_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("change");
    // Start of the first failure logged. An empty text means that nothing may be logged as a
    // failure, although the result is still an empty path.
    QTest::addColumn<QString>("message");
    QTest::newRow("platform absent") << "SSC359G"
                                     << ""
                                     << "";
    // The damaged header is the second one and the wanted platform the third, so the search has to
    // pass the damage before it could find a match.
    QTest::newRow("second header crc") << "Hi3516CV500"
                                       << "crc2"
                                       << "crc32 check failed for package header:";
    QTest::newRow("total 0") << "Hi3516CV500"
                             << "zero2"
                             << "Package header error or size error";
    // No package is for this platform, so the search reaches the last one, whose total now runs
    // one byte past the end of the file.
    QTest::newRow("last total past the end") << "SSC359G"
                                             << "cut"
                                             << "Package header error or size error";
    QTest::newRow("name without _All") << "SSC336Q"
                                       << "rename"
                                       << "File name invalid:";
    QTest::newRow("version not in name") << "SSC336Q"
                                         << "version"
                                         << "Version in file name:";
    QTest::newRow("missing") << "SSC336Q"
                             << "missing"
                             << "File does not exist:";
    QTest::newRow("empty file") << "SSC336Q"
                                << "empty"
                                << "";
}

void TestPackageRebuild::bundleRejects() {
    QFETCH(QString, platform);
    QFETCH(QString, change);
    QFETCH(QString, message);
    const QString folder = dir_.filePath(QString("reject%1").arg(++seq_));
    QVERIFY(QDir().mkpath(folder + "/store"));
    QString bundle = folder + '/' + packageName("All");
    QVERIFY(PackageFixture::run({"bundle", bundle, "--platforms", "Hi3516DV300,SSC336Q,Hi3516CV500",
                                 "--product", kProduct, "--branch", kBranch}));
    QByteArray all = PackageFixture::readAll(bundle);
    // The first package's total size is also the offset of the second header.
    const qint64 second = le32(all, 8);
    if (change == "crc2") {
        // Byte 200 lies inside the 252 bytes the checksum covers, and the stored checksum is left
        // as it was.
        all[int(second + 200)] = char(all[int(second + 200)] ^ 1);
    } else if (change == "zero2") {
        setLe32(all, second + 8, 0);
        // With a matching checksum the zero size itself is what gets refused, rather than the CRC.
        fixHeaderCrc(all, second);
    } else if (change == "cut") {
        all.chop(1);
    } else if (change == "empty") {
        all.clear();
    }
    QVERIFY(PackageFixture::writeAll(bundle, all));
    if (change == "rename" || change == "version") {
        // The first name has neither the branch nor the _All part, the second has _All but no
        // version.
        const QString renamed =
            folder + '/' +
            (change == "rename" ? kProduct + "_1.0.2.6_release.bin" : kProduct + '_' + kBranch + "_All.bin");
        QVERIFY(QFile::rename(bundle, renamed));
        bundle = renamed;
    } else if (change == "missing") {
        QVERIFY(QFile::remove(bundle));
    }

    LogCapture log;
    QCOMPARE(FirmwarePackage::extractFirmware(bundle, platform, folder + "/store/"), QString());
    if (message.isEmpty())
        QCOMPARE(log.firstFailure(), QString());
    else
        QVERIFY2(log.firstFailure().startsWith(message), qPrintable(log.firstFailure()));
    // Whatever the reason for refusal, the store must stay empty, temporary files included.
    QVERIFY(listing(folder + "/store").isEmpty());
}

void TestPackageRebuild::singlePlatformCopy() {
    const QString name = packageName("Hi3516DV300");
    const QString path = make("", name, {});
    const QString store = QFileInfo(path).path() + "/store/";
    QVERIFY(QDir().mkpath(store));
    const QByteArray good = PackageFixture::readAll(path);

    // A different, stale file of that name is replaced.
    QVERIFY(PackageFixture::writeAll(store + name, good.left(good.size() / 2)));
    QCOMPARE(FirmwarePackage::extractFirmware(path, "Hi3516DV300", store), store + name);
    QCOMPARE(PackageFixture::readAll(store + name), good);

    // An identical file stays as it is; so does the store's own file picked again.
    const QDateTime stamp = QFileInfo(store + name).lastModified();
    // An unchanged modification time, compared below, shows that this call and the next did not
    // rewrite the file. In the next call the source and the target are the same file.
    QCOMPARE(FirmwarePackage::extractFirmware(path, "Hi3516DV300", store), store + name);
    QCOMPARE(FirmwarePackage::extractFirmware(store + name, "Hi3516DV300", store), store + name);
    QCOMPARE(QFileInfo(store + name).lastModified(), stamp);
    QCOMPARE(PackageFixture::readAll(store + name), good);
    QCOMPARE(listing(store), QStringList{name});
}

void TestPackageRebuild::updaterfs_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("camIds");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<int>("camId");  // the module expected in the output
    QTest::addColumn<QString>("message");
    // Platform support is checked before the verified state, so an unverified package of this kind
    // gets the platform message.
    QTest::newRow("Hi3559A before the verified check")
        << "Hi3559A"
        << "0,7" << false << -1 << "Only support Hi3516DV300, Hi3516CV500, SSC336Q, SSC339G at present";
    QTest::newRow("Hi3559A verified")
        << "Hi3559A"
        << "0,7" << true << -1 << "Only support Hi3516DV300, Hi3516CV500, SSC336Q, SSC339G at present";
    // The platform is supported here, so the missing verification is what is reported.
    QTest::newRow("verification failed")
        << "Hi3516DV300"
        << "0,7" << true << -1 << "Please verify firmware first by calling verifyFirmware()";
    QTest::newRow("Hi3516DV300") << "Hi3516DV300"
                                 << "0,7,3" << true << 7 << "";
    QTest::newRow("Hi3516CV500") << "Hi3516CV500"
                                 << "3,7,0" << true << 7 << "";
    // Both 10 and 7 are present, and on this platform 10 has to be chosen.
    QTest::newRow("SSC336Q") << "SSC336Q"
                             << "0,10,7" << true << 10 << "";
    // Module 7 does not stand in for the missing 10 on this platform.
    QTest::newRow("SSC339G without module 10") << "SSC339G"
                                               << "0,7" << true << -1 << "Cannot find updaterfs";
    // The module is listed but has size 0, which counts as not found.
    QTest::newRow("empty updater") << "Hi3516DV300"
                                   << "0,7" << true << -1 << "Cannot find updaterfs";
}

void TestPackageRebuild::updaterfs() {
    QFETCH(QString, platform);
    QFETCH(QString, camIds);
    QFETCH(bool, verify);
    QFETCH(int, camId);
    QFETCH(QString, message);
    QStringList args{"--platform", platform, "--cam-ids", camIds};
    // The row's name decides the extra arguments and the expected verification result, so renaming
    // these rows changes what they test.
    const QString tag = QTest::currentDataTag();
    if (tag == "empty updater")
        args << "--cam-sizes"
             << "7:0";
    if (tag == "verification failed")
        args << "--mutate"
             << "file.byte5000=flip";
    const QString path = make("", packageName(platform), args);
    QVERIFY(!path.isEmpty());
    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
    if (verify) {
        // This capture ends with the block, so a failure logged by the verification does not show
        // up as the first one in the log examined below.
        LogCapture quiet(LogCapture::Echo::None);
        QCOMPARE(pkg.verifyFirmware(), tag != "verification failed");
    }
    const QString out = QFileInfo(path).path() + "/ugfs.bin";
    LogCapture log;
    const bool ok = pkg.extractUpdaterfs(out);
    QCOMPARE(ok, message.isEmpty());
    if (!ok) {
        QCOMPARE(log.firstFailure(), message);
        QVERIFY(!QFile::exists(out));
        return;
    }
    const auto* cam = pkg.cameraPackage();
    for (const auto& m : cam->modules()) {
        // The output must have the digest that the expected module's header gives, which tells it
        // apart from the other camera modules.
        if (int(m.id()) == camId)
            QCOMPARE(PackageFixture::md5Hex(out), QString::fromLatin1(m.md5().toHex()));
    }
}

void TestPackageRebuild::writersUnderFileLimit() {
    const QString name = packageName("Hi3516DV300");
    const QString path = make("", name, {"--size", "6000"});
    const QString folder = QFileInfo(path).path();
    const QString bundle = folder + '/' + packageName("All");
    QVERIFY(PackageFixture::run({"bundle", bundle, "--platforms", "SSC336Q,Hi3516DV300", "--product",
                                 kProduct, "--branch", kBranch, "--size", "6000"}));
    QVERIFY(QDir().mkpath(folder + "/store"));
    // Taken after both sources exist, so the comparison at the end shows any partial file left by
    // a writer that failed.
    const QStringList before = listing(folder);

    FirmwarePackage pkg(path, FirmwarePackage::PKG_TYPE_NORMAL);
    QVERIFY(pkg.verifyFirmware());
    QString head = folder + "/fwheader.bin";
    QList<quint32> offsets;
    LogCapture log;
    {
        // The limit acts on writes only, so reading the sources still works. It ends with the
        // block, before the folders are compared.
        FileSizeLimit limit(4096);
        QVERIFY(!pkg.generateUgsysFwPackage());
        QVERIFY(!pkg.generateFwPatchHead(head, offsets));
        QVERIFY(!pkg.extractUpdaterfs(folder + "/ugfs.bin"));
        QCOMPARE(FirmwarePackage::extractFirmware(path, "Hi3516DV300", folder + "/store/"), QString());
        QCOMPARE(FirmwarePackage::extractFirmware(bundle, "Hi3516DV300", folder + "/store/"), QString());
    }
    // A failed patch head must not hand back offsets for a file that does not exist.
    QVERIFY(offsets.isEmpty());
    QCOMPARE(listing(folder), before);
    QVERIFY(listing(folder + "/store").isEmpty());
}

QTEST_GUILESS_MAIN(TestPackageRebuild)
#include "test_packagerebuild.moc"
