/*
 * Hands events from the bus to a waiting thread through a shared queue, which gets nothing until
 * arm() has registered it with the bus.
 */
#include "sim/usb/SimHotplugMonitor.h"

#include "sim/usb/SimHotplugQueue.h"
#include "sim/usb/SimUsbBus.h"

namespace zava {
namespace sim {

SimHotplugMonitor::SimHotplugMonitor(SimUsbBus& bus, uint16_t vendorId)
    : bus_(bus), queue_(std::make_shared<SimHotplugQueue>(vendorId)) {}

// The bus may briefly hold the queue too; once stopped, it drops whatever is still pushed.
SimHotplugMonitor::~SimHotplugMonitor() {
    queue_->stop();
}

int SimHotplugMonitor::arm() {
    int result = 0;
    bus_.arm(queue_, &result);
    return result;
}

std::optional<zava::pc::platform::HotplugMonitor::Event> SimHotplugMonitor::waitEvent() {
    return queue_->wait();
}

std::optional<zava::pc::platform::HotplugMonitor::Event> SimHotplugMonitor::waitEventFor(int ms) {
    return queue_->waitFor(ms);
}

void SimHotplugMonitor::stop() {
    queue_->stop();
}

}  // namespace sim
}  // namespace zava
