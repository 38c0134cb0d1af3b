/*
 * Carries USB control requests to a camera's capture node, choosing the kernel interface by the
 * unit id in the high byte of wIndex. A request needs an earlier successful open(), else it
 * returns -1. open_ is guarded by mutex_ and the record of repeated failures by runMutex_; the two
 * locks are never held together. Only extension-unit requests and close() touch that record.
 */
#include "platform/linux/LinuxVideoControl.h"

#include "platform/linux/V4l2Controls.h"

#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>

namespace zava {
namespace pc {
namespace platform {

// The node stays open while a request that took it runs, even when close() comes meanwhile.
struct LinuxVideoControl::OpenNode {
    std::shared_ptr<V4l2Io> io;
    int fd;
    ~OpenNode() { io->close(fd); }
};

// units_ is parsed from the member classSpecific_, because the argument has been moved from by
// then. The header must therefore keep classSpecific_ declared before units_.
LinuxVideoControl::LinuxVideoControl(QByteArray captureNode, uint8_t interfaceNumber,
                                     QByteArray classSpecific, std::shared_ptr<V4l2Io> io)
    : node_(std::move(captureNode)),
      interfaceNumber_(interfaceNumber),
      classSpecific_(std::move(classSpecific)),
      units_(linuxusb::videoControlUnits(classSpecific_)),
      io_(std::move(io)) {}

LinuxVideoControl::~LinuxVideoControl() {
    close();
}

uint8_t LinuxVideoControl::interfaceNumber() const {
    return interfaceNumber_;
}

QByteArray LinuxVideoControl::associatedDescriptors() const {
    return classSpecific_;
}

UsbVideoControl::OpenResult LinuxVideoControl::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opening twice keeps the first descriptor and counts nothing, so one close() undoes any
    // number of open() calls.
    if (open_) {
        return OpenResult::Success;
    }
    const int fd = io_->open(node_, O_RDWR);
    if (fd < 0) {
        qWarning("open %s failed: %s", node_.constData(), strerror(errno));
        return OpenResult::Failed;
    }
    open_.reset(new OpenNode{io_, fd});
    return OpenResult::Success;
}

std::shared_ptr<LinuxVideoControl::OpenNode> LinuxVideoControl::openNode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void LinuxVideoControl::close() {
    // Takes over the reference, so the descriptor is closed after mutex_ is released: when this
    // function returns, or when the last running request ends.
    std::shared_ptr<OpenNode> node;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        node.swap(open_);
    }
    endFailureRun();
}

// Unit and selector sit in the high bytes: wIndex 0x0300 with wValue 0x0200 addresses selector 2
// of unit 3. Success returns the requested wLength, not a count reported by the driver.
int LinuxVideoControl::extensionUnitRequest(int fd, const UsbDevRequest& request) const {
    uvc_xu_control_query query;
    std::memset(&query, 0, sizeof(query));
    query.unit = uint8_t(request.wIndex >> 8);
    query.selector = uint8_t(request.wValue >> 8);
    query.query = request.bRequest;
    query.size = request.wLength;
    query.data = request.data;
    if (xioctl(*io_, fd, UVCIOC_CTRL_QUERY, &query) != 0) {
        // errno is copied here, before the locking and logging in noteFailure() can change it.
        noteFailure({query.unit, query.selector, query.query, query.size, errno, 1});
        return -1;
    }
    endFailureRun();
    return request.wLength;
}

// Five equal failures log one line at the first and "failed 5 times in a row" once a different
// failure, a success or close() ends the run. A change in any compared field, errno included,
// starts a new run.
void LinuxVideoControl::noteFailure(const FailureRun& failure) const {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (run_.count > 0 && run_.unit == failure.unit && run_.selector == failure.selector &&
        run_.query == failure.query && run_.size == failure.size && run_.err == failure.err) {
        ++run_.count;
        return;
    }
    reportRunLength();
    run_ = failure;
    qWarning("UVCIOC_CTRL_QUERY unit %d selector %d query 0x%02x size %d on %s failed: %s", run_.unit,
             run_.selector, run_.query, run_.size, node_.constData(), strerror(run_.err));
}

void LinuxVideoControl::endFailureRun() const {
    std::lock_guard<std::mutex> lock(runMutex_);
    reportRunLength();
    // Clearing the count keeps the next call from reporting the same run again.
    run_.count = 0;
}

void LinuxVideoControl::reportRunLength() const {
    // A single failure was already logged in full when it happened, so it gets no summary.
    if (run_.count > 1) {
        qWarning(
            "UVCIOC_CTRL_QUERY unit %d selector %d query 0x%02x size %d on %s failed %d times in a row: %s",
            run_.unit, run_.selector, run_.query, run_.size, node_.constData(), run_.count,
            strerror(run_.err));
    }
}

int LinuxVideoControl::controlRequest(const UsbDevRequest& request) {
    const std::shared_ptr<OpenNode> node = openNode();
    if (!node) {
        return -1;
    }
    const char unit = char(request.wIndex >> 8);
    // Extension and processing units are looked up before the fixed unit 1 below, so a camera that
    // gave id 1 to one of them still has its requests sent there.
    if (units_.extensionUnits.contains(unit)) {
        return extensionUnitRequest(node->fd, request);
    }
    if (units_.processingUnits.contains(unit)) {
        return v4l2ControlRequest(*io_, node->fd, StandardUnit::ProcessingUnit, request);
    }
    // The camera terminal is addressed as unit 1 whatever id the camera gave it: the driver knows it.
    if (units_.cameraTerminals.contains(unit) || unit == 1) {
        return v4l2ControlRequest(*io_, node->fd, StandardUnit::CameraTerminal, request);
    }
    // The cast through uint8_t keeps ids above 127 from printing as negative where char is signed:
    // 0x81 shows as 129.
    qWarning("Unit %d is not on the video-control interface of %s", int(uint8_t(unit)), node_.constData());
    return -1;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
