/*
 * Compares the helpers in Util with independent references: zlib, bit-at-a-time CRC loops, the
 * md5sum program, getifaddrs and Qt's own word wrap. A 5000-byte file of seeded random data is
 * written once before the tests and then read through separate QFile objects, while the same bytes
 * in memory give the expected values. Where a failure is expected, its warning is announced before
 * the call. The delay tests use queued calls to see whether events were delivered during a wait.
 */
#include "comm/Util.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>
#include <QtTest>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>
#include <zlib.h>

using zava::pc::Util;

namespace {

// The same seed gives the same bytes on each run, so a failing case can be repeated.
QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) {
        b[i] = char(gen.bounded(256));
    }
    return b;
}

quint32 zlibCrc(const QByteArray& b) {
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(b.constData()), uInt(b.size())));
}

// Bit-at-a-time references, independent of the tables.
quint16 crc16Usb(const QByteArray& b) {
    // The register starts at all ones and is inverted at the end, so empty input gives 0, as the
    // "empty" row of checkValues expects.
    quint16 c = 0xFFFF;
    for (char ch : b) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k) {
            // Works from the low bit up, so the polynomial is in its bit-reversed form.
            c = (c & 1) ? quint16((c >> 1) ^ 0xA001) : quint16(c >> 1);
        }
    }
    // The operand is promoted to int before the inversion; the cast cuts the result back to 16
    // bits.
    return quint16(~c);
}

// Computes one table entry by shifting the byte out from the high bit. For 0x01, seven shifts give
// 0x80, and the eighth drops that bit and leaves 0x07.
quint8 crc8Poly07(quint8 v) {
    for (int k = 0; k < 8; ++k) {
        v = (v & 0x80) ? quint8((v << 1) ^ 0x07) : quint8(v << 1);
    }
    return v;
}

const quint8* u8(const QByteArray& b) {
    return reinterpret_cast<const quint8*>(b.constData());
}

// Pipes the data through md5sum and returns the 32 hex digits. The result is empty if the program
// can't be started.
QByteArray md5sumOf(const QByteArray& data) {
    QProcess p;
    p.start("md5sum", QStringList());
    if (!p.waitForStarted()) {
        return QByteArray();
    }
    p.write(data);
    // md5sum reads until the end of its input, so without this it would not print a digest before
    // the timeout.
    p.closeWriteChannel();
    p.waitForFinished(30000);
    // The digest comes first in the output; what follows it is cut off.
    return p.readAllStandardOutput().left(32);
}

// Collects the IPv4 addresses of interfaces that are up. Being a set, it has neither order nor
// duplicates.
QSet<QString> ipv4FromLibc() {
    QSet<QString> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface entry may have no address at all, so the null check must come before the
        // family is read.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) != 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            out.insert(QString::fromLatin1(text));
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

class TestUtil : public QObject {
    Q_OBJECT

    QByteArray fileData_;
    QTemporaryFile file_;

private slots:
    void initTestCase() {
        // 5000 bytes are two blocks of 2048 and a rest of 904, so the range tests can end below,
        // on and above a block edge.
        fileData_ = randomBytes(5000, 7);
        QVERIFY(file_.open());
        QCOMPARE(file_.write(fileData_), qint64(fileData_.size()));
        // Closing flushes the data, so other QFile objects opened by name see it. The file itself
        // stays until file_ is destroyed.
        file_.close();
    }

    void checkValues_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<uint>("crc32v");
        QTest::addColumn<uint>("crc16v");
        QTest::addColumn<uint>("crc8v");
        QTest::newRow("empty") << QByteArray() << 0u << 0u << 0u;
        QTest::newRow("abc") << QByteArray("abc") << 0x352441C2u << 0xA8B6u << 0x5Fu;
        // The usual check string for CRCs, so these values pin the variant of each one without
        // relying on the references above.
        QTest::newRow("digits") << QByteArray("123456789") << 0xCBF43926u << 0xB4C8u << 0xF4u;
        // The patched entry 0x47: the plain polynomial table would give 0xD2.
        QTest::newRow("0x47") << QByteArray("\x47") << zlibCrc("\x47") << uint(crc16Usb("\x47")) << 0x0Du;
    }
    void checkValues() {
        QFETCH(QByteArray, input);
        QFETCH(uint, crc32v);
        QFETCH(uint, crc16v);
        QFETCH(uint, crc8v);
        QCOMPARE(Util::crc32ForBuf(input.constData(), quint32(input.size())), quint32(crc32v));
        QCOMPARE(uint(Util::crc16ForBuf(u8(input), quint32(input.size()))), crc16v);
        QCOMPARE(uint(Util::crc8ForBuf(u8(input), quint32(input.size()))), crc8v);
    }

    void crc32AgainstZlib_data() {
        QTest::addColumn<QByteArray>("input");
        QByteArray all(256, 0);
        for (int i = 0; i < 256; ++i) {
            all[i] = char(i);
        }
        QTest::newRow("every byte value") << all;
        QTest::newRow("1 MiB random") << randomBytes(1 << 20, 1);
        QTest::newRow("odd length") << randomBytes(2049, 2);
    }
    void crc32AgainstZlib() {
        QFETCH(QByteArray, input);
        const quint32 expect = zlibCrc(input);
        QCOMPARE(Util::crc32ForBuf(input.constData(), quint32(input.size())), expect);
        // The step functions in two halves give the same value.
        const int half = input.size() / 2;
        // For 2049 bytes the halves are 1024 and 1025 long, so the running value is carried over
        // an uneven split.
        quint32 v = Util::crc32Update(input.constData(), quint32(half), Util::crc32Init());
        // An update with no bytes must leave the running value as it is.
        v = Util::crc32Update(input.constData() + half, 0, v);
        v = Util::crc32Update(input.constData() + half, quint32(input.size() - half), v);
        QCOMPARE(Util::crc32Final(v), expect);
    }

    void crc32ForFileRanges_data() {
        QTest::addColumn<uint>("offset");
        QTest::addColumn<uint>("length");
        QTest::addColumn<bool>("preOpened");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("sliceLen");  // expected bytes covered; -1 = rest from offset
        QTest::newRow("whole") << 0u << 0u << false << true << -1;
        QTest::newRow("whole, open device") << 0u << 0u << true << true << -1;
        QTest::newRow("one piece less one") << 0u << 2047u << false << true << 2047;
        QTest::newRow("one piece") << 1u << 2048u << true << true << 2048;
        QTest::newRow("one piece and one") << 3u << 2049u << false << true << 2049;
        // 4097 bytes are two blocks of 2048 and one more byte.
        QTest::newRow("across pieces") << 100u << 4097u << true << true << 4097;
        QTest::newRow("zero length from offset is the rest") << 10u << 0u << false << true << -1;
        QTest::newRow("to the last byte") << 4990u << 10u << false << true << 10;
        QTest::newRow("past the end") << 4990u << 100u << false << false << 0;
        QTest::newRow("offset past the end") << 6000u << 0u << true << false << 0;
        // An offset equal to the file size is still valid and covers no bytes, so the CRC is 0
        // with success; offset 6000 above also gives 0, but as a failure. Only the flag tells them
        // apart.
        QTest::newRow("offset at the end") << 5000u << 0u << false << true << 0;
    }
    void crc32ForFileRanges() {
        QFETCH(uint, offset);
        QFETCH(uint, length);
        QFETCH(bool, preOpened);
        QFETCH(bool, ok);
        QFETCH(int, sliceLen);
        QFile f(file_.fileName());
        if (preOpened) {
            QVERIFY(f.open(QIODevice::ReadOnly));
        }
        if (!ok) {
            // Must be set up before the call. The test also fails if the warning never comes.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^crc32ForFile: range not readable"));
        }
        // Starts as the opposite of the expected value, so the comparison passes only if the
        // function really wrote the flag.
        bool gotOk = !ok;
        const quint32 crc = Util::crc32ForFile(&f, offset, length, &gotOk);
        QCOMPARE(gotOk, ok);
        // The device is handed back as it came: one that was open stays open, and one that was
        // closed is closed again.
        QCOMPARE(f.isOpen(), preOpened);
        if (ok) {
            QCOMPARE(crc, zlibCrc(fileData_.mid(int(offset), sliceLen)));
        } else {
            QCOMPARE(crc, 0u);
        }
    }

    void crc32ForFileUnopenable() {
        QFile missing(file_.fileName() + ".missing");
        bool ok = true;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^crc32ForFile: cannot open device"));
        QCOMPARE(Util::crc32ForFile(&missing, 0, 0, &ok), 0u);
        QVERIFY(!ok);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^md5ForFile: cannot open device"));
        // A failure gives an empty array, unlike the digest of no data, which has 16 bytes.
        QVERIFY(Util::md5ForFile(&missing, 0).isEmpty());
    }

    void crc16AgainstBitwise() {
        const quint8 high[8] = {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
        const quint8 low[8] = {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(Util::crc16_high_tab[i], high[i]);
            QCOMPARE(Util::crc16_low_tab[i], low[i]);
        }
        QRandomGenerator gen(3);
        for (int i = 0; i < 200; ++i) {
            // Lengths run from 1 to 300; the empty case is covered by checkValues.
            const QByteArray b = randomBytes(1 + gen.bounded(300), gen.generate());
            QCOMPARE(Util::crc16ForBuf(u8(b), quint32(b.size())), crc16Usb(b));
        }
    }

    void crc8Table() {
        for (int i = 0; i < 256; ++i) {
            // Entry 0x47 is the one place where the table departs from the polynomial.
            // Regenerating the table from the polynomial would break this check.
            const quint8 expect = i == 0x47 ? 0x0D : crc8Poly07(quint8(i));
            QCOMPARE(Util::crc8_table[i], expect);
        }
        QCOMPARE(crc8Poly07(0x47), quint8(0xD2));
    }

    void versions_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("packed");
        // Parts are packed by shifting the value left 8 bits and adding the next part: 3 *
        // 16777216 + 16 = 50331664.
        QTest::newRow("four parts") << "3.0.0.16" << 50331664u;
        QTest::newRow("three parts") << "3.0.0" << 196608u;
        QTest::newRow("first part shifted out") << "1.2.3.4.5" << 33752069u;
        // Parts are added, not combined with OR: (1 << 8) + 256 is 512, while OR would give 256.
        QTest::newRow("part above a byte") << "1.256" << 512u;
        QTest::newRow("negative part") << "1.-1" << 255u;
        QTest::newRow("empty") << "" << 0u;
        QTest::newRow("no number") << "abc" << 0u;
        // An empty part counts as 0 but still takes its 8 bits: 1 * 65536 + 0 + 2.
        QTest::newRow("empty parts") << "1..2" << 65538u;
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
        QTest::newRow("big part wraps, not zero") << "4294967297" << 1u;
        QTest::newRow("top version") << "255.255.255.255" << 0xFFFFFFFFu;
    }
    void versions() {
        QFETCH(QString, text);
        QFETCH(uint, packed);
        QCOMPARE(Util::verStrToUint(text), quint32(packed));
    }

    void versionRoundTrip() {
        QCOMPARE(Util::verUintToStr(50331664), QString("3.0.0.16"));
        QRandomGenerator gen(4);
        for (int i = 0; i < 1000; ++i) {
            const QString v = QString("%1.%2.%3.%4")
                                  .arg(gen.bounded(256))
                                  .arg(gen.bounded(256))
                                  .arg(gen.bounded(256))
                                  .arg(gen.bounded(256));
            // The round trip holds here because there are four parts, each from 0 to 255; shorter
            // or larger ones don't come back as the same text.
            QCOMPARE(Util::verUintToStr(Util::verStrToUint(v)), v);
        }
    }

    void md5Ranges_data() {
        QTest::addColumn<uint>("offset");
        QTest::addColumn<int>("length");
        QTest::newRow("nothing") << 0u << 0;
        QTest::newRow("negative is nothing") << 5u << -3;
        QTest::newRow("one piece") << 0u << 2048;
        // Takes bytes 2047 and 2048, one on each side of the block edge.
        QTest::newRow("across a piece") << 2047u << 2;
        QTest::newRow("three pieces") << 1u << 4999;
        QTest::newRow("tail") << 4000u << 1000;
    }
    void md5Ranges() {
        QFETCH(uint, offset);
        QFETCH(int, length);
        // mid() reads a negative length as "to the end", but md5ForFile must hash nothing for it,
        // so the length is raised to 0.
        const QByteArray slice = fileData_.mid(int(offset), qMax(length, 0));
        const QByteArray expect = md5sumOf(slice);
        // Stops here if md5sum gave no digest, before its output is used as the reference.
        QCOMPARE(expect.size(), 32);
        QFile f(file_.fileName());
        QCOMPARE(Util::md5ForFile(&f, offset, length).toHex(), expect);
        QVERIFY(!f.isOpen());
        if (length == 0) {
            QCOMPARE(expect, QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
        }
    }

    void md5WholeAndRunningHash() {
        QFile f(file_.fileName());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(Util::md5ForFile(&f, 0).toHex(), md5sumOf(fileData_));
        // The device is still open from the call above, which read to its end, so the helper has
        // to seek to the offset by itself.
        QCOMPARE(Util::md5ForFile(&f, 4321).toHex(), md5sumOf(fileData_.mid(4321)));
        QVERIFY(f.isOpen());

        // The third form neither resets nor finishes the caller's hash.
        QCryptographicHash hash(QCryptographicHash::Md5);
        hash.addData("head");
        QVERIFY(Util::md5ForFile(&f, 10, 3000, hash));
        hash.addData("x");
        // The digest matches only if the 3000 bytes were added between "head" and "x" in one
        // running hash.
        QCOMPARE(hash.result().toHex(), md5sumOf("head" + fileData_.mid(10, 3000) + "x"));
    }

    void md5PastTheEndFails() {
        QFile f(file_.fileName());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^md5ForFile: range not readable"));
        QVERIFY(Util::md5ForFile(&f, 4990, 100).isEmpty());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^md5ForFile: range not readable"));
        // 5001 is one past the file size, so even a request for "the rest" fails. Offset 0 of the
        // empty buffer below equals its size and succeeds.
        QVERIFY(Util::md5ForFile(&f, 5001).isEmpty());
        QByteArray nothing;
        QBuffer empty(&nothing);
        QCOMPARE(Util::md5ForFile(&empty, 0).toHex(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }

    void hostAddresses() {
        const QStringList ips = Util::getLocalIpList();
        // Compared as sets, because the order of the list and any repeated address don't matter
        // here.
        QCOMPARE(QSet<QString>(ips.begin(), ips.end()), ipv4FromLibc());
        QVERIFY(ips.contains("127.0.0.1"));
        QStringList cut;
        for (const QString& ip : ips) {
            cut << ip.section('.', 0, 2);
        }
        QCOMPARE(Util::getLocalIpSegs(), cut);
    }

    void delayProcessesEvents() {
        bool ran = false;
        // The call is only queued, and this function doesn't return to the event loop before the
        // check, so it can run only if delayMs processes events.
        QMetaObject::invokeMethod(
            this, [&ran] { ran = true; }, Qt::QueuedConnection);
        QElapsedTimer t;
        t.start();
        Util::delayMs(300, 100);
        QVERIFY(t.elapsed() >= 300);
        QVERIFY(ran);
    }

    // A wait inside the handler of a queued call must also deliver calls that were queued before that
    // handler started (the device list waits this way while later hot-plug reports are already queued).
    void delayInsideQueuedHandlerSeesEarlierEvents() {
        bool second = false;
        bool seenDuringWait = false;
        QEventLoop loop;
        QMetaObject::invokeMethod(
            this,
            [&] {
                Util::delayMs(150, 100);
                // Taken before the handler returns. The second call would be delivered afterwards
                // anyway, so checking it later would prove nothing.
                seenDuringWait = second;
                loop.quit();
            },
            Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            this, [&second] { second = true; }, Qt::QueuedConnection);
        // Ends the loop after 10 seconds if the handler never gets to quit it, so the test can't
        // hang there.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(seenDuringWait);
    }

    void delayNonPositiveReturnsAtOnce_data() {
        QTest::addColumn<int>("ms");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -5;
    }
    void delayNonPositiveReturnsAtOnce() {
        QFETCH(int, ms);
        bool ran = false;
        QMetaObject::invokeMethod(
            this, [&ran] { ran = true; }, Qt::QueuedConnection);
        Util::delayMs(ms, 100);
        QVERIFY(!ran);  // no pass ran at all
        // Lets the pending call arrive while ran still exists, since the lambda holds a reference
        // to it. It also shows that the call was queued, not lost.
        QTRY_VERIFY(ran);
    }

    void delayInThreadWithoutEventLoop() {
        qint64 elapsed = 0;
        std::thread th([&elapsed] {
            QElapsedTimer t;
            t.start();
            Util::delayMs(120, 100);
            elapsed = t.elapsed();
        });
        // The join comes before the read, so elapsed is fully written and needs no lock.
        th.join();
        QVERIFY(elapsed >= 120);
    }

    void textHeight_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("lines");
        QTest::newRow("empty") << "" << 200 << 1;
        QTest::newRow("two paragraphs") << "a\nb" << 200 << 2;
        // Two line ends separate three empty paragraphs, and each one counts as a line.
        QTest::newRow("only line ends") << "\n\n" << 200 << 3;
        QTest::newRow("short text, wide label") << "Firmware is up to date" << 1000 << 1;
        // Width -1 is a marker: textHeight() replaces it with a width measured from the current
        // font, so the row doesn't depend on font size.
        QTest::newRow("one word per line") << "aaaa bbbb cccc" << -1 << 3;
        // A word wider than the label is not split, so it still counts as one line.
        QTest::newRow("one long word is one line") << "abcdefghijklmnopqrstuvwxyz" << -1 << 1;
    }
    void textHeight() {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, lines);
        const QFontMetrics fm(QGuiApplication::font());
        if (width < 0) {
            // Room for one word and its blank, not for two words.
            width = fm.horizontalAdvance("aaaa bb");
        }
        QCOMPARE(Util::calculateTextHeight(text, fm, width), lines);
    }

    // For plain words the count matches Qt's own word wrap.
    void textHeightMatchesWordWrap_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 80;
        QTest::newRow("medium") << 150;
        QTest::newRow("wide") << 300;
    }
    void textHeightMatchesWordWrap() {
        QFETCH(int, width);
        const QString text =
            "The new firmware improves tracking speed and fixes a fault in the gimbal preset recall after "
            "a "
            "restart.";
        const QFontMetrics fm(QGuiApplication::font());
        // The rectangle is far taller than the text, so only the width limits the layout. Dividing
        // the wrapped height by the line spacing gives the number of lines.
        const int qtLines =
            fm.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, text).height() / fm.lineSpacing();
        QCOMPARE(Util::calculateTextHeight(text, fm, width), qtLines);
    }

    // Narrow widths, wide characters, hyphens, leading blanks and a literal ellipsis: every call ends and
    // stays within one line per character and paragraph.
    void textHeightAlwaysEnds() {
        const QFontMetrics fm(QGuiApplication::font());
        const QStringList texts = {QString::fromUtf8("\u56fa-\u4ef6\u5347\u7ea7"),
                                   "x-y",
                                   "supercalifragilistic expialidocious antidisestablishmentarianism",
                                   "   leading blanks then words",
                                   QString::fromUtf8("ends with \u2026 ellipsis"),
                                   QString::fromUtf8("\u2026"),
                                   "a-b-c-d-e-f-g-h",
                                   QString::fromUtf8("\u56fa\u4ef6 mixed \u5347\u7ea7-text\nsecond")};
        for (const QString& text : texts) {
            // For "x-y" the bound is 3 + 0 + 1 = 4 lines. More would mean that the wrapping counts
            // lines without using up text.
            const int bound = text.size() + text.count('\n') + 1;
            // Starts at 0, where no visible character fits, so the loop in the helper must still
            // move on. If it doesn't, this test never finishes.
            for (int width = 0; width <= 60; ++width) {
                const int n = Util::calculateTextHeight(text, fm, width);
                QVERIFY2(n >= 1 && n <= bound,
                         qPrintable(QString("%1 at %2: %3").arg(text).arg(width).arg(n)));
            }
        }
    }

    void findHidDeviceIsEmpty() { QVERIFY(Util::findHidDevice().isEmpty()); }
};

// Font metrics need a GUI application object, so the variant without a GUI can't be used here.
QTEST_MAIN(TestUtil)
#include "test_util.moc"
