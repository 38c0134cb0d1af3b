/*
 * Streams frames from a V4L2 node through memory-mapped buffers and hands them to a sink on a
 * thread of its own. startRunning() requests, maps and queues the buffers, then starts the thread,
 * which takes a filled buffer, calls the sink and queues the buffer again. An eventfd wakes the
 * thread out of its poll when stopRunning() wants it to end. The buffers are given back only after
 * the thread has been joined, so a stream that ended by itself or from its sink still needs a
 * stopRunning() from another thread before it can start again.
 */
#include "platform/linux/LinuxCaptureSession.h"

#include "platform/linux/LinuxCaptureDevice.h"

#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zava {
namespace pc {
namespace platform {

namespace {

constexpr uint32_t kBufferCount = 4;

v4l2_buffer mmapBuffer(uint32_t index) {
    v4l2_buffer b;
    std::memset(&b, 0, sizeof(b));
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return b;
}

}  // namespace

LinuxCaptureSession::LinuxCaptureSession(std::shared_ptr<LinuxCaptureDevice> device)
    : device_(std::move(device)), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinuxCaptureSession::~LinuxCaptureSession() {
    if (thread_.joinable() && std::this_thread::get_id() == deliveryThread_) {
        // Deleted from its own sink: the thread ends after this call returns.
        stopRequested_ = true;
        thread_.detach();
    } else {
        stopRunning();
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

bool LinuxCaptureSession::addInput() {
    return device_->fd() >= 0;
}

void LinuxCaptureSession::removeInput() {}

// The delivery thread reads the sinks without a lock, so set them while it is not running.
void LinuxCaptureSession::setSink(Sink sink) {
    sink_ = std::move(sink);
}

void LinuxCaptureSession::setDropSink(DropSink sink) {
    dropSink_ = std::move(sink);
}

bool LinuxCaptureSession::isRunning() const {
    return running_;
}

// On failure it leaves whatever was already set up; the caller then runs releaseBuffers().
bool LinuxCaptureSession::startStreaming() {
    V4l2Io& io = device_->io();
    const int fd = device_->fd();
    const char* node = device_->node().constData();
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof(req));
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may change the count it was asked for, so the loop below goes by req.count, not
    // kBufferCount.
    if (fd < 0 || xioctl(io, fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
        qCritical("capture device %s %s: %s", node, errno == EBUSY ? "is occupied" : "gave no buffers",
                  strerror(errno));
        return false;
    }
    streaming_ = true;  // buffers to give back from here on
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b = mmapBuffer(i);
        if (xioctl(io, fd, VIDIOC_QUERYBUF, &b) != 0) {
            qCritical("buffer %u of %s not described: %s", i, node, strerror(errno));
            return false;
        }
        void* address = io.mmap(b.length, fd, off_t(b.m.offset));
        if (address == MAP_FAILED) {
            qCritical("buffer %u of %s not mapped: %s", i, node, strerror(errno));
            return false;
        }
        // Recorded before queueing, so that a failure there still gets it unmapped. Pushed in
        // index order, which lets deliver() look a buffer up by the driver's index.
        buffers_.push_back({address, b.length});
        if (xioctl(io, fd, VIDIOC_QBUF, &b) != 0) {
            qCritical("buffer %u of %s not queued: %s", i, node, strerror(errno));
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(io, fd, VIDIOC_STREAMON, &type) != 0) {
        qCritical("capture device %s %s: %s", node, errno == EBUSY ? "is occupied" : "did not start",
                  strerror(errno));
        return false;
    }
    return true;
}

// Also undoes a half-finished start: only the buffers mapped so far are in the list. Without a
// stream it does nothing, so calling it twice is harmless.
void LinuxCaptureSession::releaseBuffers() {
    if (!streaming_) {
        return;
    }
    V4l2Io& io = device_->io();
    const int fd = device_->fd();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Stopping the stream takes all buffers back from the driver, including those still queued,
    // before their memory is unmapped.
    xioctl(io, fd, VIDIOC_STREAMOFF, &type);
    for (const Buffer& b : buffers_) {
        io.munmap(b.address, b.length);
    }
    buffers_.clear();
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof(req));
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The count is still 0 from the memset, which frees the buffers. It comes after unmapping
    // because a driver may refuse to free buffers that are still mapped.
    xioctl(io, fd, VIDIOC_REQBUFS, &req);
    streaming_ = false;
    device_->setStreaming(false);
}

void LinuxCaptureSession::startRunning() {
    // A joinable thread may have finished already, but its buffers are still held until
    // stopRunning() joins it.
    if (running_ || thread_.joinable() || stopFd_ < 0) {
        return;
    }
    if (!startStreaming()) {
        releaseBuffers();
        return;
    }
    // From here lockForConfiguration() on the device succeeds without probing.
    device_->setStreaming(true);
    uint64_t drained = 0;
    // A signal left from an earlier stop would end the new thread at once. The descriptor is
    // non-blocking, so the read fails once the counter is empty.
    while (::read(stopFd_, &drained, sizeof(drained)) > 0) {
    }
    stopRequested_ = false;
    running_ = true;
    thread_ = std::thread([this] { deliver(); });
    deliveryThread_ = thread_.get_id();
}

void LinuxCaptureSession::deliver() {
    pthread_setname_np(pthread_self(), kThreadName);
    V4l2Io& io = device_->io();
    const int fd = device_->fd();
    while (!stopRequested_) {
        // Waits without a time limit on both a frame and the stop signal; a camera that sends
        // nothing cannot hold up a stop.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            break;
        }
        v4l2_buffer b = mmapBuffer(0);
        if (xioctl(io, fd, VIDIOC_DQBUF, &b) != 0) {
            // The node is open non-blocking: no frame was ready after all, so wait again.
            if (errno == EAGAIN) {
                continue;
            }
            qCritical("frame from %s not taken: %s", device_->node().constData(), strerror(errno));
            break;
        }
        if (b.index < buffers_.size()) {
            // The driver marks a frame whose data may be damaged; it is reported as a drop, and
            // its buffer is queued again like any other.
            if (b.flags & V4L2_BUF_FLAG_ERROR) {
                if (dropSink_) {
                    dropSink_();
                }
            } else if (sink_) {
                CaptureSample sample;
                sample.data = static_cast<const uint8_t*>(buffers_[b.index].address);
                // Never more than is mapped: 700000 bytes reported in a buffer of 614400 gives
                // 614400.
                sample.size = std::min<size_t>(b.bytesused, buffers_[b.index].length);
                // The sample points into the mapped buffer, which goes back to the driver below,
                // so the sink must copy what it wants to keep.
                sink_(sample);
            }
        }
        // Checked again because the sink may have asked for the stop; the buffer then stays out of
        // the queue until releaseBuffers().
        if (stopRequested_ || xioctl(io, fd, VIDIOC_QBUF, &b) != 0) {
            break;
        }
    }
    running_ = false;
}

void LinuxCaptureSession::stopRunning() {
    // A thread cannot join itself, so a call from the sink must not reach the join below.
    if (std::this_thread::get_id() == deliveryThread_) {
        // From the sink: end the stream; a later call from elsewhere joins and cleans up.
        stopRequested_ = true;
        running_ = false;
        return;
    }
    if (thread_.joinable()) {
        stopRequested_ = true;
        const uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof(one)) < 0) {
            qWarning("capture stop signal failed: %s", strerror(errno));
        }
        // The thread reads the buffer list and the mapped memory, so it must be gone before
        // releaseBuffers().
        thread_.join();
        // The system may give a finished thread's id to a new one, which would then be mistaken
        // for the delivery thread.
        deliveryThread_ = std::thread::id();
    }
    running_ = false;
    releaseBuffers();
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
