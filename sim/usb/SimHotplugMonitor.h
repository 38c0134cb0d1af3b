#pragma once

#include "platform/usb/HotplugMonitor.h"

#include <memory>

namespace zava {
namespace sim {

class SimUsbBus;
class SimHotplugQueue;

class SimHotplugMonitor : public zava::pc::platform::HotplugMonitor {
public:
    SimHotplugMonitor(SimUsbBus& bus, uint16_t vendorId);
    ~SimHotplugMonitor() override;

    int arm() override;
    std::optional<Event> waitEvent() override;
    void stop() override;
    // For tests: the next event within `ms` real milliseconds, so a missing event fails instead of hanging.
    std::optional<Event> waitEventFor(int ms);

private:
    SimUsbBus& bus_;
    std::shared_ptr<SimHotplugQueue> queue_;
};

}  // namespace sim
}  // namespace zava
