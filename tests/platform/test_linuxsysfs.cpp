// The Linux backend's pure readers: locations from devpaths, uevent ids, and the video-control block of a
// sysfs `descriptors` file.
#include "platform/linux/SysfsUsb.h"
#include "platform/usb/UsbIds.h"

#include <QtTest>

using namespace zava::pc::platform::linuxusb;

namespace {

// A device descriptor, then configurations built from interface blocks.
QByteArray deviceDescriptor() {
    // Eighteen bytes, as the first one (0x12) says, so a configuration starts at offset 18 in the
    // bytes the tests build. The last byte says one configuration even where a test appends two:
    // finding the second means walking the bytes, not going by this count.
    return QByteArray::fromHex(
               "12010002ef0201400912010000010203"
               "0101")
        .left(18);
}

QByteArray configuration(uint8_t value, const QByteArray& body) {
    // wTotalLength counts this 9-byte header too and is split low byte first: the 115-byte body of
    // typical() gives 124, so 7c 00. The interface count stays at 2 whatever the body holds.
    const int total = 9 + body.size();
    return QByteArray::fromHex("0902") + char(total & 0xff) + char(total >> 8) + QByteArray::fromHex("02") +
           char(value) + QByteArray::fromHex("0080fa") + body;
}

QByteArray interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub) {
    return QByteArray::fromHex("0904") + char(number) + char(alt) + QByteArray::fromHex("01") + char(cls) +
           char(sub) + QByteArray::fromHex("0000");
}

// Header (UVC 1.5, wTotalLength covering the rest), camera terminal 1, processing unit 5, extension unit 6.
QByteArray classSpecific() {
    const QByteArray ct = QByteArray::fromHex(
        "122402010102000000000000000003"
        "0a0a00");
    const QByteArray pu = QByteArray::fromHex("0b240505010000027f1700");
    const QByteArray xu = QByteArray::fromHex(
        "1a240606"
        "00112233445566778899aabbccddeeff"
        "0801"
        "05"
        "01"
        "0f"
        "00");
    // The 13-byte header plus 18, 11 and 26 bytes gives 68, so wTotalLength is 44 00. Resizing a
    // unit means changing its own first byte as well, as only the total is computed.
    const QByteArray rest = ct + pu + xu;
    const int total = 13 + rest.size();
    return QByteArray::fromHex("0d24010015") + char(total & 0xff) + char(total >> 8) +
           QByteArray::fromHex(
               "006cdc02"
               "01"
               "01") +
           rest;
}

QByteArray typical() {
    const QByteArray vs = interface(1, 0, 0x0e, 0x02) + QByteArray::fromHex(
                                                            "0e2401010000810000000000"
                                                            "0001");
    return deviceDescriptor() +
           configuration(1, QByteArray::fromHex("080b00020e030000") + interface(0, 0, 0x0e, 0x01) +
                                classSpecific() + QByteArray::fromHex("0705850308000c") + vs);
}

}  // namespace

// A slot named with _data() fills the table for the slot it is named after, which QtTest runs once
// per row. The slots share no state and build their own bytes.
class TestLinuxSysfs : public QObject {
    Q_OBJECT
private slots:
    void locations_data() {
        QTest::addColumn<QByteArray>("devpath");
        // Wider than the 32-bit id, so that bus 255, 0xff100000, stays positive and cannot be
        // mistaken for -1.
        QTest::addColumn<qint64>("location");  // -1: none
        // The bus number fills the top byte and each port takes one hex digit below it, from the
        // root hub outwards: 1-2.4.1 gives 01, 2, 4, 1 and then zeros, 0x01241000.
        QTest::newRow("port on the root hub") << QByteArray("1-2") << qint64(0x01200000);
        QTest::newRow("behind two hubs") << QByteArray("1-2.4.1") << qint64(0x01241000);
        QTest::newRow("full devpath")
            << QByteArray("/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4") << qint64(0x03140000);
        QTest::newRow("root hub") << QByteArray("usb2") << qint64(0x02000000);
        // Six ports use up the 24 bits under the bus number, so a seventh level is refused below
        // rather than cut off. One hex digit per port likewise makes 15 the highest.
        QTest::newRow("six levels") << QByteArray("7-1.2.3.4.5.6") << qint64(0x07123456);
        QTest::newRow("port 15") << QByteArray("1-15") << qint64(0x01f00000);
        QTest::newRow("bus 255") << QByteArray("255-1") << qint64(0xff100000);
        QTest::newRow("seven levels") << QByteArray("1-1.1.1.1.1.1.1") << qint64(-1);
        QTest::newRow("port 16") << QByteArray("1-16") << qint64(-1);
        // Port 0 would give 0x01000000, the id of root hub usb1.
        QTest::newRow("port 0") << QByteArray("1-0") << qint64(-1);
        QTest::newRow("bus 256") << QByteArray("256-1") << qint64(-1);
        QTest::newRow("interface") << QByteArray("1-2:1.0") << qint64(-1);
        QTest::newRow("empty port") << QByteArray("1-2..3") << qint64(-1);
        QTest::newRow("not a number") << QByteArray("1-x") << qint64(-1);
        QTest::newRow("nothing") << QByteArray("") << qint64(-1);
    }
    void locations() {
        QFETCH(QByteArray, devpath);
        QFETCH(qint64, location);
        const auto got = locationIdFromDevpath(devpath);
        QCOMPARE(got ? qint64(*got) : qint64(-1), location);
    }

    void productProperty_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("vendor");  // -1: not parsed
        QTest::addColumn<int>("product");
        // The value is hex without padding, so 1 reads as 0x0001. The third field has to be there,
        // though its value is not checked here.
        QTest::newRow("leading zeros dropped") << QByteArray("1209/1/100") << 0x1209 << 0x0001;
        QTest::newRow("full width") << QByteArray("046d/0825/0012") << 0x046d << 0x0825;
        QTest::newRow("line end") << QByteArray("46d/825/12\n") << 0x046d << 0x0825;
        QTest::newRow("two fields") << QByteArray("46d/825") << -1 << -1;
        // Five hex digits exceed a 16-bit id and must fail, not be truncated to 0x2345.
        QTest::newRow("too wide") << QByteArray("12345/1/1") << -1 << -1;
        QTest::newRow("not hex") << QByteArray("xyz/1/1") << -1 << -1;
        QTest::newRow("empty field") << QByteArray("/1/1") << -1 << -1;
    }
    void productProperty() {
        QFETCH(QByteArray, value);
        QFETCH(int, vendor);
        QFETCH(int, product);
        const auto ids = parseProductProperty(value);
        QCOMPARE(ids ? int(ids->vendorId) : -1, vendor);
        QCOMPARE(ids ? int(ids->productId) : -1, product);
    }

    void typicalDescriptors() {
        const auto vc = videoControlDescriptors(typical(), 1);
        QVERIFY(vc);
        QCOMPARE(int(vc->interfaceNumber), 0);
        // The class block and the status endpoint, up to the streaming interface.
        QCOMPARE(vc->classSpecific, classSpecific() + QByteArray::fromHex("0705850308000c"));
        QCOMPARE(videoControlDescriptors(typical(), std::nullopt)->classSpecific, vc->classSpecific);
        QVERIFY(!videoControlDescriptors(typical(), 2));
        const VideoControlUnits units = videoControlUnits(vc->classSpecific);
        // Ids, not counts: one byte per unit, taken from the fourth byte of its descriptor.
        QCOMPARE(units.cameraTerminals, QByteArray("\x01"));
        QCOMPARE(units.processingUnits, QByteArray("\x05"));
        QCOMPARE(units.extensionUnits, QByteArray("\x06"));
    }

    void activeOfTwoConfigurations() {
        const QByteArray other = classSpecific().replace(char(0x06), char(0x09));
        const QByteArray bytes = deviceDescriptor() + configuration(1, interface(3, 0, 0xff, 0x00)) +
                                 configuration(2, interface(2, 0, 0x0e, 0x01) + classSpecific());
        const auto vc = videoControlDescriptors(bytes, 2);
        QVERIFY(vc);
        QCOMPARE(int(vc->interfaceNumber), 2);
        QCOMPARE(vc->classSpecific, classSpecific());
        // The first configuration has no video control.
        QVERIFY(!videoControlDescriptors(bytes, 1));
        // Without a value the search stays in the first configuration and does not go on to the
        // second, which would have matched.
        QVERIFY(!videoControlDescriptors(bytes, std::nullopt));
        Q_UNUSED(other);
    }

    void alternateSettingsAndOtherClasses() {
        // Only alternate 0 of class 14 subclass 1 is the video-control interface.
        const QByteArray bytes =
            deviceDescriptor() + configuration(1, interface(0, 1, 0x0e, 0x01) + interface(1, 0, 0x0e, 0x02) +
                                                      interface(4, 0, 0x0e, 0x01) + classSpecific());
        // The two decoys come first and miss by one field apiece, alternate 1 and subclass 2, so
        // taking the first interface of class 14 would answer 0 instead of 4.
        const auto vc = videoControlDescriptors(bytes, 1);
        QVERIFY(vc);
        QCOMPARE(int(vc->interfaceNumber), 4);
        QCOMPARE(vc->classSpecific, classSpecific());
    }

    void brokenDescriptors_data() {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray zero = typical();
        // Device 18, configuration header 9, association 8 and interface 9 put the class header's
        // bLength at offset 44. A walk stepping by 0 would never move on, and one stepping by 1
        // would land inside the same descriptor.
        zero[18 + 9 + 8 + 9] = 0;  // bLength 0 of the header
        QTest::newRow("bLength 0") << zero;
        QByteArray one = typical();
        one[18 + 9 + 8 + 9] = 1;
        QTest::newRow("bLength 1") << one;
        QByteArray longer = typical();
        longer[18 + 9 + 8 + 9] = char(0xff);
        QTest::newRow("bLength past the end") << longer;
        QByteArray total = typical();
        // wTotalLength, low byte first, becomes 65535 where 124 bytes follow the device
        // descriptor.
        total[18 + 2] = char(0xff);
        total[18 + 3] = char(0xff);
        QTest::newRow("wTotalLength past the end") << total;
        QByteArray device = typical();
        device[1] = 2;
        QTest::newRow("no device descriptor") << device;
        QTest::newRow("device descriptor only") << deviceDescriptor();
        QTest::newRow("empty") << QByteArray();
    }
    void brokenDescriptors() {
        QFETCH(QByteArray, bytes);
        QVERIFY(!videoControlDescriptors(bytes, 1));
    }

    void udevRuleNamesTheCameraIds() {
        QFile rule(QStringLiteral(QUORIX_SOURCE_DIR "/src/platform/linux/70-quorix-camera.rules"));
        QVERIFY(rule.open(QIODevice::ReadOnly));
        const QByteArray text = rule.readAll();
        // udev compares text, and sysfs prints the ids as four lower-case hex digits: number()
        // alone would turn 0x0825 into 825.
        const QByteArray vendor =
            QByteArray::number(zava::pc::platform::kCamVendorId, 16).rightJustified(4, '0');
        const QByteArray product =
            QByteArray::number(zava::pc::platform::kCamProductId, 16).rightJustified(4, '0');
        // The capture nodes (matched through their USB ancestor) and the USB device itself.
        QVERIFY(text.contains("SUBSYSTEM==\"video4linux\", ATTRS{idVendor}==\"" + vendor +
                              "\", ATTRS{idProduct}==\"" + product + "\", TAG+=\"uaccess\""));
        // "ATTR{" does not occur inside "ATTRS{", so the video4linux rule cannot satisfy this
        // check as well.
        QVERIFY(text.contains("ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"" + product +
                              "\", TAG+=\"uaccess\""));
    }

    void everyCutFailsCleanly() {
        const QByteArray full = typical();
        // Even the longest cut is shorter than wTotalLength says, so one that keeps the whole
        // video-control block has to be refused too. The message gives the length that failed.
        for (int n = 0; n < full.size(); ++n) {
            QVERIFY2(!videoControlDescriptors(full.left(n), 1), qPrintable(QString::number(n)));
        }
        QVERIFY(videoControlDescriptors(full, 1));
        // Units read from any cut stop at the cut.
        for (int n = 0; n <= classSpecific().size(); ++n) {
            // The loop includes the full 68 bytes, of which the extension unit is the last 26; a
            // shorter cut must not yield ids from beyond its end.
            const VideoControlUnits u = videoControlUnits(classSpecific().left(n));
            QVERIFY(u.extensionUnits.size() <= 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestLinuxSysfs)
#include "test_linuxsysfs.moc"
