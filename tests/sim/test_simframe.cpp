/*
 * Checks the frame codec and its two checksums against fixed byte strings. Known fields must
 * encode to the listed bytes and decode back, and damaged frames must be refused with one
 * particular verdict. The data slots fill the rows and the slot of the same name without the
 * suffix runs once per row. The last test builds an answer from a request and compares it with the
 * same bytes that the decode rows use.
 */
#include "sim/SimCrc.h"
#include "sim/SimFrame.h"

#include <QtTest>

using namespace zava::sim;

class TestSimFrame : public QObject {
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void decode_data();
    void decode();
    void checksums_data();
    void checksums();
    void response();
};

static QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

void TestSimFrame::encode_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("seq");
    QTest::addColumn<QByteArray>("wire");
    // Byte 3 is the total length (0x0C = 12) and bytes 4 and 5 the sequence number, high byte
    // first. The last two bytes pack set and id: set 8 and id 0x010 give 80 10.
    QTest::newRow("version request seq 0") << 0 << 0 << hex("AA 00 0C 12 00 00 83 F4 00 E8 80 10");
    QTest::newRow("version request seq 5") << 0 << 5 << hex("AA 00 0C 12 00 05 83 A1 00 E8 80 10");
    // Header checksum through table index 0x47, the entry that differs from the plain CRC-8 table.
    QTest::newRow("version 2 through entry 0x47") << 2 << 0x20 << hex("AA 20 0C 12 00 20 A5 51 9B E8 80 10");
}

void TestSimFrame::encode() {
    QFETCH(int, version);
    QFETCH(int, seq);
    QFETCH(QByteArray, wire);
    SimFrame f;
    f.version = uint8_t(version);
    f.flags = 0x12;
    f.seq = uint16_t(seq);
    f.addr = 0xE8;
    f.set = 8;
    f.id = 0x010;
    QCOMPARE(f.encode().toHex(' '), wire.toHex(' '));
    SimFrame back;
    QCOMPARE(SimFrame::decode(wire, &back), SimFrame::Valid);
    QCOMPARE(back.seq, uint16_t(seq));
    QCOMPARE(back.version, uint8_t(version));
}

void TestSimFrame::decode_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("size");  // -1: all
    QTest::addColumn<int>("check");

    const QByteArray v0 = hex("AA 00 11 01 00 07 7C BB 00 8E 80 10 00 10 00 00 03");
    const QByteArray v2 = hex("AA 20 11 01 00 07 94 2E 1F 8E 80 10 00 10 00 00 03");
    QTest::newRow("version 0 answer") << v0 << -1 << int(SimFrame::Valid);
    QTest::newRow("version 2 answer") << v2 << -1 << int(SimFrame::Valid);
    QByteArray b = v2;
    // The true header checksum is 0x1F. The row expects the CRC-8 verdict, so a decoder that
    // reports the CRC-16 first would fail it.
    b[8] = char(0x1E);
    QTest::newRow("version 2, header checksum changed") << b << -1 << int(SimFrame::BadCrc8);
    b = v2;
    b[15] = char(0x01);
    QTest::newRow("version 2, payload changed") << b << -1 << int(SimFrame::BadCrc16);
    QTest::newRow("11 bytes") << hex("AA 00 0C 12 00 00 83 F4 00 E8 80") << -1 << int(SimFrame::TooShort);
    QTest::newRow("head 0x55") << hex("55 00 0C 12 00 00 83 F4 00 E8 80 10") << -1 << int(SimFrame::BadHead);
    QTest::newRow("length 20, 17 bytes")
        << hex("AA 00 14 01 00 07 00 00 00 8E 80 10 00 10 00 00 03") << -1 << int(SimFrame::BadLength);
    // A version-0 frame carries whatever byte 8 holds, as long as the CRC-16 covers it.
    b = v0;
    b[8] = char(0x55);
    // The CRC-16 is computed with its own two bytes at zero, then stored high byte first. Leaving
    // the old value in place would give a different sum.
    b[6] = b[7] = 0;
    const uint16_t crc = SimCrc::crc16(b);
    b[6] = char(crc >> 8);
    b[7] = char(crc);
    QTest::newRow("version 0, byte 8 set, CRC over it") << b << -1 << int(SimFrame::Valid);
    // Length 5 with a CRC-16 that matches those five bytes: still refused.
    b = hex("AA 00 05 01 00 00 00 00 00 8E 80 10");
    // The sum is made to match, so the length check alone can account for the refusal.
    const uint16_t crc5 = SimCrc::crc16(reinterpret_cast<const uint8_t*>(b.constData()), 5);
    b[6] = char(crc5 >> 8);
    b[7] = char(crc5);
    QTest::newRow("length below the header") << b << -1 << int(SimFrame::BadLength);
    QTest::newRow("60 zero bytes") << QByteArray(60, '\0') << -1 << int(SimFrame::BadHead);
}

void TestSimFrame::decode() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, check);
    SimFrame f;
    QCOMPARE(int(SimFrame::decode(bytes, &f)), check);
    if (check == SimFrame::Valid && bytes.size() == 17) {
        QCOMPARE(f.seq, uint16_t(7));
        QCOMPARE(f.set, uint8_t(8));
        QCOMPARE(f.id, uint16_t(0x010));
        QCOMPARE(f.addr, uint8_t(0x8E));
        QVERIFY(f.isResponse());
        QCOMPARE(f.payload, hex("00 10 00 00 03"));
    }
}

void TestSimFrame::checksums_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("crc16");
    QTest::addColumn<int>("crc8");
    // CRC-16/USB check value; CRC-8 of "123456789" with the altered table equals the plain value 0xF4 because
    // the string never reaches index 0x47.
    QTest::newRow("check string") << QByteArray("123456789") << 0xB4C8 << 0xF4;
    // A single byte steps through one table entry, so the result is the entry itself. The -1 tells
    // checksums() to skip the CRC-16.
    QTest::newRow("index 0x47") << QByteArray(1, char(0x47)) << -1 << 0x0D;
    // CRC-16/USB starts at 0xFFFF and inverts at the end, so no input gives 0.
    QTest::newRow("empty") << QByteArray() << 0x0000 << 0x00;
}

void TestSimFrame::checksums() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, crc16);
    QFETCH(int, crc8);
    if (crc16 >= 0) {
        QCOMPARE(int(SimCrc::crc16(bytes)), crc16);
    }
    QCOMPARE(int(SimCrc::crc8(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size())), crc8);
}

void TestSimFrame::response() {
    SimFrame request;
    request.flags = 0x12;
    request.seq = 7;
    request.addr = 0xE8;
    request.set = 8;
    request.id = 0x010;
    // The answer swaps the address nibbles (0xE8 to 0x8E), keeps seq, set and id, and carries one
    // zero byte before the four given ones: 12 + 1 + 4 = 17 = 0x11.
    const SimFrame answer = SimFrame::response(request, 8, 0, hex("10 00 00 03"));
    QCOMPARE(answer.encode().toHex(' '),
             hex("AA 00 11 01 00 07 7C BB 00 8E 80 10 00 10 00 00 03").toHex(' '));
}

QTEST_GUILESS_MAIN(TestSimFrame)
#include "test_simframe.moc"
