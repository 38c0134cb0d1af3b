#pragma once

#include "platform/linux/V4l2Io.h"
#include "platform/usb/UsbBus.h"

namespace zava {
namespace pc {
namespace platform {

// The USB devices udev knows (subsystem usb, type usb_device), in sysfs order.
class LinuxUsbBus : public UsbBus {
public:
    explicit LinuxUsbBus(std::shared_ptr<V4l2Io> io = V4l2Io::system());

    QList<UsbServiceRef> services(const UsbMatch& match) const override;
    std::unique_ptr<HotplugMonitor> createMonitor(uint16_t vendorId) override;

private:
    const std::shared_ptr<V4l2Io> io_;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
