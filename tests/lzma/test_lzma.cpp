/*
 * Checks LZMA compression through whole-buffer functions, through LZMACoder, which works between
 * two devices and reports by signals, and through UploadHeader. An encoder returns the stream and
 * its properties separately, and the caller must hand the same properties to the decoder; the
 * 9-byte upload header carries the LZMA2 property byte together with the unpacked size. Round
 * trips are compared with the input and, where installed, with xz and Python. The other tests pin
 * the exact error code for damaged streams, bad parameters and dictionaries that are too large.
 * Test data comes from generators with fixed seeds, so each run sees the same bytes.
 */
#include "lzma/LZMA.h"
#include "lzma/LZMACoder.h"
#include "lzma/UploadHeader.h"

#include <QBuffer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Random bytes hardly compress, which covers input whose packed form is no smaller. The loop sets
// each byte, so starting uninitialised is fine.
QByteArray randomBytes(int size, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char(gen.generate() & 0xFF);
    }
    return data;
}

// Text-like data that compresses well and spans more than one 2 MiB LZMA2 chunk.
QByteArray compressibleBytes(int size) {
    QByteArray data;
    // The last record may run past size before the resize below cuts it; the extra 64 bytes leave
    // room for that without a new allocation.
    data.reserve(size + 64);
    QRandomGenerator gen(7);
    while (data.size() < size) {
        // The running size makes each record different while the words repeat, so the data
        // compresses well without being one repeated block.
        data += "record " + QByteArray::number(gen.bounded(1000)) +
                " value=" + QByteArray::number(data.size()) + "\n";
    }
    data.resize(size);
    return data;
}

// Feeds input to a program and returns its standard output. A program that does not start or that
// crashes gives -1, which no caller takes for success.
QByteArray run(const QString& program, const QStringList& args, const QByteArray& input, int* exitCode) {
    QProcess proc;
    proc.start(program, args);
    if (!proc.waitForStarted(30000)) {
        *exitCode = -1;
        return {};
    }
    proc.write(input);
    // Closing tells the program that its input is complete; one that reads to the end would
    // otherwise keep waiting.
    proc.closeWriteChannel();
    proc.waitForFinished(120000);
    *exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    return proc.readAllStandardOutput();
}

// Returns an empty array if encoding fails. The property byte goes out through prop and is needed
// for decoding.
QByteArray encoded(const QByteArray& input, unsigned char* prop) {
    QByteArray out;
    if (LZMA::encode2(input, &out, prop, LZMA::kDefaultLevel) != LZMA::SzOk) {
        return {};
    }
    return out;
}

}  // namespace

class TestLzma : public QObject {
    Q_OBJECT
private slots:
    void uploadRoundTrip_data();
    void uploadRoundTrip();
    void decode2Rejects_data();
    void decode2Rejects();
    void decode2LargestDictionary();
    void hugeDictionaryRefused_data();
    void hugeDictionaryRefused();
    void coderHugeDictionaryRefused();
    void lzma1RoundTrip();
    void coderSignals();
    void coderRefusesWithoutSetup();
    void headerParse_data();
    void headerParse();
};

void TestLzma::uploadRoundTrip_data() {
    QTest::addColumn<QByteArray>("input");
    // Even empty input gives a stream of at least one byte, the end mark checked below.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray(1, 'x');
    QTest::newRow("64 KiB random") << randomBytes(64 * 1024, 1);
    QTest::newRow("3 MiB compressible") << compressibleBytes(3 * 1024 * 1024);
}

// The upload file as the system writes it must unpack with standard decoders to exactly the input.
void TestLzma::uploadRoundTrip() {
    QFETCH(QByteArray, input);
    unsigned char prop = 0;
    QByteArray stream;
    // The size is given separately to the header, as a raw LZMA2 stream does not record it up
    // front.
    QCOMPARE(LZMA::encode2(input, &stream, &prop, 5), int(LZMA::SzOk));
    // An LZMA2 property p means a dictionary of (2 | (p & 1)) << (p / 2 + 11) bytes. For 0x18,
    // which is 24, that is 2 << 23, or 16 MiB. It is the same for each row, whatever the input
    // size.
    QCOMPARE(int(prop), 0x18);
    // A zero control byte ends an LZMA2 stream; a decoder that is not told the size stops there.
    QVERIFY(stream.endsWith('\0'));

    const QByteArray head = LZMA::UploadHeader::make(prop, quint32(input.size()));
    // Four magic bytes followed by the property 0x18, written out so that make() is not checked
    // against itself.
    QByteArray expectedHead = QByteArray::fromHex("6c7a6d6118");
    const quint32 n = quint32(input.size());
    // Appends the size with the lowest byte first: 65536 becomes 00 00 01 00.
    for (int i = 0; i < 4; ++i) {
        expectedHead.append(char((n >> (8 * i)) & 0xFF));
    }
    QCOMPARE(head, expectedHead);

    QByteArray decoded;
    QCOMPARE(LZMA::decode2(stream, &decoded, quint64(input.size()), prop), int(LZMA::SzOk));
    QCOMPARE(decoded, input);

    // The checks above have run by now; what is skipped is the comparison with other decoders.
    if (QStandardPaths::findExecutable("xz").isEmpty()) {
        QSKIP("xz not installed");
    }
    int exitCode = 0;
    // The raw format has no header, so the dictionary size must be given by hand and match the
    // property 0x18.
    const QByteArray viaXz = run("xz", {"--format=raw", "--lzma2=dict=16MiB", "-dc"}, stream, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(viaXz, input);

    // Python reads the dictionary size from the property byte itself.
    QTemporaryDir dir;
    const QString path = dir.filePath("up.lzma");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(head + stream);
    // Flushes the file, so Python finds the complete content.
    file.close();
    // The offsets follow the header: byte 4 is the property, bytes 5 to 8 are the size, and the
    // stream starts at byte 9.
    const QString script = QStringLiteral(
        "import lzma,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "f=lzma._decode_filter_properties(lzma.FILTER_LZMA2,d[4:5])\n"
        "assert f['dict_size']==16*1024*1024\n"
        "out=lzma.decompress(d[9:],format=lzma.FORMAT_RAW,filters=[f])\n"
        "assert len(out)==int.from_bytes(d[5:9],'little')\n"
        "sys.stdout.buffer.write(out)\n");
    const QByteArray viaPython = run("python3", {"-c", script, path}, {}, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(viaPython, input);
}

void TestLzma::decode2Rejects_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<int>("prop");
    QTest::addColumn<int>("expected");

    const QByteArray input = compressibleBytes(200000);
    unsigned char prop = 0;
    const QByteArray good = encoded(input, &prop);
    const qulonglong n = qulonglong(input.size());

    QByteArray badControl = good;
    badControl[0] = 0x03;  // no such chunk type
    QByteArray flipped = good;
    // XOR with a value other than zero is certain to change the byte, whatever it was.
    flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x5A);
    QTest::newRow("bad chunk control byte") << badControl << n << int(prop) << int(LZMA::SzErrorData);
    QTest::newRow("corrupted byte") << flipped << n << int(prop) << int(LZMA::SzErrorData);
    QTest::newRow("truncated") << good.left(good.size() / 2) << n << int(prop) << int(LZMA::SzErrorData);
    // All the data is there and just the final zero is missing, which still counts as damaged.
    QTest::newRow("no end byte") << good.left(good.size() - 1) << n << int(prop) << int(LZMA::SzErrorData);
    // A wrong size is an error in both directions: with one more the stream ends too early, with
    // one less data is left over.
    QTest::newRow("size one more") << good << n + 1 << int(prop) << int(LZMA::SzErrorData);
    QTest::newRow("size one less") << good << n - 1 << int(prop) << int(LZMA::SzErrorData);
    // 40 is the highest property that LZMA2 defines, so 41 is a wrong parameter and the stream
    // does not matter.
    QTest::newRow("property byte 41") << good << n << 41 << int(LZMA::SzErrorParam);
    // 1 << 40 bytes is 1 TiB; the request must fail with the memory error.
    QTest::newRow("size past any array") << good << (1ULL << 40) << int(prop) << int(LZMA::SzErrorMem);
}

void TestLzma::decode2Rejects() {
    QFETCH(QByteArray, stream);
    QFETCH(qulonglong, size);
    QFETCH(int, prop);
    QFETCH(int, expected);
    QByteArray out;
    QCOMPARE(LZMA::decode2(stream, &out, size, uchar(prop)), expected);
    // Output of a failed call may be partial but must not exceed the size asked for.
    QVERIFY(quint64(out.size()) <= size);
}

// The largest property byte names a 4 GiB dictionary; with a given size the decoder needs no more than the
// output, so a good stream still decodes under it.
void TestLzma::decode2LargestDictionary() {
    const QByteArray input = compressibleBytes(100000);
    unsigned char prop = 0;
    const QByteArray stream = encoded(input, &prop);
    QByteArray out;
    // Passes 40 instead of the encoder's own property. A dictionary larger than the one used for
    // packing can decode the same stream.
    QCOMPARE(LZMA::decode2(stream, &out, quint64(input.size()), 40), int(LZMA::SzOk));
    QCOMPARE(out, input);
}

// Without a given size nothing cuts the dictionary a property names: a tiny input asking for gigabytes is
// refused before any allocation, in every decode path; the largest dictionary the encoder writes still works.
void TestLzma::hugeDictionaryRefused_data() {
    QTest::addColumn<bool>("lzma1");
    QTest::addColumn<QByteArray>("props");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<int>("expected");
    // LZMA1 properties: lc/lp/pb byte 0x5D, then the dictionary size, little-endian.
    const QByteArray lzma1Huge = QByteArray::fromHex("5d000000ff");  // 4 GiB - 16 MiB
    const QByteArray lzma1Max = QByteArray::fromHex("5d00000004");   // 64 MiB
    const QByteArray lzma1Over = QByteArray::fromHex("5d01000004");  // 64 MiB + 1
    const qulonglong unknown = LZMA::kSizeUnknown;
    // By the LZMA2 formula, 38 gives 2 << 30, which is 2 GiB.
    QTest::newRow("lzma2 2 GiB, size unknown")
        << false << QByteArray(1, char(38)) << unknown << int(LZMA::SzErrorMem);
    QTest::newRow("lzma2 4 GiB, size unknown")
        << false << QByteArray(1, char(40)) << unknown << int(LZMA::SzErrorMem);
    // 29 gives 3 << 25, or 96 MiB, the first step above the limit of 64 MiB.
    QTest::newRow("lzma2 96 MiB, size unknown")
        << false << QByteArray(1, char(29)) << unknown << int(LZMA::SzErrorMem);
    // 28 gives 2 << 25, exactly 64 MiB, which is allowed. The data error shows that the call got
    // past the size check and read the input.
    QTest::newRow("lzma2 64 MiB, size unknown")
        << false << QByteArray(1, char(28)) << unknown << int(LZMA::SzErrorData);
    QTest::newRow("lzma1 4 GiB, size unknown") << true << lzma1Huge << unknown << int(LZMA::SzErrorMem);
    // One byte over the limit is enough for a refusal, which together with the next row fixes the
    // border.
    QTest::newRow("lzma1 over 64 MiB, size unknown") << true << lzma1Over << unknown << int(LZMA::SzErrorMem);
    QTest::newRow("lzma1 64 MiB, size unknown") << true << lzma1Max << unknown << int(LZMA::SzErrorData);
}

void TestLzma::hugeDictionaryRefused() {
    QFETCH(bool, lzma1);
    QFETCH(QByteArray, props);
    QFETCH(qulonglong, size);
    QFETCH(int, expected);
    // 16 bytes that are no valid stream: a decoder that is let through reports bad data.
    const QByteArray input = QByteArray::fromHex("01ffff00ffffffffffffffffffffffff");
    QByteArray out;
    // LZMA1 takes its five property bytes as an array, LZMA2 a single byte.
    const int rc =
        lzma1 ? LZMA::decode(input, &out, size, props) : LZMA::decode2(input, &out, size, uchar(props.at(0)));
    QCOMPARE(rc, expected);
}

// The coder writes to a device, with no cap on the output: a given size of 4 GiB does not cut the
// dictionary below the limit.
void TestLzma::coderHugeDictionaryRefused() {
    LZMA::LZMACoder coder;
    QSignalSpy error(&coder, &LZMA::LZMACoder::error);
    QByteArray a(16, '\x01'), b;
    QBuffer in(&a), out(&b);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QVERIFY(out.open(QIODevice::WriteOnly));
    coder.setIO(&in, &out);
    coder.setLzmaProp(40);
    // The ULL suffix is needed: 4 << 30 does not fit into an int.
    coder.setUncompressedSize(4ULL << 30);
    coder.decode2();
    // decode2() does its work during the call, so the signal can be counted right after it.
    QCOMPARE(error.count(), 1);
    QCOMPARE(error.at(0).at(0).toInt(), int(LZMA::SzErrorMem));
    // The refusal must come before anything is written to the output device.
    QVERIFY(b.isEmpty());
}

void TestLzma::lzma1RoundTrip() {
    const QByteArray input = compressibleBytes(300000);
    QByteArray stream, props;
    QCOMPARE(LZMA::encode(input, &stream, props, 5), int(LZMA::SzOk));
    // One byte for lc/lp/pb and four for the dictionary size.
    QCOMPARE(props.size(), 5);
    QCOMPARE(props.mid(1), QByteArray::fromHex("00000001"));  // 16 MiB, little-endian

    QByteArray out;
    QCOMPARE(LZMA::decode(stream, &out, quint64(input.size()), props), int(LZMA::SzOk));
    QCOMPARE(out, input);
    // Without a size the stream would need an end mark, which this encoder leaves out.
    QCOMPARE(LZMA::decode(stream, &out, LZMA::kSizeUnknown, props), int(LZMA::SzErrorData));
    // Properties of the wrong length are a parameter error, told apart from the data error above.
    QCOMPARE(LZMA::decode(stream, &out, quint64(input.size()), props.left(4)), int(LZMA::SzErrorParam));
}

void TestLzma::coderSignals() {
    QByteArray input = compressibleBytes(1 << 20);
    QByteArray packed, unpacked;
    QBuffer in(&input), out(&packed);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QVERIFY(out.open(QIODevice::WriteOnly));

    LZMA::LZMACoder coder;
    QSignalSpy done(&coder, &LZMA::LZMACoder::done);
    QSignalSpy progress(&coder, &LZMA::LZMACoder::progress);
    QSignalSpy error(&coder, &LZMA::LZMACoder::error);
    // A directly connected slot may feed the result back into the coder while the job still holds its lock.
    connect(&coder, &LZMA::LZMACoder::done, &coder, [&coder](uchar prop) { coder.setLzmaProp(prop); });
    coder.setIO(&in, &out);
    coder.encode2();
    QCOMPARE(error.count(), 0);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.at(0).at(0).value<uchar>(), uchar(0x18));
    // At least two reports are expected, the last of them 100, and the loop below checks that the
    // value does not go backwards.
    QVERIFY(progress.count() >= 2);
    QCOMPARE(progress.last().at(0).toInt(), 100);
    for (int i = 1; i < progress.count(); ++i) {
        QVERIFY(progress.at(i).at(0).toInt() >= progress.at(i - 1).at(0).toInt());
    }

    // The packed bytes become the input, and the same coder is used again with new devices.
    QBuffer in2(&packed), out2(&unpacked);
    QVERIFY(in2.open(QIODevice::ReadOnly));
    QVERIFY(out2.open(QIODevice::WriteOnly));
    coder.setIO(&in2, &out2);
    // No property is set here: the slot connected above has already stored the one reported by
    // done. The size has to be given by hand.
    coder.setUncompressedSize(quint64(input.size()));
    // Drops the signal from encoding, so the count below covers decoding alone.
    done.clear();
    coder.decode2();
    QCOMPARE(error.count(), 0);
    QCOMPARE(done.count(), 1);
    // Decoding reports 0 in place of a property. The connected slot passes that on too, so the
    // coder no longer holds 0x18.
    QCOMPARE(done.at(0).at(0).value<uchar>(), uchar(0));
    QCOMPARE(unpacked, input);
}

void TestLzma::coderRefusesWithoutSetup() {
    LZMA::LZMACoder coder;
    QSignalSpy error(&coder, &LZMA::LZMACoder::error);
    QSignalSpy done(&coder, &LZMA::LZMACoder::done);
    // The first two calls have no devices. The third, after setIO(), has devices but no size; each
    // must report one parameter error.
    coder.encode2(5);
    coder.decode2();
    QByteArray a, b;
    QBuffer in(&a), out(&b);
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    coder.setIO(&in, &out);
    coder.decode2();  // no size given
    QCOMPARE(error.count(), 3);
    for (const auto& args : error) {
        QCOMPARE(args.at(0).toInt(), int(LZMA::SzErrorParam));
    }
    // A refused job emits error without a done after it.
    QCOMPARE(done.count(), 0);
}

void TestLzma::headerParse_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("prop");
    QTest::addColumn<quint32>("size");
    // The size bytes 04 03 02 01 are read lowest first and give 0x01020304. The "xyz" behind the
    // header must not disturb parsing.
    QTest::newRow("upload") << QByteArray::fromHex("6c7a6d611804030201") + "xyz" << true << 0x18
                            << 0x01020304u;
    // 0x28 is 40, the largest valid property; 0x29 in the next row is 41 and is rejected.
    QTest::newRow("max property") << QByteArray::fromHex("6c7a6d6128ffffffff") << true << 40 << 0xFFFFFFFFu;
    QTest::newRow("property 41") << QByteArray::fromHex("6c7a6d6129ffffffff") << false << 0 << 0u;
    // Seven bytes are two fewer than a header needs.
    QTest::newRow("short") << QByteArray::fromHex("6c7a6d61180403") << false << 0 << 0u;
    // Differs from the valid upload row in the first four bytes alone.
    QTest::newRow("bad magic") << QByteArray::fromHex("4c5a4d411804030201") << false << 0 << 0u;
}

void TestLzma::headerParse() {
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(int, prop);
    QFETCH(quint32, size);
    unsigned char p = 0;
    quint32 s = 0;
    QCOMPARE(LZMA::UploadHeader::parse(data, &p, &s), ok);
    // For a rejected header the two outputs are not checked, so nothing here promises their
    // values.
    if (ok) {
        QCOMPARE(int(p), prop);
        QCOMPARE(s, size);
        // make() must give back the bytes that parse() read; cutting to kSize removes the data
        // behind the header.
        QCOMPARE(LZMA::UploadHeader::make(p, s), data.left(LZMA::UploadHeader::kSize));
    }
}

QTEST_GUILESS_MAIN(TestLzma)
#include "test_lzma.moc"
