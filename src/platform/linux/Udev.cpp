/*
 * Wraps libudev for the rest of the Linux code: enumerates USB devices, finds the capture node
 * beneath one, and builds service objects from what udev shows. A capture node has to pass two
 * tests, a parent that is a video-control interface and a driver that reports video capture for
 * that very node. Devices still present are read from sysfs attributes, removed ones from the
 * properties of their event.
 */
#include "platform/linux/Udev.h"

#include "platform/linux/LinuxUsbService.h"
#include "platform/linux/SysfsUsb.h"

#include <QString>
#include <QtDebug>

#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>

namespace zava {
namespace pc {
namespace platform {
namespace linuxusb {

namespace {

// Sysfs values end in a newline, hence the trimming. A node without a USB interface above it
// passes null and is refused.
bool isVideoControlInterface(udev_device* interface) {
    return interface && sysattr(interface, "bInterfaceClass").trimmed() == "0e" &&
           sysattr(interface, "bInterfaceSubClass").trimmed() == "01";
}

// Fills only what present and removed devices have in common; the callers add the ids, because the
// source differs. A device without a location id is kept, with that field unset.
LinuxUsbService::Snapshot snapshotOf(udev_device* device) {
    LinuxUsbService::Snapshot s;
    s.syspath = udev_device_get_syspath(device);
    const QByteArray devpath = udev_device_get_devpath(device);
    s.locationId = locationIdFromDevpath(devpath);
    if (!s.locationId) {
        qWarning("USB device %s has no location id in the bus/port scheme", devpath.constData());
    }
    return s;
}

}  // namespace

// The text belongs to the udev device, so it is copied and the result may outlive the device. A
// missing attribute looks the same as an empty one.
QByteArray sysattr(udev_device* device, const char* name) {
    const char* v = udev_device_get_sysattr_value(device, name);
    return v ? QByteArray(v) : QByteArray();
}

QByteArray property(udev_device* device, const char* name) {
    const char* v = udev_device_get_property_value(device, name);
    return v ? QByteArray(v) : QByteArray();
}

bool isUsbDevice(udev_device* device) {
    const char* subsystem = udev_device_get_subsystem(device);
    const char* type = udev_device_get_devtype(device);
    return subsystem && type && std::strcmp(subsystem, "usb") == 0 && std::strcmp(type, "usb_device") == 0;
}

// The device passed to fn is released after the call, so fn must copy what it wants to keep. False
// means that udev could not be used; a bus without devices still returns true.
bool forEachUsbDevice(udev* context, const std::function<void(udev_device*)>& fn) {
    UdevEnumeratePtr e(context ? udev_enumerate_new(context) : nullptr);
    if (!e) {
        return false;
    }
    udev_enumerate_add_match_subsystem(e.get(), "usb");
    udev_enumerate_scan_devices(e.get());
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        UdevDevicePtr device(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
        // The subsystem also lists interfaces, which are dropped here. The device is null when it
        // left between the scan and this lookup.
        if (device && isUsbDevice(device.get())) {
            fn(device.get());
        }
    }
    return true;
}

std::optional<uint16_t> vendorIdOf(udev_device* device) {
    if (const auto v = parseHex16(sysattr(device, "idVendor"))) {
        return v;
    }
    // After a removal the sysfs attribute is gone, and the event's PRODUCT property still gives
    // the vendor.
    if (const auto ids = parseProductProperty(property(device, "PRODUCT"))) {
        return ids->vendorId;
    }
    return std::nullopt;
}

bool isCaptureNode(const QByteArray& node, V4l2Io& io) {
    const int fd = io.open(node, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    v4l2_capability cap;
    // The fields are read below even when the query fails, so they must not be left uninitialised.
    std::memset(&cap, 0, sizeof(cap));
    const bool ok = xioctl(io, fd, VIDIOC_QUERYCAP, &cap) == 0;
    io.close(fd);
    // capabilities covers the whole physical device, while device_caps describes this node alone.
    // A camera's metadata node would pass for a capture node by the first, so the second is used
    // when the driver fills it in.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return ok && (caps & V4L2_CAP_VIDEO_CAPTURE);
}

QByteArray captureNode(udev* context, udev_device* usbDevice, V4l2Io& io) {
    UdevEnumeratePtr e(udev_enumerate_new(context));
    if (!e) {
        return {};
    }
    udev_enumerate_add_match_subsystem(e.get(), "video4linux");
    // Limits the scan to nodes below this USB device, so another camera's node is never returned.
    udev_enumerate_add_match_parent(e.get(), usbDevice);
    udev_enumerate_scan_devices(e.get());
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        UdevDevicePtr node(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
        if (!node || !udev_device_get_devnode(node.get())) {
            continue;
        }
        // The parent is borrowed from node and stays valid only while node lives.
        udev_device* interface =
            udev_device_get_parent_with_subsystem_devtype(node.get(), "usb", "usb_interface");
        const QByteArray path = udev_device_get_devnode(node.get());
        // The interface is checked first, so nodes of other interfaces are not opened.
        if (isVideoControlInterface(interface) && isCaptureNode(path, io)) {
            return path;
        }
    }
    // Empty also covers a camera whose node does not exist yet or cannot be opened, so callers may
    // ask again later.
    return {};
}

UsbServiceRef serviceOf(udev_device* usbDevice, const std::shared_ptr<V4l2Io>& io) {
    LinuxUsbService::Snapshot s = snapshotOf(usbDevice);
    s.vendorId = parseHex16(sysattr(usbDevice, "idVendor"));
    s.productId = parseHex16(sysattr(usbDevice, "idProduct"));
    s.name = QString::fromUtf8(sysattr(usbDevice, "product").trimmed());
    return std::make_shared<LinuxUsbService>(s, io);
}

// The name stays empty, since only sysfs had it. Without a usable PRODUCT property both ids stay
// unset as well.
UsbServiceRef removedServiceOf(udev_device* usbDevice, const std::shared_ptr<V4l2Io>& io) {
    LinuxUsbService::Snapshot s = snapshotOf(usbDevice);
    if (const auto ids = parseProductProperty(property(usbDevice, "PRODUCT"))) {
        s.vendorId = ids->vendorId;
        s.productId = ids->productId;
    }
    return std::make_shared<LinuxUsbService>(s, io);
}

}  // namespace linuxusb
}  // namespace platform
}  // namespace pc
}  // namespace zava
