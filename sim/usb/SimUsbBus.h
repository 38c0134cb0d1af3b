#pragma once

#include "platform/usb/UsbBus.h"
#include "sim/SimCameraConfig.h"

#include <QList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zava {
namespace pc {
namespace platform {
class CaptureSystem;
}
}  // namespace pc
}  // namespace zava

namespace zava {
namespace sim {

class SimCamera;
class SimHotplugQueue;

// A USB bus inside the process. Tests (or a scenario file) plug and unplug cameras; each change is queued at
// once to every armed monitor and delivered by its waitEvent(). A restart takes a camera off the bus and
// brings it back at the same location with a new service, leaving the old handles stale.
class SimUsbBus : public zava::pc::platform::UsbBus {
public:
    SimUsbBus();
    ~SimUsbBus() override;
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;

    // ---- UsbBus
    QList<zava::pc::platform::UsbServiceRef> services(
        const zava::pc::platform::UsbMatch& match) const override;
    std::unique_ptr<zava::pc::platform::HotplugMonitor> createMonitor(uint16_t vendorId) override;

    // ---- what tests do
    // Attaches a camera built from `config` (with the standard handlers) and returns it. A location already
    // in use is refused (null).
    std::shared_ptr<SimCamera> plug(const SimCameraConfig& config);
    // Attaches a camera built by the caller: one that was unplugged before, or a new one at a free or
    // vacated location.
    bool plug(const std::shared_ptr<SimCamera>& camera);
    // Takes the camera off the bus for good; false when nothing is attached there.
    bool unplug(uint32_t location);
    // Takes the camera off the bus, applies `whileAway` to its state, and brings it back at the same
    // location after `downMs` camera ms (negative: never; 0: at once).
    bool restart(
        uint32_t location, int downMs,
        const std::function<void(SimCameraState&)>& whileAway = std::function<void(SimCameraState&)>());
    // Reports the attached camera as Matched once more (a duplicate arrival).
    bool reannounce(uint32_t location);
    // Brings back every camera whose restart is still pending, now; returns how many.
    int completeRestarts();
    // Scheduled restarts not yet back.
    int pendingRestarts() const;

    // Known cameras (attached or away) and their state on the bus.
    std::shared_ptr<SimCamera> camera(uint32_t location) const;
    QList<std::shared_ptr<SimCamera>> cameras() const;
    bool isAttached(uint32_t location) const;
    zava::pc::platform::UsbServiceRef service(uint32_t location) const;
    int armedMonitors() const;
    // Each armed monitor's thread has taken every change reported so far and come back for the next: no
    // change is still on its way to the monitors' users.
    bool changesHandled() const;
    // The result every later arm() gives (0: success).
    void setArmResult(int result);

    // The capture system over these cameras, when the capture side of the simulator provides one.
    void setCaptureSystem(std::shared_ptr<zava::pc::platform::CaptureSystem> capture);
    std::shared_ptr<zava::pc::platform::CaptureSystem> captureSystem() const;

    // ---- used by the monitors
    void arm(const std::shared_ptr<SimHotplugQueue>& queue, int* result);

private:
    struct Slot {
        std::shared_ptr<SimCamera> camera;
        zava::pc::platform::UsbServiceRef service;  // null while away
        int generation = 0;
        bool restartPending = false;
        qint64 returnAtUs = 0;
    };

    Slot* slotAt(uint32_t location);
    const Slot* slotAt(uint32_t location) const;
    void attachLocked(Slot& slot);
    void detachLocked(Slot& slot);
    void broadcastLocked(bool matched, const zava::pc::platform::UsbServiceRef& service, uint16_t vendorId);
    void schedulerMain();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;  // bus order
    std::vector<std::weak_ptr<SimHotplugQueue>> queues_;
    int armResult_ = 0;
    bool stopping_ = false;
    std::thread scheduler_;
    std::shared_ptr<zava::pc::platform::CaptureSystem> capture_;
};

}  // namespace sim
}  // namespace zava
