#pragma once

#include "platform/capture/CaptureSystem.h"

#include <QHash>
#include <QMutex>

#include <functional>

namespace zava {
namespace sim {

class SimCaptureDevice;
class SimCamera;
class SimUsbBus;

// The capture devices of the simulated cameras by unique id ("0x%x%04x%04x" of location, vendor, product).
class SimCaptureSystem : public pc::platform::CaptureSystem {
public:
    // Builds the unique id of a camera the way the capture framework names it.
    static QString uniqueId(uint32_t locationId, uint16_t vendorId, uint16_t productId);

    // The capture devices of the cameras attached to `bus` (each camera gets its device on first use).
    static std::shared_ptr<SimCaptureSystem> forBus(SimUsbBus* bus);
    // The camera's capture device, created on first use.
    static std::shared_ptr<SimCaptureDevice> deviceOf(SimCamera& camera);

    void addDevice(const QString& uid, std::shared_ptr<SimCaptureDevice> device);
    void removeDevice(const QString& uid);
    // Asked when no device was added under the uid (for example the simulated bus's cameras).
    void setResolver(std::function<std::shared_ptr<SimCaptureDevice>(const QString&)> resolver);
    // Number of look-ups, to tell that a caller looked a device up.
    int lookups() const;

    std::shared_ptr<pc::platform::CaptureDevice> deviceWithUniqueId(const QString& uid) override;

private:
    mutable QMutex mutex_;
    QHash<QString, std::shared_ptr<SimCaptureDevice>> devices_;
    std::function<std::shared_ptr<SimCaptureDevice>(const QString&)> resolver_;
    int lookups_ = 0;
};

}  // namespace sim
}  // namespace zava
