/*
 * Turns udev's netlink events into a queue of matched and terminated events for one vendor. arm()
 * starts the monitor and queues the devices already present; waitEvent() empties the queue before
 * it polls again, and handles one udev event per wake-up. stop() sets a flag and signals an
 * eventfd that the poll watches too. The queue and the set of reported devices have no lock, so
 * arm() and waitEvent() belong on the same thread.
 */
#include "platform/linux/LinuxHotplugMonitor.h"

#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zava {
namespace pc {
namespace platform {

using namespace linuxusb;

LinuxHotplugMonitor::LinuxHotplugMonitor(uint16_t vendorId, std::shared_ptr<V4l2Io> io)
    : vendorId_(vendorId), io_(std::move(io)), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinuxHotplugMonitor::~LinuxHotplugMonitor() {
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

int LinuxHotplugMonitor::arm() {
    // An eventfd that could not be created in the constructor is reported here, since without it
    // stop() could not wake a waiting thread.
    if (stopFd_ < 0) {
        return -EMFILE;
    }
    udev_.reset(udev_new());
    if (!udev_) {
        return -ENOSYS;
    }
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (!monitor_) {
        return -ENOSYS;
    }
    udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device");
    udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "video4linux", nullptr);
    // Receiving starts before the enumeration, so an arrival in between is not lost (only seen twice).
    const int rc = udev_monitor_enable_receiving(monitor_.get());
    if (rc < 0) {
        return rc;
    }
    if (!forEachUsbDevice(udev_.get(), [this](udev_device* device) { arrived(device); })) {
        return -ENOMEM;
    }
    return 0;
}

// A device without a readable vendor id compares unequal and is ignored.
bool LinuxHotplugMonitor::isOurs(udev_device* usbDevice) const {
    return vendorIdOf(usbDevice) == vendorId_;
}

void LinuxHotplugMonitor::arrived(udev_device* usbDevice) {
    const QByteArray devpath = udev_device_get_devpath(usbDevice);
    if (!isOurs(usbDevice) || reported_.contains(devpath)) {
        return;
    }
    // The path is not put in reported_ yet, so the "add" of a video4linux node can bring the same
    // device here again and succeed.
    if (captureNode(udev_.get(), usbDevice, *io_).isEmpty()) {
        qDebug("waiting for the capture node of %s", devpath.constData());
        return;
    }
    reported_.insert(devpath);
    queue_.push_back({Kind::Matched, serviceOf(usbDevice, io_)});
}

void LinuxHotplugMonitor::handle(udev_device* device) {
    const QByteArray action = udev_device_get_action(device) ? udev_device_get_action(device) : "";
    if (isUsbDevice(device)) {
        if (action == "add") {
            // remove() is true only for a path that was reported, so a Terminated event always has
            // a Matched one before it. Forgetting the path also lets a camera that returns to the
            // same port be reported again.
            arrived(device);
        } else if (action == "remove" && reported_.remove(QByteArray(udev_device_get_devpath(device)))) {
            queue_.push_back({Kind::Terminated, removedServiceOf(device, io_)});
        }
        return;
    }
    // A video4linux node: its camera may now be complete.
    if (action == "add") {
        // The parent belongs to the child device and must not be released here.
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
            arrived(usb);
        }
    }
}

std::optional<HotplugMonitor::Event> LinuxHotplugMonitor::waitEvent() {
    // The flag is tested before the queue, so events still queued when stop() is called are not
    // delivered.
    while (!stopped_) {
        if (!queue_.empty()) {
            Event event = queue_.front();
            queue_.pop_front();
            return event;
        }
        if (!monitor_) {
            // Never armed: only stop() ends the wait.
            pollfd fd{stopFd_, POLLIN, 0};
            ::poll(&fd, 1, -1);
            continue;
        }
        pollfd fds[2] = {{udev_monitor_get_fd(monitor_.get()), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                qWarning("hot-plug poll failed: %s", strerror(errno));
                return std::nullopt;
            }
            continue;
        }
        // A wake-up by stop() skips this and ends at the loop condition. The eventfd is never
        // read, so it stays readable and no later poll can block.
        if (fds[0].revents & POLLIN) {
            UdevDevicePtr device(udev_monitor_receive_device(monitor_.get()));
            if (device) {
                handle(device.get());
            }
        }
    }
    return std::nullopt;
}

void LinuxHotplugMonitor::stop() {
    // The flag comes before the signal, so the thread that wakes up finds it set.
    stopped_ = true;
    const uint64_t one = 1;
    if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof(one)) < 0) {
        qWarning("hot-plug stop signal failed: %s", strerror(errno));
    }
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
