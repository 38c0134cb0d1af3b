#pragma once

#include "platform/usb/UsbVideoControl.h"
#include "sim/SimCameraConfig.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <atomic>
#include <memory>
#include <mutex>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace zava {
namespace sim {
class SimCamera;
class SimUsbBus;
}  // namespace sim
}  // namespace zava

// A umockdev testbed holding simulated cameras as the Linux kernel shows them: the usb_device with its
// sysfs attributes and `descriptors` file, the video-control and video-streaming interfaces, a capture and
// a metadata video4linux node. The nodes' ioctls are answered from the simulated camera: VIDIOC_QUERYCAP,
// and UVCIOC_CTRL_QUERY forwarded to the camera's own control entry, so the strict camera answers over the
// real Linux code path, and the V4L2 control ioctls turned into the standard-control requests uvcvideo
// would send. Needs the umockdev preload library (LD_PRELOAD).
class MockCameraBed {
public:
    MockCameraBed();
    ~MockCameraBed();

    static bool available();

    // `port` is the kernel name ("1-2", "3-1.4"); the camera's location must be the one it maps to.
    // With `lateCaptureNode` the capture node's ioctls stay unanswered until enableCaptureNode().
    std::shared_ptr<zava::sim::SimCamera> plug(const QByteArray& port,
                                               const zava::sim::SimCameraConfig& config,
                                               bool lateCaptureNode = false);
    // Sends "add" for the capture node again once it answers, as the driver does when it is ready.
    void enableCaptureNode(const QByteArray& port);
    void unplug(const QByteArray& port);
    // The camera drops off the bus while its nodes are still there, as between a disconnect and the driver
    // letting go: every transfer on them fails with ENODEV. Safe from the camera's transfer hook.
    void cameraLeaves(const QByteArray& port);
    // A usb_device of another vendor, without interfaces.
    void plugOther(const QByteArray& port, uint16_t vendorId, uint16_t productId);

    // The next UVCIOC_CTRL_QUERY on any node fails with this errno (0: none).
    void failNextTransfer(int err) { failNext_ = err; }
    int transfers(const QByteArray& node) const;
    QByteArray captureNodeOf(const QByteArray& port) const;
    QByteArray metadataNodeOf(const QByteArray& port) const;

    // The sysfs `descriptors` bytes of a camera whose video-control interface carries `classSpecific`.
    static QByteArray sysfsDescriptors(const QByteArray& classSpecific, uint8_t interfaceNumber);

    struct Node;

private:
    struct Camera;

    void attach(Node* node);

    UMockdevTestbed* testbed_ = nullptr;
    std::unique_ptr<zava::sim::SimUsbBus> bus_;
    QHash<QByteArray, std::shared_ptr<Camera>> cameras_;
    int nextNode_ = 0;
    std::atomic<int> failNext_{0};
    mutable std::mutex mutex_;
    QHash<QByteArray, int> transfers_;

    friend int handleNodeIoctl(MockCameraBed* bed, Node* node, unsigned long request, void* client);
};
