/*
 * Simulates a USB bus as a list of slots, one per location, each with a camera and, while it is
 * attached, a service. Plugging, unplugging and restarting go through attachLocked() and
 * detachLocked(), which update the camera and push an event to the armed queues of the same
 * vendor. A scheduler thread brings cameras back when their restart time comes. One mutex guards
 * slots, queues and settings; methods ending in Locked, and slotAt(), expect it to be held.
 */
#include "sim/usb/SimUsbBus.h"

#include "sim/SimCamera.h"
#include "sim/SimTime.h"
#include "sim/usb/SimHotplugMonitor.h"
#include "sim/usb/SimHotplugQueue.h"
#include "sim/usb/SimUsbService.h"

#include <algorithm>
#include <chrono>

namespace zava {
namespace sim {

using zava::pc::platform::HotplugMonitor;
using zava::pc::platform::UsbMatch;
using zava::pc::platform::UsbServiceRef;

// The thread starts during member initialization and uses the mutex, the condition variable, the
// slots and the stop flag at once, so scheduler_ must be declared after them.
SimUsbBus::SimUsbBus() : scheduler_([this] { schedulerMain(); }) {}

SimUsbBus::~SimUsbBus() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The join must happen without the mutex, since the scheduler needs it to wake up and see
    // stopping_.
    wake_.notify_all();
    scheduler_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_) {
        if (slot.service) {
            slot.camera->detached();
        }
        slot.camera->busGone();
    }
    for (auto& weak : queues_) {
        if (auto queue = weak.lock()) {
            // Releases threads still blocked in wait(), which then get no event.
            queue->stop();
        }
    }
}

// Lists attached cameras only. A criterion left unset matches everything, but a camera without a
// product id does not match a request for one.
QList<UsbServiceRef> SimUsbBus::services(const UsbMatch& match) const {
    std::lock_guard<std::mutex> lock(mutex_);
    QList<UsbServiceRef> found;
    for (const Slot& slot : slots_) {
        if (!slot.service) {
            continue;
        }
        const SimCamera& c = *slot.camera;
        if (match.locationId && *match.locationId != c.location()) {
            continue;
        }
        if (match.vendorId && *match.vendorId != c.vendorId()) {
            continue;
        }
        if (match.productId && (!c.productId() || *match.productId != *c.productId())) {
            continue;
        }
        found.append(slot.service);
    }
    return found;
}

std::unique_ptr<HotplugMonitor> SimUsbBus::createMonitor(uint16_t vendorId) {
    return std::make_unique<SimHotplugMonitor>(*this, vendorId);
}

void SimUsbBus::arm(const std::shared_ptr<SimHotplugQueue>& queue, int* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    *result = armResult_;
    // A non-zero result simulates a failed arm: the queue is not registered and gets no events.
    if (armResult_ != 0) {
        return;
    }
    queues_.erase(std::remove_if(queues_.begin(), queues_.end(), [](const auto& w) { return w.expired(); }),
                  queues_.end());
    for (const auto& weak : queues_) {
        if (weak.lock() == queue) {
            return;  // armed already
        }
    }
    queues_.push_back(queue);
    // Cameras already present are announced under the same lock that broadcasts take, so one
    // plugged in meanwhile is neither missed nor reported twice. Arming the same queue again
    // returns above without repeating them.
    for (const Slot& slot : slots_) {
        if (slot.service && slot.camera->vendorId() == queue->vendorId()) {
            queue->push(HotplugMonitor::Event{HotplugMonitor::Kind::Matched, slot.service});
        }
    }
}

std::shared_ptr<SimCamera> SimUsbBus::plug(const SimCameraConfig& config) {
    auto camera = std::make_shared<SimCamera>(config);
    return plug(camera) ? camera : nullptr;
}

bool SimUsbBus::plug(const std::shared_ptr<SimCamera>& camera) {
    if (!camera) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = slotAt(camera->location());
    if (slot) {
        // A port whose camera is only away for a restart counts as taken.
        if (slot->service || slot->restartPending) {
            return false;
        }
        // Another camera may take a port left empty.
        if (slot->camera != camera) {
            slot->camera->busGone();
            slot->camera = camera;
        }
    } else {
        // Starts from the camera's own generation, which attachLocked() then raises: a camera that
        // was at 4 comes up as 5. A camera put into an existing slot continues that slot's count
        // instead.
        slots_.push_back(Slot{camera, nullptr, camera->generation(), false, 0});
        slot = &slots_.back();
    }
    attachLocked(*slot);
    return true;
}

// During a restart there is no service to detach, so this just cancels the return. The slot keeps
// its camera, which camera() still finds.
bool SimUsbBus::unplug(uint32_t location) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = slotAt(location);
    if (!slot || (!slot->service && !slot->restartPending)) {
        return false;
    }
    slot->restartPending = false;
    if (slot->service) {
        detachLocked(*slot);
    }
    return true;
}

// Detaches the camera and brings it back at once for 0, or after downMs when positive. A negative
// value leaves it away until plug() is called, as no return is scheduled.
bool SimUsbBus::restart(uint32_t location, int downMs,
                        const std::function<void(SimCameraState&)>& whileAway) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* slot = slotAt(location);
        if (!slot || !slot->service) {
            return false;
        }
        detachLocked(*slot);
        if (whileAway) {
            // Runs between detach and attach with the bus mutex held, so the callback must not
            // call into the bus: the mutex is not recursive.
            slot->camera->modify(whileAway);
        }
        if (downMs == 0) {
            attachLocked(*slot);
            return true;
        }
        if (downMs > 0) {
            slot->restartPending = true;
            slot->returnAtUs = SimTime::nowUs() + qint64(SimTime::ms(downMs)) * 1000;
        }
    }
    // The scheduler may be sleeping without a limit or towards a later return, so it has to work
    // out its wait again.
    wake_.notify_all();
    return true;
}

bool SimUsbBus::reannounce(uint32_t location) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = slotAt(location);
    if (!slot || !slot->service) {
        return false;
    }
    // Repeats the Matched event with the same service and generation, as a duplicate notification
    // would.
    broadcastLocked(true, slot->service, slot->camera->vendorId());
    return true;
}

int SimUsbBus::completeRestarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (Slot& slot : slots_) {
        if (slot.restartPending) {
            // Does not wait for the return time. Attaching clears restartPending, so the scheduler
            // will not attach the camera a second time.
            attachLocked(slot);
            ++count;
        }
    }
    return count;
}

int SimUsbBus::pendingRestarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.restartPending; }));
}

std::shared_ptr<SimCamera> SimUsbBus::camera(uint32_t location) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = slotAt(location);
    return slot ? slot->camera : nullptr;
}

QList<std::shared_ptr<SimCamera>> SimUsbBus::cameras() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QList<std::shared_ptr<SimCamera>> all;
    for (const Slot& slot : slots_) {
        all.append(slot.camera);
    }
    return all;
}

bool SimUsbBus::isAttached(uint32_t location) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = slotAt(location);
    return slot && slot->service;
}

UsbServiceRef SimUsbBus::service(uint32_t location) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = slotAt(location);
    return slot ? slot->service : nullptr;
}

int SimUsbBus::armedMonitors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count_if(queues_.begin(), queues_.end(), [](const auto& w) {
        auto q = w.lock();
        return q && !q->stopped();
    }));
}

// True when each queue still alive is stopped or drained, and also when there are none.
bool SimUsbBus::changesHandled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(queues_.begin(), queues_.end(), [](const auto& w) {
        auto q = w.lock();
        return !q || q->drained();
    });
}

void SimUsbBus::setArmResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    armResult_ = result;
}

void SimUsbBus::setCaptureSystem(std::shared_ptr<zava::pc::platform::CaptureSystem> capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    capture_ = std::move(capture);
}

std::shared_ptr<zava::pc::platform::CaptureSystem> SimUsbBus::captureSystem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_;
}

SimUsbBus::Slot* SimUsbBus::slotAt(uint32_t location) {
    for (Slot& slot : slots_) {
        if (slot.camera->location() == location) {
            return &slot;
        }
    }
    return nullptr;
}

const SimUsbBus::Slot* SimUsbBus::slotAt(uint32_t location) const {
    return const_cast<SimUsbBus*>(this)->slotAt(location);
}

// The generation is raised first so that camera and service carry the same number, while a service
// from an earlier attach keeps its old one. The event goes out last, when the camera is ready to
// be used.
void SimUsbBus::attachLocked(Slot& slot) {
    slot.restartPending = false;
    ++slot.generation;
    slot.camera->attached(this, slot.generation);
    slot.service = std::make_shared<SimUsbService>(slot.camera, slot.generation);
    broadcastLocked(true, slot.service, slot.camera->vendorId());
}

void SimUsbBus::detachLocked(Slot& slot) {
    // Held here because the slot drops its reference before the Terminated event, which still has
    // to name the service.
    const UsbServiceRef old = slot.service;
    slot.service = nullptr;
    slot.camera->detached();
    broadcastLocked(false, old, slot.camera->vendorId());
}

// Each push takes the queue's own mutex inside the bus mutex, so code holding a queue's mutex must
// not call the bus.
void SimUsbBus::broadcastLocked(bool matched, const UsbServiceRef& service, uint16_t vendorId) {
    const HotplugMonitor::Event event{
        matched ? HotplugMonitor::Kind::Matched : HotplugMonitor::Kind::Terminated, service};
    for (auto& weak : queues_) {
        if (auto queue = weak.lock(); queue && queue->vendorId() == vendorId) {
            queue->push(event);
        }
    }
}

// Each pass attaches what is due and finds the earliest return left. With now at 1000 and returns
// at 1400 and 1900 it sleeps 400 microseconds. Since all slots are looked at again after a
// wake-up, an early or spurious one does no harm.
void SimUsbBus::schedulerMain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        qint64 next = -1;
        const qint64 now = SimTime::nowUs();
        for (Slot& slot : slots_) {
            if (!slot.restartPending) {
                continue;
            }
            if (slot.returnAtUs <= now) {
                attachLocked(slot);
            } else if (next < 0 || slot.returnAtUs < next) {
                next = slot.returnAtUs;
            }
        }
        // -1 means nothing is pending, so the thread sleeps until restart() or the destructor
        // notifies it.
        if (next < 0) {
            wake_.wait(lock);
        } else {
            wake_.wait_for(lock, std::chrono::microseconds(next - now));
        }
    }
}

}  // namespace sim
}  // namespace zava
