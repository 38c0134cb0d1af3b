/*
 * Exercises the simulated USB bus through the same platform interfaces that host code uses. A
 * typical test plugs a SimCameraConfig into a local SimUsbBus, arms a monitor, takes hotplug
 * events in order with next(), opens a video control on the service and exchanges 60-byte blocks
 * with send() and receive(). Events form a queue, so an expected event has to be consumed before
 * the one behind it can be checked. A service and its handles belong to one stay of a camera on
 * the bus, while the SimCamera object carries its state and trace across stays. The later tests
 * cover scenario parsing, the choice of Platform backend, and transfers from several threads
 * during restarts.
 */
#include "platform/Platform.h"
#include "platform/capture/CaptureSystem.h"
#include "platform/usb/UsbBus.h"
#include "sim/SimCamera.h"
#include "sim/SimEnvironment.h"
#include "sim/SimScenario.h"
#include "sim/SimTime.h"
#include "sim/usb/SimHotplugMonitor.h"
#include "sim/usb/SimUsbBus.h"
#include "support/SimLink.h"

#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace zava::sim;
using namespace simtest;
using zava::pc::platform::HotplugMonitor;
using zava::pc::platform::kCamProductId;
using zava::pc::platform::kCamVendorId;
using zava::pc::platform::Platform;
using zava::pc::platform::UsbMatch;
using zava::pc::platform::UsbServiceRef;
using zava::pc::platform::UsbVideoControl;
using OpenResult = UsbVideoControl::OpenResult;

// Lets OpenResult travel through a QTest data column, which stores its cells as QVariant. The
// macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(zava::pc::platform::UsbVideoControl::OpenResult)

namespace {

// A service without a locationID reads as 0, which differs from every location these tests plug,
// so a missing property shows up as a failed comparison. The reference itself must not be null.
uint32_t location(const UsbServiceRef& s) {
    return s->property("locationID").value_or(0);
}

// The next event. The bus queues them synchronously (restarts come back within a few scaled ms), so a
// missing one shows as a null service rather than a hang.
HotplugMonitor::Event next(HotplugMonitor& m) {
    // The bounded wait is reached through the simulated class, so the monitor must come from
    // SimUsbBus::createMonitor(). A monitor of the Linux bus must not be passed here.
    std::optional<HotplugMonitor::Event> e = static_cast<SimHotplugMonitor&>(m).waitEventFor(10000);
    return e ? *e : HotplugMonitor::Event{HotplugMonitor::Kind::Terminated, nullptr};
}

// Starts from a complete camera configuration and changes only the two ids. With std::nullopt as
// product the service has no idProduct property at all, which servicesMatch() depends on.
SimCameraConfig other(uint32_t loc, uint16_t vendor, std::optional<uint16_t> product) {
    SimCameraConfig c = SimCameraConfig::camera(loc);
    c.vendorId = vendor;
    c.productId = product;
    return c;
}

}  // namespace

// The class holds no state of its own. What could carry over from one test to the next is
// process-wide: the SimTime scale, the installed Platform and the environment variables, so a test
// that changes one of these has to put it back.
class TestSimBus : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again before every data row. At scale 0.01
    // a simulated down time of 1000 ms takes about 10 ms.
    void init() { SimTime::setScale(0.01); }
    // Runs after failed tests too, so the scale is restored even when a check returns early.
    void cleanup() { SimTime::setScale(1.0); }

    void armReportsPresentDevicesInBusOrder();
    // A slot ending in _data fills the table for the slot of the same name, which then runs once
    // per row. The two names have to stay in step.
    void servicesMatch_data();
    void servicesMatch();
    void plugAndUnplugLeaveStaleHandles();
    void restartComesBackAtSameLocation();
    void upgradeRequestSwitchesToUpgradeSystem();
    void restartThatNeverEnds();
    void duplicateArrival();
    void stopWakesWaiter();
    void changesHandledOnceTheTakerIsBack();
    void armFailure();
    void openHookRunsInsideOpen();
    void openResults_data();
    void openResults();
    void scenario();
    void scenarioErrors_data();
    void scenarioErrors();
    void shippedScenarios_data();
    void shippedScenarios();
    void platformBackends();
    void concurrentTransfersWhileRestarting();
};

// Cameras already on the bus when the monitor is armed are reported as if they had just arrived.
// They come in plugging order, not by location: 0x01300000 was plugged first and is reported
// before 0x01100000.
void TestSimBus::armReportsPresentDevicesInBusOrder() {
    SimUsbBus bus;
    bus.plug(SimCameraConfig::camera(0x01300000));
    // A device of another vendor, plugged between the two cameras. If the monitor ignored its
    // vendor filter, the second event would carry 0x01400000 instead of 0x01100000.
    bus.plug(other(0x01400000, 0x046d, 0x0825));
    bus.plug(SimCameraConfig::camera(0x01100000));
    auto monitor = bus.createMonitor(kCamVendorId);
    QCOMPARE(monitor->arm(), 0);
    QCOMPARE(bus.armedMonitors(), 1);
    HotplugMonitor::Event a = next(*monitor);
    HotplugMonitor::Event b = next(*monitor);
    QCOMPARE(a.kind, HotplugMonitor::Kind::Matched);
    QCOMPARE(location(a.service), 0x01300000u);
    QCOMPARE(b.kind, HotplugMonitor::Kind::Matched);
    QCOMPARE(location(b.service), 0x01100000u);
    // Arrivals after arming are queued at once.
    bus.plug(SimCameraConfig::camera(0x01500000));
    HotplugMonitor::Event c = next(*monitor);
    QCOMPARE(location(c.service), 0x01500000u);
    QCOMPARE(c.service->property("idVendor").value_or(0), uint32_t(kCamVendorId));
    QCOMPARE(c.service->property("idProduct").value_or(0), uint32_t(kCamProductId));
    QCOMPARE(c.service->name(), QString("QUORIX DuloCam"));
    // An unknown property name yields an empty optional, not a zero, so callers can tell an absent
    // value from a real 0.
    QVERIFY(!c.service->property("bogus"));
    // A second plug at a taken location is refused.
    QVERIFY(!bus.plug(SimCameraConfig::camera(0x01500000)));
}

// In the first three columns -1 means that the criterion is left out of the match. The found
// column lists the locations in plugging order.
void TestSimBus::servicesMatch_data() {
    QTest::addColumn<int>("loc");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QList<int>>("found");
    QTest::newRow("all") << -1 << -1 << -1 << QList<int>{0x01100000, 0x01200000, 0x01300000};
    QTest::newRow("vendor") << -1 << int(kCamVendorId) << -1
                            << QList<int>{0x01100000, 0x01200000, 0x01300000};
    // Only 0x01100000 has both ids: the device at 0x01200000 carries product 0x0f99, and the one
    // at 0x01300000 has no product id.
    QTest::newRow("vendor and product")
        << -1 << int(kCamVendorId) << int(kCamProductId) << QList<int>{0x01100000};
    QTest::newRow("other product") << -1 << -1 << 0x0f99 << QList<int>{0x01200000};
    QTest::newRow("location") << 0x01300000 << -1 << -1 << QList<int>{0x01300000};
    // The location fits, but the camera there has no idProduct. An absent id fails a product
    // criterion rather than counting as a wildcard.
    QTest::newRow("location, product") << 0x01300000 << -1 << int(kCamProductId) << QList<int>{};
    QTest::newRow("absent") << 0x01900000 << -1 << -1 << QList<int>{};
}

void TestSimBus::servicesMatch() {
    QFETCH(int, loc);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QList<int>, found);
    SimUsbBus bus;
    bus.plug(SimCameraConfig::camera(0x01100000));
    bus.plug(other(0x01200000, kCamVendorId, 0x0f99));
    bus.plug(other(0x01300000, kCamVendorId, std::nullopt));
    // Fields left unset match anything, so the row "all" passes this through untouched and gets
    // three services. Fields that are set must all fit.
    UsbMatch m;
    if (loc >= 0)
        m.locationId = uint32_t(loc);
    if (vendor >= 0)
        m.vendorId = uint16_t(vendor);
    if (product >= 0)
        m.productId = uint16_t(product);
    QList<int> got;
    for (const UsbServiceRef& s : bus.services(m)) {
        got.append(int(location(s)));
    }
    // The list comparison includes the order, so this also pins services() to plugging order.
    QCOMPARE(got, found);
    QVERIFY(!bus.service(0x01300000)->property("idProduct"));
}

// Follows one port through several stays: a camera arrives, leaves, comes back, and is then
// replaced by another one. At each step the events, the services and the handles from earlier
// stays are checked.
void TestSimBus::plugAndUnplugLeaveStaleHandles() {
    SimUsbBus bus;
    auto monitor = bus.createMonitor(kCamVendorId);
    QCOMPARE(monitor->arm(), 0);
    auto cam = bus.plug(SimCameraConfig::camera(0x01200000));
    const UsbServiceRef first = next(*monitor).service;
    // Kept on purpose across the unplug and the later replug, to show that this handle stays dead
    // even when the same camera returns.
    auto vc = first->videoControl();
    QVERIFY(vc);
    QCOMPARE(vc->open(), OpenResult::Success);
    // The result 60 is the number of bytes moved. The answer is deliberately left unread, so that
    // there is something to lose when the camera is unplugged below.
    QCOMPARE(send(*vc, request(8, 0x010, 0)), 60);

    QVERIFY(bus.unplug(0x01200000));
    // Nothing is attached there any more, so a second unplug reports false, and it queues no
    // second departure.
    QVERIFY(!bus.unplug(0x01200000));
    HotplugMonitor::Event gone = next(*monitor);
    QCOMPARE(gone.kind, HotplugMonitor::Kind::Terminated);
    // Host code may match a departure to its arrival by comparing service pointers.
    QCOMPARE(gone.service, first);  // the same service object that arrived
    QVERIFY(!first->videoControl());
    QCOMPARE(send(*vc, request(8, 0x010, 1)), -1);
    QCOMPARE(cam->pendingAnswers(), 0);  // unread answers die with the camera's power
    QVERIFY(bus.services({}).isEmpty());

    // Plugged in again: a new service; the old handle stays dead.
    QVERIFY(bus.plug(cam));
    // The same SimCamera at the same location still gets a new service object. The location alone
    // therefore does not tell one stay from the next.
    const UsbServiceRef second = next(*monitor).service;
    QVERIFY(second != first);
    QCOMPARE(location(second), 0x01200000u);
    QCOMPARE(send(*vc, request(8, 0x010, 2)), -1);
    auto vc2 = second->videoControl();
    QCOMPARE(vc2->open(), OpenResult::Success);
    QCOMPARE(send(*vc2, request(8, 0x010, 3)), 60);
    // Each plug counts as a boot: 1 for the first arrival, 2 for the return. The count survives
    // the unplug because the state lives in the SimCamera, not in the service.
    QCOMPARE(cam->stateSnapshot().bootCount, 2);

    // Another camera in the same port, after the first one left.
    QVERIFY(!bus.plug(SimCameraConfig::camera(0x01200000)));
    QVERIFY(bus.unplug(0x01200000));
    // The departure has to be taken here, or the next() after the newcomer's arrival would return
    // this older event.
    QCOMPARE(next(*monitor).kind, HotplugMonitor::Kind::Terminated);
    SimCameraConfig newcomer = SimCameraConfig::camera(0x01200000);
    newcomer.state.sn = "QXNEWCOMER0001";
    auto cam2 = bus.plug(newcomer);
    QVERIFY(cam2);
    // camera() now gives the newcomer, and cameras() still has one entry: a new camera at a
    // location replaces the one remembered there.
    QCOMPARE(bus.camera(0x01200000), cam2);
    QCOMPARE(next(*monitor).service, bus.service(0x01200000));
    QCOMPARE(bus.cameras().size(), 1);
    // Arming twice does not double the events.
    QCOMPARE(monitor->arm(), 0);
    // If the second arm() had reported present cameras again, a Matched event would come before
    // this departure. If it had subscribed twice, a second Terminated would come before the
    // return.
    bus.unplug(0x01200000);
    QCOMPARE(next(*monitor).kind, HotplugMonitor::Kind::Terminated);
    bus.plug(cam2);
    QCOMPARE(next(*monitor).kind, HotplugMonitor::Kind::Matched);
}

// restart() takes the camera off the bus, applies a change to its state and brings it back after
// the given down time, here 1000 ms scaled to about 10 ms. To the host this looks like an unplug
// followed by a plug.
void TestSimBus::restartComesBackAtSameLocation() {
    SimUsbBus bus;
    auto cam = bus.plug(SimCameraConfig::camera(0x01200000));
    auto monitor = bus.createMonitor(kCamVendorId);
    // The camera was plugged before arming, so arm() itself supplies the Matched event that is
    // taken next.
    monitor->arm();
    const UsbServiceRef before = next(*monitor).service;
    auto vc = before->videoControl();
    vc->open();
    // The callback edits the state as part of the restart. The version answer read after the
    // return shows whether the change was kept.
    QVERIFY(bus.restart(0x01200000, 1000, [](SimCameraState& s) { s.version = 0x03000011; }));
    QCOMPARE(next(*monitor).kind, HotplugMonitor::Kind::Terminated);
    // This and the pending count below describe the down time only. Both change as soon as the
    // camera is back.
    QVERIFY(!bus.isAttached(0x01200000));
    QCOMPARE(bus.pendingRestarts(), 1);
    // Comes back by itself after the (scaled) second.
    HotplugMonitor::Event back = next(*monitor);
    QCOMPARE(back.kind, HotplugMonitor::Kind::Matched);
    // A restart ends the old service just as unplugging does, so host code has to fetch a new
    // video control. The old one fails with -1 below.
    QVERIFY(back.service != before);
    QCOMPARE(location(back.service), 0x01200000u);
    QCOMPARE(bus.pendingRestarts(), 0);
    QCOMPARE(send(*vc, request(8, 0x010, 0)), -1);
    auto vc2 = back.service->videoControl();
    vc2->open();
    send(*vc2, request(8, 0x010, 0));
    SimFrame answer;
    QCOMPARE(SimFrame::decode(receive(*vc2), &answer), SimFrame::Valid);
    // Byte 0 is the status 0, followed by the version with its lowest byte first: 0x03000011 is
    // sent as 11 00 00 03.
    QCOMPARE(answer.payload.toHex(), QByteArray("0011000003"));
    const QList<SimTraceEntry> t = cam->trace();
    // The trace covers the camera's whole life: the first entry is still the attach from before
    // the restart, and the detach is recorded after it.
    QCOMPARE(t[0].kind, SimTraceEntry::Kind::Attach);
    QVERIFY(std::any_of(t.begin(), t.end(),
                        [](const SimTraceEntry& e) { return e.kind == SimTraceEntry::Kind::Detach; }));
}

// Sends an upgrade request and checks that the camera records it, drops off the bus and answers as
// the upgrade system once it is plugged in again.
void TestSimBus::upgradeRequestSwitchesToUpgradeSystem() {
    SimUsbBus bus;
    SimCameraConfig config = SimCameraConfig::camera(0x01200000);
    // With a negative down time no return is scheduled, so pendingRestarts() is 0 below and the
    // state can be examined at leisure while the camera is away.
    config.state.upgradeRequestDownMs = -1;  // the test brings it back itself
    auto cam = bus.plug(config);
    auto monitor = bus.createMonitor(kCamVendorId);
    monitor->arm();
    const UsbServiceRef before = next(*monitor).service;
    auto vc = before->videoControl();
    vc->open();
    // Host 192.168.88.20, port 10086, mode 3, sent without wish for an answer.
    QCOMPARE(send(*vc, request(8, 0x061, 0, QByteArray::fromHex("1458a8c0662703"), 0x10)), 60);
    QCOMPARE(next(*monitor).kind, HotplugMonitor::Kind::Terminated);
    // The camera is off the bus, but its state can still be read. The new personality is already
    // in place before it returns.
    const SimCameraState away = cam->stateSnapshot();
    QCOMPARE(away.upgradeRequests.size(), 1);
    // The payload has its numbers lowest byte first: 14 58 a8 c0 becomes 0xC0A85814, and 66 27
    // becomes 0x2766, which is 10086. The last byte, 03, is the mode.
    QCOMPARE(away.upgradeRequests[0].hostAddress, 0xC0A85814u);
    QCOMPARE(away.upgradeRequests[0].port, uint16_t(10086));
    QCOMPARE(away.upgradeRequests[0].mode, uint8_t(3));
    QCOMPARE(away.personality, SimPersonality::UpgradeSystem);
    QCOMPARE(bus.pendingRestarts(), 0);
    // Replaces the automatic return that the down time of -1 switched off.
    QVERIFY(bus.plug(cam));

    const UsbServiceRef after = next(*monitor).service;
    QCOMPARE(location(after), 0x01200000u);
    auto vc2 = after->videoControl();
    vc2->open();
    send(*vc2, request(8, 0x065, 9));
    SimFrame answer;
    QCOMPARE(SimFrame::decode(receive(*vc2), &answer), SimFrame::Valid);
    // One status byte and 34 data bytes. Data offsets are therefore shifted by one in the payload,
    // hence the 1 + 32 below.
    QCOMPARE(answer.payload.size(), 1 + 34);
    QCOMPARE(int(answer.payload[1 + 32]), 2);  // systype: upgrade system
    // A command record keeps the personality under which the command was taken, so it shows which
    // system answered.
    QCOMPARE(cam->commands().last().personality, SimPersonality::UpgradeSystem);
}

// Covers both ends of the down time: a restart without any return, and a long one that the test
// cuts short.
void TestSimBus::restartThatNeverEnds() {
    SimUsbBus bus;
    bus.plug(SimCameraConfig::camera(0x01200000));
    QVERIFY(bus.restart(0x01200000, -1));
    QVERIFY(!bus.isAttached(0x01200000));
    // A restart with down time -1 is not counted as pending, so completeRestarts() finds nothing
    // to finish and returns 0. Only another plug() brings this camera back.
    QCOMPARE(bus.pendingRestarts(), 0);
    QCOMPARE(bus.completeRestarts(), 0);
    QVERIFY(!bus.restart(0x01200000, 0));  // nothing on the bus to restart
    // A restart taken early by the test.
    QVERIFY(bus.plug(bus.camera(0x01200000)));
    // Even scaled, 600000 ms is 6 seconds. completeRestarts() ends the wait at once and returns
    // how many cameras it brought back. The camera is attached when the call returns, so no event
    // has to be awaited.
    QVERIFY(bus.restart(0x01200000, 600000));
    QCOMPARE(bus.completeRestarts(), 1);
    QVERIFY(bus.isAttached(0x01200000));
}

// An arrival can be announced twice for one stay. The second Matched event carries the same
// service object, so a host can recognise the repeat by its pointer. A location without a camera
// cannot be announced again.
void TestSimBus::duplicateArrival() {
    SimUsbBus bus;
    auto monitor = bus.createMonitor(kCamVendorId);
    monitor->arm();
    bus.plug(SimCameraConfig::camera(0x01200000));
    const UsbServiceRef s = next(*monitor).service;
    QVERIFY(bus.reannounce(0x01200000));
    HotplugMonitor::Event again = next(*monitor);
    QCOMPARE(again.kind, HotplugMonitor::Kind::Matched);
    QCOMPARE(again.service, s);
    QVERIFY(!bus.reannounce(0x01900000));
}

// stop() has to end a waitEvent() in another thread. The result is the same whether the waiter is
// already blocked or enters waitEvent() only after the stop.
void TestSimBus::stopWakesWaiter() {
    SimUsbBus bus;
    auto monitor = bus.createMonitor(kCamVendorId);
    monitor->arm();
    // 0 means the waiter has not returned, 1 that it got an event, and 2 that waitEvent() came
    // back empty.
    std::atomic<int> result{0};
    std::thread waiter([&] { result = monitor->waitEvent() ? 1 : 2; });
    monitor->stop();
    waiter.join();
    QCOMPARE(result.load(), 2);
    // Stopped monitors hear nothing more.
    bus.plug(SimCameraConfig::camera(0x01200000));
    // After stop() the wait returns empty at once instead of blocking, and the camera plugged
    // after the stop was not queued.
    QVERIFY(!monitor->waitEvent());
    QCOMPARE(bus.armedMonitors(), 0);
}

// A change counts as handled only once the monitor's thread has taken it and asked for the next one.
void TestSimBus::changesHandledOnceTheTakerIsBack() {
    SimUsbBus bus;
    auto monitor = bus.createMonitor(kCamVendorId);
    monitor->arm();
    // With no change queued the bus counts as settled, although no thread has waited on the
    // monitor yet.
    QVERIFY(bus.changesHandled());
    bus.plug(SimCameraConfig::camera(0x01200000));
    // Queued but not yet taken also counts as unhandled.
    QVERIFY(!bus.changesHandled());
    // taken counts the events received, while release holds the taker inside its loop body, so the
    // state between taking an event and asking for the next can be observed.
    std::atomic<int> taken{0};
    std::atomic<bool> release{false};
    std::thread taker([&] {
        while (monitor->waitEvent()) {
            ++taken;
            while (!release) {
                std::this_thread::yield();
            }
        }
    });
    // A shared_ptr built from nullptr with a deleter still runs that deleter at the end of the
    // scope. The checks below return from the function when they fail, and destroying a joinable
    // std::thread would end the program. Inside, the order matters: release first, or the taker
    // would spin forever; then stop(), so its waitEvent() returns empty; then join. It is declared
    // after the objects it uses and so is destroyed before them.
    const std::shared_ptr<void> joinAtEnd(nullptr, [&](void*) {
        release = true;
        monitor->stop();
        taker.join();
    });
    QTRY_COMPARE_WITH_TIMEOUT(taken.load(), 1, 10000);
    QVERIFY(!bus.changesHandled());  // taken, still being handled
    release = true;
    // Polled, because the taker needs a moment to leave its spin and call waitEvent() again. Only
    // that call marks the arrival as handled.
    QTRY_VERIFY_WITH_TIMEOUT(bus.changesHandled(), 10000);
    bus.unplug(0x01200000);
    QTRY_COMPARE_WITH_TIMEOUT(taken.load(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(bus.changesHandled(), 10000);
}

void TestSimBus::armFailure() {
    SimUsbBus bus;
    bus.plug(SimCameraConfig::camera(0x01200000));
    // Has to be set before arm(), which returns the value unchanged. A monitor whose arm() failed
    // is not counted as armed.
    bus.setArmResult(-536870212);
    auto monitor = bus.createMonitor(kCamVendorId);
    QCOMPARE(monitor->arm(), -536870212);
    QCOMPARE(bus.armedMonitors(), 0);
}

// Hooks let a test pull the camera at an exact point inside open() or a transfer. They call back
// into the bus, so the bus and the camera have to accept unplug() from within a running call.
void TestSimBus::openHookRunsInsideOpen() {
    SimUsbBus bus;
    auto monitor = bus.createMonitor(kCamVendorId);
    monitor->arm();
    auto cam = bus.plug(SimCameraConfig::camera(0x01200000));
    // Drops the arrival, so that the next event taken is the departure caused by the hook.
    next(*monitor);
    int hooks = 0;
    cam->setOpenHook([&](SimCamera& c) {
        ++hooks;
        bus.unplug(c.location());
    });
    auto vc = bus.service(0x01200000)->videoControl();
    // open() still reports success although the camera left during the call. The host notices
    // through the Terminated event and the failing transfer.
    QCOMPARE(vc->open(), OpenResult::Success);
    QCOMPARE(hooks, 1);
    QCOMPARE(next(*monitor).kind, HotplugMonitor::Kind::Terminated);
    QCOMPARE(send(*vc, request(8, 0x010, 0)), -1);

    // The transfer hook: the camera leaves right after the second exchange of its next stay.
    cam->setOpenHook(nullptr);
    // The open hook was cleared first, otherwise the next open() would unplug the camera again.
    // This hook lets the SET through and unplugs on the GET that follows.
    cam->setTransferHook([&](SimCamera& c, const SimTraceEntry& e) {
        if (e.index > 0 && e.kind == SimTraceEntry::Kind::Get) {
            bus.unplug(c.location());
        }
    });
    QVERIFY(bus.plug(cam));
    auto vc2 = bus.service(0x01200000)->videoControl();
    vc2->open();
    QCOMPARE(send(*vc2, request(8, 0x010, 1)), 60);
    // The hook unplugs the camera during this GET, yet the block already taken reaches the caller
    // in full.
    QCOMPARE(receive(*vc2).size(), 60);
    QVERIFY(!bus.isAttached(0x01200000));
}

// The moved column is the result of a transfer tried after open(): 60 bytes, or -1 if none got
// through.
void TestSimBus::openResults_data() {
    QTest::addColumn<OpenResult>("result");
    QTest::addColumn<int>("moved");
    QTest::newRow("success") << OpenResult::Success << 60;
    // Exclusive access is reported as an open error, but transfers still work on this handle. Only
    // the row "failed" leaves it unusable.
    QTest::newRow("exclusive access") << OpenResult::ExclusiveAccess << 60;
    QTest::newRow("failed") << OpenResult::Failed << -1;
}

void TestSimBus::openResults() {
    QFETCH(OpenResult, result);
    QFETCH(int, moved);
    SimUsbBus bus;
    SimCameraConfig config = SimCameraConfig::camera(0x01200000);
    config.openResult = result;
    auto cam = bus.plug(config);
    auto vc = bus.service(0x01200000)->videoControl();
    // The interface number and the descriptors are available before open() and whatever its
    // result.
    QCOMPARE(vc->interfaceNumber(), uint8_t(0));
    QCOMPARE(vc->associatedDescriptors(), cam->descriptors().build());
    QCOMPARE(vc->open(), result);
    QCOMPARE(send(*vc, request(8, 0x010, 0)), moved);
    // A handle counts as open when its transfers work, so exclusive access counts as one and a
    // failed open as none.
    QCOMPARE(cam->openHandles(), moved > 0 ? 1 : 0);
    vc.reset();  // a handle closes itself
    QCOMPARE(cam->openHandles(), 0);
}

// Parses one camera that sets many keys and a second that sets few, so both the conversions and
// the defaults are checked.
void TestSimBus::scenario() {
    const QByteArray json = R"({"cameras": [
        {"location": "0x01200000", "sn": "abc123def45678", "version": "3.0.0.17", "personality": "upgrade",
         "units": {"camera": 1, "processing": null, "extension": [4, 9]}, "interfaceNumber": 2,
         "openResult": "exclusive", "uuid": "000102030405060708090a0b0c0d0e0f1011121314151617",
         "rebootDownMs": 10, "stream": {"fps": 30},
         "faults": [{"kind": "status", "value": 5, "set": 8, "id": "0x060", "times": 2}, {"kind": "noAnswer"}],
         "transferFaults": [{"kind": "fail", "direction": "set", "selector": 2, "skip": 4}],
         "answerMode": "latestOnly"},
        {"location": 17891328, "productId": null, "vendorId": "0x046d"}
    ]})";
    QString error;
    const auto cameras = SimScenario::parse(json, &error);
    // Stops here with the parser's message on failure, because the lines below dereference the
    // result.
    QVERIFY2(cameras, qPrintable(error));
    QCOMPARE(cameras->size(), 2);
    const SimCameraConfig& a = cameras->at(0);
    QCOMPARE(a.location, 0x01200000u);
    QCOMPARE(a.state.sn, QByteArray("abc123def45678"));
    QCOMPARE(a.state.version, 0x03000011u);
    QCOMPARE(a.state.personality, SimPersonality::UpgradeSystem);
    QVERIFY(!a.descriptors.processingUnitId);
    // The camera lists extension units 4 and 9, and commands go to unit 9.
    QCOMPARE(a.descriptors.commandUnitId(), uint8_t(9));
    QCOMPARE(a.interfaceNumber, uint8_t(2));
    QCOMPARE(a.openResult, OpenResult::ExclusiveAccess);
    QCOMPARE(a.state.uuid.size(), 24);
    QCOMPARE(a.state.rebootDownMs, 10);
    // Keys the parser does not use itself are kept in extra instead of being refused. Here only
    // "stream" is left over.
    QCOMPARE(a.extra.keys(), QStringList{"stream"});
    QCOMPARE(a.frameFaults.size(), 2);
    QCOMPARE(a.frameFaults[0].kind, SimFrameFault::Kind::Status);
    QCOMPARE(a.frameFaults[0].value, 5);
    QCOMPARE(a.frameFaults[0].id, 0x060);
    QCOMPARE(a.frameFaults[0].times, 2);
    QCOMPARE(a.frameFaults[1].kind, SimFrameFault::Kind::NoAnswer);
    // The second fault names only its kind. Its set stays at -1, which places no limit on the
    // command set.
    QCOMPARE(a.frameFaults[1].set, -1);
    QCOMPARE(a.frameFaults[1].times, -1);
    QCOMPARE(a.transferFaults.size(), 1);
    QCOMPARE(a.transferFaults[0].direction, SimTransferFault::Direction::Set);
    QCOMPARE(a.transferFaults[0].skip, 4);
    // Defaults differ between the two fault types: a transfer fault without "times" gets 1, a
    // frame fault gets -1.
    QCOMPARE(a.transferFaults[0].times, 1);
    QCOMPARE(a.answerMode, SimAnswerMode::LatestOnly);
    const SimCameraConfig& b = cameras->at(1);
    // The location was given as a plain decimal number: 17891328 is 0x01110000. Hex strings and
    // numbers are both accepted.
    QCOMPARE(b.location, 0x01110000u);
    // An explicit null removes the product id. Leaving the key out keeps the default id, as
    // platformBackends() shows.
    QVERIFY(!b.productId);
    QCOMPARE(b.vendorId, uint16_t(0x046d));
    QCOMPARE(b.state.sn.size(), 14);
}

// Messages count cameras and faults from 0. An empty error column means that some message is
// required but its wording is not fixed, as for text that is not JSON at all.
void TestSimBus::scenarioErrors_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("not json") << QByteArray("{") << "";
    QTest::newRow("no list") << QByteArray(R"({"cameras": 3})") << "\"cameras\" must be a list";
    QTest::newRow("no location") << QByteArray(R"({"cameras": [{}]})") << "camera 0: \"location\" is missing";
    // Each version part has to fit in a byte, and 256 is the first value that does not.
    QTest::newRow("bad version") << QByteArray(R"({"cameras": [{"location": 1, "version": "3.0.256.1"}]})")
                                 << "camera 0: \"version\" must be a version a.b.c.d";
    QTest::newRow("bad personality")
        << QByteArray(R"({"cameras": [{"location": 1, "personality": "x"}]})")
        << "camera 0: \"personality\" must be \"main\", \"upgrade\" or \"transfer\"";
    QTest::newRow("bad hex") << QByteArray(R"({"cameras": [{"location": 1, "uuid": "zz"}]})")
                             << "camera 0: \"uuid\" must be hex digits";
    QTest::newRow("product id too big") << QByteArray(R"({"cameras": [{"location": 1, "productId": 70000}]})")
                                        << "camera 0: \"productId\" must be a number from 0 to 65535";
    // The message lists the known kinds in order, so adding or renaming a fault kind means
    // updating this text.
    QTest::newRow("unknown fault")
        << QByteArray(R"({"cameras": [{"location": 1, "faults": [{"kind": "explode"}]}]})")
        << "camera 0: \"faults\" must be a list of faults of kind status, noAnswer, answerOnlyResend, "
           "delayGets, "
           "delayMs, wrongSeq, requestFrame, wrongReceiver, badCrc16, badCrc8, badHead, lengthBeyond, "
           "lengthBelowHeader, headerOnly, truncateData, version2";
    // 16 is one past the upper limit. The range begins at -1 because that value stands for no
    // limit on the set.
    QTest::newRow("fault set too big")
        << QByteArray(R"({"cameras": [{"location": 1, "faults": [{"kind": "status", "set": 16}]}]})")
        << "camera 0, fault 0: \"set\" must be a number from -1 to 15";
    QTest::newRow("bad unit id") << QByteArray(
                                        R"({"cameras": [{"location": 1, "units": {"extension": [0]}}]})")
                                 << "camera 0, units: \"extension\" must be a list of unit ids";
    QTest::newRow("bad transfer fault")
        << QByteArray(R"({"cameras": [{"location": 1, "transferFaults": [{"kind": "block", "value": -4}]}]})")
        << "camera 0, transfer fault 0: \"value\" must be a number from 0 to 600000";
    QTest::newRow("bad answer mode") << QByteArray(R"({"cameras": [{"location": 1, "answerMode": "lifo"}]})")
                                     << "camera 0: \"answerMode\" must be \"fifo\" or \"latestOnly\"";
    // Locations are compared by value after parsing, so 1 and "0x1" collide. The error names the
    // later camera, index 1.
    QTest::newRow("same location") << QByteArray(R"({"cameras": [{"location": 1}, {"location": "0x1"}]})")
                                   << "camera 1: location 0x1 is taken";
}

void TestSimBus::scenarioErrors() {
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!SimScenario::parse(json, &got));
    if (!error.isEmpty()) {
        QCOMPARE(got, error);
    } else {
        QVERIFY(!got.isEmpty());
    }
}

// The counts belong to the files in sim/scenarios, so adding a camera to one of them means
// changing its row here.
void TestSimBus::shippedScenarios_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("cameras");
    QTest::newRow("one camera") << "one-camera.json" << 1;
    QTest::newRow("mixed bus") << "mixed-bus.json" << 4;
}

void TestSimBus::shippedScenarios() {
    QFETCH(QString, file);
    QFETCH(int, cameras);
    QString error;
    // QUORIX_SOURCE_DIR has to be a string literal, because it is joined to the path by literal
    // concatenation before the QString is appended.
    const auto configs = SimScenario::load(QUORIX_SOURCE_DIR "/sim/scenarios/" + file, &error);
    QVERIFY2(configs, qPrintable(error));
    QCOMPARE(configs->size(), cameras);
}

// Walks through the ways a backend is chosen. Platform is process-wide, so the steps depend on
// their order, and uninstall() separates one from the next.
void TestSimBus::platformBackends() {
    // Nothing installed and no platform named: the Linux bus, where no device carries the cameras' test
    // ids, and whose monitor waits until stopped.
    qunsetenv("QUORIX_PLATFORM");
    Platform::uninstall();
    UsbMatch ours;
    ours.vendorId = kCamVendorId;
    QVERIFY(Platform::bus().services(ours).isEmpty());
    QCOMPARE(Platform::backendName(), QString("linux"));
    QVERIFY(Platform::capture());
    QVERIFY(!Platform::capture()->deviceWithUniqueId("0x120000012090001"));
    auto monitor = Platform::bus().createMonitor(kCamVendorId);
    QCOMPARE(monitor->arm(), 0);
    // The stop may come before or during the wait below, and waitEvent() has to return empty in
    // both cases.
    std::thread stopper([&] { monitor->stop(); });
    QVERIFY(!monitor->waitEvent());
    stopper.join();
    QVERIFY(!Platform::isSimulated());
    // A simulated platform named but not registered by the program: the Linux one instead.
    qputenv("QUORIX_PLATFORM", "sim:/nonexistent.json");
    // With no simulated installer registered, the scenario file named in the variable is not
    // needed and the Linux backend stays.
    Platform::registerSimulated(nullptr);
    // Has to be announced before the call that logs it. The text must match exactly, and the test
    // fails if the warning does not appear.
    QTest::ignoreMessage(
        QtWarningMsg,
        "Platform \"sim:/nonexistent.json\" is not available in this program: the Linux one is used");
    Platform::installFromEnvironment();
    QCOMPARE(Platform::backendName(), QString("linux"));
    qunsetenv("QUORIX_PLATFORM");

    // A test's own bus.
    SimUsbBus bus;
    bus.plug(SimCameraConfig::camera(0x01200000));
    // Installs the local bus as the platform, so Platform::bus() sees its one camera. The
    // uninstall below comes while bus is still in scope.
    installBus(bus);
    QCOMPARE(Platform::backendName(), QString("sim"));
    QCOMPARE(Platform::bus().services({}).size(), 1);
    Platform::uninstall();
    QVERIFY(!Platform::isInstalled());

    // From the environment, with a scenario file.
    QTemporaryDir dir;
    const QString path = dir.filePath("cams.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"cameras": [{"location": "0x01200000"}, {"location": "0x01300000", "productId": 2}]})");
    // Closing flushes the buffered text, so the whole scenario is on disk before the platform
    // loads it.
    f.close();
    qputenv("QUORIX_PLATFORM", ("sim:" + path).toUtf8());
    qputenv("QUORIX_TIME_SCALE", "0.05");
    // The installer must be registered before installFromEnvironment(), which otherwise falls back
    // to Linux as shown above.
    Platform::registerSimulated(&installScenario);
    Platform::installFromEnvironment();
    // The scale from the environment replaces the 0.01 set by init(), and cleanup() returns it to
    // 1.0.
    QCOMPARE(SimTime::scale(), 0.05);
    QCOMPARE(Platform::backendName(), QString("sim"));
    QVERIFY(Platform::isSimulated());
    QVERIFY(Platform::capture());
    UsbMatch m;
    m.productId = kCamProductId;
    // The second camera has product 2, so only the first one, which kept the default product id,
    // matches.
    QCOMPARE(Platform::bus().services(m).size(), 1);
    Platform::uninstall();
    // Removes the installer and both variables, so that later tests start without a simulated
    // platform.
    Platform::registerSimulated(nullptr);
    qunsetenv("QUORIX_PLATFORM");
    qunsetenv("QUORIX_TIME_SCALE");
}

void TestSimBus::concurrentTransfersWhileRestarting() {
    // Hosts on several threads share one camera while it keeps leaving and coming back; every answer any of
    // them takes must be one the camera built for a request that was sent.
    SimUsbBus bus;
    auto cam = bus.plug(SimCameraConfig::camera(0x01200000));
    auto monitor = bus.createMonitor(kCamVendorId);
    monitor->arm();
    // Keeps draining the monitor's queue while the main thread produces events. The loop ends when
    // stop() makes waitEvent() return empty.
    std::thread events([&] {
        while (monitor->waitEvent()) {
        }
    });
    // kRounds also limits the sequence numbers in use, so the check on an answer depends on it
    // staying below 1000.
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    constexpr int kRoundsCap = 400000;
    std::atomic<int> answers{0};
    std::atomic<int> bad{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the hosts are joined before those locals go away.
        hosts.emplace_back([&, t] {
            std::unique_ptr<UsbVideoControl> vc;
            // Under load every round may meet the camera away; the hosts go on (within a cap) until one
            // answer has come, so the check below does not depend on the scheduler.
            for (int i = 0; i < kRounds || (answers == 0 && i < kRoundsCap); ++i) {
                // Numbers stay in a separate block per thread: thread 3 sends 3000 to 3399, and
                // round 400 wraps round to 3000. A failed send means the camera is away or the
                // handle dates from an earlier stay.
                if (!vc || send(*vc, request(8, 0x010, uint16_t(t * 1000 + i % kRounds))) < 0) {
                    // The service is null while the camera is off the bus. The round is then
                    // spent, and the next one tries again.
                    const UsbServiceRef s = bus.service(0x01200000);
                    vc = s ? s->videoControl() : nullptr;
                    if (vc) {
                        vc->open();
                    }
                    continue;
                }
                SimFrame answer;
                const QByteArray got = receive(*vc);
                // An empty result is a failed transfer and a zero block means that nothing was
                // waiting. Both are normal while the camera comes and goes, so neither counts as
                // an answer.
                if (!got.isEmpty() && got != QByteArray(60, '\0')) {
                    // The hosts share one camera and may take each other's answers, so the number
                    // is not compared with this thread's own request. It only has to be one that
                    // could have been sent: 2399 passes, 2400 does not.
                    if (SimFrame::decode(got, &answer) != SimFrame::Valid || answer.seq % 1000 >= kRounds ||
                        answer.payload != QByteArray::fromHex("0010000003")) {
                        ++bad;
                    }
                    ++answers;
                }
            }
            ++finished;
        });
    }
    // Goes on until all the hosts are done and at least 50 turns have passed, so they do not run
    // out of restarts halfway.
    for (int i = 0; finished < kThreads || i < 50; ++i) {
        // Mixes immediate returns with short absences. The result is ignored, because the camera
        // may be away from the previous turn, and then there is nothing to restart.
        bus.restart(0x01200000, i % 3 == 0 ? 0 : 5);
        bus.reannounce(0x01200000);
        // Odd turns force the return, while even turns leave it to the timer, so both ways of
        // coming back meet running transfers.
        if (i % 2) {
            bus.completeRestarts();
        }
        (void)bus.services({});
    }
    for (auto& h : hosts) {
        h.join();
    }
    // Stopped only after the hosts have finished, so that the event thread keeps draining until
    // the last restart.
    monitor->stop();
    events.join();
    QCOMPARE(bad.load(), 0);
    QVERIFY(answers.load() > 0);
    // A reject would mean that the camera received a damaged or misaddressed request.
    QVERIFY(cam->rejects().isEmpty());
}

// Creates a QCoreApplication, so no display is needed. The moc include that follows is required
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSimBus)
#include "test_simbus.moc"
