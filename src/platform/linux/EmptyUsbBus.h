#pragma once

#include "platform/usb/UsbBus.h"

namespace zava {
namespace pc {
namespace platform {

// A bus without devices: the stand-in until the Linux backend exists.
class EmptyUsbBus : public UsbBus {
public:
    QList<UsbServiceRef> services(const UsbMatch& match) const override;
    std::unique_ptr<HotplugMonitor> createMonitor(uint16_t vendorId) override;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
