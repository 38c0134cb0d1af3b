#pragma once

#include "platform/usb/UsbVideoControl.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace zava {
namespace pc {
namespace platform {

// Registry property keys.
constexpr const char* kLocationIdKey = "locationID";  // 32 bit
constexpr const char* kVendorIdKey = "idVendor";      // 16 bit
constexpr const char* kProductIdKey = "idProduct";    // 16 bit

// One device on the bus, as the registry saw it when it arrived. Immutable and thread-safe; it outlives its
// device (then videoControl() gives null).
class UsbService {
public:
    virtual ~UsbService() = default;

    virtual std::optional<uint32_t> property(const char* key) const = 0;
    virtual QString name() const = 0;
    // The first interface of class 14, subclass 1; null when there is none or the device is gone.
    virtual std::unique_ptr<UsbVideoControl> videoControl() const = 0;
};

using UsbServiceRef = std::shared_ptr<const UsbService>;

}  // namespace platform
}  // namespace pc
}  // namespace zava

// Queued signals carry it; register with qRegisterMetaType<zava::pc::platform::UsbServiceRef>().
Q_DECLARE_METATYPE(zava::pc::platform::UsbServiceRef)
