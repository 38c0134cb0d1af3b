#pragma once

#include "platform/usb/UsbService.h"

#include <optional>

namespace zava {
namespace pc {
namespace platform {

// Arrival and removal notifications for one vendor's devices, read by one thread.
class HotplugMonitor {
public:
    enum class Kind { Matched, Terminated };
    struct Event {
        Kind kind;
        UsbServiceRef service;
    };

    virtual ~HotplugMonitor() = default;

    // Starts both notifications; 0 or an error code. The devices present now are queued as Matched, in bus
    // order, so nothing attached before the call is missed.
    virtual int arm() = 0;
    // Blocks for the next event; nullopt once stop() was called.
    virtual std::optional<Event> waitEvent() = 0;
    // Thread-safe; wakes a blocked waitEvent().
    virtual void stop() = 0;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
