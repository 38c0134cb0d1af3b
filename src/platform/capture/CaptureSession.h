#pragma once

#include "platform/capture/CaptureSample.h"

#include <functional>

namespace zava {
namespace pc {
namespace platform {

// A running video stream of one capture device. Frames reach the sink on one delivery thread of the
// session, one at a time.
class CaptureSession {
public:
    using Sink = std::function<void(const CaptureSample&)>;
    using DropSink = std::function<void()>;

    virtual ~CaptureSession() = default;

    virtual bool addInput() = 0;
    virtual void removeInput() = 0;
    // Set before startRunning; not changed while running.
    virtual void setSink(Sink sink) = 0;
    virtual void setDropSink(DropSink sink) = 0;
    virtual void startRunning() = 0;
    // Returns only after the last sink call has returned; no sink call follows. Called from the sink itself
    // it only ends the stream and does not wait.
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
