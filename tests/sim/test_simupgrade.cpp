// The simulated camera's upgrade system on its own: each service, each refusal, each fault knob, driven
// through raw 60-byte blocks and the camera's capture device.

#include "UpgradeRig.h"
#include "sim/SimCamera.h"
#include "sim/SimTime.h"
#include "sim/upgrade/SimLzmaFile.h"
#include "sim/upgrade/SimPackage.h"
#include "sim/upgrade/SimPatchList.h"
#include "sim/upgrade/SimPatchReader.h"
#include "sim/upgrade/SimUpgradeScenario.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "support/SimLink.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace zava::sim;
using namespace simtest;

// Drives a simulated camera through its upgrade services and checks what it stores, reports and
// refuses. The first tests call the patch, LZMA, patch list and package readers directly on bytes
// built in memory. The later ones create a Rig, send blocks through its host, then compare the
// status answers with the camera's snapshot and its list of rejects. QtTest runs the slots in
// order and feeds each test the rows of the slot with the same name plus _data. Each test builds
// its own camera, so what they share is the package fixtures and the time scale.
class TestSimUpgrade : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before every test and every data row. The scale shortens the camera's
    // simulated delays, so large millisecond knobs below pass quickly: a pack time of 20000 has to
    // end inside a real wait of 10000.
    void init() { SimTime::setScale(0.05); }
    // The scale is global state, so it goes back to 1.0 even when a test has failed half way.
    void cleanup() { SimTime::setScale(1.0); }

    void fixturesAreSound();
    void patchReader_data();
    void patchReader();
    void patchReaderAgainstDebianBsdiff();
    void lzmaUploadFile_data();
    void lzmaUploadFile();
    void patchListChecks_data();
    void patchListChecks();
    void packageChecks_data();
    void packageChecks();
    void imageFromHead();
    void differentialUpgradeOfTheMainSystem();
    void upgradeSystemInstallComesBackInTheUpgradeSystem();
    void uploadPacketisation_data();
    void uploadPacketisation();
    void uploadOrderAndLoss_data();
    void uploadOrderAndLoss();
    void uploadRefusals_data();
    void uploadRefusals();
    void uploadStateKnobs();
    void bspatchOutcomes_data();
    void bspatchOutcomes();
    void renameRefusals_data();
    void renameRefusals();
    void shellLines();
    void commandRefusals();
    void upgradeRequest_data();
    void upgradeRequest();
    void markerAndProgramVersion();
    void scenario();
    void scenarioErrors_data();
    void scenarioErrors();
};

// Checks the inputs the other tests rest on. If a package built for the tests were broken, later
// failures would point at the camera instead of the fixture, so this one runs first.
void TestSimUpgrade::fixturesAreSound() {
    const Packages& p = packages();
    for (const QByteArray& pkg : {p.oldMain, p.newMain, p.oldUgsys, p.newUgsys}) {
        QString why;
        QVERIFY2(SimPackage::verify(pkg, &why), qPrintable(why));
    }
    // The package's shape decides which installed system an image replaces, so the two kinds must
    // be told apart before any install test means anything.
    QVERIFY(!SimPackage::isUgsysShaped(p.newMain));
    QVERIFY(SimPackage::isUgsysShaped(p.newUgsys));
    QVERIFY(p.newMain.size() > 262144);  // a download of several packets
}

// ---- the camera's own readers

void TestSimUpgrade::patchReader_data() {
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("expected");  // empty: refused
    // Fixed seeds give the same bytes on every run, so a failing row can be repeated.
    const QByteArray old = randomBytes(300, 1);
    const QByteArray now = randomBytes(300, 2);
    QTest::newRow("diff only") << old << diffPatch(old, now) << now;
    // diff 10, extra 5 ("hello"), seek back 10, then diff 10 again: new = old[0..10) old[0..10) + hello.
    QByteArray records = off(10) + off(5) + off(-10) + QByteArray(10, '\0') + "hello" + off(10) + off(0) +
                         off(0) + QByteArray(10, '\0');
    QTest::newRow("extra and a seek back")
        << old << patchFromRecords(25, records) << (old.left(10) + "hello" + old.left(10));
    // Diff bytes are added to old bytes modulo 256. With 4 old bytes and 8 diff bytes of 1, the
    // first four results are old + 1 and the last four are the plain 1, because there is nothing
    // left to add to.
    QByteArray shortOld(8, '\x01');
    for (int i = 0; i < 4; ++i) {
        shortOld[i] = char(uint8_t(old[i]) + 1);
    }
    QTest::newRow("diff past the old end adds nothing")
        << old.left(4) << patchFromRecords(8, off(8) + off(0) + off(0) + QByteArray(8, '\x01')) << shortOld;
    // The last digit of the magic is 4 instead of 3; the rest of the head and the stream are well
    // formed.
    QTest::newRow("bad magic") << old << QByteArray("ENDSLEY/BSDIFF44").append(off(1)).append(bz2("x"))
                               << QByteArray();
    // The head promises 5 bytes and the record wants to write 6, which must be refused before
    // anything is written past the output.
    QTest::newRow("record beyond the new size")
        << old << patchFromRecords(5, off(6) + off(0) + off(0) + QByteArray(6, '\0')) << QByteArray();
    QTest::newRow("negative length") << old << patchFromRecords(5, off(-1) + off(0) + off(0)) << QByteArray();
    // The head promises 20 bytes, but the single record yields 10 and no other follows. A short
    // result counts as a failure, not as a smaller file.
    QTest::newRow("stream ends early")
        << old << patchFromRecords(20, off(10) + off(0) + off(0) + QByteArray(10, '\0')) << QByteArray();
    QTest::newRow("not bzip2") << old << QByteArray("ENDSLEY/BSDIFF43").append(off(4)).append("garbage")
                               << QByteArray();
    // The magic is complete at 16 bytes, but the size field that must follow it is absent.
    QTest::newRow("short head") << old << QByteArray("ENDSLEY/BSDIFF43") << QByteArray();
}

// An empty expected value stands for a refusal, so a patch that correctly yields an empty file
// cannot be a row here. A refusal must also leave a reason.
void TestSimUpgrade::patchReader() {
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, expected);
    QByteArray out;
    QString why;
    QCOMPARE(SimPatchReader::apply(old, patch, &out, &why), !expected.isEmpty());
    if (!expected.isEmpty()) {
        QCOMPARE(out, expected);
    } else {
        QVERIFY(!why.isEmpty());
    }
}

// Debian's bsdiff writes real control streams (seeks, extra parts); converted to the one-stream format by the
// patch tests' independent script, the camera's reader must rebuild the new file from them.
void TestSimUpgrade::patchReaderAgainstDebianBsdiff() {
    if (QStandardPaths::findExecutable("bsdiff").isEmpty()) {
        QSKIP("bsdiff(1) is not installed");
    }
    QTemporaryDir dir;
    // The edits cover the kinds of change bsdiff has to describe: a replaced stretch that grows by
    // 200 bytes, 14 inserted bytes, 3000 removed and 4000 appended. The new file ends up 200000 +
    // 200 + 14 - 3000 + 4000 = 201214 bytes long, and the shifts force real seeks.
    QByteArray old = randomBytes(200000, 5);
    QByteArray now = old;
    now.replace(1000, 500, randomBytes(700, 6));
    now.insert(50000, "inserted bytes");
    now.remove(120000, 3000);
    now.append(randomBytes(4000, 7));
    // The QFile is closed, and so flushed, when the lambda returns. The external programs started
    // next would otherwise be able to see a short file.
    auto write = [&dir](const QString& name, const QByteArray& b) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
    };
    QVERIFY(write("old", old) && write("new", now));
    // QProcess::execute waits for the program and returns its exit code, so a missing or failing
    // tool stops the test here and not at the comparison of the result.
    QCOMPARE(QProcess::execute("bsdiff", {dir.filePath("old"), dir.filePath("new"), dir.filePath("p40")}), 0);
    QCOMPARE(QProcess::execute("python3", {QStringLiteral(QUORIX_SOURCE_DIR "/tests/patch/bsdiff_convert.py"),
                                           "to43", dir.filePath("p40"), dir.filePath("p43")}),
             0);
    QFile p(dir.filePath("p43"));
    QVERIFY(p.open(QIODevice::ReadOnly));
    QByteArray out;
    QString why;
    QVERIFY2(SimPatchReader::apply(old, p.readAll(), &out, &why), qPrintable(why));
    QCOMPARE(out, now);
}

// Rows for the LZMA upload file: the magic "lzma" in bytes 0 to 3, a dictionary byte at 4, the
// unpacked size in bytes 5 to 8, then the stream.
void TestSimUpgrade::lzmaUploadFile_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("ok");
    // Half random and half repeated bytes give the stream both literal data and long matches.
    const QByteArray data = randomBytes(3000, 3) + QByteArray(3000, 'a');
    const QByteArray good = lzmaFile(data);
    QTest::newRow("good") << good << data << true;
    QTest::newRow("empty input") << lzmaFile(QByteArray()) << QByteArray() << true;
    QByteArray wrongProp = good;
    wrongProp[4] = 0x16;
    QTest::newRow("dictionary byte") << wrongProp << QByteArray() << false;
    // The size in the head has to agree exactly with what the stream yields. These two rows are
    // off by one in either direction, 6001 and 5999 for 6000 bytes, so neither a missing nor a
    // surplus byte may pass.
    QByteArray longer = good;
    putU32(longer, 5, uint32_t(data.size() + 1));
    QTest::newRow("head says more") << longer << QByteArray() << false;
    QByteArray shorter = good;
    putU32(shorter, 5, uint32_t(data.size() - 1));
    QTest::newRow("head says less") << shorter << QByteArray() << false;
    QTest::newRow("magic") << QByteArray("LZMA").append(good.mid(4)) << QByteArray() << false;
    // Damage at the end is tested both ways: a stream cut by 3 bytes, and a complete one followed
    // by 2 extra bytes. The reader must notice that the input does not end where the stream does.
    QTest::newRow("cut stream") << good.left(good.size() - 3) << QByteArray() << false;
    QTest::newRow("trailing bytes") << good + "xx" << QByteArray() << false;
    // The explicit length is needed because the literal contains zero bytes. It keeps the 9 head
    // bytes and 7 bytes that form no stream, leaving out the last character.
    QTest::newRow("garbage") << QByteArray("lzma\x18\x04\0\0\0garbage!", 16) << QByteArray() << false;
}

void TestSimUpgrade::lzmaUploadFile() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, expected);
    QFETCH(bool, ok);
    QByteArray out;
    QString why;
    QCOMPARE(SimLzmaFile::unpack(file, &out, &why), ok);
    if (ok) {
        QCOMPARE(out, expected);
    }
}

// Each row breaks one rule of a sound list of three patches. A list has a 64-byte header, one
// 64-byte entry per patch, then the patches. An entry holds its index at 0, patch offset at 4,
// patch size at 8, segment start at 12, segment size at 16 and a CRC at 60.
void TestSimUpgrade::patchListChecks_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("why");  // empty: accepted
    const QByteArray old = randomBytes(5000, 8);
    const QByteArray now = randomBytes(5000, 9);
    // The numbers are segment ends, so the segments are 0 to 1000, 1000 to 2000 and 2000 to 5000,
    // and the table ends at 64 + 3 * 64 = 256.
    const QByteArray good = patchListFor(old, now, {1000, 2000, 5000});
    QTest::newRow("good") << good << QString();
    QTest::newRow("no segments for an image") << patchList({}) << "segments end at 0";
    // Recomputes the header CRC over its first 60 bytes. Without it a changed field would be
    // refused for the CRC, and the check the row is meant for would not be reached.
    auto refixHeader = [](QByteArray b) {
        putU32(b, 60, crc32Of(b.left(60)));
        return b;
    };
    // Does the same for entry i, whose CRC covers the 60 bytes from 64 + 64 * i. Entry 1, for
    // example, covers bytes 128 to 187 and keeps its CRC at 188.
    auto refixEntry = [](QByteArray b, int i) {
        putU32(b, 64 + 64 * i + 60, crc32Of(b.mid(64 + 64 * i, 60)));
        return b;
    };
    QByteArray b = good;
    b[0] = 'B';
    QTest::newRow("magic") << b << "no bspt";
    b = good;
    // This byte is covered by the header CRC and is deliberately not resealed, so the CRC itself
    // is what fails.
    b[20] = 1;
    QTest::newRow("header crc") << b << "list header crc";
    b = good;
    putU32(b, 8, uint32_t(good.size() - 1));
    QTest::newRow("file size") << refixHeader(b) << "list size";
    b = good;
    // 192 leaves out one 64-byte block: the header and three entries together take 256 bytes.
    putU32(b, 4, 64 * 3);
    QTest::newRow("table size") << refixHeader(b) << "table size";
    b = good;
    b[64 + 30] = char(b[64 + 30] ^ 1);
    QTest::newRow("entry crc") << b << "entry 0 crc";
    b = good;
    putU32(b, 64, 7);
    QTest::newRow("entry index") << refixEntry(b, 0) << "carries index";
    b = good;
    // The last byte of the file belongs to the last patch. No CRC of the header or an entry covers
    // patch contents, so this damage can be found by the patch's MD5.
    b[b.size() - 1] = char(b[b.size() - 1] ^ 1);
    QTest::newRow("patch md5") << b << "patch 2 md5";
    b = good;
    // Two ways for a patch to lie outside its area: a size of 1048576 that runs past the file's
    // end, and an offset of 10 that points into the header.
    putU32(b, 64 + 8, 1u << 20);
    QTest::newRow("patch past the end") << refixEntry(b, 0) << "outside the list";
    b = good;
    putU32(b, 64 + 4, 10);
    QTest::newRow("patch inside the table") << refixEntry(b, 0) << "outside the list";
    b = good;
    // Segment 1 has to start where segment 0 ends, at 1000. With 999 the two no longer join
    // exactly.
    putU32(b, 64 + 64 + 12, 999);
    QTest::newRow("gap between segments") << refixEntry(b, 1) << "segment 1 starts at 999";
    // The last segment ends at 4000 while the old image has 5000 bytes. The segments must cover
    // the whole image.
    QTest::newRow("segments short of the image")
        << patchListFor(old, now, {1000, 4000}).append("") << "segments end";
    b = good;
    // The entry claims 1001 bytes while its patch produces 1000. Entry 1 no longer joins on
    // either, yet the reason expected is that of entry 0, so the patch of an entry is judged
    // before the next entry's start.
    putU32(b, 64 + 16, 1001);
    QTest::newRow("patch size differs from its segment") << refixEntry(b, 0) << "not a patch of 1001";
    QTest::newRow("empty segment") << patchListFor(old, now, {1000, 1000, 5000}) << "segment 1 is empty";
    b = good;
    // Reserved bytes must be zero even when the CRC over them is right. Byte 59 is the last one
    // before the CRC.
    b[16 + 43] = 1;
    QTest::newRow("reserved header byte 59") << refixHeader(b) << "reserved bytes";
    b = good;
    b[31] = 1;
    QTest::newRow("reserved header byte 31") << refixHeader(b) << "reserved bytes";
    // Patches 0 and 1 swapped behind the table, each entry still naming its own.
    {
        const int table = 64 * 4;
        const uint32_t size0 = u32(good, 64 + 8), size1 = u32(good, 128 + 8);
        // The patches trade places and the offsets follow them: patch 1 now starts at 256 and
        // patch 0 at 256 + size1. Bounds, MD5s and CRCs still hold, so what remains to refuse is
        // the order.
        b = good.left(table) + good.mid(table + int(size0), int(size1)) + good.mid(table, int(size0)) +
            good.mid(table + int(size0 + size1));
        putU32(b, 64 + 4, uint32_t(table) + size1);
        putU32(b, 128 + 4, uint32_t(table));
        b = refixEntry(refixEntry(b, 0), 1);
        QTest::newRow("patches in reverse order") << b << "patch 0 at";
        // Junk between the table and the first patch, every offset and the file size moved past it.
        b = good;
        // Eight bytes are put in front of the patches and every offset grows by 8, so the first
        // patch is at 264. The list is consistent in itself, but patches must follow the table
        // without a gap.
        b.insert(table, QByteArray(8, 'J'));
        for (int i = 0; i < 3; ++i) {
            putU32(b, 64 + 64 * i + 4, u32(b, 64 + 64 * i + 4) + 8);
            b = refixEntry(b, i);
        }
        putU32(b, 8, uint32_t(b.size()));
        QTest::newRow("junk before the first patch") << refixHeader(b) << "patch 0 at 264, expected at 256";
    }
    b = good + QByteArray(4, 'J');
    // The size field is raised along with the file, otherwise the list size check would answer
    // first.
    putU32(b, 8, uint32_t(b.size()));
    QTest::newRow("bytes after the last patch") << refixHeader(b) << "4 bytes after the last patch";
}

// Rebuilds the old and new images from seeds 8 and 9, the ones the rows were made with. These
// seeds and sizes must stay the same in both functions.
void TestSimUpgrade::patchListChecks() {
    QFETCH(QByteArray, list);
    QFETCH(QString, why);
    const QByteArray old = randomBytes(5000, 8);
    QByteArray out;
    QString reason;
    QCOMPARE(SimPatchList::apply(old, list, &out, &reason), why.isEmpty());
    if (why.isEmpty()) {
        QCOMPARE(out, randomBytes(5000, 9));
    } else {
        QVERIFY2(reason.contains(why), qPrintable(reason));
    }
}

// Each mutation reaches one level of the package checks. Flags that keep a CRC make that CRC the
// failure; a fixed MD5 lets the check get past the package level to the camera headers inside a
// module.
void TestSimUpgrade::packageChecks_data() {
    QTest::addColumn<QStringList>("mutation");  // fwpkg.py mutate FIELD VALUE [flags]
    QTest::addColumn<QString>("why");
    QTest::newRow("sound") << QStringList() << QString();
    QTest::newRow("payload byte") << QStringList{"file.byte2000", "flip"} << "package md5";
    QTest::newRow("header byte, crc kept")
        << QStringList{"pkg.byte200", "flip", "--no-fix-crc"} << "package header crc";
    QTest::newRow("magic") << QStringList{"pkg.magic", "1"} << "package magic";
    QTest::newRow("total size") << QStringList{"pkg.total", "100"} << "total size";
    QTest::newRow("longer file") << QStringList{"file.append", "1"} << "total size";
    QTest::newRow("module header crc")
        << QStringList{"mdl1.byte100", "flip", "--no-fix-crc"} << "module header 1 crc";
    // Here the header that holds the value is resealed, so the header CRC passes and the module's
    // contents no longer match the CRC stored for them.
    QTest::newRow("module crc") << QStringList{"mdl1.crc", "5"} << "module 1 crc";
    QTest::newRow("camera magic") << QStringList{"cam.magic", "7", "--fix-md5"} << "camera header magic";
    QTest::newRow("camera module header")
        << QStringList{"cammdl0.byte100", "flip", "--no-fix-crc", "--fix-md5"}
        << "camera module header 0 crc";
}

void TestSimUpgrade::packageChecks() {
    QFETCH(QStringList, mutation);
    QFETCH(QString, why);
    QByteArray pkg = packages().oldMain;
    if (!mutation.isEmpty()) {
        pkg = fwpkgOn("mutate", pkg, mutation);
        QVERIFY(!pkg.isEmpty());
    }
    QString reason;
    QCOMPARE(SimPackage::verify(pkg, &reason), why.isEmpty());
    // Every string contains the empty one, so for the sound row this line proves nothing and the
    // return value above is the whole test.
    QVERIFY2(reason.contains(why), qPrintable(reason));
}

// The image keeps the head's header area and whole modules and fills each camera slot with the installed
// module of that id, cut or padded with zero bytes.
void TestSimUpgrade::imageFromHead() {
    const Packages& p = packages();
    QByteArray image;
    QString why;
    QVERIFY2(SimPackage::imageFromHead(p.newHead, {p.oldMain}, &image, &why), qPrintable(why));
    QCOMPARE(image.size(), p.newMain.size());
    QCOMPARE(image.left(256), p.newMain.left(256));
    QString w;
    const auto modules = *SimPackage::modules(p.newMain, &w);
    for (const SimModule& m : modules) {
        const QByteArray slot = image.mid(int(m.offset), int(m.size));
        // The module with id 1 holds the camera slots. The others must come from the head
        // unchanged.
        if (m.id != 1) {
            QCOMPARE(slot, p.newMain.mid(int(m.offset), int(m.size)));
            continue;
        }
        const auto cams = *SimPackage::cameraModules(p.newMain, m.offset, &w);
        // The camera module starts with one 256-byte header of its own and one for each camera
        // module, so two camera modules would give 256 * 3 = 768 bytes taken from the head.
        const uint32_t camHeaders = 256 * uint32_t(cams.size() + 1);
        QCOMPARE(slot.left(int(camHeaders)), p.newMain.mid(int(m.offset), int(camHeaders)));
        for (const SimModule& c : cams) {
            const QByteArray had = *SimPackage::cameraModule(p.oldMain, c.id);
            // leftJustified pads but does not cut, so left comes first. A 5-byte module in an
            // 8-byte slot gets 3 zero bytes; in a 3-byte slot it loses its last 2.
            const QByteArray expected = had.left(int(c.size)).leftJustified(int(c.size), '\0');
            QCOMPARE(slot.mid(int(c.offset), int(c.size)), expected);
        }
    }
    // The image must still differ from the new package, otherwise a later patch would have nothing
    // to do and its tests would prove nothing.
    QVERIFY(image != p.newMain);
    // Nothing installed: zero-filled slots; a head that is not one: refused.
    QVERIFY(SimPackage::imageFromHead(p.newHead, {}, &image, &why));
    QVERIFY(!SimPackage::imageFromHead(p.newHead.left(300), {p.oldMain}, &image, &why));
    QVERIFY(!SimPackage::imageFromHead(QByteArray(1024, '\0'), {p.oldMain}, &image, &why));
}

// ---- whole sessions

void TestSimUpgrade::differentialUpgradeOfTheMainSystem() {
    const Packages& p = packages();
    Rig rig;
    // The patch is computed against the image read from the camera, not against a package on disk,
    // so the download has to come first and be exact to the byte.
    const QByteArray image = rig.downloadImage(p.newHead, uint32_t(p.newMain.size()));
    QCOMPARE(image.size(), p.newMain.size());
    SimUpgradeSnapshot s = rig.snap();
    QCOMPARE(image, s.lastImage);
    QVERIFY(s.lastImageDiffers);
    QCOMPARE(uint8_t(rig.host->get(4)[0]), uint8_t(2));

    const uint32_t size = uint32_t(p.newMain.size());
    // Three segments of unequal length, ending at a third, a half and the whole size. A result of
    // 2 means the patching finished.
    QCOMPARE(rig.patch(patchListFor(image, p.newMain, {size / 3, size / 2, size})), 2);
    QCOMPARE(rig.host->command(4), 60);
    // Removes the patch list once it has been used. The snapshot below confirms that the camera
    // acted on the line and did not merely log it.
    QCOMPARE(rig.host->set(3, cString("rm -f /app/updater/fwpt &")), 60);
    QCOMPARE(rig.host->set(3, cString("echo 3 > /proc/sys/vm/drop_caches; free &")), 60);
    QVERIFY(!rig.snap().files.contains(kFwpt));
    rig.knobs([](SimUpgradeKnobs& k) { k.installMs = 10000; });  // long enough to see it busy under load
    // Build type and version must match those in the image; the camera compares them before it
    // installs.
    QCOMPARE(rig.host->set(5, renameBlock(1, 0x01020001)), 60);
    // Busy: the marker answers until the install time has passed.
    QCOMPARE(rig.host->get(6).left(18), SimUpgradeSystem::kUpgradeMarker);
    QVERIFY(rig.waitRestart());

    s = rig.snap();
    QVERIFY2(rig.cam->rejects().isEmpty(), qPrintable(rig.cam->rejects().join("; ")));
    QCOMPARE(s.personality, SimPersonality::MainSystem);
    // The main package is now the new one byte for byte, while the upgrade system's package is
    // untouched.
    QCOMPARE(s.mainPackage, p.newMain);
    QCOMPARE(s.ugsysPackage, p.oldUgsys);
    QCOMPARE(s.version, 0x01020001u);
    QCOMPARE(int(s.buildType), 1);
    QCOMPARE(int(s.systype), 1);
    QCOMPARE(s.counters.renames, 1);
    QCOMPARE(s.counters.upgradeRestarts, 1);
    // The two lines are the removal and the cache drop; both were accepted as known.
    QCOMPARE(s.counters.shellLines.size(), 2);
    QCOMPARE(s.strayMainWrites, 0);
}

// Installs a package for the upgrade system itself. The rename block is the same as in the main
// system's test, so it is the image that decides where it goes and which system starts afterwards.
void TestSimUpgrade::upgradeSystemInstallComesBackInTheUpgradeSystem() {
    const Packages& p = packages();
    Rig rig;
    // Sets the program version the camera is to report after the restart, one byte per part:
    // 0x01011A00 is 1.1.26.0.
    rig.knobs([](SimUpgradeKnobs& k) { k.upgradeProgramVersionAfter = 0x01011A00; });
    const QByteArray image = rig.downloadImage(p.newUgsysHead, uint32_t(p.newUgsys.size()));
    QCOMPARE(image.size(), p.newUgsys.size());
    // The slots of a Ugsys head come from the installed upgrade system.
    const QByteArray slot = *SimPackage::cameraModule(image, 10);
    QCOMPARE(slot,
             SimPackage::cameraModule(p.oldUgsys, 10)->left(slot.size()).leftJustified(slot.size(), '\0'));
    const uint32_t size = uint32_t(p.newUgsys.size());
    QCOMPARE(rig.patch(patchListFor(image, p.newUgsys, {size})), 2);
    rig.host->command(4);
    QCOMPARE(rig.host->set(5, renameBlock(1, 0x01020001)), 60);
    QVERIFY(rig.waitRestart());
    const SimUpgradeSnapshot s = rig.snap();
    QCOMPARE(s.personality, SimPersonality::UpgradeSystem);
    QCOMPARE(s.ugsysPackage, p.newUgsys);
    QCOMPARE(s.mainPackage, p.oldMain);
    QCOMPARE(s.upgradeProgramVersion, 0x01011A00u);
    QCOMPARE(int(s.systype), 2);
    // The sessions of the earlier stay are gone.
    QCOMPARE(uint8_t(rig.host->get(1)[0]), uint8_t(0));
    QCOMPARE(uint8_t(rig.host->get(4)[0]), uint8_t(0));

    // The whole package uploaded as it is installs the same way.
    QCOMPARE(uint8_t(rig.host->upload(kFw, p.oldUgsys)[0]), uint8_t(2));
    rig.host->command(4);
    QCOMPARE(rig.host->set(5, renameBlock(0, SimPackage::version(p.oldUgsys))), 60);
    QVERIFY(rig.waitRestart());
    QCOMPARE(rig.snap().ugsysPackage, p.oldUgsys);
    QVERIFY2(rig.cam->rejects().isEmpty(), qPrintable(rig.cam->rejects().join("; ")));
}

// ---- transfer service

void TestSimUpgrade::uploadPacketisation_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("lzma");
    for (int n : {0, 1, 52, 53, 1000 * 52 + 1}) {
        QTest::newRow(qPrintable(QString::number(n))) << n << false;
    }
    QTest::newRow("lzma 6000") << 6000 << true;
    QTest::newRow("lzma empty") << 0 << true;
}

void TestSimUpgrade::uploadPacketisation() {
    QFETCH(int, size);
    QFETCH(bool, lzma);
    Rig rig;
    const QByteArray data = randomBytes(size, uint32_t(size));
    // Flag 4 marks the upload as an LZMA file, which the camera unpacks when the last packet is
    // in.
    const QByteArray st = rig.host->upload("/app/updater/x", lzma ? lzmaFile(data) : data, lzma ? 4 : 0);
    QCOMPARE(uint8_t(st[0]), uint8_t(2));
    const int sent = lzma ? lzmaFile(data).size() : size;
    // The status is a state byte, the last packet done as a 32-bit number at 1 and a length at 5.
    // Adding 51 before dividing rounds up: (53 + 51) / 52 = 2.
    QCOMPARE(u32(st, 1), uint32_t((sent + 51) / 52));
    QCOMPARE(u32(st, 5), uint32_t(sent));
    // The status counts the bytes sent, but the stored file holds the unpacked data.
    QCOMPARE(rig.snap().files.value("/app/updater/x"), data);
    QVERIFY(rig.cam->rejects().isEmpty());
}

// With loose order the camera keeps packets that arrive early, and the done number jumps once the
// gap is filled. With strict order it discards them and they must be sent again.
void TestSimUpgrade::uploadOrderAndLoss_data() {
    QTest::addColumn<QList<int>>("order");  // packet numbers in sending order (5 packets)
    QTest::addColumn<bool>("strict");
    QTest::addColumn<int>("drop");  // the knob: lost once
    QTest::addColumn<int>("done");  // done_seq after the sends
    QTest::addColumn<int>("state");
    QTest::newRow("in order") << QList<int>{1, 2, 3, 4, 5} << false << 0 << 5 << 2;
    QTest::newRow("ahead kept") << QList<int>{1, 3, 4, 5, 2} << false << 0 << 5 << 2;
    // Packets 3, 4 and 5 come while 2 is still awaited and are thrown away. Packet 2 then brings
    // the done number to 2, and the transfer stays in state 1.
    QTest::newRow("ahead dropped when strict") << QList<int>{1, 3, 4, 5, 2} << true << 0 << 2 << 1;
    QTest::newRow("duplicates ignored") << QList<int>{1, 1, 2, 2, 3, 4, 5} << false << 0 << 5 << 2;
    QTest::newRow("lost packet, later kept") << QList<int>{1, 2, 3, 4, 5} << false << 3 << 2 << 1;
    // Packets 4 and 5 wait behind the lost 3. Sending 3 once more moves the done number from 2
    // straight to 5.
    QTest::newRow("lost packet resent") << QList<int>{1, 2, 3, 4, 5, 3} << false << 3 << 5 << 2;
    QTest::newRow("lost packet, strict, all resent")
        << QList<int>{1, 2, 3, 4, 5, 3, 4, 5} << true << 3 << 5 << 2;
}

void TestSimUpgrade::uploadOrderAndLoss() {
    QFETCH(QList<int>, order);
    QFETCH(bool, strict);
    QFETCH(int, drop);
    QFETCH(int, done);
    QFETCH(int, state);
    Rig rig;
    rig.knobs([&](SimUpgradeKnobs& k) {
        k.strictOrder = strict;
        if (drop) {
            k.dropPackets.insert(uint32_t(drop));
        }
    });
    // 253 bytes make four full packets and a last one of 45, so the short final packet is part of
    // every order tested.
    const QByteArray data = randomBytes(5 * 52 - 7, 4);
    rig.host->command(8);
    // The start block fixes the file's length and path, so it must come before the first packet.
    QCOMPARE(rig.host->set(1, rig.host->startBlock(0, uint32_t(data.size()), "/f")), 60);
    for (int k : order) {
        // A return of 60 says that the block was transferred, nothing more. A packet lost by the
        // knob returns 60 as well, and a host learns of the loss from the done number.
        QCOMPARE(rig.host->set(6, rig.host->packet(data, uint32_t(k))), 60);
    }
    const QByteArray st = rig.host->get(1);
    QCOMPARE(int(u32(st, 1)), done);
    QCOMPARE(int(uint8_t(st[0])), state);
    if (state == 2) {
        QCOMPARE(rig.snap().files.value("/f"), data);
    }
}

// The two lists run in parallel and the row number selects the case in the test's switch. A new
// row needs an entry in both lists and a case at the same position.
void TestSimUpgrade::uploadRefusals_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("why");
    const QStringList rows{"start flags",       "start packet size",      "start path",
                           "packet crc",        "packet length",          "packet beyond the file",
                           "short last packet", "packet without a start", "undecodable lzma"};
    const QStringList whys{"flags 0x02",   "packet size 51", "start path",         "crc", "of 53 bytes",
                           "does not fit", "does not fit",   "without a transfer", "lzma"};
    for (int i = 0; i < rows.size(); ++i) {
        QTest::newRow(qPrintable(rows[i])) << i << whys[i];
    }
}

void TestSimUpgrade::uploadRefusals() {
    QFETCH(int, index);
    QFETCH(QString, why);
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray data = randomBytes(100, 5);
    // Row 7 sends a packet with no transfer open, so it gets no preparation. Rows 0 to 2 send
    // their own faulty start block, and the others need a valid one first.
    if (index != 7) {
        h.command(8);
        if (index > 2) {
            h.set(1, h.startBlock(index == 8 ? 4 : 0, uint32_t(index == 8 ? 30 : data.size()), "/f"));
        }
    }
    QByteArray p = h.packet(data, 1);
    switch (index) {
        case 0:
            h.set(1, h.startBlock(2, 100, "/f"));
            break;
        case 1:
            h.set(1, h.startBlock(0, 100, "/f", 51));
            break;
        case 2:
            h.set(1, h.startBlock(0, 100, "relative"));
            break;
        case 3:
            // Byte 10 is packet data. One flipped bit there no longer agrees with the packet's
            // CRC.
            p[10] = char(p[10] ^ 1);
            h.set(6, p);
            break;
        case 4:
            // Byte 6 holds the data length; 53 is one more than a packet can carry.
            p[6] = 53;
            h.set(6, p);
            break;
        case 5:
            // Packet 3 starts at byte 2 * 52 = 104, behind the end of the 100-byte file that was
            // announced.
            h.set(6, h.packet(randomBytes(1000, 1), 3));
            break;
        case 6:
            // Taken from a 60-byte file, packet 2 carries 8 bytes, while the announced 100 bytes
            // call for 100 - 52 = 48.
            h.set(6, h.packet(data.left(60), 2));
            break;
        case 7:
            h.set(6, p);
            break;
        case 8:
            // The 30 bytes fit into one packet, so the transfer itself completes. Unpacking then
            // fails, which shows as state 3.
            h.set(6, h.packet(randomBytes(30, 2), 1));
            QCOMPARE(uint8_t(h.get(1)[0]), uint8_t(3));
            break;
    }
    QCOMPARE(rig.cam->rejects().size(), 1);
    QVERIFY2(rig.cam->rejects().first().contains(why), qPrintable(rig.cam->rejects().first()));
    // Row 8 has read the status after the refusal, so its last trace entry is that read and not
    // the rejected block.
    QVERIFY(rig.cam->trace().last().note.startsWith("rejected:") || index == 8);
    QVERIFY(!rig.snap().files.contains("/f"));
}

void TestSimUpgrade::uploadStateKnobs() {
    Rig rig;
    rig.knobs([](SimUpgradeKnobs& k) {
        k.uploadState = 3;
        k.uploadFileLength = 77;
    });
    const QByteArray st = rig.host->upload("/f", randomBytes(60, 1));
    // The knobs change what the status says, not what was received: 60 bytes in two packets are
    // still counted as 2.
    QCOMPARE(uint8_t(st[0]), uint8_t(3));
    QCOMPARE(u32(st, 5), 77u);
    QCOMPARE(u32(st, 1), 2u);
    rig.knobs([](SimUpgradeKnobs& k) { k.badLzma = true; });
    QCOMPARE(uint8_t(rig.host->upload("/g", lzmaFile("abc"), 4)[0]), uint8_t(3));  // knob still says 3
    // With the forced state removed, the camera's own state appears. It is also 3, this time
    // because the second upload was made to fail in unpacking.
    rig.knobs([](SimUpgradeKnobs& k) { k.uploadState.reset(); });
    QCOMPARE(uint8_t(rig.host->get(1)[0]), uint8_t(3));
    QVERIFY(!rig.snap().files.contains("/g"));
}

// ---- patching and install

void TestSimUpgrade::bspatchOutcomes_data() {
    QTest::addColumn<QString>("knob");
    QTest::addColumn<int>("state");
    QTest::newRow("real") << "" << 2;
    QTest::newRow("knob 3") << "3" << 3;
    QTest::newRow("knob 0") << "0" << 0;
    QTest::newRow("knob stuck") << "1" << 1;
    QTest::newRow("result fails its check") << "corrupt" << 3;
    QTest::newRow("bad list") << "badlist" << 3;
}

void TestSimUpgrade::bspatchOutcomes() {
    QFETCH(QString, knob);
    QFETCH(int, state);
    const Packages& p = packages();
    Rig rig;
    rig.knobs([&](SimUpgradeKnobs& k) {
        if (knob == "corrupt") {
            k.corruptPatchResult = true;
        } else if (!knob.isEmpty() && knob != "badlist") {
            k.bspatchState = uint8_t(knob.toInt());
        }
    });
    const QByteArray old = oldImage();
    // Puts the image straight into the camera's files, which spares these rows the head upload and
    // the download.
    rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFw), old); });
    QByteArray list = patchListFor(old, p.newMain, {uint32_t(p.newMain.size())});
    if (knob == "badlist") {
        // Byte 70 lies in entry 0, which spans 64 to 127, so the entry's CRC no longer holds.
        list[70] = char(list[70] ^ 1);
    }
    QCOMPARE(rig.patch(list), state);
    // The patched result replaces the image only on success. In the other rows the old image must
    // still be there, so that a host can try again.
    QCOMPARE(rig.snap().files.value(kFw), state == 2 ? p.newMain : old);
    // A real failure leaves a reason among the rejects. A state forced by a knob does not,
    // although the host sees the same 3.
    QCOMPARE(rig.cam->rejects().isEmpty(), state != 3 || knob == "3");
    // No install after anything but a finished patch.
    if (state != 2) {
        rig.host->set(5, renameBlock(1, 0x01020001));
        const SimUpgradeSnapshot s = rig.snap();
        QCOMPARE(s.counters.renames, 0);
    }
}

// Each row has one thing wrong and is otherwise a valid request, with the blank at the end of the
// path belonging to it. The first row is 0x01020001 with its bytes reversed, 0x01000201.
void TestSimUpgrade::renameRefusals_data() {
    QTest::addColumn<int>("buildType");
    QTest::addColumn<uint32_t>("version");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("why");
    QTest::newRow("little-endian version") << 1 << 0x01000201u << QByteArray("/app/updater/fw ") << ""
                                           << "version";
    QTest::newRow("build type") << 0 << 0x01020001u << QByteArray("/app/updater/fw ") << ""
                                << "build type 0";
    QTest::newRow("path without the blank") << 1 << 0x01020001u << QByteArray("/app/updater/fw") << ""
                                            << "path";
    QTest::newRow("knob") << 1 << 0x01020001u << QByteArray("/app/updater/fw ") << "knob"
                          << "fault";
    QTest::newRow("patching") << 1 << 0x01020001u << QByteArray("/app/updater/fw ") << "patching"
                              << "patching";
    QTest::newRow("no image") << 1 << 0x01020001u << QByteArray("/app/updater/fw ") << "noimage"
                              << "no image";
    QTest::newRow("image fails its check") << 1 << 0x01020001u << QByteArray("/app/updater/fw ") << "broken"
                                           << "package md5";
}

// A refused RENAME leaves the camera in its upgrade system, answering the marker.
void TestSimUpgrade::renameRefusals() {
    QFETCH(int, buildType);
    QFETCH(uint32_t, version);
    QFETCH(QByteArray, path);
    QFETCH(QString, setup);
    QFETCH(QString, why);
    const Packages& p = packages();
    Rig rig;
    QByteArray image = p.newMain;
    if (setup == "broken") {
        image[image.size() - 1] = char(image[image.size() - 1] ^ 1);
    }
    if (setup != "noimage") {
        rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFw), image); });
    }
    rig.knobs([&](SimUpgradeKnobs& k) {
        k.rejectRename = setup == "knob";
        // Keeps the patch running for longer than the test lasts. It matters to the patching row
        // alone, since the others start no patch.
        k.patchMs = 100000;
    });
    if (setup == "patching") {
        const QByteArray old = oldImage();
        // This row needs an image that still has to be patched, so it replaces the finished one
        // stored above. The list must be fully uploaded before the command that starts patching on
        // it.
        rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFw), old); });
        QCOMPARE(rig.host->upload(kFwpt, patchListFor(old, p.newMain, {uint32_t(p.newMain.size())}))[0],
                 char(2));
        rig.host->command(5, cString(kBspatchText));
    }
    rig.host->command(4);
    QCOMPARE(rig.host->set(5, renameBlock(uint8_t(buildType), version, path)), 60);
    QCOMPARE(rig.cam->rejects().size(), 1);
    QVERIFY2(rig.cam->rejects().first().contains(why), qPrintable(rig.cam->rejects().first()));
    // Gives a restart that was started by mistake real time to show itself before the marker is
    // read and the camera's presence is checked.
    QTest::qWait(30);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rig.host->get(6).left(18), SimUpgradeSystem::kUpgradeMarker);
    }
    const SimUpgradeSnapshot s = rig.snap();
    QCOMPARE(s.counters.renames, 0);
    // The refusal is counted separately from a rename that took place, and the installed package
    // stays as it was.
    QCOMPARE(s.counters.renamesRefused, 1);
    QCOMPARE(s.mainPackage, p.oldMain);
    QCOMPARE(s.personality, SimPersonality::UpgradeSystem);
    QVERIFY(rig.bus.isAttached(kLoc));
}

// The simulator matches shell lines as text and executes none of them. Known lines take effect on
// the simulated state, and unknown ones are recorded and rejected.
void TestSimUpgrade::shellLines() {
    Rig rig;
    rig.cam->modify([](SimCameraState& s) {
        s.files.insert(QString(kFwpt), "list");
        s.rebootDownMs = 4000;  // away long enough to be seen away under load
    });
    UpgradeHost& h = *rig.host;
    QCOMPARE(h.set(3, cString("rm -f /app/updater/fwpt &")), 60);
    QVERIFY(!rig.snap().files.contains(kFwpt));
    QCOMPARE(h.set(3, cString("rm -rf /")), 60);
    QCOMPARE(rig.cam->rejects().size(), 1);
    // 60 characters fill the block and leave no room for the terminating zero, so the text is
    // refused as a whole and does not appear among the unknown lines below.
    QCOMPARE(h.set(3, QByteArray(60, 'x')), 60);  // no end of text
    QCOMPARE(rig.cam->rejects().size(), 2);
    QCOMPARE(h.set(3, cString("reboot")), 60);
    // The camera must leave the bus before it returns. Checking for its return alone would also
    // pass if it had not restarted.
    QVERIFY(!rig.bus.isAttached(kLoc));
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus.isAttached(kLoc), 5000);
    const SimUpgradeSnapshot s = rig.snap();
    // A plain reboot leads out of the upgrade system into the main system, with nothing installed.
    QCOMPARE(s.personality, SimPersonality::MainSystem);
    QCOMPARE(s.counters.unknownShellLines, QStringList{"rm -rf /"});
    QCOMPARE(s.counters.shellLines, (QStringList{"rm -f /app/updater/fwpt &", "reboot"}));
}

void TestSimUpgrade::commandRefusals() {
    Rig rig;
    UpgradeHost& h = *rig.host;
    // The first byte is the command code and the rest its parameter. The bspatch text is three
    // paths, each closed by '#': the third row has the wrong form, the fourth the right form but
    // names files that do not exist.
    const QList<QPair<QByteArray, QString>> cases{
        {QByteArray("\x0a\x02", 2), "stream type 2"},
        {QByteArray("\x07", 1), "upgrade command 7"},
        {QByteArray("\x05") + cString("/app/updater/fw#/app/updater/fw"), "bspatch text"},
        {QByteArray("\x05") + cString("/a#/b#/c#"), "missing files"},
        {QByteArray("\x09\x01", 2), "pack log with stream type 1"},
    };
    for (const auto& c : cases) {
        // Clearing the trace also empties the rejects, so each case can expect exactly one.
        rig.cam->clearTrace();
        QCOMPARE(h.set(5, c.first), 60);
        QCOMPARE(rig.cam->rejects().size(), 1);
        QVERIFY2(rig.cam->rejects().first().contains(c.second), qPrintable(rig.cam->rejects().first()));
    }
    rig.cam->clearTrace();
    // Selector 7 is for reading the program version; writing to it is refused.
    QCOMPARE(h.set(7, QByteArray(4, '\1')), 60);
    QCOMPARE(rig.cam->rejects().size(), 1);
    // The command state names the last accepted code.
    h.command(10, QByteArray(1, '\1'));
    QCOMPARE(uint8_t(h.get(5)[0]), uint8_t(10));
    // Packing: size 0 until the archive is there, then its size; the knob keeps it 0.
    SimUpgradeSystem::modify(*rig.cam, [](SimUpgradeState& s) {
        s.logArchive = "archive";
        s.knobs.packMs = 20000;  // long enough to be seen unfinished under load
    });
    h.command(9, QByteArray(1, '\1'));
    // The answer is the command code and a 32-bit size, lowest byte first. "archive" has 7 bytes,
    // so the size goes from 0 to 07 00 00 00 when packing ends.
    QCOMPARE(h.get(5).left(5), QByteArray("\x09\0\0\0\0", 5));
    QTRY_COMPARE_WITH_TIMEOUT(h.get(5).left(5), QByteArray("\x09\x07\0\0\0", 5), 10000);
    QCOMPARE(rig.snap().files.value("/log/zava_log.tar.gz"), QByteArray("archive"));
    // The archive already exists at this point, so the knob changes the reported size and not the
    // file.
    rig.knobs([](SimUpgradeKnobs& k) { k.emptyLog = true; });
    QCOMPARE(h.get(5).left(5), QByteArray("\x09\0\0\0\0", 5));
}

// The payload must be exactly 7 bytes, the last of which is the mode. Modes 0 and 3 restart the
// camera, mode 1 is refused, and 6 or 8 bytes are refused whatever they contain.
void TestSimUpgrade::upgradeRequest_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("ignore");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("mode 3") << QByteArray::fromHex("1458a8c0662703") << false << true;
    QTest::newRow("mode 0") << QByteArray::fromHex("1458a8c0662700") << false << true;
    QTest::newRow("ignored by knob") << QByteArray::fromHex("1458a8c0662703") << true << false;
    QTest::newRow("mode 1") << QByteArray::fromHex("1458a8c0662701") << false << false;
    QTest::newRow("short") << QByteArray::fromHex("1458a8c06627") << false << false;
    QTest::newRow("long") << QByteArray::fromHex("1458a8c066270300") << false << false;
}

void TestSimUpgrade::upgradeRequest() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, ignore);
    QFETCH(bool, restarts);
    Rig rig(SimPersonality::MainSystem);
    rig.knobs([&](SimUpgradeKnobs& k) {
        k.ignoreUpgradeRequest = ignore;
        // The restarted camera stays off the bus, and its state can still be read from the object
        // while it is away.
        k.upgradeDownMs = -1;  // gone for good: the test looks at the state while away
    });
    QCOMPARE(send(rig.host->vc(), request(8, 0x061, 1, payload)), 60);
    QCOMPARE(rig.bus.isAttached(kLoc), !restarts);
    const SimCameraState st = rig.cam->stateSnapshot();
    QCOMPARE(st.personality, restarts ? SimPersonality::UpgradeSystem : SimPersonality::MainSystem);
    // An ignored request is recorded and not rejected, although no restart follows. A refused one
    // is the reverse: rejected and not recorded.
    QCOMPARE(st.upgradeRequests.size(), restarts || ignore ? 1 : 0);
    QCOMPARE(rig.cam->rejects().size(), restarts || ignore ? 0 : 1);
}

void TestSimUpgrade::markerAndProgramVersion() {
    Rig rig;
    QCOMPARE(rig.host->get(6).left(18), SimUpgradeSystem::kUpgradeMarker);
    // The marker takes 18 of the 60 bytes, and the other 42 must be zero.
    QCOMPARE(rig.host->get(6).mid(18), QByteArray(42, '\0'));
    QCOMPARE(u32(rig.host->get(7), 0), 0x01011901u);
    // A read that fails once (transient) and then answers again.
    rig.cam->addTransferFault({SimTransferFault::Kind::Fail, SimTransferFault::Direction::Get, 6, 1, 1, 0});
    QVERIFY(!rig.host->get(6).isEmpty());
    QVERIFY(rig.host->get(6).isEmpty());
    QCOMPARE(rig.host->get(6).left(18), SimUpgradeSystem::kUpgradeMarker);
    // The main system never answers a marker on selector 6.
    Rig main(SimPersonality::MainSystem);
    QVERIFY(!main.host->get(6).startsWith("010203.ZV"));
}

void TestSimUpgrade::scenario() {
    QTemporaryDir dir;
    QFile f(dir.filePath("main.bin"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(packages().oldMain);
    // Closing flushes the package to disk before the scenario opens the file by its path.
    f.close();
    // The same file is named as the installed package and as a file on the camera. Knobs stand
    // beside these keys in one flat object, and a value of -1 has to survive as a negative number.
    const QByteArray json = QStringLiteral(R"({"mainPackage": "%1", "files": {"/log/x": "%1"},
        "installMs": 10, "restartMs": -1, "strictOrder": true, "dropPackets": [3, 4], "bspatchState": 3,
        "fileName": "/y", "upgradeProgramVersionAfter": "1.1.25.2", "lastPacketDelta": -1})")
                                .arg(f.fileName())
                                .toUtf8();
    SimUpgradeState s;
    SimCameraState cs;
    QString error;
    QVERIFY2(SimUpgradeScenario::read(QJsonDocument::fromJson(json).object(), &s, &cs, &error),
             qPrintable(error));
    QCOMPARE(s.mainPackage, packages().oldMain);
    QCOMPARE(cs.files.value("/log/x"), packages().oldMain);
    QCOMPARE(s.knobs.installMs, 10);
    QCOMPARE(s.knobs.restartMs, -1);
    QVERIFY(s.knobs.strictOrder);
    QCOMPARE(s.knobs.dropPackets, (QSet<uint32_t>{3, 4}));
    QCOMPARE(*s.knobs.bspatchState, uint8_t(3));
    QCOMPARE(*s.knobs.fileName, QByteArray("/y"));
    // Each part of the dotted version becomes one byte: 1, 1, 25 and 2 give 01 01 19 02 in
    // hexadecimal.
    QCOMPARE(s.knobs.upgradeProgramVersionAfter, 0x01011902u);
    QCOMPARE(s.knobs.lastPacketDelta, -1);

    // Through a camera's scenario keys.
    SimCameraConfig config = SimCameraConfig::camera(kLoc);
    // The same object is now read when the camera is plugged in. The temporary directory must
    // still exist then, because the package is loaded again from its path.
    config.extra.insert("upgrade", QJsonDocument::fromJson(json).object());
    SimUsbBus bus;
    auto cam = bus.plug(config);
    QCOMPARE(SimUpgradeSystem::snapshot(*cam).mainPackage, packages().oldMain);
    QVERIFY(cam->rejects().isEmpty());
}

// Each row holds one error, and the message must name the key. Keys are case-sensitive, a flag
// must be true or false and not 1, packet numbers start at 1, and a version needs four parts.
void TestSimUpgrade::scenarioErrors_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown key") << QByteArray(R"({"installMS": 1})") << "\"installMS\"";
    QTest::newRow("missing file") << QByteArray(R"({"mainPackage": "/nonexistent/x.bin"})") << "mainPackage";
    QTest::newRow("number") << QByteArray(R"({"patchMs": "soon"})") << "patchMs";
    QTest::newRow("flag") << QByteArray(R"({"noFrames": 1})") << "noFrames";
    QTest::newRow("packets") << QByteArray(R"({"losePackets": [0]})") << "losePackets";
    QTest::newRow("version") << QByteArray(R"({"upgradeProgramVersionAfter": "1.2.3"})")
                             << "upgradeProgramVersionAfter";
}

void TestSimUpgrade::scenarioErrors() {
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    SimUpgradeState s;
    SimCameraState cs;
    QString why;
    QVERIFY(!SimUpgradeScenario::read(QJsonDocument::fromJson(json).object(), &s, &cs, &why));
    QVERIFY2(why.contains(error), qPrintable(why));
    // A camera made from it says so in its refusals.
    SimCameraConfig config = SimCameraConfig::camera(kLoc);
    config.extra.insert("upgrade", QJsonDocument::fromJson(json).object());
    SimUsbBus bus;
    auto cam = bus.plug(config);
    QCOMPARE(SimUpgradeSystem::snapshot(*cam).scenarioErrors.size(), 1);
    QCOMPARE(cam->rejects().size(), 1);
}

// Supplies main with a QCoreApplication, which gives the timed waits an event loop without needing
// a display.
QTEST_GUILESS_MAIN(TestSimUpgrade)
#include "test_simupgrade.moc"
