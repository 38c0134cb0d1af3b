#pragma once

#include "platform/usb/HotplugMonitor.h"
#include "platform/usb/UsbService.h"

#include <QList>

#include <memory>
#include <optional>

namespace zava {
namespace pc {
namespace platform {

// Property match for services(); unset fields match anything.
struct UsbMatch {
    std::optional<uint32_t> locationId;
    std::optional<uint16_t> vendorId;
    std::optional<uint16_t> productId;
};

class UsbBus {
public:
    virtual ~UsbBus() = default;

    // The attached devices that match, in bus order. Thread-safe.
    virtual QList<UsbServiceRef> services(const UsbMatch& match) const = 0;
    virtual std::unique_ptr<HotplugMonitor> createMonitor(uint16_t vendorId) = 0;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
