/*
 * Checks that patches made by bsdiff rebuild the new data, and that bad patches, failing writes
 * and missing inputs are reported as -1. Some tests go through files with UpgradePkgPatch; others
 * call bsdiff in memory through a stream that collects the records, and read them back with
 * bspatch or with a walker of their own. Hand-made records are wrapped into whole patch files by a
 * small helper. The tests share one temporary folder, whose files outlive a row, so each test
 * writes the inputs it needs anew. External tools serve as independent judges, and their checks
 * are skipped where they aren't installed.
 */
#include "PatchRecords.h"
#include "package/UpgradePkgPatch.h"
#include "platform/bsdiff/bsdiff.h"
#include "platform/bsdiff/bspatch.h"
#include "platform/bsdiff/offt.h"
#include "support/FirmwarePairs.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <bzlib.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using zava::pc::bsdiff_stream;

namespace {

const QString kConverter = QStringLiteral(QUORIX_SOURCE_DIR "/tests/patch/bsdiff_convert.py");

// A file that can't be opened gives an empty array, just like an empty file. Where that matters
// the tests also check a return code or whether the file exists.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file object is destroyed on return, which flushes and closes it, so the next step can read
// the data by name.
bool writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Returns the exit code, or -1 if the program doesn't start within 30 seconds, crashes or runs
// longer than five minutes. Closing the write channel gives a tool that reads its standard input
// an end of file; without it such a tool would wait for more.
int runTool(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess proc;
    proc.start(program, args);
    if (!proc.waitForStarted(30000)) {
        return -1;
    }
    proc.write(input);
    proc.closeWriteChannel();
    if (!proc.waitForFinished(300000) || proc.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return proc.exitCode();
}

bool haveTool(const QString& name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

// The buffer follows bzlib's worst case of the input plus one percent plus 600 bytes, with some
// room to spare: 3 MiB get 3145728 + 31457 + 1024 bytes. outLen goes in as the capacity and comes
// back as the size used. An error gives an empty array; an empty input does not, as it still makes
// a short valid stream.
QByteArray bzip2(const QByteArray& data) {
    QByteArray out(data.size() + data.size() / 100 + 1024, Qt::Uninitialized);
    unsigned int outLen = unsigned(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &outLen, const_cast<char*>(data.constData()),
                                            unsigned(data.size()), 9, 0, 0);
    return rc == BZ_OK ? out.left(int(outLen)) : QByteArray();
}

// A header of 24 bytes, 16 of magic and 8 of new size, followed by one bzip2 stream of all
// records. The size isn't checked against the records, which lets the malformed rows claim
// whatever they like.
QByteArray patchFile(int64_t newSize, const QByteArray& records) {
    return QByteArray("ENDSLEY/BSDIFF43") + num(newSize) + bzip2(records);
}

// Works on its own copy. The value XORed in lies between 1 and 255, never 0, so each step really
// changes a byte. A position can be drawn twice, so count is the upper limit of differing bytes.
// The data must not be empty when count is above 0. The same seed gives the same result on every
// run.
QByteArray flipBytes(QByteArray data, int count, uint32_t seed) {
    QRandomGenerator gen(seed);
    for (int i = 0; i < count; ++i) {
        const int at = int(gen.bounded(uint32_t(data.size())));
        data[at] = char(data[at] ^ (1 + gen.bounded(255u)));
    }
    return data;
}

// A stream whose allocator or writer fails on the n-th call (0 = never).
struct FailingStream {
    bsdiff_stream stream;
    int failMallocAt = 0;
    int failWriteAt = 0;
    int mallocs = 0;
    int writes = 0;
    QByteArray written;

    // opaque points at the object itself, so a FailingStream must not be copied or moved: the
    // copy's callbacks would still count in the original. malloc stays null here, and the user has
    // to set it before calling bsdiff.
    FailingStream() {
        stream.opaque = this;
        stream.malloc = nullptr;
        stream.free = std::free;
        stream.write = [](bsdiff_stream* s, const void* buf, int len) {
            auto* self = static_cast<FailingStream*>(s->opaque);
            // The counter is raised before it is compared, so the first call is number 1 and a
            // setting of 0 never matches. A failed write leaves nothing in written.
            if (++self->writes == self->failWriteAt) {
                return -1;
            }
            self->written.append(static_cast<const char*>(buf), len);
            return 0;
        };
    }
};

// The allocator callback receives only a size and no stream, so countingMalloc finds its counters
// through this pointer. It has to be set before bsdiff runs with that allocator.
FailingStream* g_current = nullptr;

// bsdiff into memory with the C library's allocator.
int diffInMemory(const QByteArray& oldData, const QByteArray& newData, QByteArray* records) {
    // The records are handed over even when bsdiff fails, and then hold only what was written up
    // to that point; callers check the return code first.
    FailingStream out;
    out.stream.malloc = std::malloc;
    const int rc =
        zava::pc::bsdiff(reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                         reinterpret_cast<const uint8_t*>(newData.constData()), newData.size(), &out.stream);
    *records = out.written;
    return rc;
}

// Dereferences g_current without a check, so it may be called only while a test has a stream
// registered there.
void* countingMalloc(size_t size) {
    return ++g_current->mallocs == g_current->failMallocAt ? nullptr : std::malloc(size);
}

}  // namespace

class TestPatch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void offtEncoding_data();
    void offtEncoding();
    void headerBytes();
    void roundTrip_data();
    void roundTrip();
    void sameBytesAsOneShot_data();
    void sameBytesAsOneShot();
    void classicPatchesApply_data();
    void classicPatchesApply();
    void malformedPatch_data();
    void malformedPatch();
    void oddButValidRecords_data();
    void oddButValidRecords();
    void writeFailures_data();
    void writeFailures();
    void bsdiffFailures_data();
    void bsdiffFailures();
    void missingInputs();
    void messages_data();
    void messages();
    void manySmallPairs_data();
    void manySmallPairs();
    void matcherShapes_data();
    void matcherShapes();
    void shortMatchesFound();
    void patchOverItsInput();
    void sweepWindow_data();
    void sweepWindow();

private:
    // Created once for the test object and removed with it. All tests and rows work in this one
    // folder, so the file names carry a prefix or a name of their own to keep the tests apart.
    QTemporaryDir dir_;
    QString path(const QString& name) const { return dir_.filePath(name); }
};

// Qt Test runs this before the other tests and doesn't go on to them if it fails, so the rest can
// rely on the folder.
void TestPatch::initTestCase() {
    QVERIFY(dir_.isValid());
}

// Numbers are stored as sign and magnitude, lowest byte first, with the sign in the top bit of the
// last byte. So -5 is 05 followed by zeros and a final 80, where two's complement would begin with
// fb. INT64_MIN has no such form, which is why the lowest row is -INT64_MAX.
void TestPatch::offtEncoding_data() {
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("5") << qint64(5) << QByteArray::fromHex("0500000000000000");
    QTest::newRow("-5") << qint64(-5) << QByteArray::fromHex("0500000000000080");
    QTest::newRow("0") << qint64(0) << QByteArray::fromHex("0000000000000000");
    QTest::newRow("byte order") << qint64(0x0102030405060708) << QByteArray::fromHex("0807060504030201");
    QTest::newRow("max") << qint64(INT64_MAX) << QByteArray::fromHex("ffffffffffffff7f");
    QTest::newRow("-max") << qint64(-INT64_MAX) << QByteArray::fromHex("ffffffffffffffff");
}

void TestPatch::offtEncoding() {
    QFETCH(qint64, value);
    QFETCH(QByteArray, bytes);
    // Both directions are checked against fixed bytes. A mere round trip would also pass if writer
    // and reader shared the same mistake.
    QCOMPARE(num(value), bytes);
    QCOMPARE(zava::pc::offtin(reinterpret_cast<const uint8_t*>(bytes.constData())), int64_t(value));
}

void TestPatch::headerBytes() {
    const QByteArray oldData("hello"), newData("jello");
    const QString p = path("five.patch");
    QCOMPARE(UpgradePkgPatch::generatePatchFile(reinterpret_cast<const uint8_t*>(oldData.constData()), 5,
                                                reinterpret_cast<const uint8_t*>(newData.constData()), 5, p),
             0);
    const QByteArray patch = readAll(p);
    QCOMPARE(patch.left(24), QByteArray("ENDSLEY/BSDIFF43") + QByteArray::fromHex("0500000000000000"));
    // The digit after "BZh" is the block size of the compressor, 9 here. It is the same level that
    // the bzip2 helper above uses, and sameBytesAsOneShot depends on the two being equal.
    QCOMPARE(patch.mid(24, 4), QByteArray("BZh9"));
}

void TestPatch::roundTrip_data() {
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    const QByteArray mib = patchbench::randomBytes(1 << 20, 11);
    const QByteArray kib = patchbench::randomBytes(1024, 12);
    // The edits apply one after the other, so the removal counts its position in data already
    // grown by the insertion. The result has 1048576 + 777 - 1500 = 1047853 bytes.
    QByteArray edited = flipBytes(mib, 50, 13);
    edited.insert(300000, patchbench::randomBytes(777, 14));
    edited.remove(700000, 1500);
    const patchbench::Pair fw = patchbench::firmwarePair(1 << 20, 15);
    const patchbench::Pair dup = patchbench::nearDuplicatePair(256 * 1024, 16);

    QTest::newRow("equal 1 MiB") << mib << mib;
    QTest::newRow("both empty") << QByteArray() << QByteArray();
    QTest::newRow("old empty") << QByteArray() << kib;
    QTest::newRow("new empty") << kib << QByteArray();
    QTest::newRow("one byte each") << QByteArray("a") << QByteArray("b");
    QTest::newRow("insertion") << kib << kib.left(500) + "inserted" + kib.mid(500);
    QTest::newRow("deletion") << kib << kib.left(200) + kib.mid(260);
    QTest::newRow("1 MiB flips, insertion, deletion") << mib << edited;
    QTest::newRow("firmware-like 1 MiB") << fw.oldData << fw.newData;
    QTest::newRow("near-duplicate 256 KiB blocks") << dup.oldData << dup.newData;
}

// Our patches must rebuild the new data with our reader, an independent reader and Debian's bspatch.
void TestPatch::roundTrip() {
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    const QString oldPath = path("old.bin"), newPath = path("new.bin"), patch = path("p43");
    QVERIFY(writeAll(oldPath, oldData));
    QVERIFY(writeAll(newPath, newData));

    QCOMPARE(UpgradePkgPatch::generatePatchFile(
                 reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                 reinterpret_cast<const uint8_t*>(newData.constData()), newData.size(), patch),
             0);
    const QByteArray bytes = readAll(patch);
    // The form that takes paths must give byte for byte the same patch as the one that takes
    // memory.
    QCOMPARE(UpgradePkgPatch::generatePatchFile(oldPath, newPath, path("p43file")), 0);
    QCOMPARE(readAll(path("p43file")), bytes);

    // Output of an earlier row would otherwise still be there and could pass for a fresh result.
    // The second half allows for the first row, where there is nothing to remove.
    QVERIFY(QFile::remove(path("rebuilt")) || !QFile::exists(path("rebuilt")));
    QCOMPARE(UpgradePkgPatch::generateNewFile(oldPath, path("rebuilt"), patch), 0);
    QCOMPARE(readAll(path("rebuilt")), newData);

    // Only what follows the 24 header bytes is a bzip2 stream, and it has to be complete and
    // intact for the tool too.
    if (haveTool("bzip2")) {
        QCOMPARE(runTool("bzip2", {"-t"}, bytes.mid(24)), 0);
    }
    if (!haveTool("python3")) {
        // Skipping leaves the row here, but the checks above have already run, so the round trip
        // with our own reader is tested even without the tools.
        QSKIP("python3 not installed");
    }
    QCOMPARE(runTool("python3", {kConverter, "apply", oldPath, patch, path("py.out")}), 0);
    QCOMPARE(readAll(path("py.out")), newData);
    if (!haveTool("bspatch")) {
        QSKIP("bspatch not installed");
    }
    // The classic format keeps control, diff and extra bytes in three separate streams, whereas
    // ours mixes them in one, so the patch is converted before the classic tool can read it.
    QCOMPARE(runTool("python3", {kConverter, "to40", patch, path("p40")}), 0);
    QCOMPARE(runTool("bspatch", {oldPath, path("deb.out"), path("p40")}), 0);
    QCOMPARE(readAll(path("deb.out")), newData);
}

void TestPatch::sameBytesAsOneShot_data() {
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    const QByteArray kib = patchbench::randomBytes(1024, 51);
    const patchbench::Pair fw = patchbench::firmwarePair(1 << 20, 52);
    QTest::newRow("small") << kib << flipBytes(kib, 5, 53);
    QTest::newRow("1 MiB firmware-like") << fw.oldData << fw.newData;
    // With no old data each byte is an extra byte, and random bytes don't compress. The stream
    // therefore spans several bzip2 blocks of at most 900,000 bytes each.
    QTest::newRow("3 MiB of extra bytes") << QByteArray() << patchbench::randomBytes(3 << 20, 54);
}

// However the writer cuts the records into compressor calls, the file is the header and the whole record
// stream compressed in one go.
void TestPatch::sameBytesAsOneShot() {
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    const QString patch = path("oneshot");
    QCOMPARE(UpgradePkgPatch::generatePatchFile(
                 reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                 reinterpret_cast<const uint8_t*>(newData.constData()), newData.size(), patch),
             0);
    QByteArray records;
    // A second run of bsdiff over the same inputs, so the comparison also relies on equal inputs
    // giving equal records.
    QCOMPARE(diffInMemory(oldData, newData, &records), 0);
    const QByteArray expected = patchFile(newData.size(), records);
    // If the bzip2 helper failed, patchFile would return the bare header of 24 bytes; this stops
    // the test from comparing against that.
    QVERIFY(expected.size() > 24);
    QVERIFY(readAll(patch) == expected);
}

void TestPatch::classicPatchesApply_data() {
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    // Fixed seeds keep the inputs the same from run to run, so a failing row can be repeated.
    const QByteArray base = patchbench::randomBytes(200000, 21);
    QByteArray edited = flipBytes(base, 30, 22);
    edited.insert(1000, QByteArray(5000, 'z'));
    edited.remove(150000, 999);
    const patchbench::Pair fw = patchbench::firmwarePair(512 * 1024, 23);
    QTest::newRow("random with edits") << base << edited;
    QTest::newRow("firmware-like") << fw.oldData << fw.newData;
    QTest::newRow("small old") << base.left(10) << base.left(3000);
    QTest::newRow("small new") << base.left(3000) << base.left(10);
}

// Patches from an independent producer (Debian's bsdiff, converted) must apply with our reader.
void TestPatch::classicPatchesApply() {
    // Without both tools there is nothing to compare with: bsdiff makes the patch and the script
    // turns it into the format our reader takes.
    if (!haveTool("bsdiff") || !haveTool("python3")) {
        QSKIP("bsdiff or python3 not installed");
    }
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    const QString oldPath = path("c_old"), newPath = path("c_new");
    QVERIFY(writeAll(oldPath, oldData));
    QVERIFY(writeAll(newPath, newData));
    QCOMPARE(runTool("bsdiff", {oldPath, newPath, path("c40")}), 0);
    QCOMPARE(runTool("python3", {kConverter, "to43", path("c40"), path("c43")}), 0);
    QCOMPARE(UpgradePkgPatch::generateNewFile(oldPath, path("c_out"), path("c43")), 0);
    QCOMPARE(readAll(path("c_out")), newData);
}

void TestPatch::malformedPatch_data() {
    QTest::addColumn<QByteArray>("patch");
    // The pattern the other rows deviate from: 4 diff bytes and 6 extra bytes make the stated size
    // of 10, and the old file of the test is 10 bytes long as well.
    const QByteArray valid = patchFile(10, control(4, 6, 0) + QByteArray(4, 1) + QByteArray(6, 'e'));
    QTest::newRow("bad magic") << QByteArray("ENDSLEY/BSDIFF44") + valid.mid(16);
    QTest::newRow("short header") << valid.left(20);
    QTest::newRow("new size -1") << patchFile(-1, control(0, 0, 0));
    QTest::newRow("new size 2^62") << patchFile(int64_t(1) << 62, control(0, 1, 0) + "x");
    QTest::newRow("x = -1") << patchFile(10, control(-1, 0, 0));
    QTest::newRow("y = -1") << patchFile(10, control(0, -1, 0));
    QTest::newRow("x past new size") << patchFile(10, control(11, 0, 0) + QByteArray(11, 0));
    QTest::newRow("y past new size") << patchFile(10, control(4, 7, 0) + QByteArray(11, 0));
    QTest::newRow("x huge") << patchFile(10, control(INT64_MAX, 0, 0));
    // One byte over the limit, 1073741825, with a record that is fine in itself, so the refusal
    // has to come from the size in the header.
    QTest::newRow("new size just over 1 GiB") << patchFile((int64_t(1) << 30) + 1, control(0, 1, 0) + "x");
    // The ten extra bytes already complete the new data, and still the patch must be refused: the
    // move is checked on the last record too, though nothing is read after it.
    QTest::newRow("z = 2^62") << patchFile(10, control(0, 10, int64_t(1) << 62) + QByteArray(10, 'e'));
    QTest::newRow("z = -2^62, then a diff") << patchFile(
        10, control(0, 5, -(int64_t(1) << 62)) + QByteArray(5, 'e') + control(5, 0, 0) + QByteArray(5, 1));
    // With 10 old and 10 new bytes a position of 20 is the furthest that is accepted, and 21 is
    // one too many. The counterpart that stays just inside is in oddButValidRecords_data.
    QTest::newRow("old position just past the reach of the new size")
        << patchFile(10, control(0, 5, 21) + QByteArray(5, 'e') + control(5, 0, 0) + QByteArray(5, 1));
    // Adding INT64_MAX twice would overflow a signed 64-bit position, so the move must be refused
    // before any such sum is relied on.
    QTest::newRow("old position overflow")
        << patchFile(10, control(0, 0, INT64_MAX) + control(0, 0, INT64_MAX) + control(10, 0, 0));
    // The first record yields only 6 of the 10 bytes, and the stream ends where the next control
    // record should start.
    QTest::newRow("records end early") << patchFile(10, control(4, 2, 0) + QByteArray(6, 0));
    QTest::newRow("no records") << patchFile(10, QByteArray());
    QTest::newRow("not bzip2") << valid.left(24) + QByteArray(64, 'q');
    // The header ends at 24, so all cuts fall inside the bzip2 stream. The last one drops a single
    // byte, without which the decoder can't reach the end of the stream.
    for (int cut : {26, 30, 40, 50, int(valid.size()) - 1}) {
        QTest::addRow("bzip2 cut at %d", cut) << valid.left(cut);
    }
}

// A bad patch gives -1 and leaves the target file as it was.
void TestPatch::malformedPatch() {
    QFETCH(QByteArray, patch);
    const QString oldPath = path("m_old"), newPath = path("m_new"), patchPath = path("m_patch");
    QVERIFY(writeAll(oldPath, QByteArray(10, 2)));
    QVERIFY(writeAll(newPath, "untouched"));
    QVERIFY(writeAll(patchPath, patch));
    // The target was filled beforehand, so the next check can tell a file left alone from one that
    // was truncated or half written.
    QCOMPARE(UpgradePkgPatch::generateNewFile(oldPath, newPath, patchPath), -1);
    QCOMPARE(readAll(newPath), QByteArray("untouched"));
}

void TestPatch::oddButValidRecords_data() {
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<QByteArray>("expected");
    // old = 10 11 12 13
    QTest::newRow("old position moved below 0, then a diff")
        << control(0, 1, -2) + "E" + control(4, 0, 0) + QByteArray::fromHex("01010101")
        << QByteArray("E") + QByteArray::fromHex("01011112");
    QTest::newRow("old position past the end, then a diff")
        << control(0, 0, 5) + control(2, 0, -2) + QByteArray::fromHex("0505") << QByteArray::fromHex("0505");
    // With 4 old and 3 new bytes the position may run from -3 to 7. It goes to 7, then by -10 to
    // -3, then by 4 to 1, where the old byte 11 plus 1 gives 12.
    QTest::newRow("old position as far out as allowed, and back")
        << control(0, 1, 7) + "E" + control(0, 1, -10) + "F" + control(0, 0, 4) + control(1, 0, 0) + "\x01"
        << QByteArray("EF") + QByteArray::fromHex("12");
    // The diff covers positions 2, 3 and 4. The first two give 13 and 14; the third is past the
    // end, so its diff byte stands alone as 01.
    QTest::newRow("diff running off the old end")
        << control(0, 0, 2) + control(3, 0, 0) + QByteArray::fromHex("010101")
        << QByteArray::fromHex("131401");
    // Reading stops once the new size is reached, so "junk" is never taken for the start of a
    // control record.
    QTest::newRow("trailing bytes after the last record are ignored")
        << control(0, 2, 0) + "ok" + "junk" << QByteArray("ok");
}

// Old positions outside the old data contribute nothing and are never read (ASan would tell).
void TestPatch::oddButValidRecords() {
    QFETCH(QByteArray, records);
    QFETCH(QByteArray, expected);
    const QString oldPath = path("o_old"), newPath = path("o_new"), patchPath = path("o_patch");
    QVERIFY(writeAll(oldPath, QByteArray::fromHex("10111213")));
    // The new size comes from the expected bytes, so it can't disagree with them. It also sets how
    // far the old position may stray in each row.
    QVERIFY(writeAll(patchPath, patchFile(expected.size(), records)));
    QCOMPARE(UpgradePkgPatch::generateNewFile(oldPath, newPath, patchPath), 0);
    QCOMPARE(readAll(newPath), expected);
}

void TestPatch::writeFailures_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("limitFileSize");
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    // Two unrelated random blocks have nothing to match and don't compress, so the patch is far
    // larger than the 4096 bytes allowed in the limited rows.
    const QByteArray a = patchbench::randomBytes(200000, 31), b = patchbench::randomBytes(200000, 32);
    // Three megabytes of incompressible records: the file fails in the middle of the bzip2 stream.
    const QByteArray big = patchbench::randomBytes(3 << 20, 33);
    QTest::newRow("folder missing") << path("no/such/folder/p") << false << a << b;
    // On Linux this device accepts being opened, but each write to it fails as if the disk were
    // full.
    QTest::newRow("disk full") << QStringLiteral("/dev/full") << false << a << b;
    QTest::newRow("file size limit") << path("limited") << true << a << b;
    QTest::newRow("disk full, large records") << QStringLiteral("/dev/full") << false << QByteArray() << big;
    QTest::newRow("file size limit, large records") << path("limited") << true << QByteArray() << big;
}

// A patch that did not reach the disk whole is reported as a failure.
void TestPatch::writeFailures() {
    QFETCH(QString, target);
    QFETCH(bool, limitFileSize);
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    if (target == "/dev/full" && !QFile::exists(target)) {
        QSKIP("no /dev/full");
    }
    rlimit saved{};
    if (limitFileSize) {
        // Exceeding the limit raises this signal, whose default action ends the process. When it
        // is ignored, the write returns an error that the code under test can report.
        std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const int rc = UpgradePkgPatch::generatePatchFile(
        reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
        reinterpret_cast<const uint8_t*>(newData.constData()), newData.size(), target);
    // The limit is lifted before the result is compared, because a failed check leaves the method
    // at once and would keep the cap for the tests that follow.
    if (limitFileSize) {
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    QCOMPARE(rc, -1);
    // Only the row with the missing folder gets here: no file, and so no folder either, may have
    // been created on the way to the failure.
    if (!limitFileSize && target != "/dev/full") {
        QVERIFY(!QFile::exists(target));
    }
}

void TestPatch::bsdiffFailures_data() {
    QTest::addColumn<int>("failMallocAt");
    QTest::addColumn<int>("failWriteAt");
    QTest::addColumn<qint64>("oldSize");
    QTest::addColumn<qint64>("newSize");
    // The numbers say which call fails, counted from 1, and 0 means none. The row names tie the
    // first two allocations in bsdiff to their purpose, so a change in the order or number of
    // allocations has to be reflected here.
    QTest::newRow("block table allocation") << 1 << 0 << qint64(1000) << qint64(1000);
    QTest::newRow("output buffer allocation") << 2 << 0 << qint64(1000) << qint64(1000);
    QTest::newRow("first write") << 0 << 1 << qint64(1000) << qint64(1000);
    QTest::newRow("a later write") << 0 << 2 << qint64(1000) << qint64(1000);
    QTest::newRow("negative old size") << 0 << 0 << qint64(-1) << qint64(1000);
    QTest::newRow("negative new size") << 0 << 0 << qint64(1000) << qint64(-1);
}

// Any failure inside bsdiff is -1, never a silent success.
void TestPatch::bsdiffFailures() {
    QFETCH(int, failMallocAt);
    QFETCH(int, failWriteAt);
    QFETCH(qint64, oldSize);
    QFETCH(qint64, newSize);
    // Both buffers hold 1000 bytes whatever the row says. The sizes passed are either that or -1,
    // so bsdiff is never told of more data than there is.
    const QByteArray oldData = patchbench::randomBytes(1000, 41);
    const QByteArray newData = flipBytes(oldData, 20, 42);
    FailingStream s;
    s.failMallocAt = failMallocAt;
    s.failWriteAt = failWriteAt;
    s.stream.malloc = countingMalloc;
    // Must be set before the call below, since the allocator writes its count through this
    // pointer.
    g_current = &s;
    QCOMPARE(zava::pc::bsdiff(reinterpret_cast<const uint8_t*>(oldData.constData()), oldSize,
                              reinterpret_cast<const uint8_t*>(newData.constData()), newSize, &s.stream),
             -1);
    // The pointer must not outlive the local stream it refers to.
    g_current = nullptr;

    // The same stream without failures works, so the failure above was the injected one.
    FailingStream ok;
    ok.stream.malloc = countingMalloc;
    g_current = &ok;
    QCOMPARE(
        zava::pc::bsdiff(reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                         reinterpret_cast<const uint8_t*>(newData.constData()), newData.size(), &ok.stream),
        0);
    g_current = nullptr;
    // Proves that this input leads to at least two writes; otherwise the row that fails the second
    // write would have nothing to fail.
    QVERIFY(ok.writes >= 2);
    QVERIFY(!ok.written.isEmpty());
}

// One call for each input that can be missing, and one with a negative size. Each has an output
// name of its own, so a file that was wrongly created can be traced to its call.
void TestPatch::missingInputs() {
    const QString present = path("present");
    QVERIFY(writeAll(present, "abc"));
    QCOMPARE(UpgradePkgPatch::generatePatchFile(path("absent"), present, path("x1")), -1);
    QCOMPARE(UpgradePkgPatch::generatePatchFile(present, path("absent"), path("x2")), -1);
    QCOMPARE(UpgradePkgPatch::generateNewFile(path("absent"), path("x3"), present), -1);
    QCOMPARE(UpgradePkgPatch::generateNewFile(present, path("x4"), path("absent")), -1);
    QCOMPARE(UpgradePkgPatch::generatePatchFile(nullptr, -1, nullptr, 0, path("x5")), -1);
    for (const char* name : {"x1", "x2", "x3", "x4", "x5"}) {
        QVERIFY2(!QFile::exists(path(name)), name);
    }
}

// The first letter of an expected line gives its level, C for critical and D for debug; the rest
// is a regular expression. The anchors make the whole message count and not only a part of it.
void TestPatch::messages_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("result");
    const QByteArray valid = patchFile(10, control(4, 6, 0) + QByteArray(4, 1) + QByteArray(6, 'e'));
    QTest::newRow("bad magic") << "apply" << QByteArray("ENDSLEY/BSDIFF44") + valid.mid(16)
                               << QStringList{"C^Patch header error$"} << -1;
    // 23 bytes, one short of the full header.
    QTest::newRow("short header") << "apply" << valid.left(23) << QStringList{"C^Read patch header failed$"}
                                  << -1;
    QTest::newRow("negative size") << "apply" << patchFile(-7, control(0, 0, 0))
                                   << QStringList{"C^size error in patch header: -7$"} << -1;
    // The header is intact here, so both sizes are logged before the damaged stream makes bspatch
    // fail.
    QTest::newRow("cut stream") << "apply" << valid.left(valid.size() - 3)
                                << QStringList{"D^new_size = 10$", "D^old_size = 10$", "C^bspatch failed$"}
                                << -1;
    QTest::newRow("patch applied") << "apply" << valid
                                   << QStringList{"D^new_size = 10$", "D^old_size = 10$",
                                                  "D^Time for bspatch: \\d+$"}
                                   << 0;
    QTest::newRow("missing folder") << "write" << QByteArray()
                                    << QStringList{"C^Open patch file failed: \".*/no/such/p\"$"} << -1;
    QTest::newRow("no data behind the sizes")
        << "null" << QByteArray() << QStringList{"D^bsdiff failed$"} << -1;
    QTest::newRow("file form") << "files" << QByteArray()
                               << QStringList{"D^\".*/g_old\"$", "D^Time for bsdiff: \\d+$"} << 0;
    QTest::newRow("file form, old missing")
        << "missing" << QByteArray()
        << QStringList{"C^Old file does not exist: \".*/g_absent\"$", "C^Open file failed: \".*/g_absent\"$"}
        << -1;
}

// The log lines name each cause as the operators know them.
void TestPatch::messages() {
    QFETCH(QString, operation);
    QFETCH(QByteArray, patch);
    QFETCH(QStringList, lines);
    QFETCH(int, result);
    const QString oldPath = path("g_old"), newPath = path("g_new"), patchPath = path("g_patch");
    QVERIFY(writeAll(oldPath, QByteArray(10, 2)));
    QVERIFY(writeAll(patchPath, patch));
    // The expectations must be registered before the operation runs. Qt Test fails a test when an
    // expected message doesn't arrive, so this checks that the lines are present and doesn't
    // merely silence them.
    for (const QString& line : lines) {
        QTest::ignoreMessage(line.startsWith('C') ? QtCriticalMsg : QtDebugMsg,
                             QRegularExpression(line.mid(1)));
    }
    const uint8_t bytes[10] = {};
    int rc = -1;
    if (operation == "apply") {
        rc = UpgradePkgPatch::generateNewFile(oldPath, newPath, patchPath);
    } else if (operation == "write") {
        rc = UpgradePkgPatch::generatePatchFile(bytes, 10, bytes, 10, path("no/such/p"));
    } else if (operation == "null") {
        // Claims ten bytes behind null pointers. The call must fail with a message and must not
        // read them.
        rc = UpgradePkgPatch::generatePatchFile(nullptr, 10, nullptr, 10, patchPath);
    } else if (operation == "files") {
        // The old file serves as both sides, since this row is about the messages and not about
        // the patch.
        rc = UpgradePkgPatch::generatePatchFile(oldPath, oldPath, patchPath);
    } else {
        rc = UpgradePkgPatch::generatePatchFile(path("g_absent"), oldPath, patchPath);
    }
    QCOMPARE(rc, result);
}

// The smaller the alphabet, the more often the same short strings recur, and the more places
// compete for a match.
void TestPatch::manySmallPairs_data() {
    QTest::addColumn<int>("alphabet");
    QTest::newRow("two letters") << 2;
    QTest::newRow("four letters") << 4;
    QTest::newRow("all bytes") << 256;
}

// Many small pairs of repetitive text through bsdiff and bspatch in memory: repeated blocks, the end of
// the old data and every record boundary get exercised.
void TestPatch::manySmallPairs() {
    QFETCH(int, alphabet);
    // Seeding with the alphabet size gives each row its own sequence, and the same one on every
    // run.
    QRandomGenerator gen(static_cast<quint32>(alphabet));
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 599, so empty and very short old data come up as well.
        QByteArray oldData(int(gen.bounded(600u)), Qt::Uninitialized);
        for (char& c : oldData) {
            // With 256 letters the sum runs past the range of a char and wraps, so every byte
            // value can occur.
            c = char('a' + gen.bounded(uint32_t(alphabet)));
        }
        QByteArray newData = oldData;
        // Between 0 and 5 edits, so some pairs are equal. Each edit copies up to 40 old bytes to
        // another place, removes up to 49 bytes or changes one byte.
        for (int e = int(gen.bounded(6u)); e > 0; --e) {
            const int at = newData.isEmpty() ? 0 : int(gen.bounded(uint32_t(newData.size())));
            switch (gen.bounded(3u)) {
                case 0:
                    // The 1 added to the size keeps the bound above 0 for empty old data, and a
                    // start right at the end simply copies nothing.
                    newData.insert(at, oldData.mid(int(gen.bounded(uint32_t(oldData.size() + 1))), 40));
                    break;
                case 1:
                    newData.remove(at, int(gen.bounded(50u)));
                    break;
                default:
                    if (!newData.isEmpty()) {
                        newData[at] = char('a' + gen.bounded(uint32_t(alphabet)));
                    }
            }
        }
        QByteArray records;
        QCOMPARE(diffInMemory(oldData, newData, &records), 0);
        struct Reader {
            QByteArray data;
            int pos = 0;
        } reader{records};
        zava::pc::bspatch_stream in{&reader, [](const zava::pc::bspatch_stream* s, void* buf, int len) {
                                        auto* r = static_cast<Reader*>(s->opaque);
                                        if (len > r->data.size() - r->pos) {
                                            return -1;
                                        }
                                        memcpy(buf, r->data.constData() + r->pos, size_t(len));
                                        r->pos += len;
                                        return 0;
                                    }};
        QByteArray rebuilt(newData.size(), '\0');
        QCOMPARE(zava::pc::bspatch(reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                                   reinterpret_cast<uint8_t*>(rebuilt.data()), rebuilt.size(), &in),
                 0);
        QCOMPARE(rebuilt, newData);
        // bspatch must have used up all records: bytes left over would mean that bsdiff wrote more
        // than the new data needs.
        QCOMPARE(reader.pos, reader.data.size());
    }
}

void TestPatch::matcherShapes_data() {
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    // Most records a good patch of the pair needs; -1 where any number is fine.
    QTest::addColumn<int>("maxRecords");
    const QByteArray rnd = patchbench::randomBytes(64 * 1024, 71);
    const QByteArray block = patchbench::randomBytes(64, 72);
    QTest::newRow("shorter than a block") << QByteArray("abcde") << QByteArray("abXdefg") << 2;
    QTest::newRow("one block exactly") << QByteArray("12345678") << QByteArray("12345678") << 1;
    QTest::newRow("match at the very end of both")
        << rnd << patchbench::randomBytes(300, 73) + rnd.right(21) << 3;
    QTest::newRow("last bytes shorter than a block") << rnd << rnd + "tail!" << 2;
    QTest::newRow("old tail shorter than a block") << rnd + "1234567" << rnd.left(5000) + "1234567" << 3;
    QTest::newRow("all equal bytes") << QByteArray(1 << 20, char(0xff))
                                     << QByteArray((1 << 20) + 13, char(0xff)) << 2;
    QTest::newRow("all different") << rnd << patchbench::randomBytes(64 * 1024, 74) << 2;
    // 500 blocks of 64 bytes are 32000 old bytes, while the new data has 44797. One copy can't
    // cover that, but a second one can start again at a matching block.
    QTest::newRow("repeating blocks, shifted") << block.repeated(500) << block.repeated(700).mid(3) << 3;
    QTest::newRow("repeating blocks, one changed")
        << block.repeated(300) << block.repeated(150) + QByteArray(64, 'x') + block.repeated(150) << 4;
    // Each half is found whole in the old data, so two long runs would do; the limit leaves one
    // record to spare.
    QTest::newRow("moved halves") << rnd << rnd.mid(32768) + rnd.left(32768) << 3;
}

// The matcher's own edge cases: every patch rebuilds the new data, and where a few records suffice the
// patch uses no more.
void TestPatch::matcherShapes() {
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    QFETCH(int, maxRecords);
    QByteArray records;
    QCOMPARE(diffInMemory(oldData, newData, &records), 0);
    int count = 0;
    int pos = 0;
    QByteArray rebuilt;
    int oldPos = 0;
    // Walks the stream by hand instead of calling bspatch, because the number of records is wanted
    // as well as the result.
    while (pos < records.size()) {
        QVERIFY(pos + 24 <= records.size());
        const int64_t diffLen = zava::pc::offtin(reinterpret_cast<const uint8_t*>(records.constData() + pos));
        const int64_t extraLen =
            zava::pc::offtin(reinterpret_cast<const uint8_t*>(records.constData() + pos + 8));
        const int64_t move =
            zava::pc::offtin(reinterpret_cast<const uint8_t*>(records.constData() + pos + 16));
        pos += 24;
        // The lengths are checked before anything is read by them, so a wrong record fails the
        // test and doesn't run past the array.
        QVERIFY(diffLen >= 0 && extraLen >= 0 && pos + diffLen + extraLen <= records.size());
        for (int64_t i = 0; i < diffLen; ++i) {
            // Stricter than the reader, which lets diff runs leave the old data: records made by
            // our own bsdiff have to stay inside it.
            QVERIFY(oldPos + i >= 0 && oldPos + i < oldData.size());
            // The cast to char keeps the sum modulo 256, the way the diff byte was formed.
            rebuilt.append(char(records.at(pos + int(i)) + oldData.at(oldPos + int(i))));
        }
        pos += int(diffLen);
        rebuilt.append(records.mid(pos, int(extraLen)));
        pos += int(extraLen);
        // The move counts from the end of the diff run, not from its start; extra bytes don't
        // advance the old position.
        oldPos += int(diffLen + move);
        ++count;
    }
    QCOMPARE(rebuilt, newData);
    if (maxRecords >= 0) {
        QVERIFY2(count <= maxRecords, qPrintable(QString::number(count)));
    }
}

// Walks the records of a patch: the bytes it rebuilds from the old data, and how many were extra bytes.
bool applyRecords(const QByteArray& records, const QByteArray& oldData, QByteArray* rebuilt, int64_t* extra) {
    // rebuilt is appended to and not cleared, so it must be empty on entry, while extra starts
    // from 0 each time. On false both hold what was gathered before the bad record.
    int64_t pos = 0, oldPos = 0;
    *extra = 0;
    while (pos < records.size()) {
        if (pos + 24 > records.size()) {
            return false;
        }
        const auto* rec = reinterpret_cast<const uint8_t*>(records.constData() + pos);
        const int64_t diffLen = zava::pc::offtin(rec), extraLen = zava::pc::offtin(rec + 8);
        const int64_t move = zava::pc::offtin(rec + 16);
        pos += 24;
        // The old position is checked when a record begins, even if its diff run is empty. The
        // move of the last record is thus never judged, as nothing follows it.
        if (diffLen < 0 || extraLen < 0 || pos + diffLen + extraLen > records.size() || oldPos < 0 ||
            oldPos + diffLen > oldData.size()) {
            return false;
        }
        for (int64_t i = 0; i < diffLen; ++i) {
            rebuilt->append(char(records.at(int(pos + i)) + oldData.at(int(oldPos + i))));
        }
        rebuilt->append(records.mid(int(pos + diffLen), int(extraLen)));
        pos += diffLen + extraLen;
        *extra += extraLen;
        oldPos += diffLen + move;
    }
    return true;
}

// A match of 24 bytes is taken at every alignment of the old data, in the middle of bytes found nowhere in
// the old data: at least nine of its bytes lie at or after the first indexed block inside it.
void TestPatch::shortMatchesFound() {
    const QByteArray oldData = patchbench::randomBytes(4096, 81);
    // 16 shifts move the start of the match through each alignment modulo 16. In the worst case 15
    // bytes come before the next multiple of 16, which leaves the nine of 24 - 15.
    for (int shift = 0; shift < 16; ++shift) {
        const QByteArray newData = patchbench::randomBytes(200, 82 + uint32_t(shift)) +
                                   oldData.mid(1000 + shift, 24) + patchbench::randomBytes(200, 99);
        QByteArray records, rebuilt;
        int64_t extra = 0;
        QCOMPARE(diffInMemory(oldData, newData, &records), 0);
        QVERIFY(applyRecords(records, oldData, &rebuilt, &extra));
        QCOMPARE(rebuilt, newData);
        // The new data has 200 + 24 + 200 = 424 bytes. At most 400 extra bytes means that at least
        // 24 came from the old data through diff runs.
        QVERIFY2(extra <= newData.size() - 24,
                 qPrintable(QString("shift %1: %2 extra bytes").arg(shift).arg(extra)));
    }
}

// A patch written over one of its own inputs (by name or through a link) still holds the records of the
// inputs as they were.
void TestPatch::patchOverItsInput() {
    const patchbench::Pair fw = patchbench::firmwarePair(1 << 20, 97);
    const QString oldPath = path("own_old"), newPath = path("own_new"), link = path("own_link");
    const QString reference = path("own_ref"), rebuilt = path("own_rebuilt");
    QVERIFY(writeAll(oldPath, fw.oldData));
    QVERIFY(writeAll(newPath, fw.newData));
    // The reference goes to a file that is neither input, so it shows what the patch must be when
    // nothing is overwritten.
    QCOMPARE(UpgradePkgPatch::generatePatchFile(oldPath, newPath, reference), 0);
    const QByteArray expected = readAll(reference);
    // In turn the patch replaces the new file, a link to the new file, and the old file.
    for (const QString& target : {newPath, link, oldPath}) {
        // Both inputs are written again in each pass, because the pass before may have put a patch
        // in the place of one of them.
        QVERIFY(writeAll(oldPath, fw.oldData));
        QVERIFY(writeAll(newPath, fw.newData));
        // The link is made anew as well: writing to it may have changed what is at that name, and
        // a link can't be created where something already exists.
        QFile::remove(link);
        QVERIFY(QFile::link(newPath, link));
        QCOMPARE(UpgradePkgPatch::generatePatchFile(oldPath, newPath, target), 0);
        const QByteArray patch = readAll(target);
        QVERIFY2(patch == expected, qPrintable(target));
        QVERIFY(writeAll(oldPath, fw.oldData));
        // Saved under another name, since the target may be the old file, which has just been
        // restored and is needed to apply the patch.
        QVERIFY(writeAll(path("own_patch"), patch));
        QCOMPARE(UpgradePkgPatch::generateNewFile(oldPath, rebuilt, path("own_patch")), 0);
        QCOMPARE(readAll(rebuilt), fw.newData);
    }
}

void TestPatch::sweepWindow_data() {
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    // Every row has some new data. An empty one would fail in the test itself, because a mapping
    // of length 0 is refused.
    const QByteArray mib = patchbench::randomBytes(1 << 20, 91);
    const patchbench::Pair fw = patchbench::firmwarePair(1 << 20, 92);
    const patchbench::Pair dup = patchbench::nearDuplicatePair(256 * 1024, 93);
    QByteArray edited = flipBytes(mib, 40, 94);
    edited.insert(400000, patchbench::randomBytes(700000, 95));
    QTest::newRow("equal 1 MiB: one long record") << mib << mib;
    QTest::newRow("700 KB inserted: long extra bytes") << mib << edited;
    QTest::newRow("moved halves") << mib << mib.mid(1 << 19) + mib.left(1 << 19);
    // The new data is half as long again as the old, 1.5 MiB against 1 MiB, so one run over the
    // old data can't cover it.
    QTest::newRow("all equal bytes") << QByteArray(1 << 20, char(0xff)) << QByteArray(3 << 19, char(0xff));
    QTest::newRow("firmware-like 1 MiB") << fw.oldData << fw.newData;
    QTest::newRow("near-duplicate 256 KiB blocks") << dup.oldData << dup.newData;
    QTest::newRow("all new") << QByteArray() << mib;
}

// The window the sweep is told of holds every read of the new data: the new data lives in a mapping whose
// pages outside the window cannot be read (a stray read ends the test), and the records are the same as
// without a sweep.
void TestPatch::sweepWindow() {
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    struct Guard {
        uint8_t* map = nullptr;
        int64_t size = 0;
        int64_t page = sysconf(_SC_PAGESIZE);
        int calls = 0;
        int64_t widest = 0;
        // Matches the callback of bsdiff_sweep and finds its state through opaque. Each call
        // closes the whole mapping and reopens only the pages that hold the bytes from "from" up
        // to but not including "to", so a window left behind can't be read again.
        static void keep(zava::pc::bsdiff_sweep* sweep, int64_t from, int64_t to) {
            auto* g = static_cast<Guard*>(sweep->opaque);
            ++g->calls;
            g->widest = std::max(g->widest, to - from);
            // Protection works on whole pages, so the start is rounded down and the end up: with
            // pages of 4096 bytes, 5000 to 9000 opens 4096 to 12288. The upper end is kept within
            // the mapping.
            const int64_t low = from / g->page * g->page;
            const int64_t high = std::min(g->size, (to + g->page - 1) / g->page * g->page);
            mprotect(g->map, size_t(g->size), PROT_NONE);
            if (high > low) {
                mprotect(g->map + low, size_t(high - low), PROT_READ);
            }
        }
    } guard;
    // Rounded up to whole pages, so that the last page of the new data belongs to the mapping in
    // full.
    guard.size = (newData.size() + guard.page - 1) / guard.page * guard.page;
    void* map = mmap(nullptr, size_t(guard.size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(map != MAP_FAILED);
    guard.map = static_cast<uint8_t*>(map);
    std::memcpy(guard.map, newData.constData(), size_t(newData.size()));
    // Closed before bsdiff starts, so even a read ahead of the first call to keep is caught.
    mprotect(guard.map, size_t(guard.size), PROT_NONE);

    FailingStream out;
    out.stream.malloc = std::malloc;
    zava::pc::bsdiff_sweep sweep{&guard, Guard::keep};
    const int rc = zava::pc::bsdiff(reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                                    guard.map, newData.size(), &out.stream, &sweep);
    // Released before the checks, since a failed one leaves the method at once.
    munmap(map, size_t(guard.size));
    QCOMPARE(rc, 0);
    QByteArray records;
    QCOMPARE(diffInMemory(oldData, newData, &records), 0);
    // The sweep may only tell of the reads and must not change the matches: the same inputs
    // without it have to give the same records.
    QVERIFY(out.written == records);
    // Without any call the window test would have shown nothing.
    QVERIFY(guard.calls > 0);
    // Measured from the range as it was reported, before the rounding to pages, so the limit holds
    // whatever the page size.
    QVERIFY(guard.widest <= zava::pc::kBsdiffSweepWindow);
}

QTEST_GUILESS_MAIN(TestPatch)
#include "test_patch.moc"
