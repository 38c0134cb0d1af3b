#pragma once

#include "platform/usb/HotplugMonitor.h"

#include <condition_variable>
#include <mutex>

namespace zava {
namespace pc {
namespace platform {

// A monitor that never reports anything; waitEvent() only returns once stop() was called.
class EmptyHotplugMonitor : public HotplugMonitor {
public:
    int arm() override;
    std::optional<Event> waitEvent() override;
    void stop() override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
