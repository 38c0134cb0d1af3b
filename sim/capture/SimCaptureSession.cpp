/*
 * Runs a capture session as one thread that pulls frames from the device and passes them to the
 * sinks. Start and stop exclude each other through control_, while atomic flags let a sink end the
 * session from the delivery thread itself. Input and sinks must be in place before the start:
 * sinks set while running are ignored.
 */
#include "sim/capture/SimCaptureSession.h"

#include "sim/capture/SimCaptureDevice.h"

namespace zava {
namespace sim {

using pc::platform::CaptureSample;

SimCaptureSession::SimCaptureSession(std::shared_ptr<SimCaptureDevice> device) : device_(std::move(device)) {}

SimCaptureSession::~SimCaptureSession() {
    stopRunning();
}

bool SimCaptureSession::addInput() {
    QMutexLocker lock(&device_->mutex_);
    if (device_->inputFails_ || device_->gone_) {
        return false;
    }
    hasInput_ = true;
    return true;
}

void SimCaptureSession::removeInput() {
    // Read again only at the next start; a thread already delivering goes on.
    hasInput_ = false;
}

void SimCaptureSession::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(control_);
    if (!running_) {
        sink_ = std::move(sink);
    }
}

void SimCaptureSession::setDropSink(DropSink sink) {
    std::lock_guard<std::mutex> lock(control_);
    if (!running_) {
        dropSink_ = std::move(sink);
    }
}

void SimCaptureSession::startRunning() {
    std::lock_guard<std::mutex> lock(control_);
    if (running_) {
        return;
    }
    join();  // a stream ended from inside the sink left its thread behind
    device_->starts_.fetch_add(1);
    // Cleared after the join, since an old thread that missed its stop would keep the join
    // waiting.
    stop_ = false;
    stoppedOnce_ = false;
    running_ = true;
    // Without an input the session runs but, like a real one, carries no frames.
    if (hasInput_) {
        thread_ = std::thread([this] {
            deliveryId_ = std::this_thread::get_id();
            deliveryLoop();
            // Thread ids can be reused, so a stale one could make stopRunning() mistake another
            // thread for this one.
            deliveryId_ = std::thread::id();
        });
    }
}

void SimCaptureSession::stopRunning() {
    // A sink called this. The thread cannot join itself, nor wait for control_, which another
    // stopRunning() may hold while joining it, so the join is left to a later start, stop or
    // destructor.
    if (deliveryId_.load() == std::this_thread::get_id()) {
        stop_ = true;
        running_ = false;
        device_->wakeAll();
        return;
    }
    std::lock_guard<std::mutex> lock(control_);
    const bool wasRunning = running_.exchange(false);
    stop_ = true;
    // Must follow the flag and precede the join: a sleeping nextFrame() would otherwise not look
    // at stop_.
    device_->wakeAll();
    join();
    if (wasRunning) {
        device_->stops_.fetch_add(1);
        // Set after the join, so a sink call that sees it is really late.
        stoppedOnce_ = true;
    }
}

bool SimCaptureSession::isRunning() const {
    return running_.load();
}

void SimCaptureSession::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void SimCaptureSession::deliveryLoop() {
    for (;;) {
        std::optional<SimCaptureDevice::Frame> frame = device_->nextFrame(stop_);
        if (!frame) {
            return;
        }
        if (stoppedOnce_.load()) {
            device_->lateSinkCalls_.fetch_add(1);
        }
        CaptureSample sample;
        sample.numSamples = frame->numSamples;
        sample.planar = frame->planar;
        if (frame->planar) {
            sample.planeBytesPerRow = {640, 320};
        }
        // The sample borrows the frame's bytes, which last until the end of this pass; a sink that
        // needs them longer must copy them.
        sample.data = reinterpret_cast<const uint8_t*>(frame->data.constData());
        sample.size = size_t(frame->data.size());
        sample.error = frame->error;
        if (frame->dropped) {
            if (dropSink_) {
                dropSink_();
            }
        } else if (sink_) {
            sink_(sample);
        }
        device_->frameDone();
    }
}

}  // namespace sim
}  // namespace zava
