// bspatch into an output buffer of exactly the new size followed by guard bytes: whatever the records say,
// good or bad, nothing is written past the new size. A later check failing is not enough, the write must
// never happen.
#include "PatchRecords.h"
#include "platform/bsdiff/bsdiff.h"
#include "platform/bsdiff/bspatch.h"
#include "support/FirmwarePairs.h"

#include <QByteArray>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The widest bad runs below end exactly at the last guard byte: 10 + 64 = 74 bytes for a new size
// of 10. Even if one were written it would stay inside the vector, and the test could report it
// rather than damage the heap.
constexpr int kGuardLen = 64;
// Differs from every byte the bad rows would write there, which are small sums, 0x01 or lower-case
// letters. A stray byte equal to the guard would go unnoticed.
constexpr uint8_t kGuardByte = 0xA5;

struct Reader {
    QByteArray data;
    int pos = 0;
};

// All or nothing: a request for more than is left returns -1 and leaves the position alone.
// Negative lengths are refused first, since the cast to size_t would make them huge. Comparing
// with the remainder avoids adding len to pos, which could overflow.
int readRecords(const zava::pc::bspatch_stream* stream, void* buffer, int len) {
    auto* r = static_cast<Reader*>(stream->opaque);
    if (len < 0 || len > r->data.size() - r->pos) {
        return -1;
    }
    std::memcpy(buffer, r->data.constData() + r->pos, size_t(len));
    r->pos += len;
    return 0;
}

struct Outcome {
    int rc = 0;
    QByteArray produced;  // the first newSize bytes of the buffer
    bool guardIntact = false;
};

Outcome patchIntoGuardedBuffer(const QByteArray& oldData, int newSize, const QByteArray& records) {
    // The part to be produced is filled with the guard byte too, so output bytes that were never
    // written don't look like plausible zeros.
    std::vector<uint8_t> buffer(size_t(newSize + kGuardLen), kGuardByte);
    Reader reader{records};
    zava::pc::bspatch_stream stream{&reader, readRecords};
    Outcome out;
    out.rc = zava::pc::bspatch(reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                               buffer.data(), newSize, &stream);
    // Copied whatever the return code; after a refusal it may be partly built, so the caller looks
    // at it only for rc 0.
    out.produced = QByteArray(reinterpret_cast<const char*>(buffer.data()), newSize);
    out.guardIntact = true;
    for (int i = 0; i < kGuardLen; ++i) {
        out.guardIntact = out.guardIntact && buffer[size_t(newSize + i)] == kGuardByte;
    }
    return out;
}

// Returns an empty array when bsdiff fails. The row that uses it then fails as well, since an
// empty stream can't build its 3063 new bytes (3000 - 50 + 80 + 33).
QByteArray ourRecords(const QByteArray& oldData, const QByteArray& newData) {
    QByteArray records;
    zava::pc::bsdiff_stream out{};
    out.opaque = &records;
    out.malloc = std::malloc;
    out.free = std::free;
    // Captures nothing, so that it converts to the plain function pointer of the stream; the array
    // to append to travels in opaque.
    out.write = [](zava::pc::bsdiff_stream* s, const void* buf, int len) {
        static_cast<QByteArray*>(s->opaque)->append(static_cast<const char*>(buf), len);
        return 0;
    };
    const int rc =
        zava::pc::bsdiff(reinterpret_cast<const uint8_t*>(oldData.constData()), oldData.size(),
                         reinterpret_cast<const uint8_t*>(newData.constData()), newData.size(), &out);
    return rc == 0 ? records : QByteArray();
}

}  // namespace

class TestBspatch : public QObject {
    Q_OBJECT
private slots:
    void runsStayInTheNewBuffer_data();
    void runsStayInTheNewBuffer();
};

void TestBspatch::runsStayInTheNewBuffer_data() {
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QByteArray>("expected");  // checked for rc 0 only
    // A diff byte is added to the old byte at the same place, so 0x10 with a diff of 1 gives 0x11.
    // The ten old bytes plus ones are the plusOne sequence below.
    const QByteArray old = QByteArray::fromHex("10111213141516171819");
    const QByteArray ones(10, 1);
    const QByteArray plusOne = QByteArray::fromHex("1112131415161718191a");
    // Good patches fill the buffer exactly, to its last byte.
    QTest::newRow("one diff run of the whole size") << old << 10 << control(10, 0, 0) + ones << 0 << plusOne;
    QTest::newRow("one extra run of the whole size")
        << old << 10 << control(0, 10, 0) + QByteArray(10, 'e') << 0 << QByteArray(10, 'e');
    QTest::newRow("diff then extra to the last byte")
        << old << 10 << control(4, 6, 0) + ones.left(4) + "abcdef" << 0
        << QByteArray::fromHex("11121314") + "abcdef";
    // The old position moves on with each diff run: the first uses old bytes 0 and 1, the second
    // bytes 2 to 4, hence 13 14 15. The lengths add up as 2 + 2 + 3 + 3 = 10.
    QTest::newRow("three records, the last ending on the last byte")
        << old << 10
        << control(2, 2, 0) + ones.left(2) + "xy" + control(3, 0, 0) + ones.left(3) + control(0, 3, 0) + "zzz"
        << 0 << QByteArray::fromHex("1112") + "xy" + QByteArray::fromHex("131415") + "zzz";
    QTest::newRow("nothing to build") << old << 0 << QByteArray() << 0 << QByteArray();
    const QByteArray a = patchbench::randomBytes(3000, 7);
    QByteArray b = a;
    b.replace(100, 50, patchbench::randomBytes(80, 8));
    b.append(patchbench::randomBytes(33, 9));
    QTest::newRow("our own patch") << a << int(b.size()) << ourRecords(a, b) << 0 << b;
    // Bad patches: every run that would reach past the new size is refused before it is written.
    QTest::newRow("diff run one past the end")
        << old << 10 << control(11, 0, 0) + QByteArray(11, 1) << -1 << QByteArray();
    // The bad rows carry as many bytes as their runs claim. The reader therefore doesn't run dry,
    // and the refusal has to come from the check against the new size.
    QTest::newRow("diff run to the end of the guard")
        << old << 10 << control(10 + kGuardLen, 0, 0) + QByteArray(10 + kGuardLen, 1) << -1 << QByteArray();
    QTest::newRow("later diff run one past the end")
        << old << 10 << control(0, 6, 0) + "abcdef" + control(5, 0, 0) + QByteArray(5, 1) << -1
        << QByteArray();
    // The 20 old bytes cover the run of 12, so only the limit of the new size can stop it.
    QTest::newRow("diff run past the end, the old data larger")
        << old + old << 10 << control(12, 0, 0) + QByteArray(12, 1) << -1 << QByteArray();
    QTest::newRow("extra run one past the end")
        << old << 10 << control(4, 7, 0) + ones.left(4) + "abcdefg" << -1 << QByteArray();
    QTest::newRow("extra run after a diff run that filled everything")
        << old << 10 << control(10, 1, 0) + ones + "x" << -1 << QByteArray();
    // Two bytes are already out, so a run of 8 + 64 ends on the last guard byte.
    QTest::newRow("later extra run to the end of the guard")
        << old << 10
        << control(2, 0, 0) + ones.left(2) + control(0, 8 + kGuardLen, 0) + QByteArray(8 + kGuardLen, 'e')
        << -1 << QByteArray();
}

void TestBspatch::runsStayInTheNewBuffer() {
    QFETCH(QByteArray, oldData);
    QFETCH(int, newSize);
    QFETCH(QByteArray, records);
    QFETCH(int, rc);
    QFETCH(QByteArray, expected);
    const Outcome out = patchIntoGuardedBuffer(oldData, newSize, records);
    // Checked ahead of the return code, so that an overrun is reported as such even when the code
    // is also wrong.
    QVERIFY2(out.guardIntact, "bytes past the new size were written");
    QCOMPARE(out.rc, rc);
    if (rc == 0) {
        QCOMPARE(out.produced, expected);
    }
}

QTEST_APPLESS_MAIN(TestBspatch)
#include "test_bspatch.moc"
