// Linux capture through raw V4L2 ioctls: formats and the exact frame-interval mapping, the lock probe, and
// memory-mapped streaming on one delivery thread, against a node behind the backend's system-call seam
// (umockdev cannot map a driver's buffers).
#include "platform/linux/LinuxCaptureDevice.h"
#include "platform/linux/LinuxCaptureSession.h"
#include "platform/linux/LinuxCaptureSystem.h"
#include "platform/linux/V4l2Formats.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/videodev2.h>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace zava::pc::platform;

namespace {

// One frame at 30 frames/s in the backend's form. 333333 units of 100 ns are 0.0333333 s, and
// 1000000 / 0.0333333 gives the timescale 30000030.
const MediaTime kT{1000000, 30000030};

// A capture node: formats, buffers handed out by offset, frames queued by the test; poll readiness
// through a real eventfd that is readable while frames wait.
class FakeCaptureIo : public V4l2Io {
public:
    // One pixel format at one frame size. Two entries with the same pixelFormat enumerate as one
    // format with two sizes.
    struct Format {
        uint32_t pixelFormat;
        uint32_t width, height;
        // Seconds as numerator and denominator, so {1, 30} is 1/30 s.
        QList<QPair<uint32_t, uint32_t>> intervals;  // discrete
        bool stepwise = false;                       // then intervals[0] is min, [1] max
    };
    QList<Format> formats;
    // Refuses only requests for one or more buffers; REQBUFS 0 still succeeds, so a stream can be
    // torn down while this is set.
    bool busyBuffers = false;
    bool busyFormat = false;
    bool busyStreamOn = false;
    // Holds only S_FMT, S_PARM, REQBUFS, STREAMON and STREAMOFF. Enumeration, mapping and
    // per-frame queue calls are left out, so the expected sequence does not depend on how many
    // frames pass. Refused calls are logged too.
    QList<QByteArray> log;  // ioctl names in order

    ~FakeCaptureIo() override {
        // close() resets fd_ to -1, so a descriptor the backend has already closed is not closed
        // twice.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // The node must be open, because the eventfd is created there. A frame may hold at most
    // kFrameSize bytes, since DQBUF copies it whole into a buffer of that size. With `error` set,
    // the frame comes out flagged as corrupt.
    void pushFrame(const QByteArray& bytes, bool error = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back({bytes, error});
        const uint64_t one = 1;
        // Adds 1 to the eventfd counter, which makes it readable. The frame is queued first and
        // under the same lock, so a woken reader finds it.
        QVERIFY(::write(fd_, &one, sizeof(one)) == sizeof(one));
    }
    // Reaches 0 when the last frame is dequeued, which can be before the sink has finished with
    // it.
    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    QList<QByteArray> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log;
    }

    int open(const QByteArray&, int) override {
        // Non-blocking, so the read in DQBUF cannot stall while the mutex is held.
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd_;
    }
    int close(int fd) override {
        if (fd == fd_) {
            fd_ = -1;
        }
        return ::close(fd);
    }
    void* mmap(size_t length, int, off_t offset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Undoes the offset that QUERYBUF hands out: 8192 / 4096 is buffer 2.
        const size_t i = size_t(offset) / kStride;
        if (i >= buffers_.size() || length != size_t(buffers_[i].size())) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // The buffers start as copies sharing one block, and this non-const data() detaches them
        // into separate memory. DQBUF later writes through the same address, so the caller sees
        // the frame in its mapping.
        return buffers_[i].data();
    }
    // Only counts: the memory belongs to buffers_ and lives until the next REQBUFS.
    int munmap(void*, size_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++unmapped;
        return 0;
    }
    int unmapped = 0;

    // One lock covers the whole call, because the delivery thread and the test thread both reach
    // this state. Failures return -1 with errno set, as the system call does.
    int ioctl(int, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (request) {
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                // EINVAL past the last index is how V4L2 ends an enumeration. The four entries of
                // camera() have three distinct codes, so index 3 fails here.
                if (d->index >= uint32_t(formatCodes().size())) {
                    return fail(EINVAL);
                }
                d->pixelformat = formatCodes().at(int(d->index));
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* s = static_cast<v4l2_frmsizeenum*>(arg);
                const QList<Format> sizes = sizesOf(s->pixel_format);
                if (s->index >= uint32_t(sizes.size())) {
                    return fail(EINVAL);
                }
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = sizes.at(int(s->index)).width;
                s->discrete.height = sizes.at(int(s->index)).height;
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* iv = static_cast<v4l2_frmivalenum*>(arg);
                for (const Format& f : formats) {
                    if (f.pixelFormat == iv->pixel_format && f.width == iv->width && f.height == iv->height) {
                        if (f.stepwise) {
                            // A stepwise range is a single entry at index 0, so index 1 already
                            // ends the enumeration.
                            if (iv->index > 0) {
                                return fail(EINVAL);
                            }
                            iv->type = V4L2_FRMIVAL_TYPE_STEPWISE;
                            iv->stepwise.min = {f.intervals[0].first, f.intervals[0].second};
                            iv->stepwise.max = {f.intervals[1].first, f.intervals[1].second};
                            // A step of 1/10000000 s, which is 100 ns.
                            iv->stepwise.step = {1, 10000000};
                            return 0;
                        }
                        if (iv->index >= uint32_t(f.intervals.size())) {
                            return fail(EINVAL);
                        }
                        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                        iv->discrete = {f.intervals[int(iv->index)].first,
                                        f.intervals[int(iv->index)].second};
                        return 0;
                    }
                }
                return fail(EINVAL);
            }
            case VIDIOC_S_FMT:
                log.append("S_FMT " + fourcc(static_cast<v4l2_format*>(arg)->fmt.pix.pixelformat) + " " +
                           QByteArray::number(static_cast<v4l2_format*>(arg)->fmt.pix.width));
                return busyFormat ? fail(EBUSY) : 0;
            case VIDIOC_S_PARM: {
                const auto& t = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
                log.append("S_PARM " + QByteArray::number(t.numerator) + "/" +
                           QByteArray::number(t.denominator));
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* r = static_cast<v4l2_requestbuffers*>(arg);
                log.append("REQBUFS " + QByteArray::number(r->count));
                // A count of 0 frees buffers and must not fail as busy.
                if (r->count > 0 && busyBuffers) {
                    return fail(EBUSY);
                }
                // Replaces all buffers, which frees the memory that earlier mmap calls returned;
                // the caller must have stopped using it. A count of 0 leaves none.
                buffers_.assign(r->count, QByteArray(kFrameSize, 0));
                // Old indexes would name buffers that no longer exist.
                queued_.clear();
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                b->length = kFrameSize;
                // Buffer 3 gets offset 12288, which mmap divides back into 3.
                b->m.offset = b->index * uint32_t(kStride);
                return 0;
            }
            case VIDIOC_QBUF:
                queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
                return 0;
            case VIDIOC_DQBUF: {
                // A frame needs a buffer the backend has queued; without one it stays pending
                // rather than being lost.
                if (pending_.empty() || queued_.empty()) {
                    return fail(EAGAIN);
                }
                auto* b = static_cast<v4l2_buffer*>(arg);
                b->index = queued_.front();
                queued_.pop_front();
                const auto frame = pending_.front();
                pending_.pop_front();
                std::memcpy(buffers_[b->index].data(), frame.first.constData(), size_t(frame.first.size()));
                b->bytesused = uint32_t(frame.first.size());
                // A corrupt frame still uses up a buffer, so the reader has to queue that buffer
                // again.
                b->flags = frame.second ? V4L2_BUF_FLAG_ERROR : 0;
                // One read resets the whole eventfd counter, however many frames were pushed:
                // after three pushes it returns 3 and leaves 0. Reading earlier would make poll
                // miss the frames still waiting.
                if (pending_.empty()) {
                    uint64_t n = 0;
                    (void)!::read(fd_, &n, sizeof(n));
                }
                return 0;
            }
            case VIDIOC_STREAMON:
                log.append("STREAMON");
                return busyStreamOn ? fail(EBUSY) : 0;
            case VIDIOC_STREAMOFF:
                log.append("STREAMOFF");
                return 0;
            default:
                return fail(ENOTTY);
        }
    }

private:
    static constexpr int kFrameSize = 2048;
    // Larger than kFrameSize, so buffer offsets stay distinct and never overlap.
    static constexpr size_t kStride = 4096;

    static int fail(int err) {
        errno = err;
        return -1;
    }
    // Takes the code's bytes in memory order, which spells "MJPG" on a little-endian machine.
    static QByteArray fourcc(uint32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); }
    // Distinct codes in order of first appearance, so that ENUM_FMT reports each code once.
    QList<uint32_t> formatCodes() const {
        QList<uint32_t> codes;
        for (const Format& f : formats) {
            if (!codes.contains(f.pixelFormat)) {
                codes.append(f.pixelFormat);
            }
        }
        return codes;
    }
    QList<Format> sizesOf(uint32_t code) const {
        QList<Format> out;
        for (const Format& f : formats) {
            if (f.pixelFormat == code) {
                out.append(f);
            }
        }
        return out;
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::vector<QByteArray> buffers_;
    std::deque<uint32_t> queued_;
    std::deque<QPair<QByteArray, bool>> pending_;
};

// The tests rely on this order: index 1 is MJPEG 1280x720, the format they activate. YUYV has a
// stepwise range from 1/30 to 1/5 s, and NV12 offers only 1/60 s, so it cannot run at kT.
std::shared_ptr<FakeCaptureIo> camera() {
    auto io = std::make_shared<FakeCaptureIo>();
    io->formats = {{V4L2_PIX_FMT_MJPEG, 1920, 1080, {{1, 30}}},
                   {V4L2_PIX_FMT_MJPEG, 1280, 720, {{1, 30}, {1, 15}, {1, 1}}},
                   {V4L2_PIX_FMT_YUYV, 640, 360, {{333333, 10000000}, {1, 5}}, true},
                   {V4L2_PIX_FMT_NV12, 640, 480, {{1, 60}}}};
    return io;
}

// A device set to MJPEG 1280x720 at 30 frames/s, as the capture bridge sets it.
std::shared_ptr<LinuxCaptureDevice> configured(const std::shared_ptr<FakeCaptureIo>& io) {
    auto device = std::make_shared<LinuxCaptureDevice>("/dev/video0", io);
    device->formats();
    if (!device->setActiveFormat(1, kT, kT)) {
        // QVERIFY cannot be used in a function that returns a value, so callers check for null.
        return nullptr;
    }
    return device;
}

}  // namespace

class TestLinuxCapture : public QObject {
    Q_OBJECT
private slots:
    void intervals_data() {
        QTest::addColumn<uint>("num");
        QTest::addColumn<uint>("den");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<int>("timescale");
        QTest::newRow("1/30 as uvcvideo reduces 333333") << 1u << 30u << qint64(1000000) << 30000030;
        QTest::newRow("333333 in 100 ns") << 333333u << 10000000u << qint64(1000000) << 30000030;
        // 1/60 s rounds to 166667 units of 100 ns, and 1000000 / 0.0166667 gives 59999880.
        QTest::newRow("1/60") << 1u << 60u << qint64(1000000) << 59999880;
        QTest::newRow("1/1") << 1u << 1u << qint64(1000000) << 1000000;
        QTest::newRow("1/5") << 1u << 5u << qint64(1000000) << 5000000;
        // Scaled to the value 1000000, one microsecond would need the timescale 1000000000000,
        // which does not fit 32 bits.
        QTest::newRow("too short for the 100 ns form keeps its fraction")
            << 1u << 1000000u << qint64(1) << 1000000;
        QTest::newRow("no denominator") << 1u << 0u << qint64(0) << 0;
    }
    void intervals() {
        QFETCH(uint, num);
        QFETCH(uint, den);
        QFETCH(qint64, value);
        QFETCH(int, timescale);
        const MediaTime d = durationFromInterval(num, den);
        QCOMPARE(d.value, value);
        QCOMPARE(d.timescale, timescale);
    }

    void thirtyFramesMatchesExactlyAndSixtyDoesNot() {
        QVERIFY(durationFromInterval(1, 30) == kT);
        QVERIFY(durationFromInterval(333333, 10000000) == kT);
        const MediaTime sixty = durationFromInterval(1, 60);
        QVERIFY(!(FrameRateRange{sixty, sixty}.contains(kT)));
        // The shortest duration of a range belongs to it: kT is the lower end here.
        QVERIFY((FrameRateRange{kT, durationFromInterval(1, 1)}.contains(kT)));
    }

    void formats() {
        auto io = camera();
        auto device = std::make_shared<LinuxCaptureDevice>("/dev/video0", io);
        const QList<CaptureFormat> f = device->formats();
        QCOMPARE(f.size(), 4);
        QCOMPARE(f[1].mediaSubType, kSubTypeMotionJpeg);
        QCOMPARE(f[1].mediaType, kMediaTypeVideo);
        QCOMPARE(f[1].width, 1280);
        // Each discrete interval becomes its own range, while the stepwise YUYV entry below
        // becomes one range with both ends.
        QCOMPARE(f[1].ranges.size(), 3);
        QVERIFY(f[1].ranges[0].contains(kT));
        QCOMPARE(f[1].description, QString("MJPG 1280x720"));
        QCOMPARE(f[2].mediaSubType, kSubTypeYuvPacked422);
        QCOMPARE(f[2].ranges.size(), 1);
        QVERIFY(f[2].ranges[0].minFrameDuration == kT);
        QVERIFY(f[2].ranges[0].maxFrameDuration == (MediaTime{1000000, 5000000}));
        QCOMPARE(f[3].mediaSubType, fourCC('N', 'V', '1', '2'));
        QVERIFY(!f[3].ranges[0].contains(kT));
    }

    void lockProbe() {
        auto io = camera();
        auto device = std::make_shared<LinuxCaptureDevice>("/dev/video0", io);
        QVERIFY(device->lockForConfiguration());
        QCOMPARE(io->calls(), (QList<QByteArray>{"REQBUFS 1", "REQBUFS 0"}));
        io->busyBuffers = true;
        // Must come before the call that logs; the test also fails if the message never appears.
        QTest::ignoreMessage(QtWarningMsg, "capture device /dev/video0 is held by another program");
        QVERIFY(!device->lockForConfiguration());
    }

    void streamDeliversEveryFrameOnOneThread() {
        auto io = camera();
        auto device = std::make_shared<LinuxCaptureDevice>("/dev/video0", io);
        device->formats();
        QVERIFY(device->lockForConfiguration());
        QVERIFY(device->setActiveFormat(1, kT, kT));
        std::unique_ptr<CaptureSession> session = device->createSession();
        QVERIFY(session->addInput());
        // The sink runs on the delivery thread, so what it collects is guarded until the stop.
        std::mutex m;
        QList<QByteArray> got;
        QSet<QByteArray> threadNames;
        std::atomic<int> drops{0};
        session->setSink([&](const CaptureSample& s) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard<std::mutex> lock(m);
            got.append(QByteArray(reinterpret_cast<const char*>(s.data), int(s.size)));
            threadNames.insert(name);
        });
        session->setDropSink([&] { ++drops; });
        session->startRunning();
        QVERIFY(session->isRunning());
        for (int i = 0; i < 10; ++i) {
            // Frame i holds 100 + i bytes of one letter, so both length and content identify it.
            // Frame 4, 104 bytes of 'e', is flagged corrupt and must reach the drop sink instead.
            io->pushFrame(QByteArray(100 + i, char('a' + i)), i == 4);
        }
        QTRY_COMPARE_WITH_TIMEOUT(io->pending(), size_t(0), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(drops.load(), 1, 10000);
        // The last frame may still be in the sink here. Stopping waits for it, so `got` can then
        // be read without the lock.
        session->stopRunning();
        QVERIFY(!session->isRunning());
        QCOMPARE(got.size(), 9);
        QCOMPARE(got.first(), QByteArray(100, 'a'));
        QCOMPARE(got.last(), QByteArray(109, 'j'));
        QCOMPARE(threadNames, (QSet<QByteArray>{LinuxCaptureSession::kThreadName}));
        // The frame bytes pass unconverted; the ioctl sequence is the plain mmap one.
        QCOMPARE(io->calls(),
                 (QList<QByteArray>{"REQBUFS 1", "REQBUFS 0", "S_FMT MJPG 1280", "S_PARM 1000000/30000030",
                                    "REQBUFS 4", "STREAMON", "STREAMOFF", "REQBUFS 0"}));
        // One unmap for each of the four requested buffers.
        QCOMPARE(io->unmapped, 4);
        // Nothing after the stop.
        io->pushFrame("late");
        QTest::qWait(50);
        QCOMPARE(got.size(), 9);
    }

    void stopWaitsForTheRunningCallback() {
        auto io = camera();
        auto device = configured(io);
        QVERIFY(device);
        auto session = device->createSession();
        std::atomic<bool> inSink{false};
        std::atomic<int> calls{0};
        std::atomic<bool> release{false};
        session->setSink([&](const CaptureSample&) {
            inSink = true;
            ++calls;
            while (!release) {
                std::this_thread::yield();
            }
            inSink = false;
        });
        session->startRunning();
        io->pushFrame("one");
        QTRY_VERIFY_WITH_TIMEOUT(inSink.load(), 10000);
        // The release has to come from another thread, because this one is blocked in
        // stopRunning() while the sink spins.
        std::thread releaser([&] {
            QThread::msleep(20);
            release = true;
        });
        session->stopRunning();
        QVERIFY(!inSink);
        releaser.join();
        QCOMPARE(calls.load(), 1);
    }

    void stopFromTheSinkDoesNotHang() {
        auto io = camera();
        auto device = configured(io);
        QVERIFY(device);
        auto session = device->createSession();
        std::atomic<int> calls{0};
        CaptureSession* raw = session.get();
        session->setSink([&](const CaptureSample&) {
            ++calls;
            raw->stopRunning();
        });
        session->startRunning();
        io->pushFrame("one");
        // Queued behind the frame whose sink call stops the session, so it must never be
        // delivered.
        io->pushFrame("two");
        QTRY_VERIFY_WITH_TIMEOUT(!session->isRunning(), 10000);
        session->stopRunning();
        QCOMPARE(calls.load(), 1);
        QVERIFY(io->calls().contains("STREAMOFF"));
    }

    void ownStreamIsNotAnotherProgram() {
        auto io = camera();
        LinuxCaptureSystem system(io);
        auto device = system.deviceForNode("/dev/video0");
        // Both lookups must give the same object, so that a later lookup still knows about the
        // running stream.
        QCOMPARE(system.deviceForNode("/dev/video0"), device);
        device->formats();
        QVERIFY(device->setActiveFormat(1, kT, kT));
        auto session = device->createSession();
        session->setSink([](const CaptureSample&) {});
        session->startRunning();
        io->busyBuffers = true;  // what the node answers anyone while this stream holds its buffers
        // Asking the node now would give EBUSY, so the device has to recognise its own stream.
        QVERIFY(system.deviceForNode("/dev/video0")->lockForConfiguration());
        session->stopRunning();
        QTest::ignoreMessage(QtWarningMsg, "capture device /dev/video0 is held by another program");
        QVERIFY(!device->lockForConfiguration());
    }

    void occupiedNode_data() {
        QTest::addColumn<int>("where");  // 0 format, 1 buffers, 2 stream on
        QTest::newRow("format set") << 0;
        QTest::newRow("buffers") << 1;
        QTest::newRow("stream on") << 2;
    }
    void occupiedNode() {
        QFETCH(int, where);
        auto io = camera();
        auto device = std::make_shared<LinuxCaptureDevice>("/dev/video0", io);
        device->formats();
        io->busyFormat = where == 0;
        io->busyBuffers = where == 1;
        io->busyStreamOn = where == 2;
        // A pattern, because the logged text need not end there.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("capture device /dev/video0 is occupied"));
        if (where == 0) {
            QVERIFY(!device->setActiveFormat(1, kT, kT));
            return;
        }
        QVERIFY(device->setActiveFormat(1, kT, kT));
        auto session = device->createSession();
        session->startRunning();
        QVERIFY(!session->isRunning());
        session->stopRunning();
        // A refused buffer request leaves nothing to free, so it is the last call. When STREAMON
        // fails, the buffers were already granted and have to be released.
        QCOMPARE(io->calls().last(), where == 1 ? QByteArray("REQBUFS 4") : QByteArray("REQBUFS 0"));
    }

    void uniqueIds() {
        // The location in hex without leading zeros, then vendor and product padded to four digits
        // each: 1200000, 1209, 0001.
        QCOMPARE(LinuxCaptureSystem::uniqueId(0x01200000, 0x1209, 0x0001), QString("0x120000012090001"));
        QCOMPARE(LinuxCaptureSystem::uniqueId(0x03140000, 0x046d, 0x0825), QString("0x3140000046d0825"));
    }
};

QTEST_GUILESS_MAIN(TestLinuxCapture)
#include "test_linuxcapture.moc"
