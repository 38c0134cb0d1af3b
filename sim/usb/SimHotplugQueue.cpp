/*
 * Passes hotplug events from the bus to a waiting thread, in order, under one mutex. A taken event
 * counts as being handled until the taker calls wait() or waitFor() again, which is how drained()
 * can tell queued, running and finished work apart. Stopping is final: it discards queued events,
 * wakes the waiters and makes later pushes do nothing.
 */
#include "sim/usb/SimHotplugQueue.h"

#include <chrono>

namespace zava {
namespace sim {

void SimHotplugQueue::push(const zava::pc::platform::HotplugMonitor::Event& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        events_.push_back(event);
    }
    cv_.notify_all();
}

std::optional<zava::pc::platform::HotplugMonitor::Event> SimHotplugQueue::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Coming back for more is the sign that the previous event has been handled.
    handling_ = false;
    cv_.wait(lock, [this] { return stopped_ || !events_.empty(); });
    if (stopped_) {
        return std::nullopt;
    }
    auto event = events_.front();
    events_.pop_front();
    handling_ = true;
    return event;
}

std::optional<zava::pc::platform::HotplugMonitor::Event> SimHotplugQueue::waitFor(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    handling_ = false;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_ || !events_.empty(); });
    // An empty result means either stopped or timed out; stopped() tells which.
    if (stopped_ || events_.empty()) {
        return std::nullopt;
    }
    auto event = events_.front();
    events_.pop_front();
    handling_ = true;
    return event;
}

void SimHotplugQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        events_.clear();
    }
    cv_.notify_all();
}

bool SimHotplugQueue::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool SimHotplugQueue::drained() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_ || (events_.empty() && !handling_);
}

}  // namespace sim
}  // namespace zava
