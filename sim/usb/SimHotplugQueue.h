#pragma once

#include "platform/usb/HotplugMonitor.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zava {
namespace sim {

// The event queue behind one simulated monitor; the bus pushes, the monitor's thread waits.
class SimHotplugQueue {
public:
    explicit SimHotplugQueue(uint16_t vendorId) : vendorId_(vendorId) {}

    uint16_t vendorId() const { return vendorId_; }
    void push(const zava::pc::platform::HotplugMonitor::Event& event);
    std::optional<zava::pc::platform::HotplugMonitor::Event> wait();
    // As wait(), but gives up after `ms` real milliseconds.
    std::optional<zava::pc::platform::HotplugMonitor::Event> waitFor(int ms);
    void stop();
    bool stopped() const;
    // Every event pushed so far was taken, and the thread that took the last one has come back for the next:
    // it has handled them all (one thread takes the events of a monitor).
    bool drained() const;

private:
    const uint16_t vendorId_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<zava::pc::platform::HotplugMonitor::Event> events_;
    bool stopped_ = false;
    bool handling_ = false;  // an event was taken and its taker has not asked for the next yet
};

}  // namespace sim
}  // namespace zava
