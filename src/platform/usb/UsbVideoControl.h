#pragma once

#include "platform/usb/UsbDevRequest.h"

#include <QByteArray>

namespace zava {
namespace pc {
namespace platform {

// The video-control interface of one attached camera (class 14, subclass 1). A handle stays a valid object
// after its device left the bus; its requests then fail.
class UsbVideoControl {
public:
    enum class OpenResult { Success, ExclusiveAccess, Failed };

    virtual ~UsbVideoControl() = default;

    virtual uint8_t interfaceNumber() const = 0;
    // The class-specific descriptors that follow the interface descriptor, as the device reported them
    // (untrusted bytes: callers must bound every read).
    virtual QByteArray associatedDescriptors() const = 0;
    virtual OpenResult open() = 0;
    // Moves wLength bytes; returns the count moved, or -1 on failure. Thread-safe and bounded in time.
    virtual int controlRequest(const UsbDevRequest& request) = 0;
    virtual void close() = 0;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
