// The Linux backend against simulated cameras in a umockdev testbed: sysfs and udev as the kernel shows a
// camera, and its nodes' ioctls answered by the simulated camera's firmware.
#include "MockCameraBed.h"
#include "comm/TimeScale.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxUsbBus.h"
#include "platform/linux/LinuxVideoControl.h"
#include "platform/usb/UsbIds.h"
#include "sim/SimCamera.h"
#include "sim/SimTime.h"
#include "sim/handlers/SimCommandState.h"
#include "support/LogCapture.h"
#include "uvc/UvcDevice.h"
#include "uvc/UvcDevices.h"
#include "uvc/UvcHotplug.h"

#include <QThread>
#include <QtTest>

#include <cerrno>
#include <thread>

using namespace zava::pc;
using platform::HotplugMonitor;
using platform::LinuxUsbBus;
using platform::LinuxVideoControl;
using platform::UsbMatch;
using platform::UsbServiceRef;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;

namespace {

// An upper limit for waits on the device list; they end as soon as the condition holds.
constexpr int kWaitMs = 20000;
using Event = QPair<QByteArray, bool>;

// Matches by vendor alone, whatever the product or location.
UsbMatch ours() {
    UsbMatch m;
    m.vendorId = platform::kCamVendorId;
    return m;
}

// waitEvent() on a thread of its own, bounded: a monitor that never answers fails the test instead of
// hanging it.
std::optional<HotplugMonitor::Event> nextEvent(HotplugMonitor& monitor, int timeoutMs = 10000) {
    std::optional<HotplugMonitor::Event> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
        // `out` is written before `done` is set, and it is read only after the join, so it needs
        // no lock of its own.
        out = monitor.waitEvent();
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < timeoutMs) {
        QThread::msleep(2);
    }
    if (!done) {
        // Wakes the waiting thread. Without this the join below would block for as long as the
        // monitor stays silent.
        monitor.stop();
    }
    t.join();
    return done ? out : std::nullopt;
}

// A missing location reads as 0, which is none of the locations used in these tests.
uint32_t location(const UsbServiceRef& s) {
    return s->property(platform::kLocationIdKey).value_or(0);
}

}  // namespace

// Lives on the test thread while the list emits from its own, so the calls are queued and run when
// the test spins its event loop. That is why `events` needs no lock.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    QList<Event> events;
public slots:
    void onDevChanged(const QByteArray& sn, bool flag) { events.append({sn, flag}); }
};

// Each test gets a fresh testbed and a fresh bus installed as the platform. Tests of single
// devices use a local UvcDevices; only the hot-plug test calls startList().
class TestLinuxUsb : public QObject {
    Q_OBJECT

    std::unique_ptr<MockCameraBed> bed;
    // The platform is given the bare pointer, so the bus must outlive the time it is installed.
    std::unique_ptr<LinuxUsbBus> bus;
    std::unique_ptr<QThread> listThread;
    // Owned by the test, but it lives on `listThread`; cleanup() deletes it once that thread has
    // ended.
    UvcDevices* list = nullptr;

    // The list on its own thread with the hot-plug thread reporting to it, as the window sets them up.
    void startList(ChangeRecorder* rec) {
        // The list is moved and connected before its thread and the hot-plug notification start,
        // so the first report cannot be missed.
        list = new UvcDevices;
        listThread = std::make_unique<QThread>();
        list->moveToThread(listThread.get());
        connect(list, &UvcDevices::devChanged, rec, &ChangeRecorder::onDevChanged);
        listThread->start();
        initMacDeviceNotification(list);
    }

private slots:
    void initTestCase() {
        // Checked once up front, as none of the tests can run without the preload library.
        QVERIFY2(MockCameraBed::available(),
                 "run under umockdev-wrapper (LD_PRELOAD=libumockdev-preload.so.0)");
        // Host and simulated camera are scaled by the same factor, so their delays and timeouts
        // keep their proportion to each other.
        TimeScale::setScale(0.05);
        zava::sim::SimTime::setScale(0.05);
    }

    // The testbed comes first: the bus created after it must see the testbed's sysfs and udev
    // instead of the machine's own.
    void init() {
        bed = std::make_unique<MockCameraBed>();
        bus = std::make_unique<LinuxUsbBus>();
        platform::Platform::install(QStringLiteral("linux"), bus.get());
    }

    // Takes things down in the reverse order of their setup. The hot-plug notification stops
    // first, because it reports to the list.
    void cleanup() {
        deinitMacDeviceNotification();
        if (listThread) {
            listThread->quit();
            // The list may be deleted from this thread only after its own thread has finished.
            listThread->wait();
            delete list;
            list = nullptr;
            listThread.reset();
        }
        // The platform lets go of the bus before the bus is destroyed, and the testbed goes last
        // because the bus reads from it.
        platform::Platform::uninstall();
        bus.reset();
        bed.reset();
    }

    void enumeration() {
        // The location is the bus number in the top byte, then one hex digit per port: "1-2" gives
        // 0x01200000 and "3-1.4" gives 0x03140000.
        auto cam = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        bed->plug("3-1.4", SimCameraConfig::camera(0x03140000));
        bed->plugOther("1-3", 0x046d, 0x0825);
        const QList<UsbServiceRef> found = bus->services(ours());
        // The device of the other vendor is left out here, while the empty match further down
        // counts it as the third.
        QCOMPARE(found.size(), 2);
        QCOMPARE(location(found[0]), 0x01200000u);
        QCOMPARE(location(found[1]), 0x03140000u);
        QCOMPARE(found[0]->property(platform::kVendorIdKey), std::optional<uint32_t>(platform::kCamVendorId));
        QCOMPARE(found[0]->property(platform::kProductIdKey),
                 std::optional<uint32_t>(platform::kCamProductId));
        QCOMPARE(found[0]->name(), QString("QUORIX DuloCam"));
        QCOMPARE(bus->services({}).size(), 3);
        UsbMatch at;
        at.locationId = 0x03140000;
        // A location alone is enough to pick out one camera.
        QCOMPARE(bus->services(at).size(), 1);

        // The video-control interface: its number and class descriptors from sysfs, the capture node.
        std::unique_ptr<platform::UsbVideoControl> vc = found[0]->videoControl();
        QVERIFY(vc);
        QCOMPARE(int(vc->interfaceNumber()), int(cam->interfaceNumber()));
        // Only the beginning is compared, since the sysfs bytes go on with an endpoint after the
        // class descriptors.
        QVERIFY(vc->associatedDescriptors().startsWith(cam->descriptorBytes()));
        QCOMPARE(static_cast<LinuxVideoControl*>(vc.get())->captureNode(), bed->captureNodeOf("1-2"));
    }

    void identityAndCommandsOverTheExtensionUnit() {
        auto cam = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        UvcDevices devices;
        std::unique_ptr<UvcDevice> dev(devices.uvcDeviceWithLocationId(0x01200000));
        QVERIFY(dev);
        QVERIFY(dev->initDev());
        // The expected identity comes from the simulated camera itself, so the test does not
        // depend on a fixed serial number.
        const auto state = cam->stateSnapshot();
        QCOMPARE(dev->sn(), QString::fromLatin1(state.sn));
        QCOMPARE(dev->uuid(), state.uuid);
        QCOMPARE(dev->version(), QString("3.0.0.16"));
        // A framed command and its answer, both ways.
        cam->withLock([](SimCamera& c) { c.ext<zava::sim::SimCommandState>().attitude[0] = -1234; });
        int16_t x = 0, y = 0, z = 0;
        QCOMPARE(dev->gimbalGetAttitudeInfo(x, y, z), 0);
        QCOMPARE(int(x), -1234);
        // A direct transfer on another selector, checked on the camera.
        QCOMPARE(dev->aiSetGestureCtrl(true), 0);
        bool flag = false;
        // Read on the camera's side, so a setter and a getter that agree on the wrong selector
        // would not pass.
        cam->withLock([&](SimCamera& c) { flag = c.ext<zava::sim::SimCommandState>().gestureFlag; });
        QVERIFY(flag);
        bool on = false;
        QCOMPARE(dev->aiGetGestureCtrl(on), 0);
        QVERIFY(on);
        // Never through the metadata node, which uvcvideo does not serve the extension unit on.
        QVERIFY(bed->transfers(bed->captureNodeOf("1-2")) > 0);
        // The bed counts a query before refusing it, so 0 means that none was even tried on this
        // node.
        QCOMPARE(bed->transfers(bed->metadataNodeOf("1-2")), 0);
    }

    void standardControlsOverV4l2() {
        auto cam = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        UvcDevices devices;
        std::unique_ptr<UvcDevice> dev(devices.uvcDeviceWithLocationId(0x01200000));
        QVERIFY(dev);
        QVERIFY(dev->initDev());
        // Gives the payload the camera has stored, as hex. The checks below see the bytes that
        // were sent, not a value converted back by the code under test.
        auto cur = [&](bool pu, uint8_t selector) {
            QByteArray out;
            cam->withLock([&](SimCamera& c) {
                out = c.ext<zava::sim::SimCommandState>()
                          .controls[{pu ? int(zava::sim::SimUnit::ProcessingUnit)
                                        : int(zava::sim::SimUnit::CameraTerminal),
                                     selector}]
                          .cur;
            });
            return out.toHex();
        };
        // Zoom 100..500: ratio 1.5 writes 300 and reads back.
        QCOMPARE(dev->cameraSetZoomRatio(1.5, 0, 0), 0);
        // 300 is 0x012C, low byte first.
        QCOMPARE(cur(false, 0x0B), QByteArray("2c01"));
        QCOMPARE(dev->cameraGetZoomRatio(), 1.5);
        // (300 - 100) / (500 - 100) is one half, so 50 percent.
        QCOMPARE(dev->normalizedZoom(300), 50);
        // Focus 0..1023: half way is 511.
        QCOMPARE(dev->cameraSetFocusRatio(50), 0);
        // Half of 1023 is 511.5; the fraction is dropped, and 511 is 0x01FF.
        QCOMPARE(cur(false, 0x06), QByteArray("ff01"));
        QCOMPARE(dev->cameraSetAutoFocus(false), 0);
        QCOMPARE(dev->cameraGetAutoFocus(), 0);
        QCOMPARE(dev->cameraSetAntiFlicker(2), 0);
        QCOMPARE(cur(true, 0x05), QByteArray("02"));
        QCOMPARE(dev->cameraGetAntiFlicker(), 2);
        // Pan and tilt together, in degrees: one SET_CUR of both.
        QCOMPARE(dev->uvcPanTiltAbsoluteControl(10, -5), 0);
        // V4L2 and UVC count in arc seconds: 10 degrees are 36000, or 0x8CA0, and -5 degrees are
        // -18000, or 0xFFFFB9B0. Each takes four bytes, pan first.
        QCOMPARE(cur(false, 0x0D), QByteArray("a08c0000"
                                              "b0b9ffff"));
        int32_t pan = 0, tilt = 0;
        QCOMPARE(dev->uvcPanTiltAbsoluteControlGet(pan, tilt), 0);
        QCOMPARE(pan, 36000);
        QCOMPARE(tilt, -18000);
        // Relative: full speed both ways, tilt's 200 keeps its direction.
        QCOMPARE(dev->uvcPanTiltRelativeControl(-1.0, 1.0), 0);
        // Each axis is a direction byte and a speed byte: ff 07 is pan at -7, 01 c8 is tilt at
        // +200. Read as a signed byte, c8 would be negative, so the direction has to come from its
        // own byte.
        QCOMPARE(cur(false, 0x0E), QByteArray("ff0701c8"));
        int brightness = 0;
        QCOMPARE(dev->uvcBrightnessControlGet(brightness), 0);
        // A negative two-byte value, which comes out right only if its sign is extended to 32
        // bits.
        QCOMPARE(brightness, -10);
        // The simulated camera records requests it refuses, so an empty list means that each one
        // sent above was well formed for it.
        QVERIFY(cam->rejects().isEmpty());
    }

    // A camera without focus, focus auto, relative pan-tilt and hue auto in its bitmaps: the driver has no
    // such V4L2 controls, so the calls fail at once with the ioctl's error in the log and nothing reaches
    // the camera; the advertised controls still work.
    void unadvertisedControlsOverV4l2() {
        SimCameraConfig config = SimCameraConfig::camera(0x01200000);
        // Changed before plugging, because the descriptors are handed to the camera with its
        // configuration.
        config.descriptors.cameraControls = QByteArray::fromHex("0a0a00");
        config.descriptors.processingControls = QByteArray::fromHex("7f17");
        auto cam = bed->plug("1-2", config);
        UvcDevices devices;
        std::unique_ptr<UvcDevice> dev(devices.uvcDeviceWithLocationId(0x01200000));
        QVERIFY(dev);
        QVERIFY(dev->initDev());
        // Drops the traffic of initDev(), so the trace checked at the end holds only what the
        // calls below caused.
        cam->clearTrace();
        // An expected message that does not appear fails the test, so these lines check the log as
        // well as keep it quiet. Each must be set up before the call that logs.
        auto ignore = [](QtMsgType type, const char* text) {
            QTest::ignoreMessage(type, QRegularExpression(QLatin1String(text)));
        };
        // The bed finds no such control and answers EINVAL, whose text is "Invalid argument".
        ignore(QtWarningMsg, "^V4L2 query of the camera terminal control 0x06 failed: Invalid argument");
        ignore(QtCriticalMsg, "^get focus range failed");
        QCOMPARE(dev->cameraSetFocusRatio(50), -1);
        ignore(QtWarningMsg, "^V4L2 get of the camera terminal control 0x08 failed: Invalid argument");
        QCOMPARE(dev->cameraGetAutoFocus(), -1);
        ignore(QtWarningMsg, "^V4L2 query of the camera terminal control 0x0e failed: Invalid argument");
        ignore(QtCriticalMsg, "^uvcPanTiltRangeRelGet failed");
        QCOMPARE(dev->uvcPanTiltRelativeControl(0.5, 0.5), -1);
        // Only the automatic mode of hue is missing, yet the call as a whole returns -1.
        ignore(QtWarningMsg, "^V4L2 get of the processing unit control 0x10 failed: Invalid argument");
        bool autoMode = true;
        int value = 0;
        QCOMPARE(dev->uvcHueControlGet(autoMode, value), -1);
        // An advertised control right after the failures shows that they did not disturb the
        // device.
        QCOMPARE(dev->cameraSetZoomRatio(1.5, 0, 0), 0);
        const int ct = int(zava::sim::SimUnit::CameraTerminal);
        const int pu = int(zava::sim::SimUnit::ProcessingUnit);
        cam->withLock([&](SimCamera& c) {
            const auto& controls = c.ext<zava::sim::SimCommandState>().controls;
            QCOMPARE(controls.at({ct, uint8_t(0x0B)}).cur.toHex(), QByteArray("2c01"));
            for (const auto& key : {std::make_pair(ct, uint8_t(0x06)), std::make_pair(ct, uint8_t(0x08)),
                                    std::make_pair(ct, uint8_t(0x0E)), std::make_pair(pu, uint8_t(0x10))}) {
                // count() does not create an entry, as indexing the map would, so 0 means the
                // camera does not have the control at all.
                QCOMPARE(int(controls.count(key)), 0);
            }
        });
        const uint8_t puId = *cam->descriptors().processingUnitId;
        for (const zava::sim::SimTraceEntry& e : cam->trace()) {
            // Unit and selector are compared together, because the same number means different
            // controls: 0x06 is focus on the camera terminal and hue on the processing unit.
            const bool unadvertised = (e.unitId == cam->descriptors().cameraTerminalId &&
                                       (e.selector == 0x06 || e.selector == 0x08 || e.selector == 0x0E)) ||
                                      (e.unitId == puId && e.selector == 0x10);
            QVERIFY2(!unadvertised, qPrintable(e.note));
        }
        QVERIFY(cam->rejects().isEmpty());
    }

    void transferFailures_data() {
        QTest::addColumn<int>("err");
        QTest::newRow("EIO") << EIO;
        QTest::newRow("ENODEV, unplugged mid-transfer") << ENODEV;
        QTest::newRow("EBUSY") << EBUSY;
    }
    void transferFailures() {
        QFETCH(int, err);
        auto cam = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        std::unique_ptr<platform::UsbVideoControl> vc = bus->services(ours()).value(0)->videoControl();
        QVERIFY(vc);
        QCOMPARE(vc->open(), platform::UsbVideoControl::OpenResult::Success);
        uint8_t block[60] = {};
        platform::UsbDevRequest r;
        r.bmRequestType = platform::uvc::kRequestTypeGet;
        r.bRequest = platform::uvc::kGetCur;
        // The selector goes in the high byte, so this is selector 2. wIndex below is built the
        // same way, with the unit above the interface number.
        r.wValue = 0x0200;
        r.wIndex = uint16_t(cam->descriptors().commandUnitId() << 8 | vc->interfaceNumber());
        r.wLength = 60;
        r.data = block;
        // The request works once unchanged, so the failure that follows comes from the injected
        // errno and not from the request.
        QCOMPARE(vc->controlRequest(r), 60);
        bed->failNextTransfer(err);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("UVCIOC_CTRL_QUERY unit .* failed: "));
        // The errno shows only in the log; the caller gets -1 whichever it was.
        QCOMPARE(vc->controlRequest(r), -1);
        // A unit the interface does not declare goes nowhere.
        r.wIndex = uint16_t(0x4000 | vc->interfaceNumber());
        // The unit is the high byte of wIndex: 0x40 is 64.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Unit 64 is not on the video-control interface"));
        QCOMPARE(vc->controlRequest(r), -1);
        vc->close();
        // Back to the unit that worked, so the unknown unit is no longer the cause and the closed
        // handle is what is tested.
        r.wIndex = uint16_t(cam->descriptors().commandUnitId() << 8);
        QCOMPARE(vc->controlRequest(r), -1);
    }

    // Unplugged in the middle of a request: the device thread polls the dead node until the resend finds
    // the camera gone. Each run of the same failure is logged once, and its length when it ends.
    void unplugMidRequestLogsEachRunOnce() {
        TimeScale::setScale(0.5);  // wide enough for a run of several polls before the resend
        auto cam = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        UvcDevices devices;
        std::unique_ptr<UvcDevice> dev(devices.uvcDeviceWithLocationId(0x01200000));
        QVERIFY(dev);
        QVERIFY(dev->initDev());
        zava::sim::SimFrameFault silent;
        silent.kind = zava::sim::SimFrameFault::Kind::NoAnswer;
        silent.times = -1;
        cam->addFrameFault(silent);
        // The camera leaves while it is handling the command itself. Every poll for the answer
        // after that, and then the resend, meets a device that is gone.
        cam->setTransferHook([this](SimCamera&, const zava::sim::SimTraceEntry& e) {
            if (e.kind == zava::sim::SimTraceEntry::Kind::Set && e.selector == UvcDevice::kCommandSelector) {
                bed->cameraLeaves("1-2");
            }
        });
        // Started after initDev(), so only messages of the failing request are counted.
        LogCapture log(LogCapture::Echo::None);
        ProtocolMsg::FrmPacket frame;
        frame.addr = 0xE8;
        frame.setCmd(8, 0x010);
        frame.setLength(12);
        QByteArray answer;
        QCOMPARE(dev->sendMsgSync(frame, answer), UvcDevice::TimeoutError);
        dev->close();
        TimeScale::setScale(0.05);
        int failedGets = 0;
        // The expected run length is taken from the camera's trace, because the number of polls
        // depends on timing and differs between runs.
        for (const auto& e : cam->trace()) {
            failedGets += e.kind == zava::sim::SimTraceEntry::Kind::Get && e.result < 0 ? 1 : 0;
        }
        // With a single failure there would be no run, and the summary lines checked below would
        // prove nothing.
        QVERIFY(failedGets > 1);
        const QString get =
            QStringLiteral("UVCIOC_CTRL_QUERY unit %1 selector 2 query 0x81 size 60 on %2 failed")
                .arg(int(cam->descriptors().commandUnitId()))
                .arg(QString::fromLatin1(bed->captureNodeOf("1-2")));
        QCOMPARE(log.count(get + ": No such device"), 1);
        // With 4 failed polls this looks for "failed 4 times in a row: No such device", exactly
        // once.
        QCOMPARE(log.count(get + QStringLiteral(" %1 times in a row: No such device").arg(failedGets)), 1);
        // The colon matches the first message only; the summary has the count in that place.
        QCOMPARE(log.count("UVC_GET failed: "), 1);
        QCOMPARE(log.count(QStringLiteral("UVC_GET failed %1 times in a row").arg(failedGets)), 1);
        // The resend: one failure of its own.
        QCOMPARE(log.count("query 0x01 size 60 on"), 1);
        QCOMPARE(log.count("UVS_SET failed"), 1);
        // One summary from the ioctl layer and one from the layer above it. The single failed
        // resend must not add a third.
        QCOMPARE(log.count("times in a row"), 2);
    }

    void goneDeviceGivesNoHandle() {
        bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        // Keeps a service obtained while the camera was present, to be asked again after it has
        // left.
        const UsbServiceRef service = bus->services(ours()).value(0);
        QVERIFY(service);
        std::unique_ptr<platform::UsbVideoControl> vc = service->videoControl();
        QVERIFY(vc);
        QCOMPARE(vc->open(), platform::UsbVideoControl::OpenResult::Success);
        bed->unplug("1-2");
        // The bed creates the USB device without a parent, so its path is directly below
        // /sys/devices.
        QTest::ignoreMessage(QtWarningMsg, "USB device /sys/devices/1-2 is gone");
        // The service object itself stays valid; it only gives no handle any more.
        QVERIFY(!service->videoControl());
        QVERIFY(bus->services(ours()).isEmpty());
    }

    void monitorReportsOncePerStay() {
        bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        auto monitor = bus->createMonitor(platform::kCamVendorId);
        // The camera is plugged before this, so the first event covers a device that was already
        // there when the monitor was armed.
        QCOMPARE(monitor->arm(), 0);
        // Present at arm: reported once, although enumeration and the netlink queue both show it.
        auto e = nextEvent(*monitor);
        QVERIFY(e);
        QCOMPARE(e->kind, HotplugMonitor::Kind::Matched);
        QCOMPARE(location(e->service), 0x01200000u);

        // Another vendor's device is not reported; a camera whose capture node comes late is reported once,
        // after the node exists.
        bed->plugOther("1-3", 0x046d, 0x0825);
        // The USB device is announced here without a video node. Reporting it now would hand out a
        // camera that cannot be opened yet.
        bed->plug("1-4", SimCameraConfig::camera(0x01400000), true);
        bed->enableCaptureNode("1-4");
        e = nextEvent(*monitor);
        QVERIFY(e);
        QCOMPARE(e->kind, HotplugMonitor::Kind::Matched);
        // Also shows that nothing was reported in between: an event for the other vendor or a
        // second one for the first camera would have arrived here instead.
        QCOMPARE(location(e->service), 0x01400000u);
        QVERIFY(e->service->videoControl());

        // Removal: the location from the devpath, the ids from PRODUCT; the attributes are gone.
        bed->unplug("1-2");
        e = nextEvent(*monitor);
        QVERIFY(e);
        QCOMPARE(e->kind, HotplugMonitor::Kind::Terminated);
        QCOMPARE(location(e->service), 0x01200000u);
        // The product id has to come with the removal event, as sysfs has nothing left to read.
        QCOMPARE(e->service->property(platform::kProductIdKey),
                 std::optional<uint32_t>(platform::kCamProductId));

        // Back at the same port: the same location.
        bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        // A removal ends the stay, so the same port may be reported again.
        e = nextEvent(*monitor);
        QVERIFY(e);
        QCOMPARE(e->kind, HotplugMonitor::Kind::Matched);
        QCOMPARE(location(e->service), 0x01200000u);

        // Stopped from another thread, because waitEvent() blocks this one. The result must be
        // empty whether stop() comes before or during the wait.
        std::thread stopper([&] { monitor->stop(); });
        QVERIFY(!monitor->waitEvent());
        stopper.join();
    }

    void deviceListFollowsThePlugs() {
        ChangeRecorder rec;
        // The list starts with no camera present, so the first event comes from the plug below and
        // not from enumeration.
        startList(&rec);

        auto cam = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        const QByteArray sn = cam->stateSnapshot().sn;
        // Retries while running the event loop, which is what delivers the queued signal to the
        // recorder.
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 1, kWaitMs);
        QCOMPARE(rec.events.last(), Event(sn, true));
        UvcDevices::DevicePtr dev = list->getDevBySn(QString::fromLatin1(sn));
        QVERIFY(dev);
        QCOMPARE(dev->locationId(), 0x01200000u);
        // Drops the test's own reference before the unplug, so it does not keep the device alive
        // past its removal from the list.
        dev.reset();

        bed->unplug("1-2");
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 2, kWaitMs);
        QCOMPARE(rec.events.last(), Event(sn, false));
        // The list has forgotten the device by the time its removal has been reported.
        QVERIFY(!list->getDevBySn(QString::fromLatin1(sn)));

        auto again = bed->plug("1-2", SimCameraConfig::camera(0x01200000));
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 3, kWaitMs);
        // The serial number is taken from the new simulated camera, since the replug creates
        // another one at the same location.
        QCOMPARE(rec.events.last(), Event(again->stateSnapshot().sn, true));
        QCOMPARE(list->getDevBySn(QString::fromLatin1(again->stateSnapshot().sn))->locationId(), 0x01200000u);
    }
};

// Runs with a core application: the event loop is needed for queued signals, a display is not.
QTEST_GUILESS_MAIN(TestLinuxUsb)
#include "test_linuxusb.moc"
