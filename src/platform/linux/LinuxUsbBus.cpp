/*
 * Lists the USB devices that fit a match and creates hot-plug monitors that share the same V4L2
 * access. A listing opens its own udev context and walks the bus afresh, so nothing is cached
 * between calls.
 */
#include "platform/linux/LinuxUsbBus.h"

#include "platform/linux/LinuxHotplugMonitor.h"
#include "platform/linux/Udev.h"

#include <QtDebug>

namespace zava {
namespace pc {
namespace platform {

namespace {

// An unset field accepts any device. A set one is compared with an optional, so a device that
// lacks the property does not match.
bool matches(const UsbService& s, const UsbMatch& m) {
    return (!m.locationId || s.property(kLocationIdKey) == m.locationId) &&
           (!m.vendorId || s.property(kVendorIdKey) == uint32_t(*m.vendorId)) &&
           (!m.productId || s.property(kProductIdKey) == uint32_t(*m.productId));
}

}  // namespace

LinuxUsbBus::LinuxUsbBus(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

QList<UsbServiceRef> LinuxUsbBus::services(const UsbMatch& match) const {
    using namespace linuxusb;
    QList<UsbServiceRef> out;
    UdevPtr context(udev_new());
    const bool ok = forEachUsbDevice(context.get(), [&](udev_device* device) {
        UsbServiceRef service = serviceOf(device, io_);
        if (matches(*service, match)) {
            out.append(service);
        }
    });
    // The caller gets an empty list here, just as when nothing matches; only the warning tells the
    // two apart.
    if (!ok) {
        qWarning("udev is not available: no USB device will be found");
    }
    return out;
}

std::unique_ptr<HotplugMonitor> LinuxUsbBus::createMonitor(uint16_t vendorId) {
    return std::make_unique<LinuxHotplugMonitor>(vendorId, io_);
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
