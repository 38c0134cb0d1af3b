/*
 * Runs one background thread that waits for USB arrivals and removals of the camera vendor's
 * devices and turns them into deviceInserted and deviceRemoved signals on a UvcDevices list.
 * Starting creates the platform monitor, publishes it and then creates the thread, which arms the
 * monitor and loops on its events. Stopping goes the other way: stop the monitor, join the thread,
 * clear the state. One mutex serializes start and stop, while the thread reads the monitor through
 * an atomic load.
 */
#include "uvc/UvcHotplug.h"

#include "platform/Platform.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbIds.h"
#include "uvc/UvcDevices.h"

#include <QDebug>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace zava {
namespace pc {

namespace {

constexpr const char kThreadName[] = "QUORIX.DuloCam.device-hotplug";
constexpr int kOsThreadNameMax = 15;  // what Linux accepts without the closing NUL

struct HotplugState {
    std::mutex mutex;
    bool started = false;
    // Holds a joinable thread only while started is true.
    pthread_t thread{};
    std::shared_ptr<platform::HotplugMonitor> monitor;
    UvcDevices* context = nullptr;
};

// Never destroyed: the device list, a static itself, stops the thread from its destructor at exit.
HotplugState& state() {
    static HotplugState* s = new HotplugState;
    return *s;
}

// The monitor of the running thread. The thread reads it without the state lock, which
// deinitMacDeviceNotification holds while it joins.
std::shared_ptr<platform::HotplugMonitor> currentMonitor() {
    return std::atomic_load(&state().monitor);
}

// Other products of the same vendor stay out; a device without a product id counts as a camera.
bool isCamera(const platform::UsbServiceRef& service) {
    const auto productId = service->property(platform::kProductIdKey);
    if (!productId) {
        return true;
    }
    qDebug().noquote() << "product_id =" << QStringLiteral("0x%1").arg(*productId, 0, 16);
    return *productId == platform::kCamProductId;
}

}  // namespace

void initMacDeviceNotification(UvcDevices* context) {
    HotplugState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A second start is ignored, even with another context; the first list keeps receiving the
    // signals until the thread is stopped.
    if (s.started) {
        return;
    }
    if (!context) {
        context = &UvcDevices::get();
    }
    std::shared_ptr<platform::HotplugMonitor> monitor(
        platform::Platform::bus().createMonitor(platform::kCamVendorId));
    if (!monitor) {
        qCritical("could not create event thread, error %d", -1);
        return;
    }
    // Published before pthread_create, because the new thread loads the monitor at once and would
    // end straight away if it found none.
    std::atomic_store(&s.monitor, monitor);
    const int rc = pthread_create(&s.thread, nullptr, &event_thread_main, context);
    if (rc != 0) {
        std::atomic_store(&s.monitor, std::shared_ptr<platform::HotplugMonitor>());
        qCritical("could not create event thread, error %d", rc);
        return;
    }
    s.context = context;
    s.started = true;
}

void deinitMacDeviceNotification() {
    HotplugState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started) {
        return;
    }
    // The stop has to come before the join: the thread may be blocked in waitEvent() and leaves
    // its loop only when that returns nothing.
    s.monitor->stop();
    pthread_join(s.thread, nullptr);
    std::atomic_store(&s.monitor, std::shared_ptr<platform::HotplugMonitor>());
    s.context = nullptr;
    s.started = false;
}

void deinitMacDeviceNotificationFor(UvcDevices* context) {
    {
        // The inner scope releases the mutex before deinitMacDeviceNotification() takes it again;
        // std::mutex is not recursive.
        HotplugState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.started || s.context != context) {
            return;
        }
    }
    deinitMacDeviceNotification();
}

void* event_thread_main(void* context) {
    // Linux refuses a longer name outright instead of cutting it, so the system gets the first 15
    // characters and the Qt object keeps the full name.
    const QByteArray osName = QByteArray(kThreadName).left(kOsThreadNameMax);
    pthread_setname_np(pthread_self(), osName.constData());
    QThread::currentThread()->setObjectName(QString::fromLatin1(kThreadName));
    qDebug() << "creating hotplug event source";
    const std::shared_ptr<platform::HotplugMonitor> monitor = currentMonitor();
    if (!monitor) {
        return nullptr;
    }
    // An early return here leaves started set, so a deinit is still needed before another init can
    // start a thread.
    const int armed = monitor->arm();
    if (armed != 0) {
        qCritical("could not add hotplug event source: %d", armed);
        return nullptr;
    }
    qDebug() << "darwin event thread ready to receive events";
    while (const auto event = monitor->waitEvent()) {
        if (event->kind == platform::HotplugMonitor::Kind::Matched) {
            addOneDevice(context, {event->service});
        } else {
            removeOneDevice(context, {event->service});
        }
    }
    qDebug() << "darwin event thread exiting";
    return nullptr;
}

void addOneDevice(void* context, const QList<platform::UsbServiceRef>& services) {
    qDebug() << "addOneDevice Thread =" << QThread::currentThread();
    if (!context) {
        return;
    }
    auto* list = static_cast<UvcDevices*>(context);
    for (const auto& service : services) {
        if (service && isCamera(service)) {
            // Emitted on the hot-plug thread, so receivers living in another thread get it queued
            // under Qt's default connection type.
            emit list->deviceInserted(service);
        }
    }
}

void removeOneDevice(void* context, const QList<platform::UsbServiceRef>& services) {
    qDebug() << "removeOneDevice Thread =" << QThread::currentThread();
    if (!context) {
        return;
    }
    auto* list = static_cast<UvcDevices*>(context);
    for (const auto& service : services) {
        // Removals pass the same filter as arrivals, so a service without a product id is reported
        // here too.
        if (service && isCamera(service)) {
            emit list->deviceRemoved(service);
        }
    }
}

}  // namespace pc
}  // namespace zava
