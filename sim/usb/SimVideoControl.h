#pragma once

#include "platform/usb/UsbVideoControl.h"

#include <atomic>
#include <memory>

namespace zava {
namespace sim {

class SimCamera;

// A handle on a simulated camera's video-control interface, tied to one stay on the bus.
class SimVideoControl : public zava::pc::platform::UsbVideoControl {
public:
    SimVideoControl(std::shared_ptr<SimCamera> camera, int generation);
    ~SimVideoControl() override;

    uint8_t interfaceNumber() const override;
    QByteArray associatedDescriptors() const override;
    OpenResult open() override;
    int controlRequest(const zava::pc::platform::UsbDevRequest& request) override;
    void close() override;

private:
    const std::shared_ptr<SimCamera> camera_;
    const int generation_;
    std::atomic<bool> opened_{false};
};

}  // namespace sim
}  // namespace zava
