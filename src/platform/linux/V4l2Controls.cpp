/*
 * Translates UVC class requests into V4L2 control ioctls, driven by one constant table that pairs
 * a unit and selector with a byte layout and up to two control ids. A request is looked up, its
 * length is checked, and its little-endian bytes are decoded to integers for a set or encoded from
 * them for a get. Current values travel through the extended-control ioctls, while ranges and
 * capability bits come from a fresh VIDIOC_QUERYCTRL. No state is kept between calls.
 */
#include "platform/linux/V4l2Controls.h"

#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>

namespace zava {
namespace pc {
namespace platform {

namespace {

enum class Layout {
    Scalar,    // one control, the UVC value of `length` bytes
    Pair32,    // two controls, signed 32-bit at bytes 0 and 4 (pan, tilt)
    DirSpeed,  // two controls, each as [direction 1/0xFF/0, speed] at bytes 0 and 2 (pan, tilt)
    Manual,    // no V4L2 control: reads as 0 (manual), cannot be set
};

// `length` is both the size of the UVC value and the wLength a value request must have. `isSigned`
// matters only when a Scalar is decoded, since the two-control layouts carry their own sign rules.
struct Mapping {
    StandardUnit unit;
    uint8_t selector;
    uint16_t length;
    Layout layout;
    bool isSigned;
    uint32_t cid[2];
};

constexpr StandardUnit CT = StandardUnit::CameraTerminal;
constexpr StandardUnit PU = StandardUnit::ProcessingUnit;

// The key is the pair of unit and selector: 0x06 appears under both units with different meanings.
// In two-control rows pan comes first, matching the byte order that encode() and decode() assume.
const Mapping kMappings[] = {
    {CT, 0x06, 2, Layout::Scalar, false, {V4L2_CID_FOCUS_ABSOLUTE, 0}},
    {CT, 0x08, 1, Layout::Scalar, false, {V4L2_CID_FOCUS_AUTO, 0}},
    {CT, 0x0B, 2, Layout::Scalar, false, {V4L2_CID_ZOOM_ABSOLUTE, 0}},
    {CT, 0x0D, 8, Layout::Pair32, true, {V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE}},
    {CT, 0x0E, 4, Layout::DirSpeed, true, {V4L2_CID_PAN_SPEED, V4L2_CID_TILT_SPEED}},
    {PU, 0x02, 2, Layout::Scalar, true, {V4L2_CID_BRIGHTNESS, 0}},
    {PU, 0x03, 2, Layout::Scalar, false, {V4L2_CID_CONTRAST, 0}},
    {PU, 0x05, 1, Layout::Scalar, false, {V4L2_CID_POWER_LINE_FREQUENCY, 0}},
    {PU, 0x06, 2, Layout::Scalar, true, {V4L2_CID_HUE, 0}},
    {PU, 0x07, 2, Layout::Scalar, false, {V4L2_CID_SATURATION, 0}},
    {PU, 0x08, 2, Layout::Scalar, false, {V4L2_CID_SHARPNESS, 0}},
    {PU, 0x0A, 2, Layout::Scalar, false, {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 0}},
    {PU, 0x0B, 1, Layout::Scalar, false, {V4L2_CID_AUTO_WHITE_BALANCE, 0}},
    {PU, 0x10, 1, Layout::Scalar, false, {V4L2_CID_HUE_AUTO, 0}},
    {PU, 0x13, 1, Layout::Manual, false, {0, 0}},
};

// UVC GET_INFO bits.
constexpr uint8_t kInfoGet = 0x01;
constexpr uint8_t kInfoSet = 0x02;
constexpr uint8_t kInfoDisabledByAuto = 0x04;
constexpr uint8_t kInfoAutoUpdate = 0x08;

const Mapping* find(StandardUnit unit, uint8_t selector) {
    for (const Mapping& m : kMappings) {
        if (m.unit == unit && m.selector == selector) {
            return &m;
        }
    }
    return nullptr;
}

// A second id of 0 marks a single control. A Manual row also counts as 1 although its id is 0, so
// callers must branch on Manual before they reach an ioctl helper.
int controlCount(const Mapping& m) {
    return m.cid[1] ? 2 : 1;
}

const char* unitName(StandardUnit unit) {
    return unit == CT ? "camera terminal" : "processing unit";
}

// Negative values come out in two's complement: -2 in two bytes is FE FF. Bits above `size` bytes
// are dropped.
void putLe(uint8_t* p, int size, int64_t v) {
    for (int i = 0; i < size; ++i) {
        p[i] = uint8_t(uint64_t(v) >> (8 * i));
    }
}

// The inverse of putLe(). FE FF reads as 65534 unsigned; signed, bit 15 is set, so the upper 48
// bits are filled with ones and the result is -2.
int64_t getLe(const uint8_t* p, int size, bool isSigned) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    // The size test also keeps the shift below 64, the point at which shifting a 64-bit value is
    // undefined.
    if (isSigned && size < 8 && (v >> (8 * size - 1)) & 1) {
        v |= ~uint64_t(0) << (8 * size);
    }
    return int64_t(v);
}

// UVC's value bytes from the V4L2 values of the mapping's controls.
void encode(const Mapping& m, const int64_t* values, uint8_t* data) {
    switch (m.layout) {
        case Layout::Scalar:
            putLe(data, m.length, values[0]);
            break;
        case Layout::Pair32:
            putLe(data, 4, values[0]);
            putLe(data + 4, 4, values[1]);
            break;
        case Layout::DirSpeed:
            // The sign moves into the direction byte and the magnitude into the speed byte, so a
            // pan speed of -5 becomes FF 05.
            for (int i = 0; i < 2; ++i) {
                const int64_t v = values[i];
                data[2 * i] = v > 0 ? 1 : (v < 0 ? 0xFF : 0);
                data[2 * i + 1] = uint8_t(v < 0 ? -v : v);
            }
            break;
        case Layout::Manual:
            data[0] = 0;
            break;
    }
}

void decode(const Mapping& m, const uint8_t* data, int64_t* values) {
    switch (m.layout) {
        case Layout::Scalar:
            values[0] = getLe(data, m.length, m.isSigned);
            break;
        case Layout::Pair32:
            values[0] = getLe(data, 4, true);
            values[1] = getLe(data + 4, 4, true);
            break;
        case Layout::DirSpeed:
            for (int i = 0; i < 2; ++i) {
                const uint8_t dir = data[2 * i];
                const int64_t speed = data[2 * i + 1];
                // A direction other than 1 or 0xFF means stop, whatever the speed byte holds: FF
                // 05 gives -5, but 00 05 gives 0.
                values[i] = dir == 1 ? speed : (dir == 0xFF ? -speed : 0);
            }
            break;
        case Layout::Manual:
            break;
    }
}

int failed(const char* what, const Mapping& m, int err) {
    qWarning("V4L2 %s of the %s control 0x%02x failed: %s", what, unitName(m.unit), m.selector,
             strerror(err));
    return -1;
}

// `out` needs room for two entries, of which controlCount() are filled. One axis that fails or is
// disabled fails the whole mapping.
bool query(V4l2Io& io, int fd, const Mapping& m, v4l2_queryctrl* out) {
    for (int i = 0; i < controlCount(m); ++i) {
        std::memset(&out[i], 0, sizeof(out[i]));
        out[i].id = m.cid[i];
        if (xioctl(io, fd, VIDIOC_QUERYCTRL, &out[i]) != 0) {
            failed("query", m, errno);
            return false;
        }
        // The ioctl itself succeeded here, so errno says nothing useful; ENOTTY is supplied for
        // the log line instead.
        if (out[i].flags & V4L2_CTRL_FLAG_DISABLED) {
            failed("query", m, ENOTTY);
            return false;
        }
    }
    return true;
}

// Returns 0 on success, not a byte count; the caller turns that into the length. On success
// `values` is overwritten with what the ioctl left in the controls, for a set as well as a get.
int transferValues(V4l2Io& io, int fd, const Mapping& m, bool set, int64_t* values) {
    v4l2_ext_control controls[2];
    std::memset(controls, 0, sizeof(controls));
    for (int i = 0; i < controlCount(m); ++i) {
        controls[i].id = m.cid[i];
        // The narrowing loses nothing for the layouts in the table: scalars have at most two
        // bytes, Pair32 halves are signed 32-bit, and speeds lie within -255 to 255.
        controls[i].value = int32_t(values[i]);
    }
    v4l2_ext_controls list;
    std::memset(&list, 0, sizeof(list));
    list.which = V4L2_CTRL_WHICH_CUR_VAL;
    list.count = uint32_t(controlCount(m));
    list.controls = controls;
    // Both axes in one call, so the driver sends one SET_CUR with both values.
    if (xioctl(io, fd, set ? VIDIOC_S_EXT_CTRLS : VIDIOC_G_EXT_CTRLS, &list) != 0) {
        return failed(set ? "set" : "get", m, errno);
    }
    for (int i = 0; i < controlCount(m); ++i) {
        values[i] = controls[i].value;
    }
    return 0;
}

int rangeRequest(V4l2Io& io, int fd, const Mapping& m, uint8_t request, uint8_t* data) {
    v4l2_queryctrl q[2];
    if (!query(io, fd, m, q)) {
        return -1;
    }
    int64_t values[2] = {0, 0};
    for (int i = 0; i < controlCount(m); ++i) {
        switch (request) {
            case uvc::kGetMin:
                values[i] = q[i].minimum;
                break;
            case uvc::kGetMax:
                values[i] = q[i].maximum;
                break;
            case uvc::kGetRes:
                values[i] = q[i].step;
                break;
            // The dispatcher passes just the four range requests, so this branch stands for
            // GET_DEF.
            default:
                values[i] = q[i].default_value;
                break;
        }
    }
    // Limits use the same layout as current values: a minimum speed of -5 on both axes is sent as
    // FF 05 FF 05.
    encode(m, values, data);
    return m.length;
}

int infoRequest(V4l2Io& io, int fd, const Mapping& m, uint8_t* data) {
    if (m.layout == Layout::Manual) {
        data[0] = kInfoGet;
        return 1;
    }
    v4l2_queryctrl q[2];
    if (!query(io, fd, m, q)) {
        return -1;
    }
    uint8_t info = 0;
    // For pan and tilt the flags of the first control speak for both axes, though query() has
    // already required the second one to exist. A read-only, volatile control gives 0x01 | 0x08 =
    // 0x09.
    if (!(q[0].flags & V4L2_CTRL_FLAG_WRITE_ONLY)) {
        info |= kInfoGet;
    }
    if (!(q[0].flags & V4L2_CTRL_FLAG_READ_ONLY)) {
        info |= kInfoSet;
    }
    if (q[0].flags & V4L2_CTRL_FLAG_INACTIVE) {
        info |= kInfoDisabledByAuto;
    }
    if (q[0].flags & V4L2_CTRL_FLAG_VOLATILE) {
        info |= kInfoAutoUpdate;
    }
    data[0] = info;
    return 1;
}

}  // namespace

// The unit comes from the caller and wIndex is not consulted; bRequest alone decides the direction
// of the transfer.
int v4l2ControlRequest(V4l2Io& io, int fd, StandardUnit unit, const UsbDevRequest& request) {
    // The selector sits in the high byte, so a wValue of 0x0D00 selects 0x0D, absolute pan and
    // tilt.
    const uint8_t selector = uint8_t(request.wValue >> 8);
    const Mapping* m = find(unit, selector);
    if (!m || !request.data) {
        qWarning("No V4L2 control for the %s control 0x%02x (request 0x%02x)", unitName(unit), selector,
                 request.bRequest);
        return -1;
    }
    // encode() and decode() take no buffer size, so this match is what keeps them within the
    // wLength bytes of `data`. For selector 0x0D it demands 1 byte for GET_INFO, 2 for GET_LEN and
    // 8 for the rest.
    const uint16_t expected =
        request.bRequest == uvc::kGetInfo ? 1 : (request.bRequest == uvc::kGetLen ? 2 : m->length);
    if (request.wLength != expected) {
        qWarning("Length %d does not fit the %s control 0x%02x (request 0x%02x)", request.wLength,
                 unitName(unit), selector, request.bRequest);
        return -1;
    }
    int64_t values[2] = {0, 0};
    switch (request.bRequest) {
        case uvc::kSetCur:
            if (m->layout == Layout::Manual) {
                break;
            }
            decode(*m, request.data, values);
            return transferValues(io, fd, *m, true, values) == 0 ? m->length : -1;
        case uvc::kGetCur:
            // Manual skips the ioctl, and encode() then writes its fixed 0.
            if (m->layout != Layout::Manual && transferValues(io, fd, *m, false, values) != 0) {
                return -1;
            }
            encode(*m, values, request.data);
            return m->length;
        case uvc::kGetMin:
        case uvc::kGetMax:
        case uvc::kGetRes:
        case uvc::kGetDef:
            if (m->layout == Layout::Manual) {
                break;
            }
            return rangeRequest(io, fd, *m, request.bRequest, request.data);
        case uvc::kGetInfo:
            return infoRequest(io, fd, *m, request.data);
        case uvc::kGetLen:
            putLe(request.data, 2, m->length);
            return 2;
        default:
            break;
    }
    // Unknown request codes end here, and so do set and range requests on a Manual row, which
    // leave the switch by `break`.
    qWarning("No V4L2 control for the %s control 0x%02x (request 0x%02x)", unitName(unit), selector,
             request.bRequest);
    return -1;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
