#pragma once

#include "platform/capture/CaptureDevice.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zava {
namespace sim {

class SimCaptureSession;

// The camera's video device. Frames come from a queue that tests fill, or, with a frame source set, are
// generated at a fixed rate (30 frames/s by default).
class SimCaptureDevice : public pc::platform::CaptureDevice,
                         public std::enable_shared_from_this<SimCaptureDevice> {
public:
    struct Frame {
        QByteArray data;
        long numSamples = 1;
        bool planar = false;
        int error = 0;
        bool dropped = false;  // reported as a dropped frame instead of delivered
    };
    using FrameSource = std::function<std::optional<Frame>()>;
    // Given the media subtype of the active format (0 when none was set).
    using FormatFrameSource = std::function<std::optional<Frame>(uint32_t subType)>;

    SimCaptureDevice();
    ~SimCaptureDevice() override;

    // The camera's usual offer: MJPEG 1280x720 from 1 s down to 1000000/30000030 s, YUYV 640x360 from
    // 1/5 s down to the same.
    static QList<pc::platform::CaptureFormat> standardFormats();

    // Configuration.
    void setFormats(const QList<pc::platform::CaptureFormat>& formats);
    void setOccupied(bool occupied);  // held by another program: locking fails
    void setInputFails(bool fails);
    void setGone(bool gone);  // unplugged: no new sessions, running ones stop delivering
    void setFrameSource(FrameSource source, int periodUs = 33333);
    // A source that fills frames according to the format the host set.
    void setFormatFrameSource(FormatFrameSource source, int periodUs = 33333);
    static constexpr size_t kMaxQueuedFrames = 256;

    // Frames for the running (or next) session, delivered in order.
    void pushFrame(const Frame& frame);
    void pushFrame(const QByteArray& data);
    void clearFrames();

    // Inspection.
    int sessionsCreated() const { return sessionsCreated_.load(); }
    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }
    qint64 framesDelivered() const { return delivered_.load(); }
    int queuedFrames() const;
    bool isLocked() const;
    int activeFormatIndex() const;
    pc::platform::MediaTime activeMinDuration() const;
    pc::platform::MediaTime activeMaxDuration() const;
    // Blocks until `count` frames in total were delivered (sink returned) or the time is up.
    bool waitDelivered(qint64 count, int timeoutMs) const;
    // Sink calls that started after a stopRunning had returned; must stay 0.
    int lateSinkCalls() const { return lateSinkCalls_.load(); }

    // CaptureDevice
    QList<pc::platform::CaptureFormat> formats() const override;
    bool lockForConfiguration() override;
    void unlockForConfiguration() override;
    bool setActiveFormat(int index, pc::platform::MediaTime minDuration,
                         pc::platform::MediaTime maxDuration) override;
    std::unique_ptr<pc::platform::CaptureSession> createSession() override;

private:
    friend class SimCaptureSession;

    // For the session's delivery thread: the next frame, or nullopt once `stop` is set.
    std::optional<Frame> nextFrame(const std::atomic<bool>& stop);
    void wakeAll();
    void frameDone();

    mutable QMutex mutex_;
    mutable QWaitCondition changed_;
    QList<pc::platform::CaptureFormat> formats_;
    std::deque<Frame> queue_;
    FormatFrameSource source_;
    int periodUs_ = 33333;
    bool occupied_ = false;
    int lockCount_ = 0;  // nested locks of this process, as the capture framework counts them
    bool inputFails_ = false;
    bool gone_ = false;
    int activeIndex_ = -1;
    pc::platform::MediaTime activeMin_;
    pc::platform::MediaTime activeMax_;

    std::atomic<int> sessionsCreated_{0};
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
    std::atomic<qint64> delivered_{0};
    std::atomic<int> lateSinkCalls_{0};
};

}  // namespace sim
}  // namespace zava
