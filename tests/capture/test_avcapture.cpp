/*
 * Runs the video capture path of UvcDevice against a simulated USB bus with two cameras, from
 * format choice through frame delivery to teardown. A test queues frames on the simulated capture
 * device, activates a stream and then compares the streamVideoData signals and the device's
 * counters of sessions, starts and stops. The capture is shared by the whole process and has one
 * owning UvcDevice at a time, so several tests check who owns it and who may stop it. For the same
 * reason init and cleanup rebuild the whole simulation around each test and each data row.
 */
#include "platform/Platform.h"
#include "platform/capture/CaptureFormat.h"
#include "platform/usb/UsbIds.h"
#include "sim/SimCamera.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "uvc/AvCapture.h"
#include "uvc/UvcDevice.h"

#include <QtTest>

#include <atomic>
#include <memory>

using zava::pc::UvcDevice;
using zava::pc::platform::CaptureFormat;
using zava::pc::platform::FrameRateRange;
using zava::pc::platform::MediaTime;
using zava::pc::platform::Platform;
using zava::sim::SimCameraConfig;
using zava::sim::SimCaptureDevice;
using zava::sim::SimCaptureSystem;
using zava::sim::SimUsbBus;

// Lets QTest::addColumn and QFETCH carry a format list through QVariant.
Q_DECLARE_METATYPE(QList<CaptureFormat>)

namespace {

constexpr uint32_t kLocA = 0x01200000;
constexpr uint32_t kLocB = 0x01300000;
// The frame duration the capture asks for: 1000000/30000030 s, about 30.00003 frames per second.
// It is slightly shorter than 1/30 s, which decides some of the format rows below.
const MediaTime kT{1000000, 30000030};

// A frame carrying a packet of `len` data bytes (as announced at bytes 8-11) inside `size` bytes.
QByteArray frame(int size, uint32_t announced, char fill = 'p') {
    // The announced length is written little-endian at bytes 8-11. A frame under 12 bytes has no
    // room for it and stays plain fill.
    QByteArray f(size, fill);
    if (size >= 12) {
        for (int i = 0; i < 4; ++i) {
            f[8 + i] = char(announced >> (8 * i));
        }
    }
    return f;
}

CaptureFormat format(uint32_t subType, int w, int h, QList<FrameRateRange> ranges,
                     uint32_t mediaType = zava::pc::platform::kMediaTypeVideo) {
    CaptureFormat f;
    f.mediaSubType = subType;
    f.mediaType = mediaType;
    f.width = w;
    f.height = h;
    f.ranges = ranges;
    f.description = QStringLiteral("test format");
    return f;
}

}  // namespace

class TestAvCapture : public QObject {
    Q_OBJECT

    SimUsbBus* bus_ = nullptr;
    std::shared_ptr<SimCaptureSystem> capture_;

    // The returned pointer shares ownership, so a test can go on querying the capture device after
    // unplugging its camera. Fetch it before the unplug, as the lookup dereferences the camera
    // found on the bus.
    std::shared_ptr<SimCaptureDevice> device(uint32_t loc) {
        return SimCaptureSystem::deviceOf(*bus_->camera(loc));
    }
    std::unique_ptr<UvcDevice> object(uint32_t loc) {
        return std::make_unique<UvcDevice>(bus_->service(loc), UvcDevice::DevModeUvc);
    }

private slots:
    void init() {
        bus_ = new SimUsbBus;
        bus_->plug(SimCameraConfig::camera(kLocA));
        bus_->plug(SimCameraConfig::camera(kLocB));
        // The platform is handed a raw pointer to this object, so capture_ has to stay alive until
        // Platform::uninstall.
        capture_ = SimCaptureSystem::forBus(bus_);
        Platform::install(QStringLiteral("sim"), bus_, capture_.get());
    }
    void cleanup() {
        // Order matters: the shared capture goes first, while the platform it runs on is still
        // installed, and the bus goes last. This also runs after a failed test, so a capture left
        // running doesn't leak into the next one.
        zava::pc::delete_capture();
        Platform::uninstall();
        capture_.reset();
        delete bus_;
        bus_ = nullptr;
    }

    void locationId() {
        auto dev = object(kLocA);
        // The location is printed in hex without leading zeros, so 0x01200000 gives 0x1200000,
        // while vendor and product ids are padded to four digits each.
        const QString expected = QString::asprintf("0x1200000%04x%04x", zava::pc::platform::kCamVendorId,
                                                   zava::pc::platform::kCamProductId);
        QCOMPARE(dev->getLocationId(), expected);
        QCOMPARE(SimCaptureSystem::uniqueId(0x3, 0x0bda, 0x00a1), QStringLiteral("0x30bda00a1"));
    }

    void formats_data() {
        QTest::addColumn<QList<CaptureFormat>>("formats");
        QTest::addColumn<uint>("bits");
        using namespace zava::pc::platform;
        // In the expected mask bit 0 stands for MJPEG 1280x720 and bit 1 for the 640x360 format,
        // each counted only if one of its ranges contains kT.
        QTest::newRow("both offered") << SimCaptureDevice::standardFormats() << 3u;
        QTest::newRow("MJPEG 1080p only")
            << QList<CaptureFormat>{format(kSubTypeMotionJpeg, 1920, 1080, {{kT, MediaTime{1, 1}}})} << 0u;
        // A range fixed at 1/60 s does not contain kT, so the 720p bit stays clear and only the
        // second standard format counts: 2.
        QTest::newRow("720p at 60 only")
            << QList<CaptureFormat>{format(kSubTypeMotionJpeg, 1280, 720,
                                           {{MediaTime{1, 60}, MediaTime{1, 60}}}),
                                    SimCaptureDevice::standardFormats().at(1)}
            << 2u;
        // The shortest duration offered, 1/30 s, is still longer than kT, so even a nominal 30 fps
        // format is refused.
        QTest::newRow("720p topping out at 1/30 s")
            << QList<CaptureFormat>{format(kSubTypeMotionJpeg, 1280, 720,
                                           {{MediaTime{1, 30}, MediaTime{1, 1}}})}
            << 0u;
        QTest::newRow("360p in the wrong subtype")
            << QList<CaptureFormat>{format(kSubTypeMotionJpeg, 640, 360, {{kT, MediaTime{1, 5}}})} << 0u;
        // Both ends of a range are inclusive: shortest and longest duration equal to kT still
        // match.
        QTest::newRow("range exactly T")
            << QList<CaptureFormat>{format(kSubTypeMotionJpeg, 1280, 720, {{kT, kT}})} << 1u;
    }
    void formats() {
        QFETCH(QList<CaptureFormat>, formats);
        QFETCH(uint, bits);
        device(kLocA)->setFormats(formats);
        QCOMPARE(object(kLocA)->captureFormats(), bits);
        // An id that belongs to no device yields an empty mask rather than an error.
        QCOMPARE(zava::pc::capture_formats("0xdead"), 0u);
    }

    void delivery_data() {
        QTest::addColumn<int>("imageFormat");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("planar");
        QTest::addColumn<long>("samples");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("delivered");  // -1: nothing
        // A frame is passed on as its 12-byte head plus the announced length, provided that fits:
        // 12 + 988 = 1000 is accepted, and 989 in the next row needs 1001 and is dropped.
        QTest::newRow("packet fills the frame") << 0 << frame(1000, 988) << false << 1L << 0 << 1000;
        QTest::newRow("one byte too long") << 0 << frame(1000, 989) << false << 1L << 0 << -1;
        QTest::newRow("padding dropped") << 0 << frame(1000, 100) << false << 1L << 0 << 112;
        QTest::newRow("shorter than its head") << 0 << frame(11, 0) << false << 1L << 0 << -1;
        // In 32-bit arithmetic 0xFFFFFFFF + 12 wraps to 11 and would look as if it fitted. The
        // next row, 0xFFFFFFF4, wraps to exactly 0.
        QTest::newRow("length that wraps") << 0 << frame(1000, 0xFFFFFFFFu) << false << 1L << 0 << -1;
        QTest::newRow("length at the wrap edge") << 0 << frame(1000, 0xFFFFFFF4u) << false << 1L << 0 << -1;
        // A head with no data behind it is still a valid frame, and all 12 bytes are delivered.
        QTest::newRow("empty packet") << 0 << frame(12, 0) << false << 1L << 0 << 12;
        QTest::newRow("no samples") << 0 << frame(1000, 10) << false << 0L << 0 << -1;
        QTest::newRow("unreadable buffer") << 0 << frame(1000, 10) << false << 1L << -12 << -1;
        QTest::newRow("packed YUV") << 1 << frame(1000, 20) << false << 1L << 0 << 32;
        QTest::newRow("planar YUV") << 1 << frame(1000, 20) << true << 1L << 0 << -1;
    }
    void delivery() {
        QFETCH(int, imageFormat);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, planar);
        QFETCH(long, samples);
        QFETCH(int, error);
        QFETCH(int, delivered);
        auto dev = object(kLocA);
        QSignalSpy spy(dev.get(), &UvcDevice::streamVideoData);
        auto cap = device(kLocA);
        SimCaptureDevice::Frame f;
        f.data = bytes;
        f.planar = planar;
        f.numSamples = samples;
        f.error = error;
        cap->pushFrame(f);
        // Queued behind the frame under test and filled with 'm' to tell it apart. Once its 12 + 4
        // = 16 bytes arrive, the earlier frame has been dealt with, so a missing signal means it
        // was rejected and not merely late.
        const QByteArray marker = frame(40, 4, 'm');
        cap->pushFrame(marker);
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormat(imageFormat)));
        QVERIFY(cap->waitDelivered(2, 10000));
        QTRY_COMPARE_WITH_TIMEOUT(spy.last().first().toByteArray(), marker.left(16), 10000);
        // The marker accounts for one signal; an accepted frame adds a second one ahead of it.
        QCOMPARE(spy.count(), delivered < 0 ? 1 : 2);
        if (delivered >= 0) {
            QCOMPARE(spy.first().first().toByteArray(), bytes.left(delivered));
        }
    }

    void droppedFrameOnlyLogs() {
        auto dev = object(kLocA);
        QSignalSpy spy(dev.get(), &UvcDevice::streamVideoData);
        auto cap = device(kLocA);
        SimCaptureDevice::Frame dropped;
        dropped.data = frame(100, 10);
        dropped.dropped = true;
        cap->pushFrame(dropped);
        const QByteArray marker = frame(40, 4, 'm');
        cap->pushFrame(marker);
        // QTest fails the test if this message never appears, so the line checks the log as well
        // as silencing it: 59 equals signs and a hex value.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^={59} 0x[0-9a-f]+$"));
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        // The simulation counts the dropped frame as delivered too, hence 2 here against a single
        // signal below.
        QVERIFY(cap->waitDelivered(2, 10000));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        QCOMPARE(spy.first().first().toByteArray(), marker.left(16));
    }

    void activateTwiceBuildsOnce() {
        auto dev = object(kLocA);
        auto cap = device(kLocA);
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        // Activating a running stream succeeds but neither builds a session nor starts one again.
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        QCOMPARE(cap->sessionsCreated(), 1);
        QCOMPARE(cap->starts(), 1);
        QCOMPARE(cap->activeFormatIndex(), 0);
        // Shortest and longest duration are both set to kT, which pins the frame rate instead of
        // leaving the device a range.
        QCOMPARE(cap->activeMinDuration(), kT);
        QCOMPARE(cap->activeMaxDuration(), kT);
        dev->streamDeactivate();
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        // Deactivating only stops the session. The next activation starts the same one, so starts
        // grows and sessionsCreated does not.
        QCOMPARE(cap->sessionsCreated(), 1);
        QCOMPARE(cap->starts(), 2);
        QCOMPARE(cap->stops(), 1);
    }

    void secondCameraReplacesTheFirst() {
        auto a = object(kLocA);
        auto b = object(kLocB);
        auto capA = device(kLocA);
        auto capB = device(kLocB);
        QSignalSpy spyA(a.get(), &UvcDevice::streamVideoData);
        QSignalSpy spyB(b.get(), &UvcDevice::streamVideoData);
        QVERIFY(a->streamActivate(UvcDevice::ImageFormatMjpeg));
        QVERIFY(b->streamActivate(UvcDevice::ImageFormatMjpeg));
        // Activating b stopped a's capture and released the configuration lock on the first
        // camera, without a being asked.
        QCOMPARE(capA->stops(), 1);
        QVERIFY(!capA->isLocked());
        // The first camera is stopped, so this frame stays queued. It is delivered further down,
        // once a streams again.
        capA->pushFrame(frame(20, 8));
        capB->pushFrame(frame(20, 8));
        QVERIFY(capB->waitDelivered(1, 10000));
        QTRY_COMPARE_WITH_TIMEOUT(spyB.count(), 1, 10000);
        QCOMPARE(capA->framesDelivered(), qint64(0));
        // The first object builds its own capture again instead of starting the second camera's.
        QVERIFY(a->streamActivate(UvcDevice::ImageFormatMjpeg));
        QCOMPARE(capA->sessionsCreated(), 2);
        QCOMPARE(capB->stops(), 1);
        // This is the frame queued while the first camera was stopped; spyB staying at 1 shows
        // that it reached a alone.
        QVERIFY(capA->waitDelivered(1, 10000));
        QTRY_COMPARE_WITH_TIMEOUT(spyA.count(), 1, 10000);
        QCOMPARE(spyB.count(), 1);
        // The second object's stop and teardown leave the first's capture alone.
        b->streamDeactivate();
        b->deinitAvCapture();
        QVERIFY(zava::pc::capture_is_owned_by(a.get()));
        // Nor can it start, stop or remove the first's capture directly.
        const int stopsA = capA->stops();
        // The *_of functions act only for the owner. For b, start returns false, while stop and
        // delete do nothing.
        QVERIFY(!zava::pc::start_capture_of(b.get()));
        zava::pc::stop_capture_of(b.get());
        zava::pc::delete_capture_of(b.get());
        QCOMPARE(capA->stops(), stopsA);
        QVERIFY(zava::pc::capture_is_owned_by(a.get()));
        QVERIFY(zava::pc::start_capture_of(a.get()));
        zava::pc::stop_capture_of(a.get());
        QCOMPARE(capA->stops(), stopsA + 1);
        zava::pc::delete_capture_of(a.get());
        QVERIFY(!zava::pc::capture_is_owned_by(a.get()));
    }

    void deinitThenActivateRebuilds() {
        auto dev = object(kLocA);
        auto cap = device(kLocA);
        QSignalSpy spy(dev.get(), &UvcDevice::streamVideoData);
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        // Unlike streamDeactivate, this drops the session and the device lock and clears
        // avCaptureInited, so the next activation has to build a second session.
        dev->deinitAvCapture();
        QVERIFY(!cap->isLocked());
        QVERIFY(!dev->avCaptureInited);
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        QCOMPARE(cap->sessionsCreated(), 2);
        cap->pushFrame(frame(30, 10));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    }

    void setupFailures_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no matching format") << 0 << QStringList{"format is nullptr", "init_manual failed"};
        QTest::newRow("held by another program")
            << 1 << QStringList{"lockForConfiguration failed", "init_manual failed"};
        QTest::newRow("no input") << 2
                                  << QStringList{"AVCaptureDeviceInput failed", "init_device_input failed"};
        // 1936684398 is the character code 'soun' read as a big-endian number (0x736F756E), the
        // media type that case 3 below gives its format.
        QTest::newRow("unsupported media type")
            << 3
            << QStringList{"Unsupported mtype = 1936684398", "init_format failed",
                           "init_device_input failed"};
        // Setup stops at the device lookup, so no later step adds a line of its own.
        QTest::newRow("device missing") << 4 << QStringList{"AVCaptureDevice failed"};
    }
    void setupFailures() {
        QFETCH(int, fault);
        QFETCH(QStringList, lines);
        auto cap = device(kLocA);
        using namespace zava::pc::platform;
        switch (fault) {
            case 0:
                cap->setFormats({format(kSubTypeMotionJpeg, 1920, 1080, {{kT, MediaTime{1, 1}}})});
                break;
            case 1:
                cap->setOccupied(true);
                break;
            case 2:
                cap->setInputFails(true);
                break;
            case 3:
                cap->setFormats({format(kSubTypeMotionJpeg, 1280, 720, {{kT, MediaTime{1, 1}}},
                                        fourCC('s', 'o', 'u', 'n'))});
                break;
            default:
                bus_->unplug(kLocA);
                break;
        }
        for (const QString& line : lines) {
            // Each line must be logged at least once or QTest fails the row. This has to be
            // registered before the calls that log it.
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(line));
        }
        auto dev = object(kLocA);
        QVERIFY(!dev->initAvCapture(UvcDevice::ImageFormatMjpeg));
        // A failed setup must leave nothing behind: activation fails as well, no owner is
        // recorded, the device is unlocked and no session was started.
        QVERIFY(!dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        QVERIFY(!zava::pc::capture_is_owned_by(dev.get()));
        QVERIFY(!cap->isLocked());
        QCOMPARE(cap->starts(), 0);
    }

    void occupancy_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("occupied");
        QTest::newRow("free") << 0 << false;
        QTest::newRow("held elsewhere") << 1 << true;
        // A camera that can't be found is reported as occupied, so callers get one answer for
        // "cannot stream".
        QTest::newRow("missing") << 2 << true;
    }
    void occupancy() {
        QFETCH(int, state);
        QFETCH(bool, occupied);
        auto cap = device(kLocA);
        if (state == 1) {
            cap->setOccupied(true);
        } else if (state == 2) {
            bus_->unplug(kLocA);
        }
        QCOMPARE(object(kLocA)->streamIsOccupied(), occupied);
        // Asking about occupancy must not leave the device locked, or the query itself would block
        // a later stream.
        QVERIFY(!cap->isLocked());
    }

    void deviceVanishesWhileStreaming() {
        auto dev = object(kLocA);
        auto cap = device(kLocA);
        QSignalSpy spy(dev.get(), &UvcDevice::streamVideoData);
        QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
        cap->pushFrame(frame(30, 10));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
        cap->setGone(true);
        bus_->unplug(kLocA);
        cap->pushFrame(frame(30, 10));
        // Waits 50 ms for a second delivery that must not come; the count includes the frame
        // delivered before the camera vanished.
        QVERIFY(!cap->waitDelivered(2, 50));
        QCOMPARE(spy.count(), 1);
        QTest::ignoreMessage(QtCriticalMsg, "AVCaptureDevice failed");
        // A new object can't find the camera, yet the old one, whose capture outlived the device,
        // must still tear down normally afterwards.
        QVERIFY(!object(kLocA)->streamActivate(UvcDevice::ImageFormatMjpeg));
        dev->deinitAvCapture();
        QVERIFY(!zava::pc::capture_is_owned_by(dev.get()));
    }

    void teardownWhileFramesFlow() {
        auto cap = device(kLocA);
        // Each generated frame is valid (12 + 20 = 32 of 64 bytes), so it would raise a signal if
        // it got through during or after a teardown.
        cap->setFrameSource([] { return SimCaptureDevice::Frame{frame(64, 20)}; }, 200);
        std::atomic<int> afterDelete{0};
        std::atomic<bool> deleted{false};
        for (int i = 0; i < 200; ++i) {
            auto dev = object(kLocA);
            // The direct connection runs the lambda in whichever thread emits, with no event queue
            // to delay or discard a late signal. Hence the atomics, declared outside the loop so
            // that they outlive every dev.
            connect(
                dev.get(), &UvcDevice::streamVideoData, dev.get(),
                [&](const QByteArray&) {
                    if (deleted) {
                        ++afterDelete;
                    }
                },
                Qt::DirectConnection);
            deleted = false;
            QVERIFY(dev->streamActivate(UvcDevice::ImageFormatMjpeg));
            // Every fourth round waits for a frame and the others tear down right after the start.
            // As 4 and 3 share no factor, each teardown path below meets both situations.
            if (i % 4 == 0) {
                cap->waitDelivered(cap->framesDelivered() + 1, 1000);
            }
            switch (i % 3) {
                case 0:
                    // The flag is set only after the teardown call has returned. A signal during
                    // the call is allowed; one after it counts as an error.
                    zava::pc::delete_capture();
                    deleted = true;
                    break;
                case 1:
                    dev->deinitAvCapture();
                    deleted = true;
                    break;
                default:
                    break;  // the owner goes away with its capture still running
            }
            // In the default case this destroys the owner of a running capture. The flag is still
            // false there, so lateSinkCalls below is what covers that path.
            dev.reset();
        }
        zava::pc::delete_capture();
        QCOMPARE(afterDelete.load(), 0);
        QCOMPARE(cap->lateSinkCalls(), 0);
        // Guards against an empty pass: with no frames delivered, both zero counts above would
        // prove nothing.
        QVERIFY(cap->framesDelivered() > 0);
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included here for the
// test slots to be found and linked.
QTEST_MAIN(TestAvCapture)
#include "test_avcapture.moc"
