#pragma once

#include "platform/capture/CaptureSystem.h"
#include "platform/linux/V4l2Io.h"

#include <QByteArray>
#include <QHash>

#include <mutex>

namespace zava {
namespace pc {
namespace platform {

class LinuxCaptureDevice;

// Capture nodes by the unique id "0x<location><vendor><product>" of their USB camera. One device object
// per node while anybody holds it, so the program's own running stream is known when it probes the node.
class LinuxCaptureSystem : public CaptureSystem {
public:
    explicit LinuxCaptureSystem(std::shared_ptr<V4l2Io> io = V4l2Io::system());

    std::shared_ptr<CaptureDevice> deviceWithUniqueId(const QString& uid) override;
    // The device of a known node, shared with earlier callers.
    std::shared_ptr<CaptureDevice> deviceForNode(const QByteArray& node);

    static QString uniqueId(uint32_t locationId, uint16_t vendorId, uint16_t productId);

private:
    const std::shared_ptr<V4l2Io> io_;
    std::mutex mutex_;
    QHash<QByteArray, std::weak_ptr<LinuxCaptureDevice>> devices_;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
