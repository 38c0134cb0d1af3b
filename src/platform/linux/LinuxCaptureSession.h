#pragma once

#include "platform/capture/CaptureSession.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zava {
namespace pc {
namespace platform {

class LinuxCaptureDevice;

// Memory-mapped V4L2 streaming on one delivery thread: poll, dequeue, hand the frame's bytes to the sink,
// queue the buffer again. stopRunning() wakes the thread through an eventfd and joins it before it stops
// the stream and unmaps the buffers, so no sink call outlives it.
class LinuxCaptureSession : public CaptureSession {
public:
    explicit LinuxCaptureSession(std::shared_ptr<LinuxCaptureDevice> device);
    ~LinuxCaptureSession() override;

    bool addInput() override;
    void removeInput() override;
    void setSink(Sink sink) override;
    void setDropSink(DropSink sink) override;
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;

    // The delivery thread's name: Linux keeps at most 15 characters.
    static constexpr const char kThreadName[] = "QUORIX.capture";

private:
    struct Buffer {
        void* address = nullptr;
        size_t length = 0;
    };

    bool startStreaming();
    void releaseBuffers();
    void deliver();

    const std::shared_ptr<LinuxCaptureDevice> device_;
    Sink sink_;
    DropSink dropSink_;
    std::vector<Buffer> buffers_;
    std::thread thread_;
    std::thread::id deliveryThread_;
    int stopFd_ = -1;
    bool streaming_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
