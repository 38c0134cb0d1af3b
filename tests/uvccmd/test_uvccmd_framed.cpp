#include "sim/SimFaults.h"
#include "support/CamFixture.h"
#include "support/LogCapture.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace uvccmdtest;
using zava::pc::AiStatus;
using zava::sim::SimFrameFault;

namespace {

using Call = std::function<int(UvcDevice&)>;

struct FramedCase {
    const char* name;
    Call call;
    int result;
    uint8_t set;
    uint16_t id;
    uint8_t addr;
    uint8_t flags;
    const char* payloadHex;
};

int boolResult(bool ok) {
    return ok ? 0 : -1;
}

const QList<FramedCase>& framedCases() {
    static const QList<FramedCase> cases = {
        {"aiGimbalSpeedCtrl", [](UvcDevice& d) { return d.aiGimbalSpeedCtrl(0.5, -0.5); }, 0, 3, 0x023, 0xE3,
         0x10, "03000048430000003f000000bf"},
        {"aiSetGimbalBootPos", [](UvcDevice& d) { return d.aiSetGimbalBootPos(1, 2, 3, 4); }, 0, 3, 0x035,
         0xE3, 0x10, "0000803f000000400000404000008040"},
        {"aiGetGimbalBootPos",
         [](UvcDevice& d) {
             float a, b, c, e;
             return d.aiGetGimbalBootPos(a, b, c, e);
         },
         0, 3, 0x036, 0xE3, 0x12, ""},
        {"aiTrgGimbalBootPos", [](UvcDevice& d) { return d.aiTrgGimbalBootPos(); }, 0, 3, 0x03A, 0xE3, 0x10,
         ""},
        {"aiSetEnabled", [](UvcDevice& d) { return d.aiSetEnabled(true); }, 0, 3, 0x051, 0xE3, 0x10, "0001"},
        {"aiSetGestureCtrlIndividual", [](UvcDevice& d) { return d.aiSetGestureCtrlIndividual(0, true); }, 0,
         3, 0x090, 0xE3, 0x10, "0001"},
        {"aiSetGestureCtrlIndividual low byte",
         [](UvcDevice& d) { return d.aiSetGestureCtrlIndividual(258, false); }, 0, 3, 0x090, 0xE3, 0x10,
         "0200"},
        {"aiSetTrackingMode", [](UvcDevice& d) { return d.aiSetTrackingMode(2); }, 0, 3, 0x091, 0xE3, 0x10,
         "02"},
        {"aiGetAiStatus blocking",
         [](UvcDevice& d) {
             AiStatus s;
             return d.aiGetAiStatus(&s, {}, nullptr, UvcDevice::GetBlocking);
         },
         0, 3, 0x092, 0xE3, 0x12, ""},
        {"aiSetGestureZoomFactor", [](UvcDevice& d) { return d.aiSetGestureZoomFactor(1.5f); }, 0, 3, 0x093,
         0xE3, 0x10, "0000c03f"},
        {"aiSetButtonSwitchForVo", [](UvcDevice& d) { return d.aiSetButtonSwitchForVo(false); }, 0, 3, 0x094,
         0xE3, 0x10, "00"},
        {"gimbalGetAttitudeInfo",
         [](UvcDevice& d) {
             int16_t x, y, z;
             return d.gimbalGetAttitudeInfo(x, y, z);
         },
         0, 2, 0x001, 0xE2, 0x12, ""},
        {"gimbalSpeedCtrl truncates", [](UvcDevice& d) { return d.gimbalSpeedCtrl(1.239, -0.5); }, 0, 2,
         0x004, 0xE2, 0x10, "00007b00ceff"},
        {"gimbalSpeedCtrl clamps", [](UvcDevice& d) { return d.gimbalSpeedCtrl(400.0, -1e12); }, 0, 2, 0x004,
         0xE2, 0x10, "0000ff7f0080"},
        {"gimbalSpeedCtrl NaN",
         [](UvcDevice& d) {
             return d.gimbalSpeedCtrl(std::nan(""), std::numeric_limits<double>::infinity());
         },
         0, 2, 0x004, 0xE2, 0x10, "00000000ff7f"},
        {"gimbalSetSpeedPosition",
         [](UvcDevice& d) { return d.gimbalSetSpeedPosition(1, -2, 3, 0.5, -0.25, 1.0); }, 0, 2, 0x006, 0xE2,
         0x10, "3200e7ff64000100feff0300"},
        {"gimbalLock", [](UvcDevice& d) { return d.gimbalLock(true); }, 0, 2, 0x022, 0xE2, 0x10, "010101"},
        {"cameraGetFaceFocus blocking",
         [](UvcDevice& d) { return d.cameraGetFaceFocus({}, nullptr, UvcDevice::GetBlocking); }, 0, 1, 0x1D2,
         0xE1, 0x12, ""},
        {"cameraGetDevRunStatus blocking",
         [](UvcDevice& d) {
             int st = 9;
             return d.cameraGetDevRunStatus(&st, {}, nullptr, UvcDevice::GetBlocking);
         },
         0, 1, 0x3C2, 0xE1, 0x12, "0000"},
        {"cameraSetDevRunStatus",
         [](UvcDevice& d) { return d.cameraSetDevRunStatus(UvcDevice::DevStatus(2)); }, 0, 1, 0x3C2, 0xE1,
         0x10, "0102"},
        {"cameraRestoreFactorySettings", [](UvcDevice& d) { return d.cameraRestoreFactorySettings(); }, 0, 1,
         0x3C4, 0xE1, 0x10, "01"},
        {"cameraSetFaceFocus", [](UvcDevice& d) { return d.cameraSetFaceFocus(true); }, 0, 1, 0x3D2, 0xE1,
         0x10, "01"},
        {"cameraIndicateUpgrade to the camera module", [](UvcDevice& d) { return d.cameraIndicateUpgrade(); },
         0, 8, 0x001, 0xE1, 0x12, "01"},
        {"setUgMode to the system module", [](UvcDevice& d) { return d.setUgMode(3); }, 0, 8, 0x066, 0xE8,
         0x12, "03"},
        {"cameraSetZoomRatio by frame", [](UvcDevice& d) { return d.cameraSetZoomRatio(1.5, 5, 1); }, 0, 1,
         0x283, 0xE1, 0x10, "0500dc050000"},
    };
    return cases;
}

// Every command of the guard matrix with the checks it makes.
struct GuardedCall {
    const char* name;
    const char* guards;
    Call call;
};

const QList<GuardedCall>& guardedCalls() {
    static const QList<GuardedCall> calls = {
        {"aiGimbalSpeedCtrl", "INM", [](UvcDevice& d) { return d.aiGimbalSpeedCtrl(0, 0); }},
        {"aiSetEnabled", "NM", [](UvcDevice& d) { return d.aiSetEnabled(true); }},
        {"aiSetTrackingMode", "N", [](UvcDevice& d) { return d.aiSetTrackingMode(1); }},
        {"aiSetGestureCtrlIndividual", "INM",
         [](UvcDevice& d) { return d.aiSetGestureCtrlIndividual(0, true); }},
        {"aiGetAiStatus", "INM",
         [](UvcDevice& d) {
             return d.aiGetAiStatus(nullptr, QSharedPointer<QString>::create("x"), &d,
                                    UvcDevice::GetNonBlocking);
         }},
        {"gimbalLock", "INM", [](UvcDevice& d) { return d.gimbalLock(false); }},
        {"aiSetTargetSelect", "INM", [](UvcDevice& d) { return d.aiSetTargetSelect(true); }},
        {"aiSetGestureCtrl", "NM", [](UvcDevice& d) { return d.aiSetGestureCtrl(true); }},
        {"aiGetGestureCtrl", "IMN",
         [](UvcDevice& d) {
             bool on;
             return d.aiGetGestureCtrl(on);
         }},
        {"aiGetGimbalLock", "NM",
         [](UvcDevice& d) {
             bool on;
             return d.aiGetGimbalLock(on);
         }},
        {"gimbalReset", "NM", [](UvcDevice& d) { return d.gimbalReset(); }},
        {"cameraSetFaceFocus", "INM", [](UvcDevice& d) { return d.cameraSetFaceFocus(false); }},
        {"setUgMode", "IN", [](UvcDevice& d) { return d.setUgMode(1); }},
        {"cameraSetHdr", "INM", [](UvcDevice& d) { return d.cameraSetHdr(true); }},
        {"getCameraStatus", "NM",
         [](UvcDevice& d) {
             zava::pc::CameraStatus s;
             return boolResult(d.getCameraStatus(s));
         }},
        {"cameraSetAntiFlicker", "INM", [](UvcDevice& d) { return d.cameraSetAntiFlicker(1); }},
        {"uvcPanTiltRelativeControl", "INM",
         [](UvcDevice& d) { return d.uvcPanTiltRelativeControl(0.5, 0.5); }},
        {"presetPositionTrigger", "", [](UvcDevice& d) { return d.presetPositionTrigger(1); }},
        {"aiSetGimbalBootPos", "INM", [](UvcDevice& d) { return d.aiSetGimbalBootPos(1, 2, 3, 4); }},
        {"aiGetGimbalBootPos", "INM",
         [](UvcDevice& d) {
             float a, b, c, e;
             return d.aiGetGimbalBootPos(a, b, c, e);
         }},
        {"aiTrgGimbalBootPos", "INM", [](UvcDevice& d) { return d.aiTrgGimbalBootPos(); }},
        {"aiGetAiStatus blocking", "INM",
         [](UvcDevice& d) {
             zava::pc::AiStatus st;
             return d.aiGetAiStatus(&st, {}, nullptr, UvcDevice::GetBlocking);
         }},
        {"aiSetGestureZoomFactor", "INM", [](UvcDevice& d) { return d.aiSetGestureZoomFactor(1.0f); }},
        {"aiSetButtonSwitchForVo", "INM", [](UvcDevice& d) { return d.aiSetButtonSwitchForVo(true); }},
        {"gimbalGetAttitudeInfo", "INM",
         [](UvcDevice& d) {
             int16_t x, y, z;
             return d.gimbalGetAttitudeInfo(x, y, z);
         }},
        {"gimbalSpeedCtrl", "INM", [](UvcDevice& d) { return d.gimbalSpeedCtrl(0.5, 0.5); }},
        {"gimbalSetSpeedPosition", "INM",
         [](UvcDevice& d) { return d.gimbalSetSpeedPosition(1, 2, 3, 0.1, 0.2, 0.3); }},
        {"aiGetTargetSelect", "INM",
         [](UvcDevice& d) {
             bool on;
             return d.aiGetTargetSelect(on);
         }},
        {"aiSetGimbalLock", "NM", [](UvcDevice& d) { return d.aiSetGimbalLock(true); }},
        {"presetPositionAdd", "",
         [](UvcDevice& d) {
             zava::pc::UvcPreSetPosInfo info;
             return d.presetPositionAdd(&info);
         }},
        {"presetPositionRemove", "", [](UvcDevice& d) { return d.presetPositionRemove(1); }},
        {"presetPositionGet", "",
         [](UvcDevice& d) {
             zava::pc::UvcPreSetPosInfo info;
             return d.presetPositionGet(1, &info) == 0 ? 0 : -1;
         }},
        {"cameraPrepareLog", "INM", [](UvcDevice& d) { return d.cameraPrepareLog(); }},
        {"cameraGetFaceFocus blocking", "INM",
         [](UvcDevice& d) { return d.cameraGetFaceFocus({}, nullptr, UvcDevice::GetBlocking); }},
        {"cameraGetFaceFocus non-blocking", "INM",
         [](UvcDevice& d) {
             return d.cameraGetFaceFocus(QSharedPointer<QString>::create("x"), &d, UvcDevice::GetNonBlocking);
         }},
        {"cameraGetDevRunStatus", "INM",
         [](UvcDevice& d) {
             int st = 0;
             return d.cameraGetDevRunStatus(&st, {}, nullptr, UvcDevice::GetBlocking);
         }},
        {"cameraSetDevRunStatus", "INM",
         [](UvcDevice& d) { return d.cameraSetDevRunStatus(UvcDevice::DevStatus(1)); }},
        {"cameraRestoreFactorySettings", "INM",
         [](UvcDevice& d) { return d.cameraRestoreFactorySettings(); }},
        {"cameraIndicateUpgrade", "INM",
         [](UvcDevice& d) { return d.cameraIndicateUpgrade() == -1 ? -1 : 0; }},
        {"cameraSetMediaMode", "INM",
         [](UvcDevice& d) { return d.cameraSetMediaMode(UvcDevice::MediaMode(1)); }},
        {"cameraSetFaceAE", "INM", [](UvcDevice& d) { return d.cameraSetFaceAE(1); }},
        {"cameraSetFov", "INM", [](UvcDevice& d) { return d.cameraSetFov(1); }},
        {"cameraSetMaskMode", "INM",
         [](UvcDevice& d) { return d.cameraSetMaskMode(UvcDevice::MediaMaskMode(1)); }},
        {"cameraSetMaskLevel", "INM", [](UvcDevice& d) { return d.cameraSetMaskLevel(50); }},
        {"cameraSetButtonMode", "INM", [](UvcDevice& d) { return d.cameraSetButtonMode(1); }},
        {"cameraSetCustomizeButtonAction", "INM",
         [](UvcDevice& d) { return d.cameraSetCustomizeButtonAction(UvcDevice::ButtonAction()); }},
        {"cameraSetNoiseCancellation", "INM", [](UvcDevice& d) { return d.cameraSetNoiseCancellation(1); }},
        {"cameraSetSuspendTime", "INM", [](UvcDevice& d) { return d.cameraSetSuspendTime(60); }},
        {"cameraSetVerticalMode", "INM", [](UvcDevice& d) { return d.cameraSetVerticalMode(1); }},
        {"cameraGetZoomRatio", "INM", [](UvcDevice& d) { return d.cameraGetZoomRatio() < 0 ? -1 : 0; }},
        {"cameraSetZoomRatio by frame", "INM", [](UvcDevice& d) { return d.cameraSetZoomRatio(1.5, 1, 1); }},
        {"cameraSetZoomRatio by control", "INM",
         [](UvcDevice& d) { return d.cameraSetZoomRatio(1.5, 0, 0); }},
        {"cameraGetAntiFlicker", "INM", [](UvcDevice& d) { return d.cameraGetAntiFlicker() < 0 ? -1 : 0; }},
        {"cameraSetAutoFocus", "INM", [](UvcDevice& d) { return d.cameraSetAutoFocus(true); }},
        {"cameraGetAutoFocus", "INM", [](UvcDevice& d) { return d.cameraGetAutoFocus() < 0 ? -1 : 0; }},
        {"cameraSetFocusRatio", "INM", [](UvcDevice& d) { return d.cameraSetFocusRatio(50); }},
        {"cameraGetFocusRatio", "INM",
         [](UvcDevice& d) {
             uint8_t af = 0;
             return d.cameraGetFocusRatio(&af) < 0 ? -1 : 0;
         }},
        {"uvcPanTiltRangeAbsGet", "INM", [](UvcDevice& d) { return boolResult(d.uvcPanTiltRangeAbsGet()); }},
        {"uvcPanTiltRangeRelGet", "INM", [](UvcDevice& d) { return boolResult(d.uvcPanTiltRangeRelGet()); }},
        {"uvcPanTiltAbsoluteControl", "INM",
         [](UvcDevice& d) { return d.uvcPanTiltAbsoluteControl(10, 10); }},
        {"uvcWhiteBalanceTemperatureControlGet", "INM",
         [](UvcDevice& d) {
             bool a;
             int v;
             return d.uvcWhiteBalanceTemperatureControlGet(a, v);
         }},
        {"uvcBrightnessControlGet", "INM",
         [](UvcDevice& d) {
             int v;
             return d.uvcBrightnessControlGet(v);
         }},
        {"uvcContrastControlGet", "INM",
         [](UvcDevice& d) {
             bool a;
             int v;
             return d.uvcContrastControlGet(a, v);
         }},
        {"uvcSaturationControlGet", "INM",
         [](UvcDevice& d) {
             int v;
             return d.uvcSaturationControlGet(v);
         }},
        {"uvcSharpnessControlGet", "INM",
         [](UvcDevice& d) {
             int v;
             return d.uvcSharpnessControlGet(v);
         }},
        {"uvcHueControlGet", "INM",
         [](UvcDevice& d) {
             bool a;
             int v;
             return d.uvcHueControlGet(a, v);
         }},
        {"uvcPanTiltAbsoluteControlGet", "INM",
         [](UvcDevice& d) {
             int32_t p, t;
             return d.uvcPanTiltAbsoluteControlGet(p, t);
         }},
    };
    return calls;
}

}  // namespace

class StatusReceiver : public QObject {
    Q_OBJECT
public:
    QList<QPair<int, int>> calls;
public slots:
    void onDevStateUpdate(int gesture, int button) { calls.append({gesture, button}); }
};

class ValueReceiver : public QObject {
    Q_OBJECT
public:
    QList<int> values;
public slots:
    void onValue(int value) { values.append(value); }
};

class TestUvcCmdFramed : public QObject {
    Q_OBJECT
private slots:
    void framedEncoding_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < framedCases().size(); ++i) {
            QTest::newRow(framedCases().at(i).name) << i;
        }
    }
    void framedEncoding() {
        QFETCH(int, index);
        const FramedCase& c = framedCases().at(index);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(c.call(*fx.dev), c.result);
        const QList<SimCommandRecord> cmds = fx.commandsAfter(1);
        QCOMPARE(cmds.size(), 1);
        const SimCommandRecord& r = cmds.first();
        QCOMPARE(int(r.set), int(c.set));
        QCOMPARE(int(r.id), int(c.id));
        QCOMPARE(int(r.addr), int(c.addr));
        QCOMPARE(int(r.flags), int(c.flags));
        QCOMPARE(r.payload.toHex(), QByteArray(c.payloadHex));
        QVERIFY2(fx.cam->rejects().isEmpty(), qPrintable(fx.cam->rejects().join("; ")));
    }

    void guardMatrix_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<char>("condition");
        for (int i = 0; i < guardedCalls().size(); ++i) {
            for (char cond : {'I', 'N', 'M'}) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(guardedCalls().at(i).name).arg(cond)))
                    << i << cond;
            }
        }
    }
    void guardMatrix() {
        QFETCH(int, index);
        QFETCH(char, condition);
        const GuardedCall& g = guardedCalls().at(index);
        const bool refused = std::strchr(g.guards, condition) != nullptr;
        CamFixture fx;
        QVERIFY(fx.start(condition == 'M' ? 2 : 1));
        if (condition == 'I') {
            // A failed second identity read leaves the object uninitialised with systype 1 still known.
            fx.cam->addFrameFault(SimFrameFault{SimFrameFault::Kind::Status, 3, 8, -1, 1});
            QVERIFY(!fx.dev->initDev());
            QVERIFY(!fx.dev->inited());
            QCOMPARE(fx.dev->systype(), 1);
        } else if (condition == 'N') {
            fx.dev->setDevMode(UvcDevice::DevModeNet);
        }
        fx.cam->clearTrace();
        if (refused) {
            if (condition == 'I') {
                QTest::ignoreMessage(QtWarningMsg, "Device has not been inited");
            } else if (condition == 'N') {
                QTest::ignoreMessage(QtCriticalMsg, "Net mode not supported");
            } else {
                QTest::ignoreMessage(QtWarningMsg, "Only supported in main sys");
            }
        }
        const int result = g.call(*fx.dev);
        if (refused) {
            QCOMPARE(result, -1);
            QCOMPARE(fx.dev->queuedPackets(), 0);
            QCOMPARE(fx.exchanges(), 0);
        } else if (condition != 'N') {
            QTRY_VERIFY_WITH_TIMEOUT(fx.exchanges() > 0, 10000);
        }
    }

    // Where two checks fail, the one the command makes first is the one logged: most commands check the
    // mode before the main system, aiGetGestureCtrl the other way round.
    void guardOrder_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("silent");
        const QString net = "Net mode not supported";
        const QString main = "Only supported in main sys";
        for (int i = 0; i < guardedCalls().size(); ++i) {
            const char* g = guardedCalls().at(i).guards;
            const char* n = std::strchr(g, 'N');
            const char* m = std::strchr(g, 'M');
            if (n && m) {
                QTest::newRow(guardedCalls().at(i).name) << i << (n < m ? net : main) << (n < m ? main : net);
            }
        }
    }
    void guardOrder() {
        QFETCH(int, index);
        QFETCH(QString, logged);
        QFETCH(QString, silent);
        CamFixture fx;
        QVERIFY(fx.start(2));
        fx.dev->setDevMode(UvcDevice::DevModeNet);
        fx.cam->clearTrace();
        LogCapture log;
        QCOMPARE(guardedCalls().at(index).call(*fx.dev), -1);
        QCOMPARE(log.count(logged), 1);
        QCOMPARE(log.count(silent), 0);
        QCOMPARE(fx.exchanges(), 0);
    }

    void syncGetters() {
        CamFixture fx;
        QVERIFY(fx.start());
        fx.modify([](SimCommandState& s) {
            s.bootPos[0] = 1.5f;
            s.bootPos[3] = -2.0f;
            s.attitude[0] = -1234;
            s.attitude[2] = 500;
        });
        float a = 0, b = 9, c = 9, d = 0;
        QCOMPARE(fx.dev->aiGetGimbalBootPos(a, b, c, d), 0);
        QCOMPARE(a, 1.5f);
        QCOMPARE(b, 0.0f);
        QCOMPARE(d, -2.0f);
        int16_t x = 0, y = 7, z = 0;
        QCOMPARE(fx.dev->gimbalGetAttitudeInfo(x, y, z), 0);
        QCOMPARE(int(x), -1234);
        QCOMPARE(int(y), 0);
        QCOMPARE(int(z), 500);
    }

    void syncGetterFailures_data() {
        QTest::addColumn<int>("faultKind");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("byteOk");
        QTest::newRow("status 3") << int(SimFrameFault::Kind::Status) << 3 << false;
        QTest::newRow("answer cut to 5 data bytes") << int(SimFrameFault::Kind::TruncateData) << 5 << true;
        QTest::newRow("status byte only") << int(SimFrameFault::Kind::TruncateData) << 0 << false;
    }
    void syncGetterFailures() {
        QFETCH(int, faultKind);
        QFETCH(int, value);
        QFETCH(bool, byteOk);
        CamFixture fx;
        QVERIFY(fx.start());
        const auto kind = SimFrameFault::Kind(faultKind);
        fx.cam->addFrameFault(SimFrameFault{kind, value, -1, -1, -1});
        float a = 7, b = 7, c = 7, d = 7;
        QCOMPARE(fx.dev->aiGetGimbalBootPos(a, b, c, d), -1);
        QCOMPARE(a, 7.0f);
        AiStatus st;
        st.gestureTarget = 9;
        QCOMPARE(fx.dev->aiGetAiStatus(&st, {}, nullptr, UvcDevice::GetBlocking), -1);
        QCOMPARE(int(st.gestureTarget), 9);
        int16_t x = 7, y = 7, z = 7;
        const int attitude = fx.dev->gimbalGetAttitudeInfo(x, y, z);
        QCOMPARE(attitude, -1);
        QCOMPARE(int(x), 7);
        int run = 5;
        QCOMPARE(fx.dev->cameraGetDevRunStatus(&run, {}, nullptr, UvcDevice::GetBlocking), byteOk ? 0 : -1);
        QCOMPARE(run, byteOk ? 0 : -1);
        QCOMPARE(fx.dev->cameraIndicateUpgrade(), byteOk ? 0 : -1);
        // Face focus reads 0 after a failure: callers take non-zero as "on".
        QCOMPARE(fx.dev->cameraGetFaceFocus({}, nullptr, UvcDevice::GetBlocking), 0);
    }

    void aiStatusRecord_data() {
        QTest::addColumn<int>("tracking");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("button");  // answer byte 37
        QTest::addColumn<int>("second");
        QTest::newRow("3 is out of range") << 3 << 0 << 1 << 1;
        QTest::newRow("2 kept") << 2 << 2 << 1 << 1;
        QTest::newRow("0xFF is -1 as a signed byte") << 0xFF << 0xFF << 1 << 1;
        QTest::newRow("button byte 2 kept as second mode") << 0 << 0 << 2 << 2;
        QTest::newRow("button byte 3 above 2") << 0 << 0 << 3 << 0;
        QTest::newRow("button byte 0xFF above 2") << 0 << 0 << 0xFF << 0;
    }
    void aiStatusRecord() {
        QFETCH(int, tracking);
        QFETCH(int, stored);
        QFETCH(int, button);
        QFETCH(int, second);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->aiSetGestureCtrlIndividual(0, true), 0);
        QCOMPARE(fx.dev->aiSetButtonSwitchForVo(true), 0);
        QCOMPARE(fx.dev->aiSetTrackingMode(tracking), 0);
        QCOMPARE(fx.dev->aiSetGestureZoomFactor(2.25f), 0);
        fx.commandsAfter(4);
        fx.cam->modify([&](zava::sim::SimCameraState& s) { s.buttonSwitch = uint8_t(button); });
        AiStatus st;
        QCOMPARE(fx.dev->aiGetAiStatus(&st, {}, nullptr, UvcDevice::GetBlocking), 0);
        QCOMPARE(int(st.gestureTarget), 1);
        QCOMPARE(int(st.buttonSwitch), button);
        QCOMPARE(int(st.trackingMode), stored);
        QCOMPARE(int(st.secondMode), second);
        const float value = st.value;  // a packed field: no reference to it
        QCOMPARE(value, 2.25f);
        QCOMPARE(fx.dev->aiGetAiStatus(nullptr, {}, nullptr, UvcDevice::GetBlocking), -1);
    }

    void statusPoll_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("called");
        QTest::newRow("answered") << 0 << true;
        QTest::newRow("error status") << 2 << false;
        QTest::newRow("never answered") << -1 << false;
    }
    void statusPoll() {
        QFETCH(int, status);
        QFETCH(bool, called);
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->aiSetGestureCtrlIndividual(0, true), 0);
        fx.commandsAfter(1);
        if (status > 0) {
            fx.cam->addFrameFault(SimFrameFault{SimFrameFault::Kind::Status, status, 3, 0x092, -1});
        } else if (status < 0) {
            fx.cam->addFrameFault(SimFrameFault{SimFrameFault::Kind::NoAnswer, 0, 3, 0x092, -1});
        }
        fx.cam->clearTrace();
        StatusReceiver window;
        QCOMPARE(fx.dev->aiGetAiStatus(nullptr, QSharedPointer<QString>::create("onDevStateUpdate"), &window,
                                       UvcDevice::GetNonBlocking),
                 0);
        QTRY_VERIFY_WITH_TIMEOUT(fx.dev->queuedPackets() == 0, 10000);
        QCoreApplication::processEvents();
        QCOMPARE(window.calls.size(), called ? 1 : 0);
        if (called) {
            QCOMPARE(window.calls.first(), qMakePair(1, 0));
        }
        if (status < 0) {
            // Polled for a bounded number of cycles, then dropped without notice.
            int polls = 0;
            for (const SimTraceEntry& e : fx.transfers(2)) {
                polls += e.kind == SimTraceEntry::Kind::Get;
            }
            QVERIFY2(polls >= 40 && polls <= 50, qPrintable(QString::number(polls)));
        }
    }

    void cameraReadsBothWays_data() {
        QTest::addColumn<bool>("faceFocus");  // else the run status
        QTest::newRow("face focus") << true;
        QTest::newRow("run status") << false;
    }
    void cameraReadsBothWays() {
        QFETCH(bool, faceFocus);
        CamFixture fx;
        QVERIFY(fx.start());
        const int expected = faceFocus ? 1 : -3;  // 0xFD answered: a signed byte
        QCOMPARE(faceFocus ? fx.dev->cameraSetFaceFocus(true)
                           : fx.dev->cameraSetDevRunStatus(UvcDevice::DevStatus(0xFD)),
                 0);
        fx.commandsAfter(1);
        ValueReceiver receiver;
        const auto slot = QSharedPointer<QString>::create("onValue");
        const int queued =
            faceFocus ? fx.dev->cameraGetFaceFocus(slot, &receiver, UvcDevice::GetNonBlocking)
                      : fx.dev->cameraGetDevRunStatus(nullptr, slot, &receiver, UvcDevice::GetNonBlocking);
        QCOMPARE(queued, 0);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.values.size(), 1, 10000);
        // The slot gets the answer byte as it came.
        QCOMPARE(receiver.values.first(), faceFocus ? 1 : 0xFD);
        if (faceFocus) {
            QCOMPARE(fx.dev->cameraGetFaceFocus({}, nullptr, UvcDevice::GetBlocking), expected);
        } else {
            int status = 0;
            QCOMPARE(fx.dev->cameraGetDevRunStatus(&status, {}, nullptr, UvcDevice::GetBlocking), 0);
            QCOMPARE(status, expected);
            QCOMPARE(fx.dev->cameraGetDevRunStatus(nullptr, {}, nullptr, UvcDevice::GetBlocking), -1);
        }
    }

    void prepareLogInUvcMode() {
        CamFixture fx;
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->cameraPrepareLog(), 0);
        const QList<SimCommandRecord> cmds = fx.commandsAfter(2);
        QCOMPARE(cmds.size(), 2);
        const QByteArray texts[] = {"cp /app/private/LogFac* /log/ai/ -rf &",
                                    "cp /factory/*.json /log/ai/ &"};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(int(cmds[i].flags), 0x12);
            QCOMPARE(int(cmds[i].set), 1);
            QCOMPARE(int(cmds[i].id), 0x1CD);
            QCOMPARE(cmds[i].payload.size(), 48);
            QCOMPARE(cmds[i].payload, (QByteArray(1, '\x14') + texts[i]).leftJustified(48, '\0'));
        }
        QVERIFY(fx.state([](SimCommandState& s) { return s.logsPrepared; }));
    }

    void prepareLogWhileUpgradingGoesOutDirectly() {
        CamFixture fx;
        QVERIFY(fx.start());
        fx.dev->setDevMode(UvcDevice::DevModeUpgrading);
        QElapsedTimer t;
        t.start();
        QCOMPARE(fx.dev->cameraPrepareLog(), 0);
        QVERIFY(t.elapsed() >= TimeScale::ms(500));
        const QList<SimCommandRecord> cmds = fx.cam->commands();
        QCOMPARE(cmds.size(), 2);
        const QList<SimTraceEntry> sets = fx.transfers(2);
        QCOMPARE(sets.size(), 2);
        QVERIFY(sets[1].timeUs - sets[0].timeUs >= qint64(TimeScale::ms(500)) * 1000 - 1000);
    }

    void prepareLogReportsAFailedSend() {
        CamFixture fx;
        QVERIFY(fx.start());
        fx.dev->setDevMode(UvcDevice::DevModeUpgrading);
        fx.cam->addTransferFault({zava::sim::SimTransferFault::Kind::Fail,
                                  zava::sim::SimTransferFault::Direction::Set, 2, 0, 1, 0});
        QCOMPARE(fx.dev->cameraPrepareLog(), -1);
        QCOMPARE(fx.transfers(2).size(), 2);
        QCOMPARE(fx.cam->commands().size(), 1);
    }

    void prepareLogReportsARefusedQueue() {
        CamFixture fx;
        QVERIFY(fx.start());
        fx.dev->close();
        for (int i = 0; i < 2; ++i) {
            QTest::ignoreMessage(QtCriticalMsg, "Error occurred in sendMsgAsync, ret_val = 2");
        }
        QCOMPARE(fx.dev->cameraPrepareLog(), -1);
        QCOMPARE(fx.exchanges(), 0);
    }

    void identityTables_data() {
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("platform");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("serverName");  // empty: no "product" key
        QTest::addColumn<bool>("is4K");
        // Rows of the name tables: products 2 dulo_2P, 3 vo_1P, 4 sarn, 0 brev_3P; platforms 2 Hi3516DV300,
        // 3 Hi3516CV500, 4 SSC336Q, 5 SSC339G, 6 SSC359G.
        QTest::newRow("dulo 4K") << 2 << 5 << 1 << "QUORIX Dulo4K" << true;
        QTest::newRow("dulo DV300") << 2 << 2 << 0 << "QUORIX Dulo" << false;
        QTest::newRow("dulo CV500") << 2 << 3 << 0 << "QUORIX Dulo" << false;
        QTest::newRow("dulo 336Q") << 2 << 4 << 0 << "QUORIX Dulo" << false;
        QTest::newRow("dulo other") << 2 << 6 << 5 << "QUORIX Unknown" << false;
        QTest::newRow("sarn 4K") << 4 << 5 << 3 << "QUORIX Sarn4K" << true;
        QTest::newRow("sarn 336Q") << 4 << 4 << 2 << "QUORIX Sarn" << false;
        QTest::newRow("sarn other") << 4 << 2 << 5 << "QUORIX Unknown" << false;
        QTest::newRow("vo 336Q") << 3 << 4 << 4 << "" << false;
        QTest::newRow("vo 339G") << 3 << 5 << 5 << "" << false;
        QTest::newRow("brev") << 0 << 5 << 5 << "" << false;
    }
    void identityTables() {
        QFETCH(int, product);
        QFETCH(int, platform);
        QFETCH(int, type);
        QFETCH(QString, serverName);
        QFETCH(bool, is4K);
        CamFixture fx;
        fx.tweak = [&](SimCameraConfig& c) {
            c.state.productIndex = uint8_t(product);
            c.state.platformIndex = uint8_t(platform);
        };
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->getProductType(), type);
        QCOMPARE(fx.dev->is4K(), is4K);
        const QJsonObject info = fx.dev->getDevInfoForServer();
        QCOMPARE(info.contains("product"), !serverName.isEmpty());
        QCOMPARE(info.value("product").toString(), serverName);
        QCOMPARE(info.value("platform").toString(), fx.dev->devInfo().value("platform").toString());
        QCOMPARE(info.value("branch").toString(), fx.dev->devInfo().value("branch").toString());
        QCOMPARE(info.value("version").toString(), fx.dev->version());
        QCOMPARE(info.value("sn").toString(), fx.dev->sn());
    }

    void productTypeIsComputedUntilKnown() {
        CamFixture fx;
        fx.tweak = [](SimCameraConfig& c) {
            c.state.productIndex = 3;
            c.state.platformIndex = 5;
        };
        QVERIFY(fx.start());
        QCOMPARE(fx.dev->getProductType(), 5);
        fx.cam->modify([](zava::sim::SimCameraState& s) { s.platformIndex = 4; });
        QVERIFY(fx.dev->initDev());
        QCOMPARE(fx.dev->getProductType(), 4);
        fx.cam->modify([](zava::sim::SimCameraState& s) { s.platformIndex = 5; });
        QVERIFY(fx.dev->initDev());
        QCOMPARE(fx.dev->getProductType(), 4);  // kept once known
        QCOMPARE(fx.dev->cameraGetImageCrc(0), 0);
    }
};

QTEST_MAIN(TestUvcCmdFramed)
#include "test_uvccmd_framed.moc"
