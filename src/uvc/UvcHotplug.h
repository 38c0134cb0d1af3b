#pragma once

#include "platform/usb/UsbService.h"

#include <QList>

namespace zava {
namespace pc {

class UvcDevices;

// The hot-plug thread: reports the cameras' arrivals and removals to the device list as deviceInserted and
// deviceRemoved. Started once; `context` null means UvcDevices::get().
void initMacDeviceNotification(UvcDevices* context = nullptr);
// Stops and joins the thread; nothing happens when it is not running.
void deinitMacDeviceNotification();
// Stops the thread only when it reports to `context` (a list being destroyed).
void deinitMacDeviceNotificationFor(UvcDevices* context);

void* event_thread_main(void* context);
void addOneDevice(void* context, const QList<platform::UsbServiceRef>& services);
void removeOneDevice(void* context, const QList<platform::UsbServiceRef>& services);

}  // namespace pc
}  // namespace zava
