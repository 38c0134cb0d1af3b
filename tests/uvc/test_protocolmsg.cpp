/*
 * Checks how ProtocolMsg builds, validates and numbers its frames, using fixed byte sequences as
 * the reference. The send tests fill a frame in host order and compare the bytes after conversion
 * to wire order; the receive tests feed raw bytes and expect one result code per kind of damage.
 * Rows that need a valid checksum get it from a bitwise CRC in this class, so an error in the code
 * under test can't hide itself. The counter tests cover wrap-around and concurrent use.
 */
#include "uvc/ProtocolMsg.h"

#include <QSet>
#include <QtTest>

#include <thread>
#include <vector>

using zava::pc::ProtocolMsg;
using Frame = ProtocolMsg::FrmPacket;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The parser converts the header in the buffer it is given, so the caller's bytes are no longer in
// wire order afterwards.
int check(QByteArray& bytes) {
    return ProtocolMsg::frmCheckAndParseForRecv(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

class TestProtocolMsg : public QObject {
    Q_OBJECT

private slots:
    void defaults() {
        const Frame f;
        // Host order on a little-endian machine: length 12 is stored as 0C 00 here, but goes out
        // as 00 0C in the send rows.
        const QByteArray expected = hex("AA 0C 00 12 00 00 00 00 00 E1 00 00");
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(f.bytes()), 12), expected);
        QCOMPARE(f.length(), 12);
        for (uint8_t b : f.payload) {
            QCOMPARE(int(b), 0);
        }
    }

    void send_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("seq");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("version request seq 0") << 0 << 0 << hex("AA 00 0C 12 00 00 83 F4 00 E8 80 10");
        QTest::newRow("version request seq 5") << 0 << 5 << hex("AA 00 0C 12 00 05 83 A1 00 E8 80 10");
        // Header CRC-8 reaches table entry 0x47, which differs from the textbook table.
        QTest::newRow("version 2 crc8 entry 0x47") << 2 << 0x20 << hex("AA 20 0C 12 00 20 A5 51 9B E8 80 10");
    }
    void send() {
        QFETCH(int, version);
        QFETCH(int, seq);
        QFETCH(QByteArray, wire);
        Frame f;
        f.addr = 0xE8;
        // Set and id share two bytes: set 8 in the top four bits and id 0x010 in the lower twelve
        // give 80 10 on the wire.
        f.setCmd(8, 0x010);
        f.setVersion(version);
        f.seq = uint16_t(seq);
        ProtocolMsg::frmHeaderProcessForSend(f);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(f.bytes()), 12).toHex(' '), wire.toHex(' '));
        // What was sent must pass the receive checks again.
        QByteArray back = wire;
        QCOMPARE(check(back), 0);
    }

    void receive_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("result");
        const QByteArray v0 = hex("AA 00 11 01 00 07 7C BB 00 8E 80 10 00 10 00 00 03");
        const QByteArray v2 = hex("AA 20 11 01 00 07 94 2E 1F 8E 80 10 00 10 00 00 03");
        QTest::newRow("version 0 answer") << v0 << 0;
        QTest::newRow("version 2 answer") << v2 << 0;
        QByteArray v2crc8 = v2;
        // One bit changed in byte 8 must give 4, the header result, and not the 5 of a payload
        // mismatch.
        v2crc8[8] = char(0x1E);
        QTest::newRow("version 2 header crc changed") << v2crc8 << 4;
        // Bytes 12 to 16 are the status byte and four data bytes, so five rows are made, each with
        // its lowest bit flipped.
        for (int i = 12; i < v2.size(); ++i) {
            QByteArray p = v2;
            p[i] = char(p[i] ^ 0x01);
            QTest::newRow(qPrintable(QString("version 2 payload byte %1 changed").arg(i))) << p << 5;
        }
        QByteArray v0p = v0;
        v0p[16] = 0x04;
        QTest::newRow("version 0 payload changed") << v0p << 5;
        QTest::newRow("11 bytes") << QByteArray(11, char(0xAA)) << 2;
        QTest::newRow("empty") << QByteArray() << 2;
        // These 12 bytes still carry length 17, so result 1 also shows that the head byte is
        // judged before the length.
        QByteArray bad = v0.left(12);
        bad[0] = 0x55;
        QTest::newRow("wrong head") << bad << 1;
        QTest::newRow("length 20 of 17 bytes")
            << hex("AA 00 14 01 00 07 7C BB 00 8E 80 10 00 10 00 00 03") << 3;
        // Byte 8 of a version-0 frame is not checked by itself, only through the CRC-16 that covers it.
        QTest::newRow("version 0 byte 8 covered by crc16")
            << withCrc(hex("AA 00 0C 01 00 01 00 00 55 8E 80 10")) << 0;
        QTest::newRow("length field below header")
            << withCrc(hex("AA 00 05 01 00 01 00 00 00 8E 80 10")) << 3;
        QTest::newRow("length field zero") << withCrc(hex("AA 00 00 01 00 01 00 00 00 8E 80 10")) << 3;
        // Other versions are accepted without a header check.
        QTest::newRow("version 3") << withCrc(hex("AA 30 0C 01 00 01 00 00 77 8E 80 10")) << 0;
    }
    void receive() {
        QFETCH(QByteArray, frame);
        QFETCH(int, result);
        QCOMPARE(check(frame), result);
    }

    void receiveHostOrder() {
        QByteArray bytes = hex("AA 20 11 01 00 07 94 2E 1F 8E 80 10 00 10 00 00 03");
        // Makes room for the memcpy of a whole Frame below; the parser is still told 17 bytes, the
        // real frame length.
        bytes.resize(sizeof(Frame));
        QCOMPARE(ProtocolMsg::frmCheckAndParseForRecv(reinterpret_cast<uint8_t*>(bytes.data()), 17), 0);
        Frame f;
        memcpy(&f, bytes.constData(), sizeof f);
        QCOMPARE(int(f.seq), 7);
        QCOMPARE(f.length(), 17);
        QCOMPARE(f.version(), 2);
        QCOMPARE(f.cmdSet(), 8);
        QCOMPARE(f.cmdId(), 0x010);
        QCOMPARE(int(f.crc16), 0x942E);
        QCOMPARE(int(f.status()), 0);
        // The data starts after the status byte and is little-endian: 10 00 00 03 reads as
        // 0x03000010.
        const uint32_t ver = uint32_t(f.answerData()[0]) | uint32_t(f.answerData()[1]) << 8 |
                             uint32_t(f.answerData()[2]) << 16 | uint32_t(f.answerData()[3]) << 24;
        QCOMPARE(ver, 0x03000010u);
    }

    void counter() {
        ProtocolMsg msg;
        QCOMPARE(int(msg.nextSeq()), 0);
        QCOMPARE(int(msg.nextSeq()), 1);
        QCOMPARE(int(msg.nextSeq()), 2);
        // Uses up 3 to 65534, so the next two calls show the last 16-bit value and the wrap to 0.
        for (int i = 3; i < 65535; ++i) {
            msg.nextSeq();
        }
        QCOMPARE(int(msg.nextSeq()), 65535);
        QCOMPARE(int(msg.nextSeq()), 0);
    }

    void counterThreads() {
        ProtocolMsg msg;
        constexpr int kThreads = 6;
        constexpr int kEach = 10000;  // 60000 < 65536: every number may appear once only
        std::vector<std::vector<uint16_t>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread appends to its own vector, sized beforehand, which leaves nextSeq() as
            // the one thing they share. The index is copied because the loop variable moves on.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    got[t].push_back(msg.nextSeq());
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        QSet<int> seen;
        for (const auto& v : got) {
            for (uint16_t s : v) {
                seen.insert(s);
            }
        }
        // A duplicate number would collapse in the set and leave fewer than 60000 entries.
        QCOMPARE(seen.size(), kThreads * kEach);
    }

private:
    // Fills in a valid CRC-16 the way a sender would, leaving byte 8 as it is.
    static QByteArray withCrc(QByteArray b) {
        // The checksum is taken with its own two bytes set to zero, so they must be cleared before
        // crc16() runs.
        b[6] = b[7] = 0;
        // The low four bits of byte 1 are the top of the length; the version above them is masked
        // off. The minimum keeps crc16() inside the array if the field claims more than is there.
        const int len = qMin(((b[1] & 0x0F) << 8) | uchar(b[2]), b.size());
        quint16 crc = crc16(b, len);
        b[6] = char(crc >> 8);
        b[7] = char(crc);
        return b;
    }
    // CRC-16/USB written out here, independently of the product's table.
    static quint16 crc16(const QByteArray& b, int len) {
        quint16 crc = 0xFFFF;
        for (int i = 0; i < len; ++i) {
            crc ^= uchar(b[i]);
            for (int k = 0; k < 8; ++k) {
                crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
            }
        }
        return quint16(~crc);
    }
};

QTEST_APPLESS_MAIN(TestProtocolMsg)
#include "test_protocolmsg.moc"
