#pragma once

#include "platform/linux/V4l2Io.h"
#include "platform/usb/UsbService.h"

#include <QByteArray>

namespace zava {
namespace pc {
namespace platform {

// One USB device as udev and sysfs showed it when it was found. The video-control handle is looked up
// afresh, so a device that has left gives none.
class LinuxUsbService : public UsbService {
public:
    struct Snapshot {
        QByteArray syspath;
        std::optional<uint32_t> locationId;
        std::optional<uint16_t> vendorId;
        std::optional<uint16_t> productId;
        QString name;
    };

    LinuxUsbService(Snapshot snapshot, std::shared_ptr<V4l2Io> io);

    std::optional<uint32_t> property(const char* key) const override;
    QString name() const override;
    std::unique_ptr<UsbVideoControl> videoControl() const override;

    const QByteArray& syspath() const { return snapshot_.syspath; }

private:
    const Snapshot snapshot_;
    const std::shared_ptr<V4l2Io> io_;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
