#include "MockCameraBed.h"

#include "platform/usb/UsbDevRequest.h"
#include "platform/usb/UsbIds.h"
#include "platform/usb/UsbService.h"
#include "sim/SimCamera.h"
#include "sim/usb/SimUsbBus.h"

#include <cerrno>
#include <cstring>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

// glib names a field after one of Qt's keywords.
#pragma push_macro("signals")
#undef signals
#include <umockdev.h>
#pragma pop_macro("signals")

using zava::pc::platform::UsbDevRequest;
using zava::pc::platform::UsbVideoControl;

struct MockCameraBed::Node {
    QByteArray devnode;
    QByteArray syspath;
    bool capture = false;
    std::shared_ptr<UsbVideoControl> control;  // the simulated camera's handle for this stay on the bus
    UMockdevIoctlBase* handler = nullptr;
    MockCameraBed* bed = nullptr;
};

struct MockCameraBed::Camera {
    QByteArray usb;
    QList<QByteArray> interfaces;
    std::shared_ptr<zava::sim::SimCamera> sim;
    uint32_t location = 0;
    QByteArray vcInterface;
    std::unique_ptr<Node> captureNode;
    std::unique_ptr<Node> metadataNode;
};

namespace {

gchar* addDevice(UMockdevTestbed* tb, const char* subsystem, const QByteArray& name, const QByteArray& parent,
                 const QList<QByteArray>& attributes, const QList<QByteArray>& properties) {
    QList<QByteArray> a = attributes;
    QList<QByteArray> p = properties;
    QVector<const gchar*> av;
    QVector<const gchar*> pv;
    for (const QByteArray& s : a) {
        av.append(s.constData());
    }
    av.append(nullptr);
    for (const QByteArray& s : p) {
        pv.append(s.constData());
    }
    pv.append(nullptr);
    return umockdev_testbed_add_devicev(
        tb, subsystem, name.constData(), parent.isEmpty() ? nullptr : parent.constData(),
        const_cast<gchar**>(av.constData()), const_cast<gchar**>(pv.constData()));
}

QByteArray take(gchar* s) {
    QByteArray out(s ? s : "");
    g_free(s);
    return out;
}

QByteArray hex4(uint16_t v) {
    return QByteArray::number(v, 16).rightJustified(4, '0');
}

void answerQueryCap(UMockdevIoctlData* arg, bool capture) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(v4l2_capability), &error);
    auto* cap = reinterpret_cast<v4l2_capability*>(d->data);
    std::memset(cap, 0, sizeof(*cap));
    std::strcpy(reinterpret_cast<char*>(cap->driver), "uvcvideo");
    std::strcpy(reinterpret_cast<char*>(cap->card), "QUORIX DuloCam");
    cap->version = 0x060100;
    cap->capabilities =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = (capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) | V4L2_CAP_STREAMING;
}

}  // namespace

int handleNodeIoctl(MockCameraBed* bed, MockCameraBed::Node* node, unsigned long request, void* clientPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == VIDIOC_QUERYCAP) {
        answerQueryCap(arg, node->capture);
        umockdev_ioctl_client_complete(client, 0, 0);
        return 1;
    }
    if (request != UVCIOC_CTRL_QUERY) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(bed->mutex_);
        ++bed->transfers_[node->devnode];
    }
    // uvcvideo serves the extension unit on the capture node only.
    if (!node->capture) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return 1;
    }
    const int fail = bed->failNext_.exchange(0);
    if (fail) {
        umockdev_ioctl_client_complete(client, -1, fail);
        return 1;
    }
    GError* error = nullptr;
    UMockdevIoctlData* q = umockdev_ioctl_data_resolve(arg, 0, sizeof(uvc_xu_control_query), &error);
    auto* query = reinterpret_cast<uvc_xu_control_query*>(q->data);
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(q, offsetof(uvc_xu_control_query, data), query->size, &error);
    if (!data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return 1;
    }
    UsbDevRequest r;
    r.bmRequestType = (query->query & 0x80) ? 0xA1 : 0x21;
    r.bRequest = query->query;
    r.wValue = uint16_t(query->selector << 8);
    r.wIndex = uint16_t(query->unit << 8 | node->control->interfaceNumber());
    r.wLength = query->size;
    r.data = data->data;
    const int moved = node->control->controlRequest(r);
    if (moved == int(query->size)) {
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        // A camera that left answers nothing; one that refused stalls the pipe.
        umockdev_ioctl_client_complete(client, -1, moved < 0 ? ENODEV : EPIPE);
    }
    return 1;
}

namespace {

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<MockCameraBed::Node*>(user);
    return handleNodeIoctl(node->bed, node, umockdev_ioctl_client_get_request(client), client) ? TRUE : FALSE;
}

}  // namespace

MockCameraBed::MockCameraBed() : bus_(std::make_unique<zava::sim::SimUsbBus>()) {
    testbed_ = umockdev_testbed_new();
}

MockCameraBed::~MockCameraBed() {
    const QList<QByteArray> ports = cameras_.keys();
    for (const QByteArray& port : ports) {
        unplug(port);
    }
    g_object_unref(testbed_);
}

bool MockCameraBed::available() {
    return qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("umockdev"));
}

QByteArray MockCameraBed::sysfsDescriptors(const QByteArray& classSpecific, uint8_t interfaceNumber) {
    const QByteArray device = QByteArray::fromHex("12010002ef020140") + QByteArray::fromHex("0912") +
                              QByteArray::fromHex(
                                  "0100"
                                  "0001"
                                  "010203"
                                  "01");
    QByteArray rest;
    rest += QByteArray::fromHex("080b00020e030000");  // interface association: two video interfaces
    rest += QByteArray::fromHex("0904") + char(interfaceNumber) +
            QByteArray::fromHex(
                "0001"
                "0e0100"
                "00");
    rest += classSpecific;
    rest += QByteArray::fromHex("0705850308000c");  // the status endpoint after the class descriptors
    rest += QByteArray::fromHex("0904") + char(interfaceNumber + 1) +
            QByteArray::fromHex(
                "0000"
                "0e0200"
                "00");
    rest += QByteArray::fromHex(
        "0e240101000081000000000000"
        "01");
    const int total = 9 + rest.size();
    QByteArray config = QByteArray::fromHex("0902") + char(total & 0xff) + char(total >> 8) +
                        QByteArray::fromHex(
                            "0201"
                            "00"
                            "80"
                            "fa");
    return device + config + rest;
}

void MockCameraBed::attach(Node* node) {
    node->bed = this;
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(onIoctl), node);
    GError* error = nullptr;
    umockdev_testbed_attach_ioctl(testbed_, node->devnode.constData(), node->handler, &error);
    if (error) {
        qFatal("attach_ioctl %s: %s", node->devnode.constData(), error->message);
    }
}

std::shared_ptr<zava::sim::SimCamera> MockCameraBed::plug(const QByteArray& port,
                                                          const zava::sim::SimCameraConfig& config,
                                                          bool lateCaptureNode) {
    auto cam = std::make_shared<Camera>();
    cam->location = config.location;
    cam->sim = bus_->plug(config);
    const QByteArray vendor = hex4(config.vendorId);
    const QByteArray product = config.productId ? hex4(*config.productId) : QByteArray("0000");
    cam->usb = take(addDevice(testbed_, "usb", port, {},
                              {"idVendor", vendor, "idProduct", product, "product", config.name.toUtf8(),
                               "bConfigurationValue", "1", "busnum", port.left(port.indexOf('-'))},
                              {"DEVTYPE", "usb_device", "PRODUCT",
                               QByteArray::number(config.vendorId, 16) + "/" +
                                   QByteArray::number(config.productId.value_or(0), 16) + "/100"}));
    const QByteArray descriptors = sysfsDescriptors(cam->sim->descriptorBytes(), cam->sim->interfaceNumber());
    umockdev_testbed_set_attribute_binary(
        testbed_, cam->usb.constData(), "descriptors",
        reinterpret_cast<guint8*>(const_cast<char*>(descriptors.constData())), descriptors.size());
    const QByteArray ifnum = QByteArray::number(cam->sim->interfaceNumber(), 16).rightJustified(2, '0');
    cam->vcInterface =
        take(addDevice(testbed_, "usb", port + ":1.0", cam->usb,
                       {"bInterfaceClass", "0e", "bInterfaceSubClass", "01", "bInterfaceNumber", ifnum},
                       {"DEVTYPE", "usb_interface"}));
    cam->interfaces.append(cam->vcInterface);
    cam->interfaces.append(
        take(addDevice(testbed_, "usb", port + ":1.1", cam->usb,
                       {"bInterfaceClass", "0e", "bInterfaceSubClass", "02"}, {"DEVTYPE", "usb_interface"})));
    cameras_.insert(port, cam);
    umockdev_testbed_uevent(testbed_, cam->usb.constData(), "add");
    if (!lateCaptureNode) {
        enableCaptureNode(port);
    }
    return cam->sim;
}

void MockCameraBed::enableCaptureNode(const QByteArray& port) {
    const std::shared_ptr<Camera> cam = cameras_.value(port);
    if (!cam || cam->captureNode) {
        return;
    }
    std::shared_ptr<UsbVideoControl> control(bus_->service(cam->location)->videoControl());
    control->open();
    for (bool capture : {true, false}) {
        auto node = std::make_unique<Node>();
        const QByteArray name = "video" + QByteArray::number(nextNode_++);
        node->devnode = "/dev/" + name;
        node->capture = capture;
        node->control = control;
        attach(node.get());
        node->syspath = take(
            addDevice(testbed_, "video4linux", name, cam->vcInterface,
                      {"name", "QUORIX DuloCam", "index", capture ? "0" : "1", "dev", "81:" + name.mid(5)},
                      {"DEVNAME", node->devnode, "MAJOR", "81", "MINOR", name.mid(5)}));
        // The testbed keeps only the node's numbers; the node itself is a plain file the preload redirects
        // to.
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        const QByteArray file = QByteArray(root) + node->devnode;
        g_free(root);
        g_file_set_contents(file.constData(), "", 0, nullptr);
        umockdev_testbed_uevent(testbed_, node->syspath.constData(), "add");
        (capture ? cam->captureNode : cam->metadataNode) = std::move(node);
    }
}

void MockCameraBed::plugOther(const QByteArray& port, uint16_t vendorId, uint16_t productId) {
    auto cam = std::make_shared<Camera>();
    cam->usb =
        take(addDevice(testbed_, "usb", port, {},
                       {"idVendor", hex4(vendorId), "idProduct", hex4(productId), "product", "Other"},
                       {"DEVTYPE", "usb_device", "PRODUCT",
                        QByteArray::number(vendorId, 16) + "/" + QByteArray::number(productId, 16) + "/1"}));
    cameras_.insert(port, cam);
    umockdev_testbed_uevent(testbed_, cam->usb.constData(), "add");
}

void MockCameraBed::unplug(const QByteArray& port) {
    const std::shared_ptr<Camera> cam = cameras_.take(port);
    if (!cam) {
        return;
    }
    if (cam->sim) {
        bus_->unplug(cam->location);
    }
    umockdev_testbed_uevent(testbed_, cam->usb.constData(), "remove");
    for (std::unique_ptr<Node>* node : {&cam->captureNode, &cam->metadataNode}) {
        if (*node) {
            umockdev_testbed_remove_device(testbed_, (*node)->syspath.constData());
            GError* error = nullptr;
            umockdev_testbed_detach_ioctl(testbed_, (*node)->devnode.constData(), &error);
            g_object_unref((*node)->handler);
        }
    }
    for (const QByteArray& interface : cam->interfaces) {
        umockdev_testbed_remove_device(testbed_, interface.constData());
    }
    umockdev_testbed_remove_device(testbed_, cam->usb.constData());
}

int MockCameraBed::transfers(const QByteArray& node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_.value(node);
}

QByteArray MockCameraBed::captureNodeOf(const QByteArray& port) const {
    const auto cam = cameras_.value(port);
    return cam && cam->captureNode ? cam->captureNode->devnode : QByteArray();
}

QByteArray MockCameraBed::metadataNodeOf(const QByteArray& port) const {
    const auto cam = cameras_.value(port);
    return cam && cam->metadataNode ? cam->metadataNode->devnode : QByteArray();
}
