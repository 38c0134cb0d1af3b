// The pieces of the upgrade road that need no camera: blocks, gates, segment bounds, the patch list, the
// download slots and the LZMA upload file, each against an independent reference.

#include "package/UpgradePkgPatchList.h"
#include "support/LogCapture.h"
#include "upgrade/UvcDownloadSlots.h"
#include "upgrade/UvcPatchUpgrade.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <zlib.h>

using namespace zava::pc;
namespace UB = zava::pc::UpgradeBlocks;
using UpgradeGates::Road;

// Lets Road be a test data column. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Road)

namespace {

// CRC-16/USB written out bit by bit: reflected 0x8005, init and final xor 0xFFFF.
uint16_t crc16Usb(const uint8_t* p, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            // 0xA001 is 0x8005 with its bits in reverse order, as this form shifts right and tests
            // the lowest bit. For example 3 becomes 1 ^ 0xA001 = 0xA000, and 2 just becomes 1.
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    // With no input the two xors cancel out and the result is 0.
    return uint16_t(crc ^ 0xFFFF);
}

// Kept apart from the tested code's own reader, so that a byte order mistake there can't hide
// itself. The bytes 40 00 00 00 in hex give 64.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        b[i] = char(rng.bounded(256));
    }
    return b;
}

// A stream packet as a camera builds it, CRC by zlib.
QByteArray packet(uint32_t number, const QByteArray& data, int lenField = -1) {
    // The header is 12 bytes: number at 0, CRC at 4, data length at 8, each four bytes with the
    // lowest first. The file data follows.
    QByteArray p(12, '\0');
    auto put = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            p[at + i] = char(uint8_t(v >> (8 * i)));
        }
    };
    put(0, number);
    // A negative lenField writes the true size; any other value goes into the header as given,
    // even if it doesn't fit the data.
    put(8, lenField < 0 ? uint32_t(data.size()) : uint32_t(lenField));
    p += data;
    // Has to be the last step: the CRC covers header and data with its own four bytes still zero.
    // A change made to the packet afterwards makes it invalid, which the "crc" row of slotDrops
    // uses.
    put(4, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(p.constData()), uInt(p.size()))));
    return p;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A short write counts as failure, while writing empty data succeeds because 0 == 0.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A missing file reads as empty, just like a file without content, so callers that care check
    // for existence themselves.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs `fn` on a thread of its own and waits for it; a call that never returns ends the test program, as
// nothing could stop it.
template <class Fn>
void finishes(Fn fn, int timeoutMs = 60000) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < timeoutMs) {
        QThread::msleep(5);
    }
    if (!done) {
        qFatal("the call did not return within %d ms", timeoutMs);
    }
    t.join();
}

// The segment index of each "bsdiff start" / "bsdiff successfully" line, in log order, with an "s" or "k" in
// front ("s0", "k0", "s1", ...).
QStringList segmentLines(const LogCapture& log) {
    QStringList out;
    for (const QString& m : log.all()) {
        for (const auto& [text, tag] : {std::pair<QString, QString>{"bsdiff start ", "s"},
                                        std::pair<QString, QString>{"bsdiff successfully ", "k"}}) {
            if (m.startsWith(text)) {
                out.append(tag + m.mid(text.size()).section(' ', 0, 0));
            }
        }
    }
    return out;
}

bool haveTool(const QString& tool) {
    // `command -v` exits with 0 only if the shell finds the tool. If sh itself can't be started,
    // execute() returns a negative value, which also means "not there".
    return QProcess::execute("sh", {"-c", "command -v " + tool + " >/dev/null"}) == 0;
}

}  // namespace

class TestUpgradeUnits : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    // ---- blocks
    void dataPacketLayout_data() {
        QTest::addColumn<int>("fileLen");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("n");
        QTest::newRow("first of 53") << 53 << 1 << 52;
        QTest::newRow("last of 53") << 53 << 2 << 1;
        QTest::newRow("exactly 52") << 52 << 1 << 52;
        // 52001 bytes end one byte into packet 1001: packet 1000 carries bytes 51948 to 51999, and
        // packet 1001 only byte 52000.
        QTest::newRow("1000th of 1000x52+1") << 52001 << 1000 << 52;
        QTest::newRow("tail of 1000x52+1") << 52001 << 1001 << 1;
    }
    void dataPacketLayout() {
        QFETCH(int, fileLen);
        QFETCH(int, number);
        QFETCH(int, n);
        const QByteArray file = randomBytes(fileLen, 7);
        // 8 bytes of header and room for 52 bytes of data.
        uint8_t b[60];
        // Filled with a value other than zero, so that a header byte dataPacket() forgets doesn't
        // pass as a correct zero.
        std::memset(b, 0xEE, sizeof b);
        QCOMPARE(UB::dataPacket(b, uint32_t(number), file), n);
        QCOMPARE(le32(b), uint32_t(number));
        QCOMPARE(int(b[6] | b[7] << 8), n);
        // Packet numbers start at 1, so packet 2 begins at file offset 52.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(b + 8), n), file.mid((number - 1) * 52, n));
        const uint16_t sent = uint16_t(b[4] | b[5] << 8);
        // The CRC is taken with its own two bytes set to zero, over the header and the n bytes
        // really carried: 9 bytes for a packet with n = 1, not the full 60.
        b[4] = b[5] = 0;
        QCOMPARE(sent, crc16Usb(b, 8 + n));
        QCOMPARE(UB::uploadPackets(uint64_t(fileLen)), uint32_t((fileLen + 51) / 52));
    }

    void commandBlocks() {
        // Used for all the commands in turn and never cleared, so each builder must write its own
        // terminating zero over what the one before left.
        uint8_t b[60];
        UB::renameCommand(b, 1, 0x01020304);
        QCOMPARE(int(b[0]), 3);
        QCOMPARE(int(b[1]), 1);
        // The version goes out highest byte first, unlike the lengths in the blocks below, which
        // le32() reads lowest byte first.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(b + 2), 4), QByteArray("\x01\x02\x03\x04", 4));
        // 15 characters of path, a space and the terminating zero make 17.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(b + 6), 17), QByteArray("/app/updater/fw \0", 17));

        QVERIFY(UB::bspatchCommand(b, "/app/updater/fwpt"));
        QCOMPARE(int(b[0]), 5);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(b + 1)),
                 QByteArray("/app/updater/fw#/app/updater/fw#/app/updater/fwpt#"));
        // The two fixed paths with their separators take 32 bytes, and 30 characters with theirs
        // 31 more. These 63 bytes don't fit in a block of 60, so the command is refused and not
        // cut short.
        QVERIFY(!UB::bspatchCommand(b, QByteArray(30, 'x')));

        UB::transferStart(b, true, 0x00ABCDEF, QByteArray(60, 'p'));
        QCOMPARE(int(b[0]), 4);
        QCOMPARE(le32(b + 1), 0x00ABCDEFu);
        QCOMPARE(int(b[5] | b[6] << 8), 52);
        // A long path is cut here, not refused: 51 of the 60 characters remain, from byte 7 to 57,
        // with the terminating zero at 58.
        QCOMPARE(qstrlen(reinterpret_cast<char*>(b + 7)), 51u);
        QCOMPARE(int(b[59]), 0);

        UB::downloadRequest(b, UB::DownloadStartGenerated, 0, 1234, QByteArray(50, 'q'));
        QCOMPARE(int(b[0]), 5);
        QCOMPARE(le32(b + 5), 1234u);
        QCOMPARE(le32(b + 9), 262144u);
        // The path starts at byte 13, so 46 characters reach byte 58 and the terminating zero
        // takes byte 59, the last of the block.
        QCOMPARE(qstrlen(reinterpret_cast<char*>(b + 13)), 46u);

        QVERIFY(UB::shellLine(b, UB::kShellDropCaches));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(b)),
                 QByteArray("echo 3 > /proc/sys/vm/drop_caches; free &"));
    }

    void markers_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("expected");
        // The explicit sizes, 18 and 10, take the terminating zero into the array; a marker counts
        // only with that zero directly behind it.
        QTest::newRow("upgrade") << QByteArray("010203.ZV_upgrade\0", 18) << int(UB::Marker::UpgradeSystem);
        QTest::newRow("transfer") << QByteArray("010203.ZV\0", 10) << int(UB::Marker::TransferService);
        // The buffer is zero after the x, so this is refused because of the x itself and not for
        // lack of a later zero.
        QTest::newRow("no nul") << QByteArray("010203.ZVx") << int(UB::Marker::None);
        QTest::newRow("cleared") << QByteArray() << int(UB::Marker::None);
    }
    void markers() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, expected);
        // Zeroed, so the "cleared" row, which copies nothing, tests a block of zeros.
        uint8_t b[60] = {};
        std::memcpy(b, bytes.constData(), size_t(bytes.size()));
        QCOMPARE(int(UB::marker(b)), expected);
    }

    // ---- gates
    void roads_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<uint>("pkg");
        QTest::addColumn<uint>("cam");
        QTest::addColumn<int>("systype");
        QTest::addColumn<int>("format");
        QTest::addColumn<uint>("ugprog");  // 0xFFFFFFFF: must not be read
        QTest::addColumn<Road>("road");
        QTest::newRow("too old CV500")
            << "Hi3516CV500" << 0x01000206u << 0x01000300u << 1 << 1 << 0xFFFFFFFFu << Road::TooOld;
        QTest::newRow("1.0.2.7 passes")
            << "Hi3516CV500" << 0x01000207u << 0x01000207u << 1 << 1 << 0x01011901u << Road::Differential;
        // With a new enough package the camera's own version decides next. An old camera gets a
        // different answer for systype 2 than for systype 1 in the row below.
        QTest::newRow("old camera in ugsys")
            << "Hi3516DV300" << 0x01000207u << 0x01000206u << 2 << 1 << 0xFFFFFFFFu << Road::NotInMainSystem;
        QTest::newRow("old camera") << "Hi3516DV300" << 0x01000207u << 0x01000206u << 1 << 1 << 0xFFFFFFFFu
                                    << Road::OldCamera;
        QTest::newRow("other platform whole")
            << "SSC339G" << 0x01000206u << 0x01000206u << 1 << 1 << 0x01011900u << Road::WholePackage;
        QTest::newRow("format 0 never reads")
            << "SSC339G" << 0x01000206u << 0x01000206u << 1 << 0 << 0xFFFFFFFFu << Road::Differential;
        // A version of 0 stands for a failed read. It is lower than any version that allows the
        // differential, so the whole package is taken.
        QTest::newRow("failed read takes whole")
            << "SSC339G" << 0x01020000u << 0x01020000u << 1 << 1 << 0u << Road::WholePackage;
        QTest::newRow("already in ugsys")
            << "SSC339G" << 0x01020000u << 0x01020000u << 2 << 1 << 0xFFFFFFFFu << Road::MainStageOnly;
        QTest::newRow("unknown systype")
            << "SSC339G" << 0x01020000u << 0x01020000u << 3 << 1 << 0xFFFFFFFFu << Road::UnknownSystype;
        // Only systypes 1 and 2 are known; the rows test the values on both sides of them.
        QTest::newRow("systype 0") << "SSC339G" << 0x01020000u << 0x01020000u << 0 << 1 << 0xFFFFFFFFu
                                   << Road::UnknownSystype;
    }
    void roads() {
        QFETCH(QString, platform);
        QFETCH(uint, pkg);
        QFETCH(uint, cam);
        QFETCH(int, systype);
        QFETCH(int, format);
        QFETCH(uint, ugprog);
        QFETCH(Road, road);
        bool read = false;
        // The version is passed as a callback, so the test can see whether chooseRoad() asked for
        // it at all.
        const Road got = UpgradeGates::chooseRoad(platform, pkg, cam, systype, format, [&] {
            read = true;
            return uint32_t(ugprog);
        });
        QCOMPARE(got, road);
        // Reading is checked only where it is forbidden; the other rows show it through the road
        // that the value leads to.
        if (ugprog == 0xFFFFFFFFu) {
            QVERIFY(!read);
        }
    }

    // ---- segment bounds
    void bounds_data() {
        QTest::addColumn<QList<uint32_t>>("offsets");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<uint32_t>>("bounds");
        QTest::newRow("five") << QList<uint32_t>{0x1000, 0x1400000, 0x1800000} << quint64(0x1800000) << true
                              << QList<uint32_t>{0x1000, 0x801000, 0x1001000, 0x1400000, 0x1800000};
        QTest::newRow("20 MiB") << QList<uint32_t>{20u << 20} << quint64(20u << 20) << true
                                << QList<uint32_t>{8u << 20, 16u << 20, 20u << 20};
        QTest::newRow("one 16 MiB module") << QList<uint32_t>{16u << 20} << quint64(16u << 20) << true
                                           << QList<uint32_t>{8u << 20, 16u << 20};
        QTest::newRow("exactly 8 MiB")
            << QList<uint32_t>{8u << 20} << quint64(8u << 20) << true << QList<uint32_t>{8u << 20};
        QTest::newRow("8 MiB after the first module")
            << QList<uint32_t>{0x1000, 0x801000} << quint64(0x801000) << true
            << QList<uint32_t>{0x1000, 0x801000};
        QTest::newRow("empty") << QList<uint32_t>{} << quint64(4096) << true << QList<uint32_t>{};
        QTest::newRow("equal offsets")
            << QList<uint32_t>{100, 100, 200} << quint64(200) << true << QList<uint32_t>{100, 200};
        QTest::newRow("empty module at the end")
            << QList<uint32_t>{100, 200, 200} << quint64(200) << true << QList<uint32_t>{100, 200};
        QTest::newRow("offset 0") << QList<uint32_t>{0, 200} << quint64(200) << true << QList<uint32_t>{200};
        QTest::newRow("descending") << QList<uint32_t>{5000, 3000, 9000} << quint64(9000) << false
                                    << QList<uint32_t>{};
        QTest::newRow("past size") << QList<uint32_t>{100, 9001} << quint64(9000) << false
                                   << QList<uint32_t>{};
        QTest::newRow("short of size")
            << QList<uint32_t>{100, 8000} << quint64(9000) << false << QList<uint32_t>{};
    }
    void bounds() {
        QFETCH(QList<uint32_t>, offsets);
        QFETCH(quint64, size);
        QFETCH(bool, ok);
        QFETCH(QList<uint32_t>, bounds);
        QList<uint32_t> got;
        QCOMPARE(UpgradePkgPatchList::segmentBounds(offsets, size, &got), ok);
        if (ok) {
            QCOMPARE(got, bounds);
        }
    }

    // ---- patch list
    void patchListRoundTrip() {
        if (!haveTool("python3")) {
            QSKIP("python3 not installed");
        }
        // An image with three modules that changed in places, as a camera's image against a new package.
        QByteArray oldImg = randomBytes(2 << 20, 1);
        QByteArray newImg = oldImg;
        // Flips bits in one byte out of every 4099, which makes 512 small changes spread over the
        // 2 MiB.
        for (int i = 0; i < newImg.size(); i += 4099) {
            newImg[i] = char(newImg[i] ^ 0x5A);
        }
        // Puts 5000 bytes in place of 5000, so the length stays the same; generate() refuses files
        // of different length.
        newImg.replace(700000, 5000, randomBytes(5000, 2));
        QVERIFY(writeFile(path("old.bin"), oldImg));
        QVERIFY(writeFile(path("new.bin"), newImg));
        // The last offset is the file size, as segmentBounds() requires. No span reaches 8 MiB, so
        // nothing is split and the list must hold 3 segments.
        const QList<uint32_t> offsets{300000, 1500000, uint32_t(newImg.size())};
        int points = 0;
        QVERIFY(UpgradePkgPatchList::generate(path("old.bin"), path("new.bin"), path("list.bin"), offsets, 2,
                                              [&] { ++points; }));
        // The 2 passed to generate() is the number of progress points, so the callback must have
        // run exactly twice.
        QCOMPARE(points, 2);
        const QByteArray list = readFile(path("list.bin"));
        QCOMPARE(le32(reinterpret_cast<const uint8_t*>(list.constData()) + 12), 3u);
        QProcess py;
        // The script gets the list and both images and prints "ok" when it is satisfied, so the
        // list is judged by code that shares nothing with generate().
        py.start("python3",
                 {QFINDTESTDATA("bspt_check.py"), path("list.bin"), path("old.bin"), path("new.bin")});
        QVERIFY(py.waitForFinished(120000));
        QCOMPARE(QString(py.readAllStandardOutput()).trimmed(), QString("ok"));
        // The temporary file generate() works with must be gone after success as well.
        QCOMPARE(QDir(dir.path()).entryList({"list.bin.tmp*"}).size(), 0);

        // One segment at a time gives the same bytes.
        QVERIFY(UpgradePkgPatchList::generate(path("old.bin"), path("new.bin"), path("seq.bin"), offsets, 0,
                                              nullptr, 1));
        QCOMPARE(readFile(path("seq.bin")), list);
    }

    // The lines of each segment come out together and in segment order, however the workers take them.
    void patchListLogOrder_data() {
        QTest::addColumn<int>("parallel");
        QTest::newRow("one worker") << 1;
        QTest::newRow("four workers") << 4;
    }
    void patchListLogOrder() {
        QFETCH(int, parallel);
        // Segments growing with their index: the workers take the last one first.
        const QByteArray oldImg = randomBytes(4096 + 8192 + 16384 + 32768 + 65536, 5);
        QByteArray newImg = oldImg;
        for (int i = 100; i < newImg.size(); i += 3001) {
            newImg[i] = char(newImg[i] + 1);
        }
        QVERIFY(writeFile(path("lo.bin"), oldImg));
        QVERIFY(writeFile(path("ln.bin"), newImg));
        const QList<uint32_t> offsets{4096, 12288, 28672, 61440, uint32_t(newImg.size())};
        LogCapture log;
        QVERIFY(UpgradePkgPatchList::generate(path("lo.bin"), path("ln.bin"), path("ll.bin"), offsets, 0,
                                              nullptr, parallel));
        QCOMPARE(segmentLines(log),
                 (QStringList{"s0", "k0", "s1", "k1", "s2", "k2", "s3", "k3", "s4", "k4"}));
    }

    // A segment whose patch cannot be written ends the list, whichever segments were never started by then.
    void patchListSegmentFails_data() {
        QTest::addColumn<int>("parallel");
        QTest::addColumn<QList<uint32_t>>("offsets");
        QTest::newRow("one worker, short segment 0") << 1 << QList<uint32_t>{4096, 69632, 135168};
        QTest::newRow("four workers, 4 KiB segment 0 and five longer")
            << 4 << QList<uint32_t>{4096, 69632, 135168, 200704, 266240, 331776};
    }
    void patchListSegmentFails() {
        QFETCH(int, parallel);
        QFETCH(QList<uint32_t>, offsets);
        const QByteArray img = randomBytes(int(offsets.last()), 6);
        QVERIFY(writeFile(path("fo.bin"), img));
        QVERIFY(writeFile(path("fn.bin"), img));
        // Every patch file goes into a folder that does not exist.
        const QString out = path("missing/list.bin");
        LogCapture log(LogCapture::Echo::None);
        bool ok = true;
        finishes([&] {
            ok = UpgradePkgPatchList::generate(path("fo.bin"), path("fn.bin"), out, offsets, 0, nullptr,
                                               parallel);
        });
        QVERIFY(!ok);
        QVERIFY(log.count(QtCriticalMsg, "bsdiff failed") >= 1);
        QVERIFY(!QFile::exists(out));
        // What ran is reported in segment order.
        QStringList starts = segmentLines(log);
        QVERIFY(!starts.isEmpty());
        QStringList sorted = starts;
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString& a, const QString& b) { return a.mid(1).toInt() < b.mid(1).toInt(); });
        QCOMPARE(starts, sorted);
    }

    // A stopped job starts no segment and gets its answer at once.
    void patchListStopped() {
        const QByteArray img = randomBytes(200000, 8);
        QVERIFY(writeFile(path("so.bin"), img));
        QVERIFY(writeFile(path("sn.bin"), img));
        const std::atomic<bool> stop{true};
        LogCapture log;
        bool ok = true;
        finishes([&] {
            ok = UpgradePkgPatchList::generate(path("so.bin"), path("sn.bin"), path("sl.bin"),
                                               {4096, 100000, 200000}, 0, nullptr, 2, &stop);
        });
        QVERIFY(!ok);
        QVERIFY(segmentLines(log).isEmpty());
        QVERIFY(!QFile::exists(path("sl.bin")));
        QCOMPARE(QDir(dir.path()).entryList({"sl.bin.tmp*"}).size(), 0);
    }

    void patchListEmptyOffsets() {
        QVERIFY(writeFile(path("a"), QByteArray(1000, 'a')));
        QVERIFY(UpgradePkgPatchList::generate(path("a"), path("a"), path("empty.bin"), {}, 0, nullptr));
        const QByteArray list = readFile(path("empty.bin"));
        // Without segments the list is a header alone, 64 bytes long, and its last four bytes hold
        // the CRC of the 60 before them.
        QCOMPARE(list.size(), 64);
        const auto* p = reinterpret_cast<const uint8_t*>(list.constData());
        QCOMPARE(le32(p + 4), 64u);
        QCOMPARE(le32(p + 8), 64u);
        QCOMPARE(le32(p + 12), 0u);
        QCOMPARE(le32(p + 60), uint32_t(crc32(0, p, 60)));
    }

    void patchListRefusals_data() {
        QTest::addColumn<int>("oldLen");
        QTest::addColumn<int>("newLen");
        QTest::addColumn<QList<uint32_t>>("offsets");
        QTest::addColumn<QString>("line");
        QTest::newRow("lengths differ") << 4096 << 4097 << QList<uint32_t>{4097} << "length not match";
        QTest::newRow("bad offsets") << 9000 << 9000 << QList<uint32_t>{5000, 3000, 9000}
                                     << "invalid segment offsets";
        // Old and new are unrelated random bytes, so the patch saves nothing, and with the header
        // on top the list grows beyond the 4096 bytes of the package.
        QTest::newRow("list outgrows buffer")
            << 4096 << 4096 << QList<uint32_t>{4096} << "patch list exceeds package size";
    }
    void patchListRefusals() {
        QFETCH(int, oldLen);
        QFETCH(int, newLen);
        QFETCH(QList<uint32_t>, offsets);
        QFETCH(QString, line);
        QVERIFY(writeFile(path("o"), randomBytes(oldLen, 3)));
        QVERIFY(writeFile(path("n"), randomBytes(newLen, 4)));
        // The folder is shared between rows, so a leftover file would spoil the check below that
        // nothing was written.
        QFile::remove(path("r.bin"));
        // Escaped so that the text is matched literally, and without an anchor so that it may
        // stand anywhere in the message.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QRegularExpression::escape(line)));
        QVERIFY(!UpgradePkgPatchList::generate(path("o"), path("n"), path("r.bin"), offsets, 0, nullptr));
        QVERIFY(!QFile::exists(path("r.bin")));
        QCOMPARE(QDir(dir.path()).entryList({"r.bin.tmp*"}).size(), 0);
    }

    // ---- download slots
    void slotDrops_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("line");
        const QByteArray full(100, 'd');
        const QByteArray tail(50, 't');
        // A header with no data behind it.
        QTest::newRow("12 bytes") << QByteArray(12, '\0') << "Received size is less than";
        QTest::newRow("seq 0") << packet(0, full) << "Invalid seq";
        QTest::newRow("seq past count") << packet(4, full) << "Invalid seq";
        QTest::newRow("repeat") << packet(1, full) << "Repeated pack seq";
        QTest::newRow("short middle") << packet(2, QByteArray(99, 'd')) << "Invalid seq =";
        QTest::newRow("last +1") << packet(3, QByteArray(51, 't')) << "Invalid seq =";
        QTest::newRow("last -1") << packet(3, QByteArray(49, 't')) << "Invalid seq =";
        // 300 bytes are more than the whole 250 byte download, so storing them would run past the
        // buffer.
        QTest::newRow("last beyond slot") << packet(3, QByteArray(300, 't')) << "Invalid seq =";
        // The full frame has 112 bytes. Cut to 100 it still claims 100 bytes of data but carries
        // 88.
        QTest::newRow("frame shorter than length") << packet(2, full).left(100) << "size ";
        QByteArray flipped = packet(3, tail);
        // Changes one bit of the data after the CRC was computed. Number and length still fit, so
        // only the CRC check can refuse the frame.
        flipped[20] = char(flipped[20] ^ 1);
        QTest::newRow("crc") << flipped << "Invalid crc:";
    }
    void slotDrops() {
        QFETCH(QByteArray, frame);
        QFETCH(QString, line);
        // 250 bytes in packets of 100: 100, 100, 50; packet 1 stored already.
        UvcDownloadSlots book;
        QVERIFY(book.begin(1, 250, 0, 100));
        QVERIFY(book.store(packet(1, QByteArray(100, 'd'))));
        QCOMPARE(book.scan(), 1u);
        // Taken after the scan, so any difference found later comes from the refused store().
        const UvcDownloadSlots::Snapshot before = book.snapshot();
        // Too short and repeated frames are logged as warnings, the other refusals as critical.
        // ignoreMessage() needs the right level to match.
        QTest::ignoreMessage(
            line.startsWith("Received") || line.startsWith("Repeated") ? QtWarningMsg : QtCriticalMsg,
            QRegularExpression("^" + QRegularExpression::escape(line)));
        QVERIFY(!book.store(frame));
        const UvcDownloadSlots::Snapshot after = book.snapshot();
        QCOMPARE(after.buffer, before.buffer);
        QCOMPARE(after.recvSeq, before.recvSeq);
        QCOMPARE(after.doneSeq, before.doneSeq);
    }

    void slotsAssembleOutOfOrder() {
        UvcDownloadSlots book;
        QVERIFY(!book.store(packet(1, QByteArray(10, 'x'))));  // no download yet
        const QByteArray file = randomBytes(262144 * 3 + 1, 9);
        QVERIFY(book.begin(1, uint32_t(file.size()), 0, 262144));
        QCOMPARE(book.packCount(), 4u);
        // Packet 3 comes twice and its second store() is refused, so the return value isn't
        // checked here. For packet 4 mid() stops at the end of the file and yields one byte.
        for (uint32_t k : {2u, 4u, 1u, 3u, 3u}) {
            book.store(packet(k, file.mid(int(k - 1) * 262144, 262144)));
        }
        QCOMPARE(book.scan(), 4u);
        bool ok = false;
        QCOMPARE(book.fileData(&ok), file);
        QVERIFY(ok);
    }

    void slotsRefuseHugeLengths() {
        UvcDownloadSlots book;
        QVERIFY(!book.begin(1, 3u << 30, 0, 262144));
        // A length of 0 is refused too, so there is no download without packets.
        QVERIFY(!book.begin(1, 0, 0, 262144));
        QCOMPARE(book.snapshot().buffer.size(), 0);
    }

    // ---- LZMA upload file
    void compress_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("random") << randomBytes(6000, 5);
        QTest::newRow("repetitive") << QByteArray("camera ").repeated(900);
        QTest::newRow("empty") << QByteArray();
    }
    void compress() {
        QFETCH(QByteArray, input);
        // The constructor logs this because no camera has that serial. fileCompress() works on
        // local files and needs none.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("No matched device"));
        UvcPatchUpgrade job("no-such-camera", UvcPatchUpgrade::TaskUpgrade);
        QVERIFY(writeFile(path("in"), input));
        QVERIFY(job.fileCompress(path("in"), path("in.lzma")));
        const QByteArray out = readFile(path("in.lzma"));
        QCOMPARE(out.left(4), QByteArray("lzma"));
        // The file header is 9 bytes: "lzma", this byte, and the uncompressed length with its
        // lowest byte first. The compressed data starts at offset 9.
        QCOMPARE(int(uint8_t(out[4])), 0x18);
        QCOMPARE(le32(reinterpret_cast<const uint8_t*>(out.constData()) + 5), uint32_t(input.size()));
        if (input.isEmpty()) {
            // An LZMA2 stream with no content is just its end marker, a single zero byte.
            QCOMPARE(out.mid(9), QByteArray(1, '\0'));
        }
        // Placed after the header checks, so those run even on a machine without xz.
        if (!haveTool("xz")) {
            QSKIP("xz not installed");
        }
        QVERIFY(writeFile(path("raw"), out.mid(9)));
        QProcess xz;
        // The raw data names neither its filter nor its dictionary size, so both must be given to
        // xz.
        xz.start("xz", {"--format=raw", "--lzma2=dict=16MiB", "-dc", path("raw")});
        QVERIFY(xz.waitForFinished(30000));
        QCOMPARE(xz.exitCode(), 0);
        QCOMPARE(xz.readAllStandardOutput(), input);
    }
};

// These tests need no window system, so a plain QCoreApplication is enough and they run without a
// display.
QTEST_GUILESS_MAIN(TestUpgradeUnits)
#include "test_upgrade_units.moc"
