/*
 * Feeds capture sessions with frames that are either pushed into a bounded queue or made on demand
 * by a source at a fixed period. A reader blocks in nextFrame() until a frame is due or its stop
 * flag is set, and frameDone() counts the frames that waitDelivered() waits for. Both kinds of
 * waiter share mutex_ and changed_, so each rechecks its own condition after a wake. Choosing a
 * format needs a successful lockForConfiguration() first.
 */
#include "sim/capture/SimCaptureDevice.h"

#include "sim/capture/SimCaptureSession.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>

namespace zava {
namespace sim {

using pc::platform::CaptureFormat;
using pc::platform::FrameRateRange;
using pc::platform::MediaTime;

SimCaptureDevice::SimCaptureDevice() : formats_(standardFormats()) {}

SimCaptureDevice::~SimCaptureDevice() = default;

QList<CaptureFormat> SimCaptureDevice::standardFormats() {
    // Durations are value over timescale, so 1000000/30000030 s is just over 30 fps; the longest
    // durations below, 1/1 s and 1/5 s, give 1 and 5 fps.
    const MediaTime fastest{1000000, 30000030};
    CaptureFormat mjpeg;
    mjpeg.mediaSubType = pc::platform::kSubTypeMotionJpeg;
    mjpeg.width = 1280;
    mjpeg.height = 720;
    mjpeg.ranges = {FrameRateRange{fastest, MediaTime{1, 1}}};
    mjpeg.description = QStringLiteral("'dmb1' 1280x720, { 1-30 fps }");
    CaptureFormat yuv;
    yuv.mediaSubType = pc::platform::kSubTypeYuvPacked422;
    yuv.width = 640;
    yuv.height = 360;
    yuv.ranges = {FrameRateRange{fastest, MediaTime{1, 5}}};
    yuv.description = QStringLiteral("'yuvs' 640x360, { 5-30 fps }");
    return {mjpeg, yuv};
}

void SimCaptureDevice::setFormats(const QList<CaptureFormat>& formats) {
    QMutexLocker lock(&mutex_);
    formats_ = formats;
}

void SimCaptureDevice::setOccupied(bool occupied) {
    QMutexLocker lock(&mutex_);
    occupied_ = occupied;
}

void SimCaptureDevice::setInputFails(bool fails) {
    QMutexLocker lock(&mutex_);
    inputFails_ = fails;
}

// While the device is gone, nextFrame() keeps waiting instead of returning, and queued frames stay
// for its return. The wake lets a waiting reader resume when the device comes back.
void SimCaptureDevice::setGone(bool gone) {
    QMutexLocker lock(&mutex_);
    gone_ = gone;
    changed_.wakeAll();
}

void SimCaptureDevice::setFrameSource(FrameSource source, int periodUs) {
    FormatFrameSource any;
    // An empty source must stay empty: a lambda around it would count as set, and calling it would
    // throw.
    if (source) {
        any = [source](uint32_t) { return source(); };
    }
    setFormatFrameSource(std::move(any), periodUs);
}

void SimCaptureDevice::setFormatFrameSource(FormatFrameSource source, int periodUs) {
    QMutexLocker lock(&mutex_);
    source_ = std::move(source);
    // A period of zero or less falls back to 33333 us, about 30 fps.
    periodUs_ = periodUs > 0 ? periodUs : 33333;
    changed_.wakeAll();
}

void SimCaptureDevice::pushFrame(const Frame& frame) {
    QMutexLocker lock(&mutex_);
    // A full queue drops its oldest frame, so the pushing side never waits for a reader.
    if (queue_.size() >= kMaxQueuedFrames) {
        queue_.pop_front();
    }
    queue_.push_back(frame);
    changed_.wakeAll();
}

void SimCaptureDevice::pushFrame(const QByteArray& data) {
    Frame f;
    f.data = data;
    pushFrame(f);
}

void SimCaptureDevice::clearFrames() {
    QMutexLocker lock(&mutex_);
    queue_.clear();
}

int SimCaptureDevice::queuedFrames() const {
    QMutexLocker lock(&mutex_);
    return int(queue_.size());
}

bool SimCaptureDevice::isLocked() const {
    QMutexLocker lock(&mutex_);
    return lockCount_ > 0;
}

int SimCaptureDevice::activeFormatIndex() const {
    QMutexLocker lock(&mutex_);
    return activeIndex_;
}

MediaTime SimCaptureDevice::activeMinDuration() const {
    QMutexLocker lock(&mutex_);
    return activeMin_;
}

MediaTime SimCaptureDevice::activeMaxDuration() const {
    QMutexLocker lock(&mutex_);
    return activeMax_;
}

// Waits for a running total, not for `count` further frames. The total is raised under mutex_, so
// no wake is lost between the check and the wait, and a timeout still checks the total once more.
bool SimCaptureDevice::waitDelivered(qint64 count, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&mutex_);
    while (delivered_.load() < count) {
        if (!changed_.wait(&mutex_, deadline)) {
            return delivered_.load() >= count;
        }
    }
    return true;
}

QList<CaptureFormat> SimCaptureDevice::formats() const {
    QMutexLocker lock(&mutex_);
    return formats_;
}

bool SimCaptureDevice::lockForConfiguration() {
    QMutexLocker lock(&mutex_);
    if (occupied_ || gone_) {
        return false;
    }
    // This is a count, not an exclusive lock: several holders can overlap, and each success needs
    // its own unlock.
    ++lockCount_;
    return true;
}

void SimCaptureDevice::unlockForConfiguration() {
    QMutexLocker lock(&mutex_);
    if (lockCount_ > 0) {
        --lockCount_;
    }
}

bool SimCaptureDevice::setActiveFormat(int index, MediaTime minDuration, MediaTime maxDuration) {
    QMutexLocker lock(&mutex_);
    if (lockCount_ == 0 || index < 0 || index >= formats_.size()) {
        return false;
    }
    activeIndex_ = index;
    activeMin_ = minDuration;
    activeMax_ = maxDuration;
    return true;
}

std::unique_ptr<pc::platform::CaptureSession> SimCaptureDevice::createSession() {
    {
        // The inner scope releases mutex_ before the session is constructed. shared_from_this()
        // requires the device to be owned by a shared_ptr.
        QMutexLocker lock(&mutex_);
        if (gone_) {
            return nullptr;
        }
    }
    sessionsCreated_.fetch_add(1);
    return std::make_unique<SimCaptureSession>(shared_from_this());
}

// Pushed frames go first and without pacing; the source is asked only when the queue is empty. The
// period is timed from the start of this call, so the first source frame comes a full period after
// it.
std::optional<SimCaptureDevice::Frame> SimCaptureDevice::nextFrame(const std::atomic<bool>& stop) {
    QMutexLocker lock(&mutex_);
    QElapsedTimer sinceLast;
    sinceLast.start();
    for (;;) {
        if (stop.load()) {
            return std::nullopt;
        }
        if (!gone_ && !queue_.empty()) {
            Frame f = queue_.front();
            queue_.pop_front();
            return f;
        }
        if (!gone_ && source_) {
            const qint64 leftUs = periodUs_ - sinceLast.nsecsElapsed() / 1000;
            if (leftUs <= 0) {
                // The index can lie outside the list when no format is active or setFormats()
                // installed a shorter list; the source then gets subtype 0.
                const uint32_t subType = activeIndex_ >= 0 && activeIndex_ < formats_.size()
                                             ? formats_[activeIndex_].mediaSubType
                                             : 0;
                // The source runs with mutex_ held, so it must not call methods of this device
                // that take the mutex.
                std::optional<Frame> f = source_(subType);
                // Restarting even without a frame makes the next attempt wait a full period
                // instead of spinning.
                sinceLast.restart();
                if (f) {
                    return f;
                }
                continue;
            }
            // Rounds down to whole milliseconds but waits at least 1: 33333 us left waits 33 ms,
            // and the last 333 us wait 1 ms rather than looping with zero waits.
            changed_.wait(&mutex_, QDeadlineTimer(qMax<qint64>(1, leftUs / 1000)));
            continue;
        }
        // There is no deadline here, so only a wake through changed_ gets the reader to look
        // again.
        changed_.wait(&mutex_);
    }
}

// Call this after setting the stop flag given to nextFrame(). Taking mutex_ keeps the wake from
// falling between the reader's check of the flag and its wait.
void SimCaptureDevice::wakeAll() {
    QMutexLocker lock(&mutex_);
    changed_.wakeAll();
}

// nextFrame() does not count the frames it returns; the total rises only here.
void SimCaptureDevice::frameDone() {
    QMutexLocker lock(&mutex_);
    delivered_.fetch_add(1);
    changed_.wakeAll();
}

}  // namespace sim
}  // namespace zava
