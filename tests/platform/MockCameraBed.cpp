/*
 * Presents simulated cameras to the Linux code under test as USB devices and video nodes inside a
 * umockdev testbed. Plugging a port builds the sysfs tree, and enabling its nodes connects an
 * ioctl handler to each one before announcing it. Each ioctl then arrives through the signal
 * callback and is completed once, with a result and an errno. Extension-unit queries are passed on
 * as one USB control request, while V4L2 control calls are first translated through a table of UVC
 * selectors. Both paths end in the control handle the two nodes of a camera share, so unplugging
 * the simulated bus makes them fail together.
 */
#include "MockCameraBed.h"

#include "platform/usb/UsbDevRequest.h"
#include "platform/usb/UsbIds.h"
#include "platform/usb/UsbService.h"
#include "sim/SimCamera.h"
#include "sim/usb/SimUsbBus.h"

#include <QMap>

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

// One video4linux node. Its address is the user data of the ioctl signal, so it lives on the heap
// and must stay there until unplug() has detached the handler.
struct MockCameraBed::Node {
    QByteArray devnode;
    QByteArray syspath;
    bool capture = false;
    std::shared_ptr<UsbVideoControl> control;  // the simulated camera's handle for this stay on the bus
    std::shared_ptr<zava::sim::SimCamera> sim;
    // A reference owned by the node, created in attach() and dropped in unplug().
    UMockdevIoctlBase* handler = nullptr;
    MockCameraBed* bed = nullptr;
};

// What is plugged at one port. A device from plugOther() has a null `sim` and no nodes, which is
// how unplug() and cameraLeaves() know to leave the simulated bus alone.
struct MockCameraBed::Camera {
    QByteArray usb;
    QList<QByteArray> interfaces;
    std::shared_ptr<zava::sim::SimCamera> sim;
    uint32_t location = 0;
    QByteArray vcInterface;
    // Null until enableCaptureNode() has run, which also makes a second call there do nothing.
    std::unique_ptr<Node> captureNode;
    std::unique_ptr<Node> metadataNode;
};

namespace {

// Attributes and properties are flat lists of name, value, name, value. The pointer arrays borrow
// their bytes from `a` and `p`, which live until the call returns. The returned sysfs path belongs
// to the caller, and take() frees it.
gchar* addDevice(UMockdevTestbed* tb, const char* subsystem, const QByteArray& name, const QByteArray& parent,
                 const QList<QByteArray>& attributes, const QList<QByteArray>& properties) {
    QList<QByteArray> a = attributes;
    QList<QByteArray> p = properties;
    QVector<const gchar*> av;
    QVector<const gchar*> pv;
    for (const QByteArray& s : a) {
        av.append(s.constData());
    }
    // The C function has no count argument and finds the end of the list by this null.
    av.append(nullptr);
    for (const QByteArray& s : p) {
        pv.append(s.constData());
    }
    pv.append(nullptr);
    return umockdev_testbed_add_devicev(
        tb, subsystem, name.constData(), parent.isEmpty() ? nullptr : parent.constData(),
        const_cast<gchar**>(av.constData()), const_cast<gchar**>(pv.constData()));
}

// Copies a glib string and frees it, so callers keep no glib memory. Null gives an empty array.
QByteArray take(gchar* s) {
    QByteArray out(s ? s : "");
    g_free(s);
    return out;
}

// Four padded digits, as sysfs writes idVendor and idProduct: 0x46d becomes "046d". The PRODUCT
// property is built without this padding.
QByteArray hex4(uint16_t v) {
    return QByteArray::number(v, 16).rightJustified(4, '0');
}

// Fills the resolved argument in place; the caller completes the ioctl afterwards.
void answerQueryCap(UMockdevIoctlData* arg, bool capture) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(v4l2_capability), &error);
    auto* cap = reinterpret_cast<v4l2_capability*>(d->data);
    std::memset(cap, 0, sizeof(*cap));
    std::strcpy(reinterpret_cast<char*>(cap->driver), "uvcvideo");
    std::strcpy(reinterpret_cast<char*>(cap->card), "QUORIX DuloCam");
    cap->version = 0x060100;
    // `capabilities` describes the device as a whole and is the same on both nodes. Only
    // `device_caps` tells the capture node from the metadata node, so code choosing a node has to
    // look there.
    cap->capabilities =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = (capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) | V4L2_CAP_STREAMING;
}

}  // namespace

namespace {

// The V4L2 controls uvcvideo maps onto the camera's standard controls, for the node's control ioctls.
struct CidMap {
    uint32_t cid;
    // True addresses the processing unit, false the camera terminal.
    bool processingUnit;
    uint8_t selector;
    // Bytes of the whole UVC control, used as wLength. `offset` and `size` pick this V4L2 value
    // out of it: absolute tilt is bytes 4 to 7 of 8.
    uint8_t length;
    int offset;
    int size;
    bool isSigned;
    bool dirSpeed;  // [direction, speed] as in the relative pan-tilt control
};

// Pan and tilt rows share a selector and differ in offset, so one UVC control backs two V4L2 ids.
// Selectors 0x06, 0x08 and 0x0B occur on both units, so a selector alone does not identify a
// control.
const CidMap kCids[] = {
    {V4L2_CID_ZOOM_ABSOLUTE, false, 0x0B, 2, 0, 2, false, false},
    {V4L2_CID_FOCUS_ABSOLUTE, false, 0x06, 2, 0, 2, false, false},
    {V4L2_CID_FOCUS_AUTO, false, 0x08, 1, 0, 1, false, false},
    {V4L2_CID_PAN_ABSOLUTE, false, 0x0D, 8, 0, 4, true, false},
    {V4L2_CID_TILT_ABSOLUTE, false, 0x0D, 8, 4, 4, true, false},
    {V4L2_CID_PAN_SPEED, false, 0x0E, 4, 0, 2, true, true},
    {V4L2_CID_TILT_SPEED, false, 0x0E, 4, 2, 2, true, true},
    {V4L2_CID_POWER_LINE_FREQUENCY, true, 0x05, 1, 0, 1, false, false},
    {V4L2_CID_BRIGHTNESS, true, 0x02, 2, 0, 2, true, false},
    {V4L2_CID_CONTRAST, true, 0x03, 2, 0, 2, false, false},
    {V4L2_CID_HUE, true, 0x06, 2, 0, 2, true, false},
    {V4L2_CID_HUE_AUTO, true, 0x10, 1, 0, 1, false, false},
    {V4L2_CID_SATURATION, true, 0x07, 2, 0, 2, false, false},
    {V4L2_CID_SHARPNESS, true, 0x08, 2, 0, 2, false, false},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, true, 0x0A, 2, 0, 2, false, false},
    {V4L2_CID_AUTO_WHITE_BALANCE, true, 0x0B, 1, 0, 1, false, false},
};

// uvcvideo maps only the controls the camera's bmControls advertise; any other is no control to V4L2.
const CidMap* cidMap(const zava::sim::SimCamera& cam, uint32_t cid) {
    for (const CidMap& m : kCids) {
        if (m.cid == cid) {
            // An unadvertised control and an unlisted id both give null, which callers answer with
            // EINVAL. Otherwise the pointer goes into the static table and stays valid.
            return cam.descriptors().advertises(m.processingUnit, m.selector) ? &m : nullptr;
        }
    }
    return nullptr;
}

// One UVC request of the control behind `m` to the simulated camera, as uvcvideo would send it.
bool uvcRequest(UsbVideoControl& control, const zava::sim::SimCamera& cam, const CidMap& m, uint8_t code,
                QByteArray& buf) {
    const auto& d = cam.descriptors();
    const uint8_t unit = m.processingUnit ? d.processingUnitId.value_or(0) : d.cameraTerminalId;
    // For a GET this makes room for the answer. For SET_CUR the buffer came from a GET of the same
    // control, so it already has this length and keeps its contents.
    buf.resize(m.length);
    UsbDevRequest r;
    // 0x01 is SET_CUR, the one request here that sends data to the camera; the others read.
    r.bmRequestType = code == 0x01 ? 0x21 : 0xA1;
    r.bRequest = code;
    r.wValue = uint16_t(m.selector << 8);
    // Unit in the high byte, interface in the low one: unit 2 on interface 0 gives 0x0200.
    r.wIndex = uint16_t(unit << 8 | control.interfaceNumber());
    r.wLength = m.length;
    r.data = reinterpret_cast<uint8_t*>(buf.data());
    // A short transfer counts as a failure, like a negative result.
    return control.controlRequest(r) == m.length;
}

// Decodes one V4L2 value from a control's payload. `code` matters only for direction-and-speed
// controls, whose minimum and current value are read differently from the rest.
int32_t field(const CidMap& m, const QByteArray& buf, uint8_t code) {
    const auto* p = reinterpret_cast<const uint8_t*>(buf.constData()) + m.offset;
    if (m.dirSpeed) {
        // uvcvideo: the minimum is the negated speed, the others the speed, the current value signed.
        if (code == 0x82) {
            return -int32_t(p[1]);
        }
        if (code != 0x81) {
            return p[1];
        }
        // Bytes ff 07 read as -7 and 01 c8 as 200. A direction other than 1 or 0xFF means standing
        // still.
        return p[0] == 1 ? p[1] : (p[0] == 0xFF ? -int32_t(p[1]) : 0);
    }
    // UVC integers have the low byte first.
    uint32_t v = 0;
    for (int i = 0; i < m.size; ++i) {
        v |= uint32_t(p[i]) << (8 * i);
    }
    // Extends the sign of short values: f6 ff gives 0xFFF6, bit 15 is set, and filling the upper
    // half makes -10. Four-byte values are left out because they need no extension and a shift by
    // 32 would be undefined.
    if (m.isSigned && m.size < 4 && (v >> (8 * m.size - 1)) & 1) {
        v |= ~uint32_t(0) << (8 * m.size);
    }
    return int32_t(v);
}

// The reverse of field() for a current value. It touches only its own bytes, so writing pan leaves
// the tilt in the same buffer as it was.
void setField(const CidMap& m, QByteArray& buf, int32_t v) {
    auto* p = reinterpret_cast<uint8_t*>(buf.data()) + m.offset;
    if (m.dirSpeed) {
        // Direction and magnitude are stored apart: -7 becomes ff 07 and 0 becomes 00 00.
        p[0] = v > 0 ? 1 : (v < 0 ? 0xFF : 0);
        p[1] = uint8_t(v < 0 ? -v : v);
        return;
    }
    for (int i = 0; i < m.size; ++i) {
        p[i] = uint8_t(uint32_t(v) >> (8 * i));
    }
}

// Asks the camera for minimum, maximum, step and default instead of keeping ranges here. Returns 0
// or the errno for the ioctl.
int answerQueryCtrl(UsbVideoControl& control, const zava::sim::SimCamera& cam, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(v4l2_queryctrl), &error);
    auto* q = reinterpret_cast<v4l2_queryctrl*>(d->data);
    const CidMap* m = cidMap(cam, q->id);
    if (!m) {
        return EINVAL;
    }
    QByteArray buf;
    // `out` and `codes` are paired by index, so their order must match: 0x82 is GET_MIN, 0x83
    // GET_MAX, 0x84 GET_RES and 0x87 GET_DEF.
    int32_t* out[] = {&q->minimum, &q->maximum, &q->step, &q->default_value};
    const uint8_t codes[] = {0x82, 0x83, 0x84, 0x87};
    for (int i = 0; i < 4; ++i) {
        if (!uvcRequest(control, cam, *m, codes[i], buf)) {
            return EIO;
        }
        *out[i] = field(*m, buf, codes[i]);
    }
    q->flags = 0;
    return 0;
}

// G_EXT_CTRLS and S_EXT_CTRLS: each UVC control once, so pan and tilt travel in one SET_CUR.
int answerExtControls(UsbVideoControl& control, const zava::sim::SimCamera& cam, UMockdevIoctlData* arg,
                      bool set) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(v4l2_ext_controls), &error);
    auto* list = reinterpret_cast<v4l2_ext_controls*>(d->data);
    // `controls` is a pointer in the client's memory, so the array it points to has to be resolved
    // separately, with the size taken from `count`.
    UMockdevIoctlData* items = umockdev_ioctl_data_resolve(d, offsetof(v4l2_ext_controls, controls),
                                                           list->count * sizeof(v4l2_ext_control), &error);
    if (!items) {
        return EFAULT;
    }
    auto* controls = reinterpret_cast<v4l2_ext_control*>(items->data);
    QMap<uint8_t, QByteArray> current;  // by selector
    // Filled only when setting. The pan and the tilt row are interchangeable here, since
    // uvcRequest() uses just the unit, selector and length they have in common.
    QMap<uint8_t, const CidMap*> touched;
    for (uint32_t i = 0; i < list->count; ++i) {
        const CidMap* m = cidMap(cam, controls[i].id);
        if (!m) {
            // Tells the client which entry was refused. No control has been changed at this point,
            // because the SETs go out only after the whole list has been read.
            list->error_idx = i;
            return EINVAL;
        }
        // Bit 7 keeps the two units apart: zoom is 0x0B, automatic white balance 0x8B.
        const uint8_t key = uint8_t(m->selector | (m->processingUnit ? 0x80 : 0));
        if (!current.contains(key)) {
            QByteArray buf;
            // The current value is read even for a set, so that the part of a control the client
            // did not name keeps its value. Setting pan alone sends the old tilt back with it.
            if (!uvcRequest(control, cam, *m, 0x81, buf)) {
                return EIO;
            }
            current.insert(key, buf);
        }
        if (set) {
            setField(*m, current[key], controls[i].value);
            touched.insert(key, m);
        } else {
            controls[i].value = field(*m, current[key], 0x81);
        }
    }
    // Pan 36000 and tilt -18000 arrive as two entries with key 0x0D and leave as one 8-byte
    // request. If a later request fails, the controls sent before it stay changed.
    for (auto it = touched.begin(); it != touched.end(); ++it) {
        if (!uvcRequest(control, cam, *it.value(), 0x01, current[it.key()])) {
            return EIO;
        }
    }
    return 0;
}

}  // namespace

// Answers one ioctl. Each path completes the client exactly once and returns 1 for handled;
// without the completion the calling thread would stay blocked in its ioctl.
int handleNodeIoctl(MockCameraBed* bed, MockCameraBed::Node* node, unsigned long request, void* clientPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == VIDIOC_QUERYCAP) {
        answerQueryCap(arg, node->capture);
        umockdev_ioctl_client_complete(client, 0, 0);
        return 1;
    }
    if (request == VIDIOC_QUERYCTRL || request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS) {
        // The metadata node has no controls and answers ENOTTY. The helpers return a plain errno,
        // which becomes result -1 below, or 0 for success.
        const int err = !node->capture                ? ENOTTY
                        : request == VIDIOC_QUERYCTRL ? answerQueryCtrl(*node->control, *node->sim, arg)
                                                      : answerExtControls(*node->control, *node->sim, arg,
                                                                          request == VIDIOC_S_EXT_CTRLS);
        umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
        return 1;
    }
    if (request != UVCIOC_CTRL_QUERY) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return 1;
    }
    {
        // Counted before any check, so a query that is then refused or made to fail counts too,
        // and a stray one on the metadata node shows up. The V4L2 control ioctls returned earlier
        // and are not counted.
        std::lock_guard<std::mutex> lock(bed->mutex_);
        ++bed->transfers_[node->devnode];
    }
    // uvcvideo serves the extension unit on the capture node only.
    if (!node->capture) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return 1;
    }
    // Reading and clearing in one step makes exactly one query fail. It comes after the metadata
    // check, so a query refused there does not use up the errno.
    const int fail = bed->failNext_.exchange(0);
    if (fail) {
        umockdev_ioctl_client_complete(client, -1, fail);
        return 1;
    }
    GError* error = nullptr;
    UMockdevIoctlData* q = umockdev_ioctl_data_resolve(arg, 0, sizeof(uvc_xu_control_query), &error);
    auto* query = reinterpret_cast<uvc_xu_control_query*>(q->data);
    // The payload sits behind a second client pointer and is resolved with the size the query
    // gives.
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(q, offsetof(uvc_xu_control_query, data), query->size, &error);
    if (!data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return 1;
    }
    UsbDevRequest r;
    // Bit 7 of a UVC request code marks a read: 0x81 gives 0xA1, 0x01 gives 0x21.
    r.bmRequestType = (query->query & 0x80) ? 0xA1 : 0x21;
    r.bRequest = query->query;
    r.wValue = uint16_t(query->selector << 8);
    r.wIndex = uint16_t(query->unit << 8 | node->control->interfaceNumber());
    r.wLength = query->size;
    // The camera works directly on the resolved payload, so the answer to a GET needs no copying.
    r.data = data->data;
    const int moved = node->control->controlRequest(r);
    // Only a full transfer succeeds. For a size of 60, a result of 0 gives EPIPE and -1 gives
    // ENODEV.
    if (moved == int(query->size)) {
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        // A camera that left answers nothing; one that refused stalls the pipe.
        umockdev_ioctl_client_complete(client, -1, moved < 0 ? ENODEV : EPIPE);
    }
    return 1;
}

namespace {

// Adapts the glib signal to handleNodeIoctl(); `user` is the Node that attach() connected.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<MockCameraBed::Node*>(user);
    return handleNodeIoctl(node->bed, node, umockdev_ioctl_client_get_request(client), client) ? TRUE : FALSE;
}

}  // namespace

MockCameraBed::MockCameraBed() : bus_(std::make_unique<zava::sim::SimUsbBus>()) {
    testbed_ = umockdev_testbed_new();
}

MockCameraBed::~MockCameraBed() {
    // The keys are copied first because unplug() removes entries from `cameras_`. The testbed is
    // released last, as unplug() still works on it.
    const QList<QByteArray> ports = cameras_.keys();
    for (const QByteArray& port : ports) {
        unplug(port);
    }
    g_object_unref(testbed_);
}

// Without the preload library, opening a node would go to the real system. The environment
// variable is all that is checked.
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
    // Everything after the configuration header is collected first, because the header carries the
    // total length.
    QByteArray rest;
    rest += QByteArray::fromHex("080b00020e030000");  // interface association: two video interfaces
    rest += QByteArray::fromHex("0904") + char(interfaceNumber) +
            QByteArray::fromHex(
                "0001"
                "0e0100"
                "00");
    // Class descriptors belong to the interface descriptor before them, so they must directly
    // follow the video-control one.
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
    // The length includes the 9-byte header itself and is written low byte first: 300 would be 2c
    // 01.
    const int total = 9 + rest.size();
    QByteArray config = QByteArray::fromHex("0902") + char(total & 0xff) + char(total >> 8) +
                        QByteArray::fromHex(
                            "0201"
                            "00"
                            "80"
                            "fa");
    return device + config + rest;
}

// Needs `devnode` to be set already. The handler keeps the bare Node pointer.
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

// Builds the whole sysfs entry before sending "add", so a listener that reacts at once finds the
// attributes and interfaces in place.
std::shared_ptr<zava::sim::SimCamera> MockCameraBed::plug(const QByteArray& port,
                                                          const zava::sim::SimCameraConfig& config,
                                                          bool lateCaptureNode) {
    auto cam = std::make_shared<Camera>();
    cam->location = config.location;
    cam->sim = bus_->plug(config);
    const QByteArray vendor = hex4(config.vendorId);
    const QByteArray product = config.productId ? hex4(*config.productId) : QByteArray("0000");
    // `busnum` is the part before the dash: "3-1.4" gives "3".
    cam->usb = take(addDevice(testbed_, "usb", port, {},
                              {"idVendor", vendor, "idProduct", product, "product", config.name.toUtf8(),
                               "bConfigurationValue", "1", "busnum", port.left(port.indexOf('-'))},
                              {"DEVTYPE", "usb_device", "PRODUCT",
                               QByteArray::number(config.vendorId, 16) + "/" +
                                   QByteArray::number(config.productId.value_or(0), 16) + "/100"}));
    const QByteArray descriptors = sysfsDescriptors(cam->sim->descriptorBytes(), cam->sim->interfaceNumber());
    // Set as binary with a length, since descriptors contain zero bytes that would end a string
    // attribute.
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
    // Must come before enableCaptureNode(), which looks the camera up by port.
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
    // One handle serves both nodes and belongs to this stay on the bus; a camera plugged again
    // gets a new one.
    std::shared_ptr<UsbVideoControl> control(bus_->service(cam->location)->videoControl());
    control->open();
    for (bool capture : {true, false}) {
        auto node = std::make_unique<Node>();
        // Numbers are not reused. The first camera gets video0 and video1, and after a replug it
        // gets video2 and video3.
        const QByteArray name = "video" + QByteArray::number(nextNode_++);
        node->devnode = "/dev/" + name;
        node->capture = capture;
        node->control = control;
        node->sim = cam->sim;
        // Attached before the node is announced, so a program that opens it on "add" gets its
        // ioctls answered.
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
        // Sent once the device file exists. The move below hands over only the pointer, so the
        // Node keeps the address the handler knows.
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

// take() removes the entry first, so a second call does nothing, while the local pointer keeps the
// camera and its nodes alive to the end.
void MockCameraBed::unplug(const QByteArray& port) {
    const std::shared_ptr<Camera> cam = cameras_.take(port);
    if (!cam) {
        return;
    }
    // The camera goes first, so an ioctl that still arrives during the teardown fails as on a lost
    // device.
    if (cam->sim) {
        bus_->unplug(cam->location);
    }
    umockdev_testbed_uevent(testbed_, cam->usb.constData(), "remove");
    for (std::unique_ptr<Node>* node : {&cam->captureNode, &cam->metadataNode}) {
        if (*node) {
            umockdev_testbed_remove_device(testbed_, (*node)->syspath.constData());
            GError* error = nullptr;
            // Detached before the Node is destroyed on return, as the handler holds its bare
            // address.
            umockdev_testbed_detach_ioctl(testbed_, (*node)->devnode.constData(), &error);
            g_object_unref((*node)->handler);
        }
    }
    for (const QByteArray& interface : cam->interfaces) {
        umockdev_testbed_remove_device(testbed_, interface.constData());
    }
    umockdev_testbed_remove_device(testbed_, cam->usb.constData());
}

// Leaves the entry in `cameras_` and the sysfs tree as they are, so unplug() can still clean up
// later.
void MockCameraBed::cameraLeaves(const QByteArray& port) {
    const std::shared_ptr<Camera> cam = cameras_.value(port);
    if (cam && cam->sim) {
        bus_->unplug(cam->location);
    }
}

int MockCameraBed::transfers(const QByteArray& node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A node that was not queried gives 0.
    return transfers_.value(node);
}

// Empty for an unknown port and while the capture node has not been enabled.
QByteArray MockCameraBed::captureNodeOf(const QByteArray& port) const {
    const auto cam = cameras_.value(port);
    return cam && cam->captureNode ? cam->captureNode->devnode : QByteArray();
}

QByteArray MockCameraBed::metadataNodeOf(const QByteArray& port) const {
    const auto cam = cameras_.value(port);
    return cam && cam->metadataNode ? cam->metadataNode->devnode : QByteArray();
}
