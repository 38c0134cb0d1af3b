/*
 * Opens a V4L2 capture node on first use and keeps that one descriptor for probing, listing
 * formats, choosing one and streaming. formats() fills the table that setActiveFormat() indexes,
 * so it has to run first. A mutex guards the descriptor and the table, while the ioctls run
 * outside it. Sessions share ownership of the device and use its descriptor.
 */
#include "platform/linux/LinuxCaptureDevice.h"

#include "platform/linux/LinuxCaptureSession.h"

#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/videodev2.h>

namespace zava {
namespace pc {
namespace platform {

namespace {

bool requestBuffers(V4l2Io& io, int fd, uint32_t count) {
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof(req));
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    return xioctl(io, fd, VIDIOC_REQBUFS, &req) == 0;
}

}  // namespace

LinuxCaptureDevice::LinuxCaptureDevice(QByteArray node, std::shared_ptr<V4l2Io> io)
    : node_(std::move(node)), io_(std::move(io)) {}

LinuxCaptureDevice::~LinuxCaptureDevice() {
    if (fd_ >= 0) {
        io_->close(fd_);
    }
}

// A failed open leaves -1 in place, so the next call tries again. Takes the mutex, which is not
// recursive: callers must not hold it.
int LinuxCaptureDevice::fd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        fd_ = io_->open(node_, O_RDWR | O_NONBLOCK);
        if (fd_ < 0) {
            qWarning("open %s failed: %s", node_.constData(), strerror(errno));
        }
    }
    return fd_;
}

QList<CaptureFormat> LinuxCaptureDevice::formats() const {
    const int f = fd();
    if (f < 0) {
        return {};
    }
    QList<V4l2FormatKey> keys;
    const QList<CaptureFormat> out = enumerateFormats(*io_, f, &keys);
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept in step with the returned list, as setActiveFormat() takes an index into it.
    keys_ = keys;
    return out;
}

bool LinuxCaptureDevice::lockForConfiguration() {
    // Our own stream already holds the buffers, so the probe below is skipped rather than run
    // against them.
    if (streaming_) {
        return true;
    }
    const int f = fd();
    if (f < 0) {
        return false;
    }
    if (!requestBuffers(*io_, f, 1)) {
        // Copied at once, because logging may change errno.
        const int err = errno;
        if (err == EBUSY) {
            qWarning("capture device %s is held by another program", node_.constData());
        } else {
            qWarning("buffer request on %s failed: %s", node_.constData(), strerror(err));
        }
        return false;
    }
    // A count of 0 gives the probe's buffer back; keeping it would make the node look occupied to
    // others.
    requestBuffers(*io_, f, 0);
    return true;
}

void LinuxCaptureDevice::unlockForConfiguration() {}

bool LinuxCaptureDevice::setActiveFormat(int index, MediaTime, MediaTime maxDuration) {
    const int f = fd();
    V4l2FormatKey key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The table is empty until formats() has run, so any index is refused before that.
        if (index < 0 || index >= keys_.size()) {
            return false;
        }
        key = keys_.at(index);
    }
    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = key.width;
    fmt.fmt.pix.height = key.height;
    fmt.fmt.pix.pixelformat = key.pixelFormat;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(*io_, f, VIDIOC_S_FMT, &fmt) != 0) {
        const int err = errno;
        qCritical("capture device %s %s: %s", node_.constData(),
                  err == EBUSY ? "is occupied" : "refused the format", strerror(err));
        return false;
    }
    // The driver picks the nearest interval the camera offers.
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The interval is a fraction of a second: value 1 with timescale 30 asks for 1/30 s, or 30
    // frames per second. A zero, negative or too large value skips the request, and a refused one
    // only warns, since the format itself is already set.
    if (maxDuration.value > 0 && maxDuration.value <= std::numeric_limits<uint32_t>::max() &&
        maxDuration.timescale > 0) {
        parm.parm.capture.timeperframe.numerator = uint32_t(maxDuration.value);
        parm.parm.capture.timeperframe.denominator = uint32_t(maxDuration.timescale);
        if (xioctl(*io_, f, VIDIOC_S_PARM, &parm) != 0) {
            qWarning("frame interval on %s not set: %s", node_.constData(), strerror(errno));
        }
    }
    return true;
}

std::unique_ptr<CaptureSession> LinuxCaptureDevice::createSession() {
    if (fd() < 0) {
        return nullptr;
    }
    // Needs the device to be held by a shared_ptr; the session's share keeps the descriptor open
    // while it lives.
    return std::make_unique<LinuxCaptureSession>(shared_from_this());
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
