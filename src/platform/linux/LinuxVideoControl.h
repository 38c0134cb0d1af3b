#pragma once

#include "platform/linux/SysfsUsb.h"
#include "platform/linux/V4l2Io.h"
#include "platform/usb/UsbVideoControl.h"

#include <memory>
#include <mutex>

namespace zava {
namespace pc {
namespace platform {

// The video-control interface reached through its capture node: extension-unit requests through
// uvcvideo's UVCIOC_CTRL_QUERY, camera-terminal and processing-unit requests through V4L2 controls.
class LinuxVideoControl : public UsbVideoControl {
public:
    LinuxVideoControl(QByteArray captureNode, uint8_t interfaceNumber, QByteArray classSpecific,
                      std::shared_ptr<V4l2Io> io);
    ~LinuxVideoControl() override;

    uint8_t interfaceNumber() const override;
    QByteArray associatedDescriptors() const override;
    // There is no exclusive access on Linux: the node opens or it does not.
    OpenResult open() override;
    int controlRequest(const UsbDevRequest& request) override;
    void close() override;

    const QByteArray& captureNode() const { return node_; }

private:
    struct OpenNode;
    // A node that went away fails every poll the same way: such a run is logged once, and its length when
    // it ends.
    struct FailureRun {
        uint8_t unit = 0;
        uint8_t selector = 0;
        uint8_t query = 0;
        uint16_t size = 0;
        int err = 0;
        int count = 0;
    };

    std::shared_ptr<OpenNode> openNode() const;
    int extensionUnitRequest(int fd, const UsbDevRequest& request) const;
    void noteFailure(const FailureRun& failure) const;
    void endFailureRun() const;
    void reportRunLength() const;  // runMutex_ held

    const QByteArray node_;
    const uint8_t interfaceNumber_;
    const QByteArray classSpecific_;
    const linuxusb::VideoControlUnits units_;
    const std::shared_ptr<V4l2Io> io_;
    mutable std::mutex mutex_;
    std::shared_ptr<OpenNode> open_;
    mutable std::mutex runMutex_;
    mutable FailureRun run_;  // count 0: no run
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
