/*
 * Answers device queries with an empty list and gives the caller a new monitor of its own,
 * whatever the arguments.
 */
#include "platform/linux/EmptyUsbBus.h"

#include "platform/linux/EmptyHotplugMonitor.h"

namespace zava {
namespace pc {
namespace platform {

QList<UsbServiceRef> EmptyUsbBus::services(const UsbMatch&) const {
    return {};
}

std::unique_ptr<HotplugMonitor> EmptyUsbBus::createMonitor(uint16_t) {
    return std::make_unique<EmptyHotplugMonitor>();
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
