/*
 * Answers property, name and interface queries for one stay of a simulated camera by asking the
 * shared camera each time. The stored generation is compared only when an interface is requested,
 * so identity queries keep answering after the camera has left.
 */
#include "sim/usb/SimUsbService.h"

#include "sim/SimCamera.h"
#include "sim/usb/SimVideoControl.h"

#include <cstring>

namespace zava {
namespace sim {

using zava::pc::platform::kLocationIdKey;
using zava::pc::platform::kProductIdKey;
using zava::pc::platform::kVendorIdKey;

SimUsbService::SimUsbService(std::shared_ptr<SimCamera> camera, int generation)
    : camera_(std::move(camera)), generation_(generation) {}

std::optional<uint32_t> SimUsbService::property(const char* key) const {
    if (!key) {
        return std::nullopt;
    }
    if (std::strcmp(key, kLocationIdKey) == 0) {
        return camera_->location();
    }
    if (std::strcmp(key, kVendorIdKey) == 0) {
        return camera_->vendorId();
    }
    if (std::strcmp(key, kProductIdKey) == 0) {
        // An absent id must stay nullopt; converting it by value would report 0.
        const std::optional<uint16_t> product = camera_->productId();
        return product ? std::optional<uint32_t>(*product) : std::nullopt;
    }
    return std::nullopt;
}

QString SimUsbService::name() const {
    return camera_->name();
}

std::unique_ptr<zava::pc::platform::UsbVideoControl> SimUsbService::videoControl() const {
    // Being attached is not enough: under another generation the camera is on a different stay.
    if (!camera_->hasVideoControl() || !camera_->isAttached() || camera_->generation() != generation_) {
        return nullptr;
    }
    return std::make_unique<SimVideoControl>(camera_, generation_);
}

}  // namespace sim
}  // namespace zava
