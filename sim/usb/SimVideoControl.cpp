/*
 * Passes open, transfer and close on to the shared camera together with this handle's generation,
 * so the camera can tell which stay a call belongs to. The opened_ flag links the calls: repeated
 * opens take no second handle.
 */
#include "sim/usb/SimVideoControl.h"

#include "sim/SimCamera.h"

namespace zava {
namespace sim {

SimVideoControl::SimVideoControl(std::shared_ptr<SimCamera> camera, int generation)
    : camera_(std::move(camera)), generation_(generation) {}

SimVideoControl::~SimVideoControl() {
    close();
}

uint8_t SimVideoControl::interfaceNumber() const {
    return camera_->interfaceNumber();
}

QByteArray SimVideoControl::associatedDescriptors() const {
    return camera_->descriptorBytes();
}

zava::pc::platform::UsbVideoControl::OpenResult SimVideoControl::open() {
    if (opened_) {
        return OpenResult::Success;
    }
    const OpenResult result = camera_->openHandle(generation_);
    // Every result except Failed holds a handle that close() must return.
    opened_ = result != OpenResult::Failed;
    return result;
}

int SimVideoControl::controlRequest(const zava::pc::platform::UsbDevRequest& request) {
    return camera_->transfer(generation_, opened_, request);
}

void SimVideoControl::close() {
    // The atomic swap lets one caller through, so an explicit close followed by the destructor
    // returns the handle once.
    if (opened_.exchange(false)) {
        camera_->closeHandle(generation_);
    }
}

}  // namespace sim
}  // namespace zava
