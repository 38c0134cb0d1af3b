#pragma once

#include "platform/usb/UsbService.h"

#include <memory>

namespace zava {
namespace sim {

class SimCamera;

// One stay of a camera on the simulated bus. Once the camera leaves (or restarts), this service stays valid
// but hands out no interface.
class SimUsbService : public zava::pc::platform::UsbService {
public:
    SimUsbService(std::shared_ptr<SimCamera> camera, int generation);

    std::optional<uint32_t> property(const char* key) const override;
    QString name() const override;
    std::unique_ptr<zava::pc::platform::UsbVideoControl> videoControl() const override;

    const std::shared_ptr<SimCamera>& camera() const { return camera_; }
    int generation() const { return generation_; }

private:
    const std::shared_ptr<SimCamera> camera_;
    const int generation_;
};

}  // namespace sim
}  // namespace zava
