#pragma once

#include "platform/capture/CaptureFormat.h"
#include "platform/capture/CaptureSession.h"

#include <QList>

#include <memory>

namespace zava {
namespace pc {
namespace platform {

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    virtual QList<CaptureFormat> formats() const = 0;
    // False when another program holds the device.
    virtual bool lockForConfiguration() = 0;
    virtual void unlockForConfiguration() = 0;
    // `index` into formats(); both durations are the active frame-duration limits.
    virtual bool setActiveFormat(int index, MediaTime minDuration, MediaTime maxDuration) = 0;
    // Null when the device is gone.
    virtual std::unique_ptr<CaptureSession> createSession() = 0;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
