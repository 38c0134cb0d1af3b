// Standard camera controls on Linux: UVC class requests to the camera terminal and the processing unit
// carried by V4L2 controls, in UVC's byte layout both ways; extension-unit requests by UVCIOC_CTRL_QUERY.
#include "FakeV4l2Io.h"
#include "platform/linux/LinuxVideoControl.h"
#include "sim/usb/SimDescriptors.h"

#include <QtTest>

#include <cerrno>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

using zava::pc::platform::LinuxVideoControl;
using zava::pc::platform::UsbDevRequest;
namespace uvc = zava::pc::platform::uvc;

namespace {

constexpr uint8_t kCt = 1;  // the camera terminal, as the camera object addresses it
constexpr uint8_t kPu = 5;  // the simulated camera's processing unit
constexpr uint8_t kXu = 6;

// A set of V4L2 controls behind a fake node, already opened. io is shared with the control under
// test, so a test can inject failures and inspect the calls while vc uses it. Tests build their
// own Fixture, which keeps an injected error or a recorded call from reaching the next one.
struct Fixture {
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    std::unique_ptr<LinuxVideoControl> vc;

    Fixture() {
        auto& c = io->controls;
        // The fields are minimum, maximum, step, default, current value and flags. Zoom's current
        // 300 differs from its default and limits, so an answer taken from the wrong field shows.
        c[V4L2_CID_ZOOM_ABSOLUTE] = {100, 500, 1, 100, 300, 0};
        c[V4L2_CID_FOCUS_ABSOLUTE] = {0, 1023, 1, 0, 511, 0};
        c[V4L2_CID_FOCUS_AUTO] = {0, 1, 1, 1, 1, 0};
        c[V4L2_CID_PAN_ABSOLUTE] = {-648000, 648000, 3600, 0, -3600, 0};
        c[V4L2_CID_TILT_ABSOLUTE] = {-324000, 324000, 3600, 0, 7200, 0};
        // Speeds are signed here, while UVC sends a direction byte and a magnitude; 200 is chosen
        // above 127 to need the magnitude's full unsigned byte.
        c[V4L2_CID_PAN_SPEED] = {-200, 200, 1, 0, 0, 0};
        c[V4L2_CID_TILT_SPEED] = {-7, 7, 1, 0, 0, 0};
        c[V4L2_CID_POWER_LINE_FREQUENCY] = {0, 3, 1, 1, 2, 0};
        c[V4L2_CID_BRIGHTNESS] = {-64, 64, 1, 0, -10, 0};
        c[V4L2_CID_CONTRAST] = {0, 95, 1, 32, 40, 0};
        // The flag on this entry and those on the two white-balance entries feed the GET_INFO rows
        // of reads_data().
        c[V4L2_CID_HUE] = {-2000, 2000, 100, 0, -300, V4L2_CTRL_FLAG_INACTIVE};
        c[V4L2_CID_HUE_AUTO] = {0, 1, 1, 0, 1, 0};
        c[V4L2_CID_SATURATION] = {0, 100, 1, 64, 70, 0};
        c[V4L2_CID_SHARPNESS] = {0, 7, 1, 3, 5, 0};
        c[V4L2_CID_WHITE_BALANCE_TEMPERATURE] = {2800, 6500, 10, 4600, 5000, V4L2_CTRL_FLAG_VOLATILE};
        c[V4L2_CID_AUTO_WHITE_BALANCE] = {0, 1, 1, 1, 0, V4L2_CTRL_FLAG_READ_ONLY};
        vc = std::make_unique<LinuxVideoControl>("/dev/video0", 0, zava::sim::SimDescriptors().build(), io);
        vc->open();
    }

    // Sends one class request and returns the byte count, or -1 when it is refused. The size of
    // data is the length requested, so a caller picks the length by sizing the buffer, and a GET
    // overwrites it in place.
    int request(uint8_t code, uint8_t unit, uint8_t selector, QByteArray& data) {
        UsbDevRequest r;
        r.bmRequestType = code == uvc::kSetCur ? uvc::kRequestTypeSet : uvc::kRequestTypeGet;
        r.bRequest = code;
        // Selector and unit sit in the high bytes: selector 0x0B gives wValue 0x0B00. The low byte
        // of wIndex stays 0, the interface number vc was built with.
        r.wValue = uint16_t(selector << 8);
        r.wIndex = uint16_t(unit << 8);
        r.wLength = uint16_t(data.size());
        r.data = reinterpret_cast<uint8_t*>(data.data());
        return vc->controlRequest(r);
    }
};

}  // namespace

// The rows hold bytes in UVC's layout and the fixture holds V4L2 values, so the tests check the
// translation between them: reads() from control to bytes, writes() from bytes to control, and
// refusals() the requests that must end in -1.
class TestV4l2Controls : public QObject {
    Q_OBJECT
private slots:
    void reads_data() {
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("selector");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("expected");
        // The expected bytes also set the length of the request. Numbers go low byte first: 100 is
        // 64 00, and 500, 0x01f4, is f4 01.
        QTest::newRow("zoom min") << int(kCt) << 0x0B << int(uvc::kGetMin) << QByteArray::fromHex("6400");
        QTest::newRow("zoom max") << int(kCt) << 0x0B << int(uvc::kGetMax) << QByteArray::fromHex("f401");
        QTest::newRow("zoom cur") << int(kCt) << 0x0B << int(uvc::kGetCur) << QByteArray::fromHex("2c01");
        QTest::newRow("focus max") << int(kCt) << 0x06 << int(uvc::kGetMax) << QByteArray::fromHex("ff03");
        QTest::newRow("focus cur") << int(kCt) << 0x06 << int(uvc::kGetCur) << QByteArray::fromHex("ff01");
        QTest::newRow("focus auto cur") << int(kCt) << 0x08 << int(uvc::kGetCur) << QByteArray::fromHex("01");
        // Pan and tilt are two V4L2 controls but one 8-byte UVC value, pan first, four signed
        // bytes apiece: -648000 is 0xfff61cc0, hence c01cf6ff.
        QTest::newRow("pan-tilt abs min") << int(kCt) << 0x0D << int(uvc::kGetMin)
                                          << QByteArray::fromHex(
                                                 "c01cf6ff"
                                                 "600efbff");
        QTest::newRow("pan-tilt abs max") << int(kCt) << 0x0D << int(uvc::kGetMax)
                                          << QByteArray::fromHex(
                                                 "40e30900"
                                                 "a0f10400");
        QTest::newRow("pan-tilt abs res") << int(kCt) << 0x0D << int(uvc::kGetRes)
                                          << QByteArray::fromHex(
                                                 "100e0000"
                                                 "100e0000");
        QTest::newRow("pan-tilt abs cur") << int(kCt) << 0x0D << int(uvc::kGetCur)
                                          << QByteArray::fromHex(
                                                 "f0f1ffff"
                                                 "201c0000");
        // Speeds above 127 keep their direction.
        QTest::newRow("pan-tilt rel max")
            << int(kCt) << 0x0E << int(uvc::kGetMax) << QByteArray::fromHex("01c80107");
        // ff c8 is direction -1 at speed 200: the minimum of -200 is sent as sign and magnitude,
        // not as a two's complement number.
        QTest::newRow("pan-tilt rel min")
            << int(kCt) << 0x0E << int(uvc::kGetMin) << QByteArray::fromHex("ffc8ff07");
        QTest::newRow("anti-flicker cur")
            << int(kPu) << 0x05 << int(uvc::kGetCur) << QByteArray::fromHex("02");
        QTest::newRow("anti-flicker def")
            << int(kPu) << 0x05 << int(uvc::kGetDef) << QByteArray::fromHex("01");
        QTest::newRow("brightness min, signed")
            << int(kPu) << 0x02 << int(uvc::kGetMin) << QByteArray::fromHex("c0ff");
        QTest::newRow("brightness cur, signed")
            << int(kPu) << 0x02 << int(uvc::kGetCur) << QByteArray::fromHex("f6ff");
        QTest::newRow("contrast cur") << int(kPu) << 0x03 << int(uvc::kGetCur) << QByteArray::fromHex("2800");
        // The fixture has no such control, so this 0 is a fixed answer. GET_INFO below reports it
        // as readable but not settable, and refusals_data() checks that setting it fails.
        QTest::newRow("contrast auto reads manual")
            << int(kPu) << 0x13 << int(uvc::kGetCur) << QByteArray::fromHex("00");
        QTest::newRow("hue cur") << int(kPu) << 0x06 << int(uvc::kGetCur) << QByteArray::fromHex("d4fe");
        QTest::newRow("hue res") << int(kPu) << 0x06 << int(uvc::kGetRes) << QByteArray::fromHex("6400");
        QTest::newRow("hue auto cur") << int(kPu) << 0x10 << int(uvc::kGetCur) << QByteArray::fromHex("01");
        QTest::newRow("saturation cur")
            << int(kPu) << 0x07 << int(uvc::kGetCur) << QByteArray::fromHex("4600");
        QTest::newRow("sharpness cur")
            << int(kPu) << 0x08 << int(uvc::kGetCur) << QByteArray::fromHex("0500");
        QTest::newRow("white balance cur")
            << int(kPu) << 0x0A << int(uvc::kGetCur) << QByteArray::fromHex("8813");
        QTest::newRow("white balance auto cur")
            << int(kPu) << 0x0B << int(uvc::kGetCur) << QByteArray::fromHex("00");
        // GET_INFO from the query flags: get and set, disabled by auto mode, auto update, read-only.
        QTest::newRow("info") << int(kCt) << 0x0B << int(uvc::kGetInfo) << QByteArray::fromHex("03");
        // Bit 0 is get, bit 1 set, bit 2 disabled by auto mode, bit 3 auto update: an inactive
        // control gives 3 + 4 = 07, a volatile one 3 + 8 = 0b, and a read-only one loses bit 1,
        // leaving 01.
        QTest::newRow("info inactive") << int(kPu) << 0x06 << int(uvc::kGetInfo) << QByteArray::fromHex("07");
        QTest::newRow("info volatile") << int(kPu) << 0x0A << int(uvc::kGetInfo) << QByteArray::fromHex("0b");
        QTest::newRow("info read-only")
            << int(kPu) << 0x0B << int(uvc::kGetInfo) << QByteArray::fromHex("01");
        QTest::newRow("info contrast auto")
            << int(kPu) << 0x13 << int(uvc::kGetInfo) << QByteArray::fromHex("01");
        // The answer to GET_LEN is two bytes long itself; it says 8 for the pair of 32-bit values.
        QTest::newRow("length") << int(kCt) << 0x0D << int(uvc::kGetLen) << QByteArray::fromHex("0800");
    }
    void reads() {
        QFETCH(int, unit);
        QFETCH(int, selector);
        QFETCH(int, code);
        QFETCH(QByteArray, expected);
        Fixture fx;
        // Filled with a byte that is in none of the expected answers, so one the control leaves
        // unwritten shows.
        QByteArray data(expected.size(), char(0x5a));
        QCOMPARE(fx.request(uint8_t(code), uint8_t(unit), uint8_t(selector), data), expected.size());
        QCOMPARE(data.toHex(), expected.toHex());
    }

    void writes_data() {
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("selector");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<int>>("cids");
        QTest::addColumn<QList<int>>("values");
        // The last two columns run in parallel: the controls expected in the call, in order, and
        // the value each one ends up with.
        QTest::newRow("zoom") << int(kCt) << 0x0B << QByteArray::fromHex("2c01")
                              << QList<int>{V4L2_CID_ZOOM_ABSOLUTE} << QList<int>{300};
        QTest::newRow("focus") << int(kCt) << 0x06 << QByteArray::fromHex("ff01")
                               << QList<int>{V4L2_CID_FOCUS_ABSOLUTE} << QList<int>{511};
        QTest::newRow("focus auto off") << int(kCt) << 0x08 << QByteArray::fromHex("00")
                                        << QList<int>{V4L2_CID_FOCUS_AUTO} << QList<int>{0};
        QTest::newRow("pan and tilt in one call")
            << int(kCt) << 0x0D
            << QByteArray::fromHex(
                   "c01cf6ff"
                   "100e0000")
            << QList<int>{V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE} << QList<int>{-648000, 3600};
        // Direction and magnitude are joined into signed speeds: 01 c8 gives 200, ff 07 gives -7.
        QTest::newRow("relative: full pan speed right, tilt down")
            << int(kCt) << 0x0E << QByteArray::fromHex("01c8ff07")
            << QList<int>{V4L2_CID_PAN_SPEED, V4L2_CID_TILT_SPEED} << QList<int>{200, -7};
        // Direction 0 stops the axis whatever speed comes with it, so the 5 must have no effect.
        QTest::newRow("relative: stop")
            << int(kCt) << 0x0E << QByteArray::fromHex("00050000")
            << QList<int>{V4L2_CID_PAN_SPEED, V4L2_CID_TILT_SPEED} << QList<int>{0, 0};
        QTest::newRow("anti-flicker") << int(kPu) << 0x05 << QByteArray::fromHex("01")
                                      << QList<int>{V4L2_CID_POWER_LINE_FREQUENCY} << QList<int>{1};
        // ffff is -1 for this signed control; the same bytes for zoom below are 65535, which ends
        // up as the maximum, 500.
        QTest::newRow("brightness, signed") << int(kPu) << 0x02 << QByteArray::fromHex("ffff")
                                            << QList<int>{V4L2_CID_BRIGHTNESS} << QList<int>{-1};
        // The driver clamps instead of refusing.
        QTest::newRow("zoom above the range") << int(kCt) << 0x0B << QByteArray::fromHex("ffff")
                                              << QList<int>{V4L2_CID_ZOOM_ABSOLUTE} << QList<int>{500};
    }
    void writes() {
        QFETCH(int, unit);
        QFETCH(int, selector);
        QFETCH(QByteArray, bytes);
        QFETCH(QList<int>, cids);
        QFETCH(QList<int>, values);
        Fixture fx;
        QCOMPARE(fx.request(uvc::kSetCur, uint8_t(unit), uint8_t(selector), bytes), bytes.size());
        // One call whatever the number of controls: pan and tilt are a single UVC value and must
        // not be split into two settings.
        QCOMPARE(fx.io->extSets.size(), 1);
        QCOMPARE(fx.io->extSets.first().size(), cids.size());
        for (int i = 0; i < cids.size(); ++i) {
            QCOMPARE(int(fx.io->extSets.first().at(i)), cids.at(i));
            QCOMPARE(fx.io->controls[uint32_t(cids.at(i))].value, values.at(i));
        }
    }

    void refusals_data() {
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("selector");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("failErrno");
        QTest::addColumn<QString>("log");
        QTest::newRow("no V4L2 counterpart") << int(kCt) << 0x04 << int(uvc::kGetCur) << 4 << 0
                                             << "No V4L2 control for the camera terminal control 0x04";
        QTest::newRow("contrast auto cannot be set")
            << int(kPu) << 0x13 << int(uvc::kSetCur) << 1 << 0
            << "No V4L2 control for the processing unit control 0x13";
        // Zoom is two bytes long, so a request for four is refused rather than padded or cut.
        QTest::newRow("wrong length") << int(kCt) << 0x0B << int(uvc::kGetCur) << 4 << 0
                                      << "Length 4 does not fit the camera terminal control 0x0b";
        QTest::newRow("ioctl fails")
            << int(kPu) << 0x05 << int(uvc::kGetCur) << 1 << EIO
            << "V4L2 get of the processing unit control 0x05 failed: Input/output error";
        // The range comes from a query and the current value from a get; the log names the one
        // that failed.
        QTest::newRow("range read fails")
            << int(kCt) << 0x0B << int(uvc::kGetMax) << 2 << ENODEV
            << "V4L2 query of the camera terminal control 0x0b failed: No such device";
        QTest::newRow("unit not declared") << 9 << 0x0B << int(uvc::kGetCur) << 2 << 0
                                           << "Unit 9 is not on the video-control interface of /dev/video0";
    }
    void refusals() {
        QFETCH(int, unit);
        QFETCH(int, selector);
        QFETCH(int, code);
        QFETCH(int, length);
        QFETCH(int, failErrno);
        QFETCH(QString, log);
        Fixture fx;
        // Set after the fixture has opened its node, so that open() cannot use the error up.
        fx.io->failNextErrno = failErrno;
        // Has to be announced before the request. escape() makes the text literal, and the pattern
        // is anchored at the start alone, so the message may go on after it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + QRegularExpression::escape(log)));
        QByteArray data(length, 0);
        QCOMPARE(fx.request(uint8_t(code), uint8_t(unit), uint8_t(selector), data), -1);
    }

    // A control can be absent in two ways: with no entry at all, or with an entry flagged
    // disabled, which V4L2 tells programs to ignore. Both must give -1.
    void missingControlCountsAsAbsent() {
        Fixture fx;
        fx.io->controls.remove(V4L2_CID_HUE);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("V4L2 query of the processing unit control 0x06"));
        QByteArray data(2, 0);
        QCOMPARE(fx.request(uvc::kGetMin, kPu, 0x06, data), -1);
        // operator[] puts back the entry removed above, with default fields, so this time the
        // control is there and the flag has to cause the refusal.
        fx.io->controls[V4L2_CID_HUE].flags = V4L2_CTRL_FLAG_DISABLED;
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("V4L2 query of the processing unit control 0x06"));
        QCOMPARE(fx.request(uvc::kGetMin, kPu, 0x06, data), -1);
    }

    void extensionUnitThroughTheUvcIoctl() {
        Fixture fx;
        QList<QByteArray> seen;
        fx.io->extensionUnit = [&](uint8_t unit, uint8_t selector, uint8_t query, uint16_t size,
                                   uint8_t* data) {
            // The arguments are recorded as one string so that a single comparison covers them;
            // the size of 60 fits in the one byte given to it.
            seen.append(QByteArray::fromHex("") + char(unit) + char(selector) + char(query) + char(size));
            // Written through the pointer the control passes, so finding 0x77 in block shows that
            // the answer gets back to the caller.
            data[0] = 0x77;
            return 0;
        };
        QByteArray block(60, 0);
        QCOMPARE(fx.request(uvc::kGetCur, kXu, 2, block), 60);
        QCOMPARE(seen.size(), 1);
        // Unit 6, selector 2, GET_CUR (0x81) and size 0x3c, which is 60.
        QCOMPARE(seen.first(), QByteArray::fromHex("0602813c"));
        QCOMPARE(uint8_t(block[0]), uint8_t(0x77));
        QVERIFY(fx.io->requests.contains(UVCIOC_CTRL_QUERY));
        // Closed: nothing reaches the node.
        fx.vc->close();
        QCOMPARE(fx.io->closes, 1);
        QCOMPARE(fx.request(uvc::kGetCur, kXu, 2, block), -1);
        // Still one: the request after close() was refused before it got to the fake.
        QCOMPARE(seen.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestV4l2Controls)
#include "test_v4l2controls.moc"
