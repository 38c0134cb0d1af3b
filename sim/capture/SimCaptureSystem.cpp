/*
 * Finds simulated capture devices by unique id, first among those added directly, then through a
 * resolver. forBus() installs a resolver that walks the cameras of a simulated bus, rebuilds their
 * ids and hands out the match's device through deviceOf(). The table, the resolver and the look-up
 * count share mutex_.
 */
#include "sim/capture/SimCaptureSystem.h"

#include "sim/SimCamera.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/usb/SimUsbBus.h"

#include <QMutexLocker>

#include <mutex>

namespace zava {
namespace sim {

QString SimCaptureSystem::uniqueId(uint32_t locationId, uint16_t vendorId, uint16_t productId) {
    // The location is not padded, the other two take four digits: 0x14100000, 0x1234 and 0xab give
    // "0x14100000123400ab".
    return QString::asprintf("0x%x%04x%04x", locationId, unsigned(vendorId), unsigned(productId));
}

std::shared_ptr<SimCaptureSystem> SimCaptureSystem::forBus(SimUsbBus* bus) {
    auto system = std::make_shared<SimCaptureSystem>();
    // Holds the plain bus pointer, so the bus must outlive the use of this resolver.
    system->setResolver([bus](const QString& uid) -> std::shared_ptr<SimCaptureDevice> {
        for (const std::shared_ptr<SimCamera>& camera : bus->cameras()) {
            // The product id test also guards the dereference in the comparison below.
            if (!camera->productId() || !bus->isAttached(camera->location())) {
                continue;
            }
            if (uniqueId(camera->location(), camera->vendorId(), *camera->productId()) == uid) {
                return deviceOf(*camera);
            }
        }
        return nullptr;
    });
    return system;
}

std::shared_ptr<SimCaptureDevice> SimCaptureSystem::deviceOf(SimCamera& camera) {
    // One lock for all cameras, so two threads asking for the same camera at once get the same
    // device.
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    auto device = std::dynamic_pointer_cast<SimCaptureDevice>(camera.captureDevice());
    if (!device) {
        device = std::make_shared<SimCaptureDevice>();
        camera.setCaptureDevice(device);
    }
    return device;
}

void SimCaptureSystem::addDevice(const QString& uid, std::shared_ptr<SimCaptureDevice> device) {
    QMutexLocker lock(&mutex_);
    devices_.insert(uid, std::move(device));
}

void SimCaptureSystem::removeDevice(const QString& uid) {
    QMutexLocker lock(&mutex_);
    devices_.remove(uid);
}

void SimCaptureSystem::setResolver(
    std::function<std::shared_ptr<SimCaptureDevice>(const QString&)> resolver) {
    QMutexLocker lock(&mutex_);
    resolver_ = std::move(resolver);
}

int SimCaptureSystem::lookups() const {
    QMutexLocker lock(&mutex_);
    return lookups_;
}

std::shared_ptr<pc::platform::CaptureDevice> SimCaptureSystem::deviceWithUniqueId(const QString& uid) {
    std::function<std::shared_ptr<SimCaptureDevice>(const QString&)> resolver;
    {
        QMutexLocker lock(&mutex_);
        ++lookups_;
        auto it = devices_.constFind(uid);
        if (it != devices_.constEnd()) {
            return it.value();
        }
        // Copied so that it runs with mutex_ released: a resolver may then call back into this
        // system without deadlock.
        resolver = resolver_;
    }
    return resolver ? resolver(uid) : nullptr;
}

}  // namespace sim
}  // namespace zava
