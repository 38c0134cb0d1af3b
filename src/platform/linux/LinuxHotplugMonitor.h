#pragma once

#include "platform/linux/Udev.h"
#include "platform/linux/V4l2Io.h"
#include "platform/usb/HotplugMonitor.h"

#include <QByteArray>
#include <QSet>

#include <atomic>
#include <deque>

namespace zava {
namespace pc {
namespace platform {

// Arrivals and removals of one vendor's USB devices from udev's netlink monitor. A device counts as
// arrived once the capture node of its video-control interface exists (uvcvideo creates it after the
// usb_device "add"), so it can be opened at once; each device is reported once per stay on the bus, also
// when enumeration and an event both show it. Read by one thread; stop() from any.
class LinuxHotplugMonitor : public HotplugMonitor {
public:
    LinuxHotplugMonitor(uint16_t vendorId, std::shared_ptr<V4l2Io> io);
    ~LinuxHotplugMonitor() override;

    int arm() override;
    std::optional<Event> waitEvent() override;
    void stop() override;

private:
    void handle(udev_device* device);
    void arrived(udev_device* usbDevice);
    bool isOurs(udev_device* usbDevice) const;

    const uint16_t vendorId_;
    const std::shared_ptr<V4l2Io> io_;
    const int stopFd_;
    std::atomic<bool> stopped_{false};
    linuxusb::UdevPtr udev_;
    linuxusb::UdevMonitorPtr monitor_;
    std::deque<Event> queue_;
    QSet<QByteArray> reported_;  // devpaths
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
