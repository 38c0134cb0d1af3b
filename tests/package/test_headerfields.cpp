/*
 * Loads 256 header bytes into the header classes and compares what their accessors return with a
 * separate decoding of the same bytes. Each row of the table pairs an offset and a shape with a
 * reader that builds one header kind and calls one accessor. The test then makes bytes that all
 * differ, runs the reader and compares its value with the one expected() computes from the offset
 * alone. Two further tests check the magic numbers and the reach of the header checksum, using the
 * same loading helper.
 */
#include "package/CameraPackage.h"
#include "package/FirmwarePackage.h"

#include <QtTest>

#include <functional>

using zava::pc::CameraPackage;
using zava::pc::FirmwarePackage;
using zava::pc::RawHeader;

namespace {

// Where a field lies and how it reads: a little-endian u32, a 16-byte text, 16 raw bytes or a signed byte.
enum class Shape { U32, Text, Bytes16, S8 };

// 256 header bytes that all differ: the text fields take printable bytes (no terminator, so each is read
// to its end), every other byte one of the rest. A field read one byte off, or from another field's place,
// reads a different value.
QByteArray distinctHeader(const QList<int>& textOffsets) {
    // The two pools hold 256 values together, so the header size must be 256 for each value to be
    // used once.
    QByteArray raw(RawHeader::kSize, '\0');
    QList<int> printable;
    QList<int> others;
    // 0x21 to 0x7E gives 94 printable values. Zero and the space go to the other pool, so no text
    // field holds a terminator or a blank.
    for (int v = 0; v < 256; ++v) {
        (v >= 0x21 && v <= 0x7E ? printable : others).append(v);
    }
    QVector<bool> isText(RawHeader::kSize, false);
    for (int start : textOffsets) {
        for (int i = start; i < start + RawHeader::kTextSize; ++i) {
            isText[i] = true;
        }
    }
    // Text takes printable values from the front, filler falls back to them from the end, so the
    // two do not collide. With the four package texts, 64 text bytes get 0x21 to 0x60, and the 192
    // others use the 162 remaining values, then 0x7E down to 0x61.
    for (int i = 0; i < RawHeader::kSize; ++i) {
        // Both pools are large enough: at most 94 text bytes, and 162 others for the rest.
        raw[i] = char(isText[i] ? printable.takeFirst()
                                : (others.isEmpty() ? printable.takeLast() : others.takeFirst()));
    }
    return raw;
}

// Decodes the field straight from the bytes, without the header classes, so a wrong offset in a
// class cannot also shift the expected value.
QVariant expected(const QByteArray& raw, int offset, Shape shape) {
    // The step through quint8 matters where char is signed: 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the higher bytes. Bytes 00 01 02 03 at offset 0 give 0x03020100.
    const auto b = [&](int i) { return quint32(quint8(raw[offset + i])); };
    switch (shape) {
        case Shape::U32:
            return QVariant(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
        case Shape::Text:
            return QVariant(QString::fromLatin1(raw.mid(offset, 16)));
        case Shape::Bytes16:
            return QVariant(raw.mid(offset, 16));
        // In the package rows byte 104 is 0x86, which reads as -122 signed and 134 unsigned, so
        // the row tells the two apart.
        case Shape::S8:
            return QVariant(int(qint8(raw[offset])));
    }
    return QVariant();
}

// Only a pointer is handed on, with no length, so raw must hold a full header. The callers here
// pass kSize bytes.
template <class Header>
Header headerOf(const QByteArray& raw) {
    Header h;
    h.setFromBytes(raw.constData());
    return h;
}

using Reader = std::function<QVariant(const QByteArray&)>;

// Header comes first because the caller has to name it, while Fn is deduced from the lambda. The
// closure keeps its own copy of fn, so it stays usable after the row has been built.
template <class Header, class Fn>
Reader via(Fn fn) {
    return [fn](const QByteArray& raw) { return QVariant::fromValue(fn(headerOf<Header>(raw))); };
}

}  // namespace

// Both types travel through the test table as QVariant values, which needs them declared as
// metatypes, outside any namespace.
Q_DECLARE_METATYPE(Shape)
Q_DECLARE_METATYPE(Reader)

class TestHeaderFields : public QObject {
    Q_OBJECT

    using Pkg = FirmwarePackage::UgFwPkgHeader;
    using Mdl = FirmwarePackage::UgMdlPkgInfoHeader;
    using Cam = CameraPackage::UgCamPkgInfoHeader;
    using CamMdl = CameraPackage::UgCamMdlInfoHeader;

private slots:
    // Every field of the four header kinds, at the place the file format gives it.
    void fieldsAtTheirPlace_data() {
        // The names and types of these columns must match the QFETCH lines in
        // fieldsAtTheirPlace().
        QTest::addColumn<QList<int>>("textOffsets");
        QTest::addColumn<int>("offset");
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<Reader>("read");

        // Starts of product, branch, platform and status. Their 64 bytes must be marked as text so
        // that no zero byte ends a string early.
        const QList<int> pkgText = {16, 32, 72, 88};
        const QList<int> none;
        QTest::newRow("package magic")
            << pkgText << 0 << Shape::U32 << Reader(via<Pkg>([](const Pkg& h) { return h.magic(); }));
        QTest::newRow("package header length")
            << pkgText << 4 << Shape::U32 << Reader(via<Pkg>([](const Pkg& h) { return h.hdrLen(); }));
        QTest::newRow("package total size")
            << pkgText << 8 << Shape::U32 << Reader(via<Pkg>([](const Pkg& h) { return h.totalSize(); }));
        QTest::newRow("package module count")
            << pkgText << 12 << Shape::U32 << Reader(via<Pkg>([](const Pkg& h) { return h.moduleCount(); }));
        QTest::newRow("package product")
            << pkgText << 16 << Shape::Text << Reader(via<Pkg>([](const Pkg& h) { return h.product(); }));
        QTest::newRow("package branch")
            << pkgText << 32 << Shape::Text << Reader(via<Pkg>([](const Pkg& h) { return h.branch(); }));
        QTest::newRow("package version")
            << pkgText << 48 << Shape::U32 << Reader(via<Pkg>([](const Pkg& h) { return h.version(); }));
        QTest::newRow("package md5") << pkgText << 56 << Shape::Bytes16
                                     << Reader(via<Pkg>([](const Pkg& h) { return h.md5(); }));
        QTest::newRow("package platform")
            << pkgText << 72 << Shape::Text << Reader(via<Pkg>([](const Pkg& h) { return h.platform(); }));
        QTest::newRow("package status")
            << pkgText << 88 << Shape::Text << Reader(via<Pkg>([](const Pkg& h) { return h.status(); }));
        // The cast to int gives the same variant type that expected() builds for a signed byte.
        QTest::newRow("package soc version")
            << pkgText << 104 << Shape::S8
            << Reader(via<Pkg>([](const Pkg& h) { return int(h.socVersion()); }));
        // No checksum is computed for these bytes, so the accessor has to return the stored four
        // bytes as they are.
        QTest::newRow("package crc") << pkgText << 252 << Shape::U32
                                     << Reader(via<Pkg>([](const Pkg& h) { return h.storedCrc(); }));
        QTest::newRow("module id") << none << 0 << Shape::U32
                                   << Reader(via<Mdl>([](const Mdl& h) { return h.id(); }));
        QTest::newRow("module size") << none << 4 << Shape::U32
                                     << Reader(via<Mdl>([](const Mdl& h) { return h.size(); }));
        QTest::newRow("module offset")
            << none << 8 << Shape::U32 << Reader(via<Mdl>([](const Mdl& h) { return h.offset(); }));
        QTest::newRow("module crc32")
            << none << 68 << Shape::U32 << Reader(via<Mdl>([](const Mdl& h) { return h.crc(); }));
        QTest::newRow("module md5") << none << 72 << Shape::Bytes16
                                    << Reader(via<Mdl>([](const Mdl& h) { return h.md5(); }));
        QTest::newRow("module piece offset")
            << none << 152 << Shape::U32 << Reader(via<Mdl>([](const Mdl& h) { return h.pieceOffset(); }));
        QTest::newRow("module piece length")
            << none << 156 << Shape::U32 << Reader(via<Mdl>([](const Mdl& h) { return h.pieceLength(); }));
        QTest::newRow("camera magic")
            << none << 0 << Shape::U32 << Reader(via<Cam>([](const Cam& h) { return h.magic(); }));
        QTest::newRow("camera header length")
            << none << 4 << Shape::U32 << Reader(via<Cam>([](const Cam& h) { return h.hdrLen(); }));
        QTest::newRow("camera total size")
            << none << 8 << Shape::U32 << Reader(via<Cam>([](const Cam& h) { return h.totalSize(); }));
        QTest::newRow("camera module count")
            << none << 12 << Shape::U32 << Reader(via<Cam>([](const Cam& h) { return h.moduleCount(); }));
        QTest::newRow("camera md5") << none << 20 << Shape::Bytes16
                                    << Reader(via<Cam>([](const Cam& h) { return h.md5(); }));
        QTest::newRow("camera module id")
            << none << 0 << Shape::U32 << Reader(via<CamMdl>([](const CamMdl& h) { return h.id(); }));
        QTest::newRow("camera module size")
            << none << 4 << Shape::U32 << Reader(via<CamMdl>([](const CamMdl& h) { return h.size(); }));
        QTest::newRow("camera module offset")
            << none << 8 << Shape::U32 << Reader(via<CamMdl>([](const CamMdl& h) { return h.offset(); }));
        // The camera module header has its MD5 at 68, where the package's module header has a CRC,
        // with its MD5 at 72.
        QTest::newRow("camera module md5")
            << none << 68 << Shape::Bytes16 << Reader(via<CamMdl>([](const CamMdl& h) { return h.md5(); }));
    }
    void fieldsAtTheirPlace() {
        QFETCH(QList<int>, textOffsets);
        QFETCH(int, offset);
        QFETCH(Shape, shape);
        QFETCH(Reader, read);
        const QByteArray raw = distinctHeader(textOffsets);
        // If any value occurred twice, a field read from the wrong place could still match, so the
        // premise is checked for each row.
        QCOMPARE(QSet<char>(raw.begin(), raw.end()).size(), 256);
        const QVariant got = read(raw);
        const QVariant want = expected(raw, offset, shape);
        // Numbers compare as decimal text, for example 50462976 for the package magic.
        QCOMPARE(got.toString(), want.toString());
        // Raw digests need the comparison as bytes, since turning them into text can merge
        // different invalid sequences.
        QCOMPARE(got.toByteArray(), want.toByteArray());
    }

    // The magic numbers as the files carry them.
    void magicBytes() {
        QByteArray raw(RawHeader::kSize, '\0');
        // Read as little-endian, these bytes are 0xAB20EC98.
        raw.replace(0, 4, QByteArray::fromHex("98ec20ab"));
        QCOMPARE(headerOf<Pkg>(raw).magic(), Pkg::kMagic);
        // The four letters overwrite the earlier magic and read as 0x43414D41. The rest of the
        // header stays zero.
        raw.replace(0, 4, "AMAC");
        QCOMPARE(headerOf<Cam>(raw).magic(), Cam::kMagic);
    }

    // The checksum covers bytes 0 to 251, every one of them.
    void crcCoversEveryByte() {
        const QByteArray raw = distinctHeader({});
        Pkg h = headerOf<Pkg>(raw);
        h.updateCrc();
        QVERIFY(h.crcValid());
        for (int i = 0; i < RawHeader::kCrcOffset; ++i) {
            // Each round starts from a fresh copy, so exactly one bit differs. A CRC detects every
            // single-bit change, so a header that still passes would mean the byte is not covered.
            QByteArray changed = h.toByteArray();
            changed[i] = char(changed[i] ^ 0x01);
            QVERIFY2(!headerOf<Pkg>(changed).crcValid(), qPrintable(QString::number(i)));
        }
        // Here the covered bytes stay intact and only the stored checksum changes, which must be
        // refused as well.
        QByteArray crcOnly = h.toByteArray();
        crcOnly[RawHeader::kCrcOffset] = char(crcOnly[RawHeader::kCrcOffset] ^ 0x01);
        QVERIFY(!headerOf<Pkg>(crcOnly).crcValid());
    }
};

QTEST_APPLESS_MAIN(TestHeaderFields)
#include "test_headerfields.moc"
