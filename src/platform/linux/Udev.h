#pragma once

#include "platform/linux/V4l2Io.h"
#include "platform/usb/UsbService.h"

#include <QByteArray>

#include <functional>
#include <libudev.h>
#include <memory>
#include <optional>

namespace zava {
namespace pc {
namespace platform {
namespace linuxusb {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;

QByteArray sysattr(udev_device* device, const char* name);
QByteArray property(udev_device* device, const char* name);
bool isUsbDevice(udev_device* device);
// Calls `fn` for every usb_device udev knows, in sysfs order; false when udev cannot enumerate.
bool forEachUsbDevice(udev* context, const std::function<void(udev_device*)>& fn);

// The vendor id of a present device, or of a removed one from its PRODUCT property.
std::optional<uint16_t> vendorIdOf(udev_device* device);

// The device node of the video-control interface's capture node (a video4linux child whose device caps
// include video capture; never the metadata node), or empty while uvcvideo has not created it.
QByteArray captureNode(udev* context, udev_device* usbDevice, V4l2Io& io);
// Whether a node answers VIDIOC_QUERYCAP with video capture among its device caps.
bool isCaptureNode(const QByteArray& node, V4l2Io& io);

// The service of a present usb_device, read from its sysfs attributes.
UsbServiceRef serviceOf(udev_device* usbDevice, const std::shared_ptr<V4l2Io>& io);
// The service of a device that has just left: location from its devpath, ids from PRODUCT.
UsbServiceRef removedServiceOf(udev_device* usbDevice, const std::shared_ptr<V4l2Io>& io);

}  // namespace linuxusb
}  // namespace platform
}  // namespace pc
}  // namespace zava
