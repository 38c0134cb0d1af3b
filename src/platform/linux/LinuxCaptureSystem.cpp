/*
 * Finds a camera's capture device from its unique id by walking the USB devices, rebuilding each
 * one's id and comparing the strings. The node found then goes through a per-node cache of weak
 * references, so callers share one device object for as long as one of them holds it.
 */
#include "platform/linux/LinuxCaptureSystem.h"

#include "platform/linux/LinuxCaptureDevice.h"
#include "platform/linux/SysfsUsb.h"
#include "platform/linux/Udev.h"

namespace zava {
namespace pc {
namespace platform {

using namespace linuxusb;

LinuxCaptureSystem::LinuxCaptureSystem(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

QString LinuxCaptureSystem::uniqueId(uint32_t locationId, uint16_t vendorId, uint16_t productId) {
    // The location is not padded: 0x01240000 with 046d and 0825 gives "0x1240000046d0825".
    return QString::asprintf("0x%x%04x%04x", locationId, vendorId, productId);
}

std::shared_ptr<CaptureDevice> LinuxCaptureSystem::deviceForNode(const QByteArray& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown node gives an empty reference and a released device an expired one; both lock to
    // null, and the new object replaces the entry.
    std::shared_ptr<LinuxCaptureDevice> device = devices_.value(node).lock();
    if (!device) {
        device = std::make_shared<LinuxCaptureDevice>(node, io_);
        devices_.insert(node, device);
    }
    return device;
}

std::shared_ptr<CaptureDevice> LinuxCaptureSystem::deviceWithUniqueId(const QString& uid) {
    QByteArray found;
    UdevPtr context(udev_new());
    forEachUsbDevice(context.get(), [&](udev_device* usb) {
        const auto location = locationIdFromDevpath(udev_device_get_devpath(usb));
        const auto vendor = parseHex16(sysattr(usb, "idVendor"));
        const auto product = parseHex16(sysattr(usb, "idProduct"));
        // The walk cannot be broken off, so the first match is kept by testing found. A product id
        // that cannot be read counts as 0.
        if (found.isEmpty() && location && vendor &&
            uniqueId(*location, *vendor, product.value_or(0)) == uid) {
            found = captureNode(context.get(), usb, *io_);
        }
    });
    return found.isEmpty() ? nullptr : deviceForNode(found);
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
