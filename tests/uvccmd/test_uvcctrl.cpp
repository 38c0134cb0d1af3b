/*
 * Tests the camera control calls of UvcDevice against a simulated camera, comparing the requests
 * that reach the camera, the bytes they carry and the values handed back. Each test that needs a
 * camera builds its own CamFixture, starts it, makes calls through fx.dev and then reads fx.cam's
 * trace and rejects, so cached ranges, injected faults and traces do not leak from one row to the
 * next. One reference table pins the selector numbers, and one list of calls with their expected
 * requests serves both the plain wire test and the test of controls the camera does not advertise.
 */
#include "sim/SimFaults.h"
#include "support/CamFixture.h"
#include "uvc/UvcCommandHelpers.h"
#include "uvc/UvcControlTable.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

using namespace uvccmdtest;
using zava::pc::kUvcControlBits;
using zava::pc::kUvcControlTable;
using zava::pc::UvcCtrlSelectorType;
using zava::pc::UvcUTCtrlRequest;
using zava::sim::SimTransferFault;

namespace {

constexpr int kCtId = 1;
constexpr int kPuId = 5;  // the simulated camera's processing unit is not the usual 2

// UVC 1.5, tables: (unit 1 terminal / 2 processing, selector, length, bmControls bit).
const int kReference[39][4] = {
    {1, 0x01, 1, 0},  {1, 0x02, 1, 1},  {1, 0x03, 1, 2},  {1, 0x04, 4, 3},   {1, 0x05, 1, 4},
    {1, 0x06, 2, 5},  {1, 0x07, 2, 6},  {1, 0x12, 1, 19}, {1, 0x08, 1, 17},  {1, 0x09, 2, 7},
    {1, 0x0a, 1, 8},  {1, 0x0b, 2, 9},  {1, 0x0c, 3, 10}, {1, 0x0d, 8, 11},  {1, 0x0e, 4, 12},
    {1, 0x0f, 2, 13}, {1, 0x10, 2, 14}, {1, 0x11, 1, 18}, {1, 0x13, 12, 20}, {1, 0x14, 10, 21},
    {2, 0x01, 2, 8},  {2, 0x02, 2, 0},  {2, 0x03, 2, 1},  {2, 0x13, 1, 18},  {2, 0x04, 2, 9},
    {2, 0x05, 1, 10}, {2, 0x06, 2, 2},  {2, 0x10, 1, 11}, {2, 0x07, 2, 3},   {2, 0x08, 2, 4},
    {2, 0x09, 2, 5},  {2, 0x0a, 2, 6},  {2, 0x0b, 1, 12}, {2, 0x0c, 4, 7},   {2, 0x0d, 1, 13},
    {2, 0x0e, 2, 14}, {2, 0x0f, 2, 15}, {2, 0x11, 1, 16}, {2, 0x12, 1, 17},
};

// One request as the camera saw it: bRequest, unit id, selector, wLength.
using Wire = std::array<int, 4>;

// One device call with the requests it must cause. The call is wrapped so that 0 means success and
// -1 failure, whatever the wrapped method returns, which lets one test body run them all.
struct WireCase {
    const char* name;
    std::function<int(UvcDevice&)> call;
    // When true, wire() reads the four ranges beforehand and clears the trace, so requests lists
    // just what the call itself sends. unadvertisedControls() ignores this flag and calls with
    // empty caches, which is why range reads turn up in its expectations.
    bool rangesCached;  // else the call reads its range first
    // Compared as an ordered list: a minimum must come before its maximum, and a value before its
    // auto switch. An extra, missing or swapped request fails the test.
    QList<Wire> requests;
};

// UVC request codes: GET_CUR, SET_CUR, GET_MIN and GET_MAX. The tests below also write them as
// plain hex.
constexpr int kCur = 0x81, kSet = 0x01, kMin = 0x82, kMax = 0x83;

// The list is built once and returned by reference, so begin() and end() taken from separate calls
// belong to the same list, as the search in unadvertisedControls() requires. The names are lookup
// keys there and row names in wire_data(), so renaming one here means renaming it in the rows that
// use it.
const QList<WireCase>& wireCases() {
    static const QList<WireCase> cases = {
        {"cameraZoomRangeGet",
         [](UvcDevice& d) { return d.cameraZoomRangeGet() ? 0 : -1; },
         false,
         {{kMin, kCtId, 0x0B, 2}, {kMax, kCtId, 0x0B, 2}}},
        {"cameraFocusRangeGet",
         [](UvcDevice& d) { return d.cameraFocusRangeGet() ? 0 : -1; },
         false,
         {{kMin, kCtId, 0x06, 2}, {kMax, kCtId, 0x06, 2}}},
        {"uvcPanTiltRangeAbsGet",
         [](UvcDevice& d) { return d.uvcPanTiltRangeAbsGet() ? 0 : -1; },
         false,
         {{kMin, kCtId, 0x0D, 8}, {kMax, kCtId, 0x0D, 8}}},
        {"uvcPanTiltRangeRelGet",
         [](UvcDevice& d) { return d.uvcPanTiltRangeRelGet() ? 0 : -1; },
         false,
         {{kMin, kCtId, 0x0E, 4}, {kMax, kCtId, 0x0E, 4}}},
        {"cameraGetZoomRatio",
         [](UvcDevice& d) { return d.cameraGetZoomRatio() < 0 ? -1 : 0; },
         true,
         {{kCur, kCtId, 0x0B, 2}}},
        {"cameraSetZoomRatio",
         [](UvcDevice& d) { return d.cameraSetZoomRatio(1.5, 0, 0); },
         true,
         {{kSet, kCtId, 0x0B, 2}}},
        {"cameraSetAntiFlicker",
         [](UvcDevice& d) { return d.cameraSetAntiFlicker(1); },
         true,
         {{kSet, kPuId, 0x05, 1}}},
        {"cameraGetAntiFlicker",
         [](UvcDevice& d) { return d.cameraGetAntiFlicker() < 0 ? -1 : 0; },
         true,
         {{kCur, kPuId, 0x05, 1}}},
        {"cameraSetAutoFocus",
         [](UvcDevice& d) { return d.cameraSetAutoFocus(true); },
         true,
         {{kSet, kCtId, 0x08, 1}}},
        {"cameraGetAutoFocus",
         [](UvcDevice& d) { return d.cameraGetAutoFocus() < 0 ? -1 : 0; },
         true,
         {{kCur, kCtId, 0x08, 1}}},
        {"cameraSetFocusRatio",
         [](UvcDevice& d) { return d.cameraSetFocusRatio(10); },
         true,
         {{kSet, kCtId, 0x06, 2}}},
        {"cameraGetFocusRatio",
         [](UvcDevice& d) {
             uint8_t af = 0;
             return d.cameraGetFocusRatio(&af) < 0 ? -1 : 0;
         },
         true,
         {{kCur, kCtId, 0x06, 2}, {kCur, kCtId, 0x08, 1}}},
        {"uvcPanTiltAbsoluteControl",
         [](UvcDevice& d) { return d.uvcPanTiltAbsoluteControl(1, 1); },
         true,
         {{kSet, kCtId, 0x0D, 8}}},
        {"uvcPanTiltRelativeControl",
         [](UvcDevice& d) { return d.uvcPanTiltRelativeControl(0.5, 0.5); },
         true,
         {{kSet, kCtId, 0x0E, 4}}},
        {"uvcWhiteBalanceTemperatureControlGet",
         [](UvcDevice& d) {
             bool a;
             int v;
             return d.uvcWhiteBalanceTemperatureControlGet(a, v);
         },
         true,
         {{kCur, kPuId, 0x0A, 2}, {kCur, kPuId, 0x0B, 1}}},
        {"uvcBrightnessControlGet",
         [](UvcDevice& d) {
             int v;
             return d.uvcBrightnessControlGet(v);
         },
         true,
         {{kCur, kPuId, 0x02, 2}}},
        {"uvcContrastControlGet",
         [](UvcDevice& d) {
             bool a;
             int v;
             return d.uvcContrastControlGet(a, v);
         },
         true,
         {{kCur, kPuId, 0x03, 2}, {kCur, kPuId, 0x13, 1}}},
        {"uvcSaturationControlGet",
         [](UvcDevice& d) {
             int v;
             return d.uvcSaturationControlGet(v);
         },
         true,
         {{kCur, kPuId, 0x07, 2}}},
        {"uvcSharpnessControlGet",
         [](UvcDevice& d) {
             int v;
             return d.uvcSharpnessControlGet(v);
         },
         true,
         {{kCur, kPuId, 0x08, 2}}},
        {"uvcHueControlGet",
         [](UvcDevice& d) {
             bool a;
             int v;
             return d.uvcHueControlGet(a, v);
         },
         true,
         {{kCur, kPuId, 0x06, 2}, {kCur, kPuId, 0x10, 1}}},
        {"uvcPanTiltAbsoluteControlGet",
         [](UvcDevice& d) {
             int32_t p, t;
             return d.uvcPanTiltAbsoluteControlGet(p, t);
         },
         true,
         {{kCur, kCtId, 0x0D, 8}}},
    };
    return cases;
}

// A camera whose camera terminal and processing unit advertise these bmControls (hex).
bool startWithBitmaps(CamFixture& fx, const QByteArray& ct, const QByteArray& pu) {
    // The bitmaps are captured by value because the fixture keeps the function after this one's
    // arguments may be gone. The tweak has to be set before start(). In the hex strings the lowest
    // byte comes first, so "000002" sets bit 17: bit 1 of the third byte.
    fx.tweak = [ct, pu](SimCameraConfig& c) {
        c.descriptors.cameraControls = QByteArray::fromHex(ct);
        c.descriptors.processingControls = QByteArray::fromHex(pu);
    };
    return fx.start();
}

int count(const QList<SimTraceEntry>& t, uint8_t bRequest) {
    return int(
        std::count_if(t.begin(), t.end(), [&](const SimTraceEntry& e) { return e.bRequest == bRequest; }));
}

}  // namespace

// QtTest runs the private slots as tests and calls a slot ending in _data first to supply the rows
// for the slot it is named after. The test body then runs once for each row.
class TestUvcCtrl : public QObject {
    Q_OBJECT
private slots:
    // Row order matters as much as content, because control indexes are used directly as row
    // numbers: rows 0 to 19 belong to the terminal and rows 20 to 38 to the processing unit.
    // Inserting a row in the middle would shift the indexes after it.
    void controlTable() {
        for (int i = 0; i < 39; ++i) {
            QCOMPARE(int(kUvcControlTable[i][0]), kReference[i][0]);
            QCOMPARE(int(kUvcControlTable[i][1]), kReference[i][1]);
            QCOMPARE(int(kUvcControlTable[i][2]), kReference[i][2]);
            QCOMPARE(kUvcControlBits[i], kReference[i][3]);
        }
        // Row 39 is the end marker. Its unit 3, selector of all ones and bit -1 match no row of
        // the reference table.
        QCOMPARE(kUvcControlTable[39][0], 3u);
        QCOMPARE(kUvcControlTable[39][1], 0xFFFFFFFFu);
        QCOMPARE(kUvcControlBits[39], -1);
    }

    void unitIdByIndex_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("unit");
        QTest::newRow("19 terminal") << 19 << kCtId;
        QTest::newRow("20 processing") << 20 << kPuId;
        QTest::newRow("38 processing") << 38 << kPuId;
    }
    // The table's unit column holds a kind (1 or 2), not the id to send. Index 20 has kind 2 but
    // must go out to unit 5, so a device that sent the table value unchanged would fail here. The
    // rows 19 and 20 sit on either side of the change from terminal to processing unit.
    void unitIdByIndex() {
        QFETCH(int, index);
        QFETCH(int, unit);
        CamFixture fx;
        QVERIFY(fx.start());
        UvcUTCtrlRequest v;
        fx.dev->getValueForControl(&v, UvcCtrlSelectorType(index));
        const QList<SimTraceEntry> t = fx.cam->trace();
        QCOMPARE(t.size(), 1);
        QCOMPARE(int(t[0].unitId), unit);
        QCOMPARE(int(t[0].selector), kReference[index][1]);
        QCOMPARE(int(t[0].wLength), kReference[index][2]);
        QCOMPARE(int(t[0].bRequest), 0x81);
        // The end marker must be refused before anything is sent, so the trace still holds the
        // single earlier request.
        QVERIFY(!fx.dev->getValueForControl(&v, zava::pc::UvcCtrlEnd));
        QCOMPARE(fx.cam->trace().size(), 1);
    }

    // An empty bitmap counts as "available", while a bitmap that is there but has the bit clear
    // counts as "not available". A bit past the end is also unavailable: "ffff" covers bits 0 to
    // 15, so bit 17 of row 38 is not there. The end row stays unavailable even with empty bitmaps.
    void controlIsAvailable_data() {
        QTest::addColumn<QByteArray>("ct");
        QTest::addColumn<QByteArray>("pu");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("available");
        QTest::newRow("brightness, empty bitmap") << QByteArray("0a0a00") << QByteArray() << 21 << true;
        QTest::newRow("brightness, 01 00") << QByteArray("0a0a00") << QByteArray("0100") << 21 << true;
        QTest::newRow("brightness, 00 00") << QByteArray("0a0a00") << QByteArray("0000") << 21 << false;
        QTest::newRow("bit 17 beyond 2 bytes") << QByteArray("0a0a00") << QByteArray("ffff") << 38 << false;
        QTest::newRow("focus auto, bit 17 of 3 bytes")
            << QByteArray("000002") << QByteArray("ffff") << 8 << true;
        QTest::newRow("end row") << QByteArray() << QByteArray() << 39 << false;
    }
    void controlIsAvailable() {
        QFETCH(QByteArray, ct);
        QFETCH(QByteArray, pu);
        QFETCH(int, index);
        QFETCH(bool, available);
        CamFixture fx;
        QVERIFY(startWithBitmaps(fx, ct, pu));
        QCOMPARE(fx.dev->controlIsAvailable(UvcCtrlSelectorType(index)), available);
    }

    // A control the camera does not advertise is refused by the camera itself (a stall): the call fails at
    // once, or goes on without an optional auto switch, and the camera answers the next request.
    void unadvertisedControls_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("ct");
        QTest::addColumn<QByteArray>("pu");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("refused");  // "bRequest unit selector" as the camera refused them
        // The full bitmaps; each row clears what it wants refused. "2a1a02" sets bits 1, 3, 5, 9,
        // 11, 12 and 17, so "0a1a02" drops bit 5, focus. "7f1f04" sets bits 0 to 6, 8 to 12 and
        // 18, so "7f1f" drops bit 18, contrast auto, by being one byte shorter.
        const QByteArray ct = "2a1a02";
        const QByteArray pu = "7f1f04";
        QTest::newRow("focus ratio, no focus")
            << "cameraSetFocusRatio" << QByteArray("0a1a02") << pu << -1 << QStringList{"82 1 06"};
        QTest::newRow("auto focus read, no focus auto")
            << "cameraGetAutoFocus" << QByteArray("2a1a00") << pu << -1 << QStringList{"81 1 08"};
        // Two refusals are expected: the call first tries to read the focus range, carries on when
        // that fails, and then has its write of the auto switch refused. The failed write gives
        // the -1.
        QTest::newRow("auto focus set, neither")
            << "cameraSetAutoFocus" << QByteArray("0a1a00") << pu << -1 << QStringList{"82 1 06", "01 1 08"};
        QTest::newRow("relative pan-tilt, not advertised")
            << "uvcPanTiltRelativeControl" << QByteArray("2a0a02") << pu << -1 << QStringList{"82 1 0e"};
        // A missing auto switch is an error for hue but not for contrast in the next row, which
        // returns 0. Both are refused the same way by the camera; the difference lies in the
        // device call.
        QTest::newRow("hue, no hue auto")
            << "uvcHueControlGet" << ct << QByteArray("7f1704") << -1 << QStringList{"81 5 10"};
        QTest::newRow("contrast, no contrast auto")
            << "uvcContrastControlGet" << ct << QByteArray("7f1f") << 0 << QStringList{"81 5 13"};
        QTest::newRow("brightness, not advertised")
            << "uvcBrightnessControlGet" << ct << QByteArray("7e1f04") << -1 << QStringList{"81 5 02"};
    }
    void unadvertisedControls() {
        QFETCH(QString, call);
        QFETCH(QByteArray, ct);
        QFETCH(QByteArray, pu);
        QFETCH(int, result);
        QFETCH(QStringList, refused);
        CamFixture fx;
        QVERIFY(startWithBitmaps(fx, ct, pu));
        const auto wc = std::find_if(wireCases().begin(), wireCases().end(),
                                     [&](const WireCase& c) { return call == QLatin1String(c.name); });
        QVERIFY(wc != wireCases().end());
        // No range has been read yet, so a call that needs one asks for its minimum first. With
        // that refused, the focus ratio and relative pan-tilt calls stop there, and neither a
        // maximum nor a write is seen among the refusals.
        QCOMPARE(wc->call(*fx.dev), result);
        QStringList seen;
        for (const SimTraceEntry& e : fx.cam->trace()) {
            // Refused requests stay in the trace, marked by the start of their note. They are
            // rewritten as two hex digits, the unit id and two hex digits, for example "82 1 06",
            // to match the strings in the rows.
            if (e.note.startsWith(QLatin1String("rejected: "))) {
                QCOMPARE(e.result, -1);
                seen.append(QStringLiteral("%1 %2 %3")
                                .arg(e.bRequest, 2, 16, QLatin1Char('0'))
                                .arg(e.unitId)
                                .arg(e.selector, 2, 16, QLatin1Char('0')));
            }
        }
        QCOMPARE(seen, refused);
        QCOMPARE(fx.cam->rejects().size(), refused.size());
        // The camera keeps no such control and still answers an advertised one.
        const int ctUnit = int(zava::sim::SimUnit::CameraTerminal);
        const int puUnit = int(zava::sim::SimUnit::ProcessingUnit);
        // The strings carry the unit id from the wire (1 or 5), but the camera's control map is
        // keyed by SimUnit, so the id is translated before the lookup.
        for (const QString& r : refused) {
            const int unit = r.section(' ', 1, 1).toInt() == kPuId ? puUnit : ctUnit;
            const uint8_t selector = uint8_t(r.section(' ', 2, 2).toInt(nullptr, 16));
            QVERIFY(!fx.state([&](SimCommandState& s) { return s.controls.count({unit, selector}) > 0; }));
        }
        // Zoom is bit 9, which every terminal bitmap in the rows keeps set. Ratio 1.5 becomes 100
        // + 0.5 * 400 = 300, or 0x012C, stored low byte first as "2c01". The unchanged reject
        // count then shows that the earlier refusals did not spoil later requests.
        QCOMPARE(fx.dev->cameraSetZoomRatio(1.5, 0, 0), 0);
        const QByteArray zoom = fx.state([&](SimCommandState& s) {
            return s.controls.at({ctUnit, uint8_t(0x0B)}).cur;
        });
        QCOMPARE(zoom.toHex(), QByteArray("2c01"));
        QCOMPARE(fx.cam->rejects().size(), refused.size());
    }

    void wire_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < wireCases().size(); ++i) {
            QTest::newRow(wireCases().at(i).name) << i;
        }
    }
    void wire() {
        QFETCH(int, index);
        const WireCase& c = wireCases().at(index);
        CamFixture fx;
        QVERIFY(fx.start());
        // Fill the caches through the same four calls the device offers, then clear the trace so
        // these reads are not counted as part of the call under test.
        if (c.rangesCached) {
            QVERIFY(fx.dev->cameraZoomRangeGet());
            QVERIFY(fx.dev->cameraFocusRangeGet());
            QVERIFY(fx.dev->uvcPanTiltRangeAbsGet());
            QVERIFY(fx.dev->uvcPanTiltRangeRelGet());
            fx.cam->clearTrace();
        }
        QCOMPARE(c.call(*fx.dev), 0);
        QList<Wire> seen;
        for (const SimTraceEntry& e : fx.cam->trace()) {
            // The trace can hold entries of other kinds; just control writes and reads are
            // compared.
            if (e.kind != SimTraceEntry::Kind::Set && e.kind != SimTraceEntry::Kind::Get) {
                continue;
            }
            // 0x21 is a class request to an interface from host to device, and 0xA1 is the same
            // from device to host. The direction has to agree with the request code.
            QCOMPARE(int(e.bmRequestType), e.bRequest == kSet ? 0x21 : 0xA1);
            QCOMPARE(int(e.interfaceNumber), 1);
            seen.append({int(e.bRequest), int(e.unitId), int(e.selector), int(e.wLength)});
        }
        QCOMPARE(seen, c.requests);
        QVERIFY2(fx.cam->rejects().isEmpty(), qPrintable(fx.cam->rejects().join("; ")));
    }

    void capabilitiesAndRanges() {
        CamFixture fx;
        QVERIFY(fx.start());
        uint8_t info = 0;
        QVERIFY(fx.dev->capabilitiesForControl(&info, zava::pc::UvcCtZoomAbsolute));
        // In the UVC info byte, bit 0 means the control can be read and bit 1 that it can be
        // written, so 3 means both.
        QCOMPARE(int(info), 0x03);
        UvcUTCtrlRequest min, max, res, def;
        QVERIFY(fx.dev->getLowHighValueStepSizeDefaultValueForControl(
            &min, &max, &res, &def, zava::pc::UvcPuWhiteBalanceTemperature));
        QCOMPARE(int(min.data[0] | min.data[1] << 8), 2800);
        QCOMPARE(int(max.data[0] | max.data[1] << 8), 6500);
        QCOMPARE(int(res.data[0]), 10);
        QCOMPARE(int(def.data[0] | def.data[1] << 8), 4600);
        // A failed minimum ends the pair without asking for the maximum.
        fx.cam->clearTrace();
        // The fault is aimed at selector 0x0A, white balance temperature. A transfer with a short
        // count must be treated as a failure, just like one that fails outright.
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::ShortCount, SimTransferFault::Direction::Get, 0x0A, 0, 1, 1});
        QVERIFY(!fx.dev->getLowHighValueStepSizeDefaultValueForControl(
            &min, &max, nullptr, nullptr, zava::pc::UvcPuWhiteBalanceTemperature));
        QCOMPARE(count(fx.cam->trace(), 0x83), 0);
        // 9 differs from the 3 read earlier, so finding it unchanged shows that a failed read does
        // not write to the output.
        info = 9;
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Get, 0x0B, 0, 1, 0});
        QVERIFY(!fx.dev->capabilitiesForControl(&info, zava::pc::UvcCtZoomAbsolute));
        QCOMPARE(int(info), 9);
    }

    // The camera's zoom runs from 100 to 500 and is mapped to 0 to 100 with halves rounded up: 102
    // gives 2 * 100 / 400 = 0.5, so 1, and 110 gives 2.5, so 3. Values outside the range are
    // limited to its ends.
    void zoomMath_data() {
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("normalized");
        QTest::newRow("middle") << 300 << 50;
        QTest::newRow("below the range") << 99 << 0;
        QTest::newRow("above the range") << 600 << 100;
        QTest::newRow("half rounds up") << 102 << 1;
        QTest::newRow("2.5 rounds up") << 110 << 3;
        QTest::newRow("99.5 counts as 100") << 498 << 100;
    }
    void zoomMath() {
        QFETCH(int, zoom);
        QFETCH(int, normalized);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->normalizedZoom(zoom), normalized);
    }

    // Halves go towards positive infinity, not away from zero: 2.5 gives 3 but -2.5 gives -2.
    // Rounding away from zero, as std::round does, would fail the negative rows.
    void roundingHalvesUp_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<qlonglong>("rounded");
        QTest::newRow("2.5") << 2.5 << 3LL;
        QTest::newRow("-2.5") << -2.5 << -2LL;
        QTest::newRow("-0.5") << -0.5 << 0LL;
        QTest::newRow("-0.51") << -0.51 << -1LL;
        QTest::newRow("just below a half") << 0.49999999 << 0LL;
        // These values do not fit in 64 bits, and converting such a double directly is undefined
        // in C++. The helper must limit them to the ends of the range and turn NaN into 0.
        QTest::newRow("huge") << 1e300 << qlonglong(std::numeric_limits<int64_t>::max());
        QTest::newRow("huge negative") << -1e300 << qlonglong(std::numeric_limits<int64_t>::min());
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0LL;
    }
    void roundingHalvesUp() {
        QFETCH(double, value);
        QFETCH(qlonglong, rounded);
        QCOMPARE(qlonglong(zava::pc::UvcCommandHelpers::roundHalfUp(value)), rounded);
    }

    // The value written is 100 + (ratio - 1) * 400, rounded and then kept within 100 to 500. Ratio
    // 1.004 gives 101.6 and so 102, 3.0 would give 900 and is limited to 500, and NaN ends up at
    // the bottom.
    void zoomRatio_data() {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("written");
        QTest::newRow("1.5") << 1.5 << 300;
        QTest::newRow("2.0") << 2.0 << 500;
        QTest::newRow("rounds to the nearest step") << 1.004 << 102;
        QTest::newRow("beyond the top is limited") << 3.0 << 500;
        QTest::newRow("below the bottom is limited") << 0.0 << 100;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 100;
    }
    void zoomRatio() {
        QFETCH(double, ratio);
        QFETCH(int, written);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->cameraSetZoomRatio(ratio, 0, 0), 0);
        // The zoom range is not cached yet, so its reads come before the write; the last entry is
        // the write itself.
        const SimTraceEntry last = fx.cam->trace().last();
        QCOMPARE(int(last.bRequest), 0x01);
        QCOMPARE(int(last.unitId), kCtId);
        QCOMPARE(int(last.selector), 0x0B);
        // Builds the two bytes low byte first. Padding to two digits matters: 300 gives "2c" and
        // "01", and without the zero the hex string would be misaligned.
        QCOMPARE(last.data,
                 QByteArray::fromHex(QByteArray::number(written & 0xFF, 16).rightJustified(2, '0') +
                                     QByteArray::number(written >> 8, 16).rightJustified(2, '0')));
        // The ratio read back belongs to the step written, not to the ratio asked for: after
        // asking for 1.004 the camera holds 102 and the call returns 1.005.
        QCOMPARE(fx.dev->cameraGetZoomRatio(), 1.0 + (written - 100) / 400.0);
    }

    void focus() {
        CamFixture fx;
        QVERIFY(fx.start());
        // Half of 1023 is 511.5 and must be cut to 511, so focus does not use the half-up rounding
        // that zoom does. Since reading truncates too, a percentage may come back one lower than
        // it was set.
        QCOMPARE(fx.dev->cameraSetFocusRatio(50), 0);
        QCOMPARE(fx.cam->trace().last().data, QByteArray::fromHex("ff01"));  // 511
        // Starts at a value that is neither 0 nor 1, so the check below proves the call filled it
        // in. Setting the focus ratio has left auto focus on.
        uint8_t af = 7;
        QCOMPARE(fx.dev->cameraGetFocusRatio(&af), 49);  // 511 * 100 / 1023, truncated
        QCOMPARE(int(af), 1);
        QCOMPARE(fx.dev->cameraSetFocusRatio(150), 0);
        QCOMPARE(fx.cam->trace().last().data, QByteArray::fromHex("ff03"));  // limited to 100 %
        QCOMPARE(fx.dev->cameraSetAutoFocus(false), 0);
        QCOMPARE(fx.dev->cameraGetAutoFocus(), 0);
        // The control is one byte long, so only the low byte of 0x102 is sent and 2 is read back.
        QCOMPARE(fx.dev->cameraSetAntiFlicker(0x102), 0);
        QCOMPARE(fx.cam->trace().last().data, QByteArray::fromHex("02"));
        QCOMPARE(int(fx.cam->trace().last().unitId), kPuId);
        QCOMPARE(fx.dev->cameraGetAntiFlicker(), 2);
    }

    void rangesAreCached() {
        CamFixture fx;
        QVERIFY(fx.start());
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Get, 0x0B, 0, 1, 0});
        QCOMPARE(fx.dev->normalizedZoom(300), 0);  // range read failed
        // A failed range read must leave the cache empty. A stored partial range would stop the
        // next call from asking again.
        QCOMPARE(fx.dev->zoomMax.load(), int64_t(0));
        // The same call now succeeds because the empty cache makes it read the range again. From
        // here on no range request may be sent, which the counts at the end confirm: the failed
        // minimum never led to a maximum, hence two minimum reads but one maximum read.
        QCOMPARE(fx.dev->normalizedZoom(300), 50);
        QCOMPARE(fx.dev->cameraGetZoomRatio(), 1.0);
        QCOMPARE(fx.dev->cameraSetZoomRatio(2.0, 0, 0), 0);
        QCOMPARE(fx.dev->normalizedZoom(500), 100);
        const QList<SimTraceEntry> t = fx.transfers(0x0B);
        QCOMPARE(count(t, 0x82), 2);  // the failed read and the one that filled the cache
        QCOMPARE(count(t, 0x83), 1);
    }

    void relativePanTilt_data() {
        QTest::addColumn<double>("pan");
        QTest::addColumn<double>("tilt");
        // Four bytes: pan direction, pan speed, tilt direction, tilt speed. The direction is 01
        // forward, ff reverse and 00 stopped. The speed is the fraction of the top speed, cut to a
        // whole number: 0.5 * 7 = 3.5 is sent as 03, and -0.5 * 200 as ff 64.
        QTest::addColumn<QByteArray>("wire");
        // The camera's top speeds: pan 7, tilt 200.
        QTest::newRow("half and full") << 0.5 << 1.0 << QByteArray("010301c8");
        QTest::newRow("full reverse") << -1.0 << -1.0 << QByteArray("ff07ffc8");
        QTest::newRow("stop") << 0.0 << 0.0 << QByteArray("00000000");
        QTest::newRow("limited and half reverse") << 2.0 << -0.5 << QByteArray("0107ff64");
        QTest::newRow("NaN stops") << std::numeric_limits<double>::quiet_NaN() << 0.0
                                   << QByteArray("00000000");
    }
    void relativePanTilt() {
        QFETCH(double, pan);
        QFETCH(double, tilt);
        QFETCH(QByteArray, wire);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->uvcPanTiltRelativeControl(pan, tilt), 0);
        const SimTraceEntry last = fx.cam->trace().last();
        QCOMPARE(int(last.selector), 0x0E);
        QCOMPARE(int(last.wLength), 4);
        QCOMPARE(last.data.toHex(), wire);
        // The call read the speed range by itself and kept the top speeds that the expected bytes
        // are based on.
        QCOMPARE(fx.dev->panSpeedMax.load(), int64_t(7));
        QCOMPARE(fx.dev->tiltSpeedMax.load(), int64_t(200));
    }

    // Arguments are degrees and the wire carries arc seconds, so 10 becomes 10 * 3600 = 36000.
    // Tilt -100 would be -360000 and is limited to the camera's lowest, -324000, which is -90
    // degrees.
    void absolutePanTilt_data() {
        QTest::addColumn<int>("pan");
        QTest::addColumn<int>("tilt");
        QTest::addColumn<int>("panArcSec");
        QTest::addColumn<int>("tiltArcSec");
        QTest::newRow("in range") << 10 << -5 << 36000 << -18000;
        QTest::newRow("limited to the camera") << 170 << -100 << 612000 << -324000;
        // Multiplying these by 3600 does not fit in 32 bits. The result must still land on the
        // camera's limits instead of wrapping round to some other angle.
        QTest::newRow("huge arguments")
            << std::numeric_limits<int>::max() << std::numeric_limits<int>::min() << 648000 << -324000;
    }
    void absolutePanTilt() {
        QFETCH(int, pan);
        QFETCH(int, tilt);
        QFETCH(int, panArcSec);
        QFETCH(int, tiltArcSec);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->uvcPanTiltAbsoluteControl(pan, tilt), 0);
        const SimTraceEntry last = fx.cam->trace().last();
        QCOMPARE(int(last.selector), 0x0D);
        QCOMPARE(int(last.wLength), 8);
        const uint8_t* d = reinterpret_cast<const uint8_t*>(last.data.constData());
        // Two signed 32-bit values, low byte first, pan and then tilt. The top byte is widened to
        // unsigned before the shift, because moving a set high bit into the sign of an int would
        // overflow for negative angles.
        QCOMPARE(int32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24), panArcSec);
        QCOMPARE(int32_t(d[4] | d[5] << 8 | d[6] << 16 | uint32_t(d[7]) << 24), tiltArcSec);
        int32_t p = 0, t = 0;
        QCOMPARE(fx.dev->uvcPanTiltAbsoluteControlGet(p, t), 0);
        QCOMPARE(p, panArcSec);
        QCOMPARE(t, tiltArcSec);
    }

    void imageReads() {
        CamFixture fx;
        QVERIFY(fx.start());
        // Starts opposite to the expected answer, as does the later assignment before the contrast
        // read, so a call that never writes the flag is caught.
        bool autoMode = false;
        int value = 0;
        QCOMPARE(fx.dev->uvcWhiteBalanceTemperatureControlGet(autoMode, value), 0);
        QVERIFY(autoMode);
        QCOMPARE(value, 4600);
        QCOMPARE(fx.dev->uvcBrightnessControlGet(value), 0);
        // Brightness and hue are signed 16-bit values; reading them as unsigned would turn -10
        // into 65526.
        QCOMPARE(value, -10);
        autoMode = true;
        QCOMPARE(fx.dev->uvcContrastControlGet(autoMode, value), 0);
        QVERIFY(!autoMode);
        QCOMPARE(value, 50);
        QCOMPARE(fx.dev->uvcSaturationControlGet(value), 0);
        QCOMPARE(value, 60);
        QCOMPARE(fx.dev->uvcSharpnessControlGet(value), 0);
        QCOMPARE(value, 3);
        QCOMPARE(fx.dev->uvcHueControlGet(autoMode, value), 0);
        QCOMPARE(value, -20);
        // A failed read reports failure and leaves the outputs alone.
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Get, 0x02, 0, 1, 0});
        value = 1234;
        QCOMPARE(fx.dev->uvcBrightnessControlGet(value), -1);
        QCOMPARE(value, 1234);
        // Without a contrast-auto control the contrast counts as manual.
        fx.cam->addTransferFault(
            {SimTransferFault::Kind::Fail, SimTransferFault::Direction::Get, 0x13, 0, 1, 0});
        // Set to true so that the check proves the call clears the flag itself when the switch
        // cannot be read, and does not just leave it alone.
        autoMode = true;
        QCOMPARE(fx.dev->uvcContrastControlGet(autoMode, value), 0);
        QVERIFY(!autoMode);
        QVERIFY2(fx.cam->rejects().isEmpty(), qPrintable(fx.cam->rejects().join("; ")));
    }

    void genericRequests() {
        CamFixture fx;
        QVERIFY(fx.start());
        uint8_t buf[2] = {0x2c, 0x01};
        // On success these raw calls return the number of bytes moved, not 0 as the named setters
        // do. The arguments are length, selector and unit id, in that order.
        QCOMPARE(fx.dev->setDataWithLengthSelectorUnitId(buf, 2, 0x0B, kCtId), 2);
        uint8_t back[2] = {};
        QCOMPARE(fx.dev->getDataByTypeLengthSelectorUnitId(back, 0x81, 2, 0x0B, kCtId), 2);
        QCOMPARE(int(back[0] | back[1] << 8), 300);
        // 0x80 is turned down without the camera recording a refusal: the two rejects counted at
        // the end come from the wrong length and the wrong unit below.
        QCOMPARE(fx.dev->getDataByTypeLengthSelectorUnitId(back, 0x80, 2, 0x0B, kCtId), -1);
        // The camera refuses a wrong length or unit.
        QCOMPARE(fx.dev->getDataByTypeLengthSelectorUnitId(back, 0x81, 1, 0x0B, kCtId), -1);
        QCOMPARE(fx.dev->getDataByTypeLengthSelectorUnitId(back, 0x81, 2, 0x0B, 2), -1);
        QCOMPARE(fx.cam->rejects().size(), 2);
    }
};

QTEST_MAIN(TestUvcCtrl)
#include "test_uvcctrl.moc"
