/*
 * Runs the device list UvcDevices against a simulated USB bus and checks what it announces, which
 * requests reach the camera and which objects stay listed. init() gives each test a new bus. Most
 * tests then call startList(), which puts the list in its own thread, starts the hot-plug reports
 * and records devChanged on the test thread. Plugging or unplugging a simulated camera therefore
 * shows up later, so the tests wait for an event count or a log line before they compare.
 * cleanup() ends the reports and the list while the bus still exists.
 */
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "platform/Platform.h"
#include "platform/usb/UsbIds.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimEnvironment.h"
#include "sim/SimTime.h"
#include "sim/usb/SimUsbBus.h"
#include "support/LinkTestSupport.h"
#include "uvc/UvcDevices.h"
#include "uvc/UvcHotplug.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimFrameFault;
using zava::sim::SimPersonality;
using zava::sim::SimTraceEntry;
using zava::sim::SimUsbBus;
using DevicePtr = UvcDevices::DevicePtr;

namespace {

constexpr uint32_t kLoc1 = 0x01100000;
constexpr uint32_t kLoc2 = 0x01200000;
constexpr uint32_t kLoc3 = 0x01300000;
// An upper limit, not a delay: the QTRY macros go on as soon as their condition holds, so a
// generous value costs time only when a test fails.
constexpr int kWaitMs = 20000;
// A blocking request gives up after 250 + 250 ms, wide enough for a loaded machine under the sanitizers: a
// camera's identity read fails only where a test makes it fail.
constexpr double kListScale = 0.25;

using Event = QPair<QByteArray, bool>;

// Stops and joins a test's threads however the test function ends: a thread left joinable aborts the program.
class StopAndJoin {
public:
    // Keeps a reference to the flag and plain pointers to the threads, so it has to be declared
    // after both: locals are destroyed in reverse order, and this one must go first.
    StopAndJoin(std::atomic<bool>& stop, std::initializer_list<std::thread*> threads)
        : stop_(stop), threads_(threads) {}
    // The flag is set before the joins, since the loops end only when they see it. A thread the
    // test has already joined is no longer joinable and is skipped.
    ~StopAndJoin() {
        stop_ = true;
        for (std::thread* t : threads_) {
            if (t->joinable()) {
                t->join();
            }
        }
    }
    StopAndJoin(const StopAndJoin&) = delete;
    StopAndJoin& operator=(const StopAndJoin&) = delete;

private:
    std::atomic<bool>& stop_;
    std::vector<std::thread*> threads_;
};

}  // namespace

// Receives devChanged on the test thread, as the window does.
class ChangeRecorder : public QObject {
    Q_OBJECT

public:
    // Needs no lock: the recorder lives on the test thread, so a change emitted on the list's
    // thread is queued and appended while the test runs its event loop, as the QTRY macros do.
    QList<Event> events;

public slots:
    void onDevChanged(const QByteArray& sn, bool flag) { events.append({sn, flag}); }
};

// A device list on the test thread, with its changes recorded.
struct LocalList {
    UvcDevices devices;
    ChangeRecorder recorder;
    // List and recorder share one thread, so a change emitted there is recorded before the
    // emitting call returns, and a test may compare the events right after it.
    LocalList() {
        QObject::connect(&devices, &UvcDevices::devChanged, &recorder, &ChangeRecorder::onDevChanged);
    }
};

class TestUvcDevices : public QObject {
    Q_OBJECT

    std::unique_ptr<SimUsbBus> bus;
    std::unique_ptr<QThread> listThread;
    // Owned by hand because it must be deleted at a set point of the shutdown. Null means that
    // there is no list to stop.
    UvcDevices* list = nullptr;
    // Kept apart from the list so that the events can still be read, and late ones received, until
    // cleanup() has stopped the list.
    std::unique_ptr<ChangeRecorder> rec;

    // The list in its own thread with the hot-plug thread reporting to it, as the window sets them up.
    void startList() {
        // Created without a parent, because moveToThread refuses an object that has one.
        list = new UvcDevices;
        listThread = std::make_unique<QThread>();
        listThread->setObjectName("device-list");
        list->moveToThread(listThread.get());
        rec = std::make_unique<ChangeRecorder>();
        connect(list, &UvcDevices::devChanged, rec.get(), &ChangeRecorder::onDevChanged);
        listThread->start();
        // Comes last, when the recorder is connected and the list's thread runs: cameras already
        // on the bus are reported too, and their events would otherwise be missed.
        initMacDeviceNotification(list);
    }

    void stopList() {
        if (!list) {
            return;
        }
        // The reports end first, so nothing new is sent to the list. Its thread is ended next,
        // because a QObject may be deleted from a foreign thread only once its own thread no
        // longer runs.
        deinitMacDeviceNotification();
        listThread->quit();
        listThread->wait();
        delete list;
        list = nullptr;
        listThread.reset();
    }

    static QByteArray snOf(const std::shared_ptr<SimCamera>& cam) { return cam->stateSnapshot().sn; }

    // Counts the opens in the camera's trace. The tests use it to show how many objects were
    // really opened for a camera, which the list itself does not tell.
    static int opens(const SimCamera& cam) { return countKind(cam, SimTraceEntry::Kind::Open); }

    static GlobalParams::IpAddrRecord poolRecord(const QString& ip) {
        for (const auto& r : GlobalParams::get().ipPool()) {
            if (r.ip == ip) {
                return r;
            }
        }
        // An address that is not in the pool gives a default record, so callers compare fields and
        // need no separate check for a missing entry.
        return GlobalParams::IpAddrRecord();
    }

    // Keeps the order of the camera's command log, so a comparison covers the sequence as well as
    // the set of requests.
    QList<int> commandIds(const SimCamera& cam) {
        QList<int> ids;
        for (const auto& c : cam.commands()) {
            ids.append(c.id);
        }
        return ids;
    }

private slots:
    void initTestCase() {
        TimeScale::setScale(kListScale);
        zava::sim::SimTime::setScale(0.05);
    }

    void init() {
        // Set again before each test because unplugDuringArrivalWait raises the scale and does not
        // put it back.
        TimeScale::setScale(kListScale);
        bus = std::make_unique<SimUsbBus>();
        // Has to happen before a test makes a UvcDevices or starts the reports, as those find
        // their devices through the installed bus.
        zava::sim::installBus(*bus);
    }

    void cleanup() {
        // Runs after a failed test too. The list goes first because its threads use the bus, then
        // the recorder it emits to, then the installed platform, and the bus itself last.
        stopList();
        rec.reset();
        platform::Platform::uninstall();
        bus.reset();
    }

    void plugThenUnplug() {
        startList();
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        const QByteArray sn = snOf(cam);
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 1, kWaitMs);
        QCOMPARE(rec->events.first(), Event(sn, true));
        // The identity is read as unique id, version, device information and serial, one request
        // each. A retry or an additional request would lengthen this list and fail the test.
        QCOMPARE(commandIds(*cam), (QList<int>{0x060, 0x010, 0x065, 0x063}));
        DevicePtr dev = list->getDevBySn(QString::fromLatin1(sn));
        QVERIFY(dev);
        QCOMPARE(dev->locationId(), kLoc1);
        const QString ip = dev->ip();
        QVERIFY(poolRecord(ip).inUse);
        // The pool entry carries the camera's unique id as its owner, which ties the address to
        // the camera rather than to the place it is plugged in.
        QCOMPARE(poolRecord(ip).owner, cam->stateSnapshot().uuid);
        QVERIFY(list->containDev(cam->stateSnapshot().uuid));
        QCOMPARE(list->getDevByName(dev->name()), dev);
        QCOMPARE(list->getDevVersion(QString::fromLatin1(sn)), QString("3.0.0.16"));
        // Dropped before the unplug, so that the test's own pointer does not keep the object alive
        // past its removal.
        dev.reset();

        bus->unplug(kLoc1);
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 2, kWaitMs);
        QCOMPARE(rec->events.last(), Event(sn, false));
        QVERIFY(!poolRecord(ip).inUse);
        QVERIFY(!list->getDevBySn(QString::fromLatin1(sn)));
        // The trace covers the whole life of the camera, so this also shows that the removal did
        // not open it again.
        QCOMPARE(opens(*cam), 1);
    }

    void upgradeRequestComesBackAsUpgradeSystem() {
        startList();
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        const QString sn = QString::fromLatin1(snOf(cam));
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 1, kWaitMs);
        DevicePtr dev = list->getDevBySn(sn);
        QVERIFY(dev);
        QCOMPARE(dev->systype(), 1);
        QCOMPARE(dev->reqDevUpgrade(), 0);
        dev.reset();
        // Gone, then back at the same place running the upgrade system.
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 3, kWaitMs);
        QCOMPARE(rec->events[1], Event(sn.toLatin1(), false));
        QCOMPARE(rec->events[2], Event(sn.toLatin1(), true));
        QCOMPARE(cam->stateSnapshot().personality, SimPersonality::UpgradeSystem);
        // Looked up again because the removal took the first object off the list. The one found
        // now was built for the second arrival and has read the new system type.
        dev = list->getDevBySn(sn);
        QVERIFY(dev);
        QCOMPARE(dev->systype(), 2);
        QCOMPARE(dev->locationId(), kLoc1);
        QVERIFY(list->uvcDeviceExisted(kLoc1));
    }

    void attachedBeforeStart() {
        auto cam1 = bus->plug(SimCameraConfig::camera(kLoc1));
        auto cam2 = bus->plug(SimCameraConfig::camera(kLoc2));
        startList();
        // The second arrival runs inside the first one's waits; both end up identified.
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 2, kWaitMs);
        // Compared as a set, since the waits of the two arrivals are nested and the test does not
        // rely on which camera is ready first.
        QSet<QByteArray> sns{rec->events[0].first, rec->events[1].first};
        QCOMPARE(sns, (QSet<QByteArray>{snOf(cam1), snOf(cam2)}));
        QVERIFY(rec->events[0].second && rec->events[1].second);
        QVERIFY(list->getDevBySn(QString::fromLatin1(snOf(cam1))));
        QVERIFY(list->getDevBySn(QString::fromLatin1(snOf(cam2))));
    }

    void productFilter() {
        startList();
        SimCameraConfig other = SimCameraConfig::camera(kLoc1);
        // One above the camera's product id with the vendor unchanged, so only the product check
        // can turn this device away.
        other.productId = uint16_t(platform::kCamProductId + 1);
        auto otherCam = bus->plug(other);
        SimCameraConfig bare = SimCameraConfig::camera(kLoc2);
        bare.productId.reset();
        auto bareCam = bus->plug(bare);
        // A device without a product id counts as a camera; by the time it is identified the other product's
        // earlier report was handled too.
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 1, kWaitMs);
        QCOMPARE(rec->events.first(), Event(snOf(bareCam), true));
        // The filter works before anything is opened: a device of another product must not be
        // touched at all.
        QCOMPARE(opens(*otherCam), 0);
    }

    void unplugDuringSettleWait() {
        startList();
        SimCameraConfig config = SimCameraConfig::camera(kLoc1);
        auto cam = std::make_shared<SimCamera>(config);
        SimUsbBus* b = bus.get();
        // The removal is reported while the object is being opened and handled in the wait after it.
        cam->setOpenHook([b](SimCamera& c) { b->unplug(c.location()); });
        QVERIFY(bus->plug(cam));
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 1, kWaitMs);
        // The serial is empty because the camera left before its identity was read. The flag is
        // false, so the listener sees a removal without an arrival before it.
        QCOMPARE(rec->events.first(), Event(QByteArray(), false));
        QVERIFY(commandIds(*cam).isEmpty());
        // An empty serial finds an object that is listed without identity, as
        // identityFailsThreeTimes shows, so a miss here means that nothing was left behind.
        QVERIFY(!list->getDevBySn(QString()));
    }

    void duplicateArrivalMakesOneObject() {
        startList();
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        // Normally inside the arrival wait; on a slow machine after the camera was listed. One object either
        // way.
        QVERIFY(bus->reannounce(kLoc1));
        // Waits for at least one event and not for an exact number, because the early second
        // report adds an event of its own only if it comes after the listing.
        QTRY_VERIFY_WITH_TIMEOUT(!rec->events.isEmpty(), kWaitMs);
        QCOMPARE(opens(*cam), 1);
        // A later report for the listed camera only repeats that it is ready.
        QVERIFY(bus->reannounce(kLoc1));
        QTRY_VERIFY_WITH_TIMEOUT(rec->events.size() >= 2, kWaitMs);
        for (const Event& e : rec->events) {
            QCOMPARE(e, Event(snOf(cam), true));
        }
        QCOMPARE(opens(*cam), 1);
    }

    void unplugDuringArrivalWait() {
        TimeScale::setScale(0.5);  // a long arrival wait, so the removal surely lands inside it
        startList();
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        QVERIFY(bus->unplug(kLoc1));
        // A camera plugged afterwards is handled after (or inside) that arrival; it marks the end.
        auto marker = bus->plug(SimCameraConfig::camera(kLoc2));
        QTRY_VERIFY_WITH_TIMEOUT(rec->events.contains(Event(snOf(marker), true)), kWaitMs);
        // Looks only for a ready event with this serial, so the test does not depend on whether
        // the cancelled arrival is announced in another way.
        QVERIFY(!rec->events.contains(Event(snOf(cam), true)));
        QVERIFY(!list->getDevBySn(QString()));
    }

    // A report queued behind an arrival is handled inside its first wait: a removal cancels the arrival
    // before any object is built, a second arrival joins it. The list runs on the test thread here, so the
    // order is fixed.
    void reportDuringArrivalWait_data() {
        QTest::addColumn<bool>("removal");
        QTest::addColumn<int>("opened");
        QTest::newRow("removal cancels the arrival") << true << 0;
        QTest::newRow("second arrival joins it") << false << 1;
    }
    void reportDuringArrivalWait() {
        QFETCH(bool, removal);
        QFETCH(int, opened);
        LogCapture log;
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        // Taken while the camera is plugged in, because both the removal report and the direct
        // call below need the service after the unplug.
        const platform::UsbServiceRef service = bus->service(kLoc1);
        QVERIFY(service);
        if (removal) {
            QVERIFY(bus->unplug(kLoc1));
        }
        LocalList local;
        if (removal) {
            // This only queues the report. It is handled when the call to onDevInserted below
            // waits and runs the event loop, so the emit has to come before that call.
            emit local.devices.deviceRemoved(service);
        } else {
            emit local.devices.deviceInserted(service);
        }
        local.devices.onDevInserted(service);
        // In the removal row one removal was handled during the wait. In the other row the direct
        // call and the queued report each log an arrival, which gives 2, yet the camera is opened
        // once.
        QCOMPARE(log.count(removal ? "onDevRemoved Thread =" : "onDevInserted Thread ="), removal ? 1 : 2);
        QCOMPARE(log.count("Add uvc dev failed"), 0);
        QCOMPARE(opens(*cam), opened);
        if (removal) {
            QVERIFY(local.recorder.events.isEmpty());
            QVERIFY(!local.devices.getDevBySn(QString()));
            return;
        }
        QCOMPARE(local.recorder.events, (QList<Event>{Event(snOf(cam), true)}));
        QCOMPARE(commandIds(*cam), (QList<int>{0x060, 0x010, 0x065, 0x063}));
        const DevicePtr dev = local.devices.getDevBySn(QString::fromLatin1(snOf(cam)));
        QVERIFY(dev);
        // The local list is destroyed with the camera still on it, so no removal gives the address
        // back. The pool is shared by the whole process and would keep it in use for later tests.
        GlobalParams::get().releaseAnIpAddr(dev->ip());
    }

    void upgradingSkipsRemovalAndArrival() {
        startList();
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        const QString sn = QString::fromLatin1(snOf(cam));
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 1, kWaitMs);
        DevicePtr dev = list->getDevBySn(sn);
        QVERIFY(dev);
        dev->setDevMode(UvcDevice::DevModeUpgrading);
        LogCapture log;
        bus->unplug(kLoc1);
        QTRY_COMPARE_WITH_TIMEOUT(log.count("upgrading skip remove"), 1, kWaitMs);
        QVERIFY(bus->plug(cam));
        QTRY_COMPARE_WITH_TIMEOUT(log.count("upgrading skip add"), 1, kWaitMs);
        // Still the same object, not an equal new one: while the mode is upgrading, neither the
        // removal nor the new arrival may replace it or announce anything.
        QCOMPARE(list->getDevBySn(sn), dev);
        QCOMPARE(rec->events.size(), 1);
        // The worker hands the camera back and removes it from its own thread.
        dev->setDevMode(UvcDevice::DevModeUvc);
        std::thread worker([this] { list->deleteDeviceByLocationId(kLoc1); });
        worker.join();
        // The worker has been joined already, but the change still has to travel through the event
        // queue to the recorder, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 2, kWaitMs);
        QCOMPARE(rec->events.last(), Event(sn.toLatin1(), false));
        QVERIFY(!list->getDevBySn(sn));
        QVERIFY(!dev->isOpen());  // an object off the list no longer talks to the camera
    }

    void replugGetsSameAddress() {
        startList();
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        const QString sn = QString::fromLatin1(snOf(cam));
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 1, kWaitMs);
        const QString ip = list->getDevBySn(sn)->ip();
        bus->unplug(kLoc1);
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 2, kWaitMs);
        // The same simulated camera is plugged in again, so its identity is unchanged and the pool
        // can give it the address it released.
        QVERIFY(bus->plug(cam));
        QTRY_COMPARE_WITH_TIMEOUT(rec->events.size(), 3, kWaitMs);
        QCOMPARE(rec->events.last(), Event(sn.toLatin1(), true));
        QCOMPARE(list->getDevBySn(sn)->ip(), ip);
    }

    void identityFailsThreeTimes() {
        startList();
        LogCapture log;
        auto cam = std::make_shared<SimCamera>(SimCameraConfig::camera(kLoc1));
        SimFrameFault f;
        f.kind = SimFrameFault::Kind::NoAnswer;
        f.set = 8;
        f.id = 0x060;
        cam->addFrameFault(f);
        QVERIFY(bus->plug(cam));
        // The search text is also part of the "try again" line, so 4 stands for three announced
        // retries and one final failure.
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Device init failed"), 4, kWaitMs);
        QCOMPARE(log.count("Device init failed, try again"), 3);
        QVERIFY(rec->events.isEmpty());
        // Listed without identity.
        DevicePtr dev = list->getDevBySn(QString());
        QVERIFY(dev);
        QVERIFY(!dev->inited());
        const QList<int> ids = commandIds(*cam);
        QVERIFY(ids.size() >= 3);
        QCOMPARE(ids.count(0x060), ids.size());  // nothing after the failed unique-id reads
    }

    void hotplugThreadName() {
        QString objectName;
        QByteArray osName;
        std::mutex m;
        auto* devices = new UvcDevices;
        // Only the report itself matters here, not the list's handling of it.
        disconnect(devices, &UvcDevices::deviceInserted, devices, &UvcDevices::onDevInserted);
        connect(
            devices, &UvcDevices::deviceInserted, devices,
            [&](const platform::UsbServiceRef&) {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                std::lock_guard<std::mutex> lock(m);
                objectName = QThread::currentThread()->objectName();
                osName = buf;
            },
            Qt::DirectConnection);
        bus->plug(SimCameraConfig::camera(kLoc1));
        initMacDeviceNotification(devices);
        // Both names are written under one lock, so once objectName is seen filled, osName is
        // complete too.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     std::lock_guard<std::mutex> lock(m);
                                     return !objectName.isEmpty();
                                 }()),
                                 kWaitMs);
        // Ends the reports before the names are read without the lock, and before the locals
        // captured by reference go out of scope.
        deinitMacDeviceNotification();
        QCOMPARE(objectName, QString("QUORIX.DuloCam.device-hotplug"));
        // Linux keeps at most 15 characters of a thread name plus the terminator, so the full name
        // is cut after its second dot.
        QCOMPARE(osName, QByteArray("QUORIX.DuloCam."));  // what Linux accepts
        delete devices;
    }

    void openFailureNotListed() {
        LogCapture log;
        startList();
        SimCameraConfig config = SimCameraConfig::camera(kLoc1);
        config.openResult = platform::UsbVideoControl::OpenResult::Failed;
        auto cam = bus->plug(config);
        // A camera that cannot be opened causes no event, so the log line is the only sign that
        // the arrival has been dealt with.
        QTRY_COMPARE_WITH_TIMEOUT(log.count("Add uvc dev failed"), 1, kWaitMs);
        QVERIFY(!list->getDevBySn(QString()));
        QVERIFY(commandIds(*cam).isEmpty());
        QVERIFY(rec->events.isEmpty());
    }

    void armFailureReportsNothing() {
        LogCapture log;
        bus->setArmResult(5);
        auto cam = bus->plug(SimCameraConfig::camera(kLoc1));
        startList();
        QTRY_COMPARE_WITH_TIMEOUT(log.count("could not add hotplug event source: 5"), 1, kWaitMs);
        // Stops the reports before the opens are counted, so none can come in afterwards.
        // cleanup() calls it once more, so a second call has to be accepted.
        deinitMacDeviceNotification();
        QCOMPARE(opens(*cam), 0);
    }

    void outsideList_data() {
        QTest::addColumn<int>("vendorId");
        QTest::addColumn<int>("productId");  // -1: none
        QTest::addColumn<uint>("askFor");
        QTest::addColumn<bool>("expected");
        const int v = platform::kCamVendorId;
        const int p = platform::kCamProductId;
        QTest::newRow("camera") << v << p << kLoc1 << true;
        QTest::newRow("no product id") << v << -1 << kLoc1 << true;
        QTest::newRow("nothing there") << v << p << kLoc2 << false;
        QTest::newRow("other vendor") << v + 1 << p << kLoc1 << false;
        QTest::newRow("other product") << v << p + 1 << kLoc1 << false;
    }
    void outsideList() {
        QFETCH(int, vendorId);
        QFETCH(int, productId);
        QFETCH(uint, askFor);
        QFETCH(bool, expected);
        SimCameraConfig config = SimCameraConfig::camera(kLoc1);
        config.vendorId = uint16_t(vendorId);
        if (productId < 0) {
            config.productId.reset();
        } else {
            config.productId = uint16_t(productId);
        }
        auto cam = bus->plug(config);
        UvcDevices devices;
        // The caller owns the returned object, which never enters the list, so the unique_ptr has
        // to delete it.
        std::unique_ptr<UvcDevice> dev(devices.uvcDeviceWithLocationId(askFor));
        QCOMPARE(bool(dev), expected);
        // This look-up goes by location alone: it is true for the other vendor and the other
        // product as well, where the call above returns null.
        QCOMPARE(devices.uvcDeviceExisted(askFor), askFor == kLoc1);
        if (dev) {
            QVERIFY(dev->isOpen());
            QCOMPARE(dev->locationId(), kLoc1);
            // The object comes back open but without its identity read. A caller that needs the
            // serial or the address has to initialise it first.
            QVERIFY(!dev->inited());
            QVERIFY(!devices.getDevBySn(QString()));
        }
        QCOMPARE(opens(*cam), expected ? 1 : 0);
    }

    void destroyedWhileEventsFlow() {
        std::atomic<bool> stop{false};
        auto cam = std::make_shared<SimCamera>(SimCameraConfig::camera(kLoc1));
        auto toggle = [&] {
            while (!stop) {
                bus->plug(cam);
                bus->unplug(kLoc1);
                QThread::msleep(1);
            }
        };
        startList();
        std::thread toggler(toggle);
        // The trace only grows, so passing 40 entries shows that cameras really came and went
        // before the next step, however slow the machine is.
        QTRY_VERIFY_WITH_TIMEOUT(cam->trace().size() > 40, kWaitMs);
        stop = true;
        toggler.join();
        // As at exit: the device-list thread has ended, the hot-plug thread still reports to the list.
        listThread->quit();
        listThread->wait();
        stop = false;
        std::thread again(toggle);
        QTRY_VERIFY_WITH_TIMEOUT(cam->trace().size() > 80, kWaitMs);
        delete list;  // stops and joins the hot-plug thread first
        // Tells stopList() in cleanup() that there is nothing left to stop. Without it the list
        // would be deleted twice.
        list = nullptr;
        listThread.reset();
        stop = true;
        again.join();
    }

    // Look-ups and sends from a GUI-like and a worker thread while cameras come and go.
    void stress() {
        startList();
        std::atomic<bool> stop{false};
        std::atomic<int> found{0};
        QList<std::shared_ptr<SimCamera>> cams;
        for (uint32_t loc : {kLoc1, kLoc2, kLoc3}) {
            cams.append(std::make_shared<SimCamera>(SimCameraConfig::camera(loc)));
        }
        const QString sn0 = QString::fromLatin1(cams[0]->stateSnapshot().sn);
        const QString sn1 = QString::fromLatin1(cams[1]->stateSnapshot().sn);
        AnswerReceiver receiver;
        std::thread gui([&] {
            while (!stop) {
                for (const QString& sn : {sn0, sn1}) {
                    // The pointer is held for the length of the send, so the object survives even
                    // if the list drops it meanwhile. The result is ignored, since the camera may
                    // be gone at this moment.
                    if (DevicePtr dev = list->getDevBySn(sn)) {
                        ++found;
                        ProtocolMsg::FrmPacket frame;
                        frame.addr = 0xE3;
                        frame.setCmd(3, 0x092);
                        dev->sendMsgSyncNonBlock(frame, QSharedPointer<QString>::create("onTwo"), &receiver);
                    }
                }
                QThread::msleep(1);
            }
        });
        std::thread worker([&] {
            int round = 0;
            while (!stop) {
                if (DevicePtr dev = list->getDevBySn(sn0)) {
                    ProtocolMsg::FrmPacket frame;
                    frame.addr = 0xE8;
                    frame.setCmd(8, 0x010);
                    QByteArray answer;
                    dev->sendMsgSync(frame, answer);
                }
                // Every seventh round the worker takes the camera off the list by itself, so this
                // deletion competes with removals that come from the bus.
                if (++round % 7 == 0) {
                    list->deleteDeviceByLocationId(kLoc1);
                }
                QThread::msleep(2);
            }
        });
        // A failing QTRY macro returns from the function at once. This guard, declared after the
        // threads, then still stops and joins them.
        StopAndJoin ending(stop, {&gui, &worker});
        for (int i = 0; i < 12; ++i) {
            for (const auto& cam : cams) {
                bus->plug(cam);
            }
            QTRY_VERIFY_WITH_TIMEOUT(list->getDevBySn(sn1), kWaitMs);
            bus->unplug(kLoc2);
            // Only rounds 0, 3, 6 and 9 unplug the first camera, so in the others it stays on the
            // bus while the second one comes and goes.
            if (i % 3 == 0) {
                bus->unplug(kLoc1);
            }
            QTRY_VERIFY_WITH_TIMEOUT(!list->getDevBySn(sn1), kWaitMs);
            // Nothing waits for the third camera to be listed, so its removal can also meet an
            // arrival that is still under way.
            bus->unplug(kLoc3);
        }
        stop = true;
        gui.join();
        worker.join();
        QVERIFY(found > 0);
    }
};

QTEST_GUILESS_MAIN(TestUvcDevices)
#include "test_uvcdevices.moc"
