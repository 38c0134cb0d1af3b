/*
 * Answers property queries from a snapshot, but goes back to udev and sysfs to build a
 * video-control handle. That path reopens the device, reads its descriptors, picks the
 * video-control interface of the active configuration and finds the capture node; a failed step
 * logs a warning and returns null.
 */
#include "platform/linux/LinuxUsbService.h"

#include "platform/linux/LinuxVideoControl.h"
#include "platform/linux/SysfsUsb.h"
#include "platform/linux/Udev.h"

#include <QFile>
#include <QtDebug>

#include <cstring>

namespace zava {
namespace pc {
namespace platform {

LinuxUsbService::LinuxUsbService(Snapshot snapshot, std::shared_ptr<V4l2Io> io)
    : snapshot_(std::move(snapshot)), io_(std::move(io)) {}

// Keys are compared by content, not by pointer. An unknown key and a value missing from the
// snapshot both give an empty result.
std::optional<uint32_t> LinuxUsbService::property(const char* key) const {
    if (std::strcmp(key, kLocationIdKey) == 0) {
        return snapshot_.locationId;
    }
    if (std::strcmp(key, kVendorIdKey) == 0 && snapshot_.vendorId) {
        return *snapshot_.vendorId;
    }
    if (std::strcmp(key, kProductIdKey) == 0 && snapshot_.productId) {
        return *snapshot_.productId;
    }
    return std::nullopt;
}

QString LinuxUsbService::name() const {
    return snapshot_.name;
}

std::unique_ptr<UsbVideoControl> LinuxUsbService::videoControl() const {
    using namespace linuxusb;
    UdevPtr context(udev_new());
    UdevDevicePtr device(context ? udev_device_new_from_syspath(context.get(), snapshot_.syspath.constData())
                                 : nullptr);
    if (!device) {
        qWarning("USB device %s is gone", snapshot_.syspath.constData());
        return nullptr;
    }
    // The descriptors are binary and hold zero bytes, so they are read as a file: sysattr() goes
    // through a C string and would stop at the first zero.
    QFile file(QString::fromLocal8Bit(snapshot_.syspath) + QStringLiteral("/descriptors"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("descriptors of %s not readable", snapshot_.syspath.constData());
        return nullptr;
    }
    bool ok = false;
    // An unconfigured device has an empty attribute. The conversion then fails, and the first
    // configuration in the descriptors is used.
    const int configuration = sysattr(device.get(), "bConfigurationValue").trimmed().toInt(&ok);
    const auto vc =
        videoControlDescriptors(file.readAll(), ok ? std::optional<int>(configuration) : std::nullopt);
    if (!vc) {
        qWarning("no video-control interface in the descriptors of %s", snapshot_.syspath.constData());
        return nullptr;
    }
    const QByteArray node = captureNode(context.get(), device.get(), *io_);
    if (node.isEmpty()) {
        qWarning("no capture node for %s", snapshot_.syspath.constData());
        return nullptr;
    }
    // The handle knows its node but does not hold it open; the caller has to call open() before
    // sending requests.
    return std::make_unique<LinuxVideoControl>(node, vc->interfaceNumber, vc->classSpecific, io_);
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
