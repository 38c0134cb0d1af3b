#pragma once

#include "platform/capture/CaptureDevice.h"
#include "platform/linux/V4l2Formats.h"
#include "platform/linux/V4l2Io.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>

namespace zava {
namespace pc {
namespace platform {

// One capture node through raw V4L2 ioctls (no conversion library: the frame bytes are data). "Locked"
// means no other program owns the node's buffers: probed with a one-buffer request, which another
// program's stream refuses with EBUSY. This program's own running stream does not count.
class LinuxCaptureDevice : public CaptureDevice, public std::enable_shared_from_this<LinuxCaptureDevice> {
public:
    LinuxCaptureDevice(QByteArray node, std::shared_ptr<V4l2Io> io);
    ~LinuxCaptureDevice() override;

    QList<CaptureFormat> formats() const override;
    bool lockForConfiguration() override;
    void unlockForConfiguration() override;
    bool setActiveFormat(int index, MediaTime minDuration, MediaTime maxDuration) override;
    std::unique_ptr<CaptureSession> createSession() override;

    const QByteArray& node() const { return node_; }
    V4l2Io& io() const { return *io_; }
    // The open node, or -1.
    int fd() const;
    void setStreaming(bool on) { streaming_ = on; }

private:
    const QByteArray node_;
    const std::shared_ptr<V4l2Io> io_;
    mutable std::mutex mutex_;
    mutable int fd_ = -1;
    mutable QList<V4l2FormatKey> keys_;
    std::atomic<bool> streaming_{false};
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
