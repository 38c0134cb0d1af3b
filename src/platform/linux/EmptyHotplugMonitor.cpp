/*
 * Parks the waiting thread on a condition variable until stop() sets a flag that stays set, so
 * later waits return at once.
 */
#include "platform/linux/EmptyHotplugMonitor.h"

namespace zava {
namespace pc {
namespace platform {

int EmptyHotplugMonitor::arm() {
    return 0;
}

std::optional<HotplugMonitor::Event> EmptyHotplugMonitor::waitEvent() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stopped_; });
    return std::nullopt;
}

void EmptyHotplugMonitor::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a waiter between its test and its sleep cannot miss the wake-up.
        stopped_ = true;
    }
    cv_.notify_all();
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
