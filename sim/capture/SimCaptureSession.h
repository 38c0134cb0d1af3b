/*
 * Declares the simulated capture session, which delivers a device's frames to its sinks on a
 * thread of its own.
 */
#pragma once

#include "platform/capture/CaptureSession.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace zava {
namespace sim {

class SimCaptureDevice;

class SimCaptureSession : public pc::platform::CaptureSession {
public:
    explicit SimCaptureSession(std::shared_ptr<SimCaptureDevice> device);
    ~SimCaptureSession() override;

    bool addInput() override;
    void removeInput() override;
    void setSink(Sink sink) override;
    void setDropSink(DropSink sink) override;
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;

    bool hasInput() const { return hasInput_.load(); }

private:
    void deliveryLoop();
    void join();

    // Shared ownership, so the device outlives the delivery thread that uses it.
    std::shared_ptr<SimCaptureDevice> device_;
    Sink sink_;
    DropSink dropSink_;
    std::mutex control_;  // start/stop against each other
    std::thread thread_;
    // Set by the delivery thread while it runs and empty otherwise; stopRunning() compares it to
    // learn whether a sink is calling.
    std::atomic<std::thread::id> deliveryId_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> hasInput_{false};
    std::atomic<bool> stoppedOnce_{false};  // a stopRunning has returned since the last start
};

}  // namespace sim
}  // namespace zava
