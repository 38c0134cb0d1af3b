/*
 * Reads and sets standard UVC camera controls, converting between their raw bytes and ratios,
 * percentages, degrees or plain integers. A command method first passes the H::guards check, then
 * reads the control's range if it needs one and the cached maximum is still 0, and ends in
 * getValueForControl or setValueForControl. Those two look up selector, length and unit and hand
 * over to the checked request functions. The zoom, focus, pan and tilt ranges live in the device
 * object and are shared between the methods.
 */
#include "uvc/UvcCommandHelpers.h"
#include "uvc/UvcDevice.h"
#include "uvc/UvcTransfer.h"

#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zava {
namespace pc {

namespace H = UvcCommandHelpers;

namespace {

constexpr int kLastControl = 38;

// selectorOf(), lengthOf() and the bit table index without a check of their own, so the methods
// that use them call this first.
bool validIndex(UvcCtrlSelectorType index) {
    return index >= 0 && index <= kLastControl;
}

uint8_t selectorOf(UvcCtrlSelectorType index) {
    return uint8_t(kUvcControlTable[index][1]);
}

uint16_t lengthOf(UvcCtrlSelectorType index) {
    return uint16_t(kUvcControlTable[index][2]);
}

int32_t toInt32Clamped(int64_t v) {
    return int32_t(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Relies on the order of the enumerators: below UvcPuBacklightCompensation is the camera terminal,
// from there to 38 the processing unit, above that the extension unit. controlIsAvailable takes
// the unit from column 0 of the table instead, so a new control must agree in both places.
uint8_t UvcDevice::unitIdFor(UvcCtrlSelectorType index) const {
    if (index < UvcPuBacklightCompensation) {
        return ctUnitId();
    }
    if (index <= kLastControl) {
        return puUnitId();
    }
    return xuUnitId();
}

// The upper bound is what the 16-bit length field can hold. The result is the count from
// unitControlRequest or -1, so callers compare it with the length they expect.
int UvcDevice::setDataWithLengthSelectorUnitId(void* data, int length, int selector, int unitId) {
    if (!data || length < 0 || length > 0xFFFF) {
        return -1;
    }
    return unitControlRequest(uvcreq::kRequestTypeSet, uvcreq::kSetCur, uint8_t(unitId), uint8_t(selector),
                              static_cast<uint8_t*>(data), uint16_t(length));
}

int UvcDevice::getDataByTypeLengthSelectorUnitId(void* data, int request, int length, int selector,
                                                 int unitId) {
    // The range test works because UVC numbers its GET requests consecutively from GET_CUR to
    // GET_DEF.
    if (!data || length < 0 || length > 0xFFFF || request < uvcreq::kGetCur || request > uvcreq::kGetDef) {
        return -1;
    }
    return unitControlRequest(uvcreq::kRequestTypeGet, uint8_t(request), uint8_t(unitId), uint8_t(selector),
                              static_cast<uint8_t*>(data), uint16_t(length));
}

bool UvcDevice::controlIsAvailable(UvcCtrlSelectorType index) {
    if (!validIndex(index)) {
        return false;
    }
    const QByteArray bitmap =
        kUvcControlTable[index][0] == UvcUnitCameraTerminal ? ctControls() : puControls();
    // Without a bitmap nothing is known, so the control is taken as present and a later request
    // decides.
    if (bitmap.isEmpty()) {
        return true;
    }
    // Bit 10 is bit 2 of byte 1 (10 / 8 = 1, 10 % 8 = 2). A bit beyond the end of the bitmap
    // counts as not supported.
    const int bit = kUvcControlBits[index];
    const int byte = bit / 8;
    if (byte >= bitmap.size()) {
        return false;
    }
    return (uint8_t(bitmap[byte]) >> (bit % 8)) & 1;
}

bool UvcDevice::capabilitiesForControl(uint8_t* info, UvcCtrlSelectorType index) {
    if (!info || !validIndex(index)) {
        return false;
    }
    uint8_t value = 0;
    if (getDataByTypeLengthSelectorUnitId(&value, uvcreq::kGetInfo, 1, selectorOf(index), unitIdFor(index)) !=
        1) {
        return false;
    }
    *info = value;
    return true;
}

// An output may be null to skip it, but min and max count as a pair: with just one given, neither
// is read. A failed read makes the result false without stopping the res and def reads, so false
// can still come with some buffers filled.
bool UvcDevice::getLowHighValueStepSizeDefaultValueForControl(UvcUTCtrlRequest* min, UvcUTCtrlRequest* max,
                                                              UvcUTCtrlRequest* res, UvcUTCtrlRequest* def,
                                                              UvcCtrlSelectorType index) {
    if (!validIndex(index)) {
        return false;
    }
    const int len = lengthOf(index);
    const int sel = selectorOf(index);
    const int unit = unitIdFor(index);
    bool result = true;
    if (min && max) {
        if (getDataByTypeLengthSelectorUnitId(min->data, uvcreq::kGetMin, len, sel, unit) != len ||
            getDataByTypeLengthSelectorUnitId(max->data, uvcreq::kGetMax, len, sel, unit) != len) {
            result = false;
        }
    }
    if (res && getDataByTypeLengthSelectorUnitId(res->data, uvcreq::kGetRes, len, sel, unit) != len) {
        result = false;
    }
    if (def && getDataByTypeLengthSelectorUnitId(def->data, uvcreq::kGetDef, len, sel, unit) != len) {
        result = false;
    }
    return result;
}

bool UvcDevice::getValueForControl(UvcUTCtrlRequest* value, UvcCtrlSelectorType index) {
    if (!value || !validIndex(index)) {
        return false;
    }
    const int len = lengthOf(index);
    return getDataByTypeLengthSelectorUnitId(value->data, uvcreq::kGetCur, len, selectorOf(index),
                                             unitIdFor(index)) == len;
}

bool UvcDevice::setValueForControl(UvcUTCtrlRequest* value, UvcCtrlSelectorType index) {
    if (!value || !validIndex(index)) {
        return false;
    }
    const int len = lengthOf(index);
    return setDataWithLengthSelectorUnitId(value->data, len, selectorOf(index), unitIdFor(index)) == len;
}

namespace {

// Reads GET_MIN and GET_MAX of a control into two buffers; both must move the control's full length.
bool readRange(UvcDevice& dev, UvcCtrlSelectorType index, UvcUTCtrlRequest& min, UvcUTCtrlRequest& max) {
    return dev.getLowHighValueStepSizeDefaultValueForControl(&min, &max, nullptr, nullptr, index);
}

}  // namespace

// The cached range changes only if both reads gave their full length. After a failure zoomMax
// stays as it was, so a 0 lets the next caller try again.
bool UvcDevice::cameraZoomRangeGet() {
    UvcUTCtrlRequest min, max;
    if (!readRange(*this, UvcCtZoomAbsolute, min, max)) {
        return false;
    }
    zoomMin = H::le16(min.data);
    zoomMax = H::le16(max.data);
    qDebug() << "zoom range:" << zoomMin.load() << zoomMax.load();
    return true;
}

bool UvcDevice::cameraFocusRangeGet() {
    UvcUTCtrlRequest min, max;
    if (!readRange(*this, UvcCtFocusAbsolute, min, max)) {
        return false;
    }
    focusMin = H::le16(min.data);
    focusMax = H::le16(max.data);
    qDebug() << "focus range:" << focusMin.load() << focusMax.load();
    return true;
}

double UvcDevice::cameraGetZoomRatio() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1.0;
    }
    if (zoomMax == 0 && !cameraZoomRangeGet()) {
        qCritical() << "get zoom range failed";
        return -1.0;
    }
    UvcUTCtrlRequest cur;
    if (!getValueForControl(&cur, UvcCtZoomAbsolute)) {
        return -1.0;
    }
    const int64_t min = zoomMin, max = zoomMax;
    // A range without width has no ratio; 0.0 keeps this case apart from the error value -1.0 and
    // avoids dividing by zero.
    if (max == min) {
        return 0.0;
    }
    // 1.0 at the minimum and 2.0 at the maximum: with a range of 100..400 and a current value of
    // 250, 150 / 300 + 1 = 1.5.
    return double(int64_t(H::le16(cur.data)) - min) / double(max - min) + 1.0;
}

// Method 1 packs speed and ratio into a protocol frame. Other values go through the standard zoom
// control, where `speed` has no effect and the ratio is limited to 1..2.
int UvcDevice::cameraSetZoomRatio(double ratio, int16_t speed, int method) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    if (method == 1) {
        // The frame carries thousandths, so 1.5 becomes 1500, limited to the 32-bit range of its
        // field.
        const int32_t zoom = toInt32Clamped(H::roundHalfUp(ratio * 1000.0));
        QByteArray p(6, '\0');
        H::putLe16(p, 0, uint16_t(speed));
        H::putLe32(p, 2, uint32_t(zoom));
        qDebug() << "zoom_i =" << zoom;
        ProtocolMsg::FrmPacket f = H::frame(0xE1, 1, 0x283, 18, p);
        return H::sendAsync(*this, f);
    }
    if (zoomMax == 0 && !cameraZoomRangeGet()) {
        qCritical() << "get zoom range failed";
        return -1;
    }
    // The reverse of cameraGetZoomRatio: with 100..400 a ratio of 1.5 gives 100 + 300 * 0.5 = 250.
    const int64_t min = zoomMin, max = zoomMax;
    // Ratios outside 1..2 would otherwise wrap in the 16-bit field.
    const int64_t value =
        std::clamp<int64_t>(min + H::roundHalfUp(double(max - min) * (ratio - 1.0)), min, max);
    UvcUTCtrlRequest req;
    req.data[0] = uint8_t(value & 0xFF);
    req.data[1] = uint8_t((value >> 8) & 0xFF);
    return setValueForControl(&req, UvcCtZoomAbsolute) ? 0 : -1;
}

// Maps a raw zoom position to 0..100; 250 in a range of 100..400 gives 50. It does not call the
// guards, though it may still read the range from the camera. An unreadable range and one without
// width both give 0.
int UvcDevice::normalizedZoom(int zoom) {
    if (zoomMax == 0 && !cameraZoomRangeGet()) {
        qCritical() << "get zoom range failed";
        return 0;
    }
    const int64_t min = zoomMin, max = zoomMax;
    if (max == min) {
        return 0;
    }
    const int64_t n = H::roundHalfUp(double(int64_t(zoom) - min) * 100.0 / double(max - min));
    if (n > 99) {
        return 100;
    }
    return n < 0 ? 0 : int(n);
}

int UvcDevice::cameraSetAntiFlicker(int value) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    UvcUTCtrlRequest req;
    req.data[0] = uint8_t(value & 0xFF);
    return setValueForControl(&req, UvcPuPowerLineFrequency) ? 0 : -1;
}

int UvcDevice::cameraGetAntiFlicker() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    UvcUTCtrlRequest req;
    return getValueForControl(&req, UvcPuPowerLineFrequency) ? req.data[0] : -1;
}

int UvcDevice::cameraSetAutoFocus(bool on) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    // The result is ignored: a failed range read does not stop the auto focus switch, and focusMax
    // stays 0 so that the ratio methods try again.
    if (focusMax == 0) {
        cameraFocusRangeGet();
    }
    UvcUTCtrlRequest req;
    req.data[0] = uint8_t(on);
    return setValueForControl(&req, UvcCtFocusAuto) ? 0 : -1;
}

int UvcDevice::cameraGetAutoFocus() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    UvcUTCtrlRequest req;
    return getValueForControl(&req, UvcCtFocusAuto) ? req.data[0] : -1;
}

int UvcDevice::cameraSetFocusRatio(int percent) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    if (focusMax == 0 && !cameraFocusRangeGet()) {
        qCritical() << "get focus range failed";
        return -1;
    }
    const int64_t min = focusMin, max = focusMax;
    // Integer division drops the fraction: 50 percent of 0..255 is 12750 / 100 = 127. A percentage
    // outside 0..100 is treated as the nearer end.
    const int64_t value = min + (max - min) * std::clamp(percent, 0, 100) / 100;
    UvcUTCtrlRequest req;
    req.data[0] = uint8_t(value & 0xFF);
    req.data[1] = uint8_t((value >> 8) & 0xFF);
    return setValueForControl(&req, UvcCtFocusAbsolute) ? 0 : -1;
}

int UvcDevice::cameraGetFocusRatio(uint8_t* autoFocus) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    if (focusMax == 0 && !cameraFocusRangeGet()) {
        qCritical() << "get focus range failed";
        return -1;
    }
    UvcUTCtrlRequest cur;
    if (!getValueForControl(&cur, UvcCtFocusAbsolute)) {
        return -1;
    }
    // The pointer is optional, but once it is given a failed read of the auto switch fails the
    // whole call.
    if (autoFocus) {
        UvcUTCtrlRequest af;
        if (!getValueForControl(&af, UvcCtFocusAuto)) {
            return -1;
        }
        *autoFocus = af.data[0];
    }
    const int64_t min = focusMin, max = focusMax;
    if (max == min) {
        return -1;
    }
    // The fraction is dropped here as well, so 50 percent set on 0..255 is stored as 127 and reads
    // back as 12700 / 255 = 49.
    return int((int64_t(H::le16(cur.data)) - min) * 100 / (max - min));
}

bool UvcDevice::uvcPanTiltRangeAbsGet() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return false;
    }
    UvcUTCtrlRequest min, max;
    if (!readRange(*this, UvcCtPanTiltAbsolute, min, max)) {
        return false;
    }
    // Pan is in the first four bytes and tilt in the next four, low byte first; the casts bring
    // back negative limits.
    panAbsMin = int32_t(H::le32(min.data));
    tiltAbsMin = int32_t(H::le32(min.data + 4));
    panAbsMax = int32_t(H::le32(max.data));
    tiltAbsMax = int32_t(H::le32(max.data + 4));
    qDebug() << "pan_abs_range:" << panAbsMin.load() << panAbsMax.load();
    qDebug() << "tilt_abs_range:" << tiltAbsMin.load() << tiltAbsMax.load();
    return true;
}

bool UvcDevice::uvcPanTiltRangeRelGet() {
    if (!H::guards(*this, H::kCommandGuards)) {
        return false;
    }
    UvcUTCtrlRequest min, max;
    if (!readRange(*this, UvcCtPanTiltRelative, min, max)) {
        return false;
    }
    // Bytes 1 and 3 hold the speeds. Bytes 0 and 2 are the directions, as putRelative writes them,
    // and are no part of the range.
    panSpeedMin = min.data[1];
    tiltSpeedMin = min.data[3];
    panSpeedMax = max.data[1];
    tiltSpeedMax = max.data[3];
    qDebug() << "pan_rel_range:" << panSpeedMin.load() << panSpeedMax.load();
    qDebug() << "tilt_rel_range:" << tiltSpeedMin.load() << tiltSpeedMax.load();
    return true;
}

int UvcDevice::uvcPanTiltAbsoluteControl(int32_t pan, int32_t tilt) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    if ((panAbsMax == 0 || tiltAbsMax == 0) && !uvcPanTiltRangeAbsGet()) {
        qCritical() << "uvcPanTiltRangeAbsGet failed";
        return -1;
    }
    // Degrees to arc-seconds in 64 bits, then limited to what the camera reported.
    const int64_t p = std::clamp<int64_t>(int64_t(pan) * 3600, panAbsMin, panAbsMax);
    const int64_t t = std::clamp<int64_t>(int64_t(tilt) * 3600, tiltAbsMin, tiltAbsMax);
    UvcUTCtrlRequest req;
    // The unsigned form keeps the two's complement bits for the shifts: -1 degree is -3600
    // arc-seconds, 0xFFFFF1F0, and goes out as F0 F1 FF FF.
    const uint32_t pw = uint32_t(toInt32Clamped(p));
    const uint32_t tw = uint32_t(toInt32Clamped(t));
    for (int i = 0; i < 4; ++i) {
        req.data[i] = uint8_t(pw >> (8 * i));
        req.data[4 + i] = uint8_t(tw >> (8 * i));
    }
    return setValueForControl(&req, UvcCtPanTiltAbsolute) ? 0 : -1;
}

namespace {

// The signed speed step for one axis: the argument limited to -1..1 times the camera's top speed, truncated.
// Kept as int so a top speed above 127 does not flip the direction.
int relativeStep(double x, int64_t maxSpeed) {
    // std::clamp lets NaN through, and converting it to int is undefined, so NaN is turned into no
    // movement.
    if (std::isnan(x)) {
        return 0;
    }
    const double limited = std::clamp(x, -1.0, 1.0);
    const int64_t top = std::clamp<int64_t>(maxSpeed, 0, 255);
    // With a top speed of 25, 0.5 gives 12.5 and so 12, and -0.5 gives -12. A small 0.03 gives
    // 0.75 and so 0, which means no movement.
    return int(std::trunc(limited * double(top)));
}

// Writes a direction byte and a magnitude byte: 12 becomes 01 0C, -12 becomes FF 0C and 0 becomes
// 00 00.
void putRelative(uint8_t* out, int v) {
    out[0] = v > 0 ? 1 : (v < 0 ? 0xFF : 0);
    out[1] = uint8_t(v < 0 ? -v : v);
}

}  // namespace

// Both arguments are fractions of the top speed with the sign as direction; passing 0 for both
// sends four zero bytes, which stops the movement.
int UvcDevice::uvcPanTiltRelativeControl(double pan, double tilt) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    if ((panSpeedMax == 0 || tiltSpeedMax == 0) && !uvcPanTiltRangeRelGet()) {
        qCritical() << "uvcPanTiltRangeRelGet failed";
        return -1;
    }
    UvcUTCtrlRequest req;
    putRelative(req.data, relativeStep(pan, panSpeedMax));
    putRelative(req.data + 2, relativeStep(tilt, tiltSpeedMax));
    return setValueForControl(&req, UvcCtPanTiltRelative) ? 0 : -1;
}

namespace {

bool readU8(UvcDevice& dev, UvcCtrlSelectorType index, int& out) {
    UvcUTCtrlRequest r;
    if (!dev.getValueForControl(&r, index)) {
        return false;
    }
    out = r.data[0];
    return true;
}

bool read16(UvcDevice& dev, UvcCtrlSelectorType index, bool isSigned, int& out) {
    UvcUTCtrlRequest r;
    if (!dev.getValueForControl(&r, index)) {
        return false;
    }
    // The bytes F6 FF read as -10 when signed and 65526 when not, so the flag has to fit the
    // control.
    const uint16_t raw = H::le16(r.data);
    out = isSigned ? int(int16_t(raw)) : int(raw);
    return true;
}

// A value control with its auto switch; both are read before either output is written.
int readWithAuto(UvcDevice& dev, UvcCtrlSelectorType valueIndex, bool isSigned, UvcCtrlSelectorType autoIndex,
                 bool autoOptional, bool& autoMode, int& value) {
    if (!H::guards(dev, H::kCommandGuards)) {
        return -1;
    }
    int v = 0, a = 0;
    if (!read16(dev, valueIndex, isSigned, v)) {
        return -1;
    }
    // An unreadable auto switch fails the call only when it is required; an optional one is
    // reported as off.
    if (!readU8(dev, autoIndex, a)) {
        if (!autoOptional) {
            return -1;
        }
        a = 0;
    }
    value = v;
    autoMode = a != 0;
    return 0;
}

int readPlain(UvcDevice& dev, UvcCtrlSelectorType index, bool isSigned, int& value) {
    if (!H::guards(dev, H::kCommandGuards)) {
        return -1;
    }
    int v = 0;
    if (!read16(dev, index, isSigned, v)) {
        return -1;
    }
    value = v;
    return 0;
}

}  // namespace

int UvcDevice::uvcWhiteBalanceTemperatureControlGet(bool& autoMode, int& value) {
    return readWithAuto(*this, UvcPuWhiteBalanceTemperature, false, UvcPuWhiteBalanceTemperatureAuto, false,
                        autoMode, value);
}

// UVC defines brightness as signed, so negative values are valid results; only the return code
// tells a failure.
int UvcDevice::uvcBrightnessControlGet(int& value) {
    return readPlain(*this, UvcPuBrightness, true, value);
}

int UvcDevice::uvcContrastControlGet(bool& autoMode, int& value) {
    // Not every camera or driver offers contrast auto; without it the contrast counts as manual.
    return readWithAuto(*this, UvcPuContrast, false, UvcPuContrastAuto, true, autoMode, value);
}

int UvcDevice::uvcSaturationControlGet(int& value) {
    return readPlain(*this, UvcPuSaturation, false, value);
}

int UvcDevice::uvcSharpnessControlGet(int& value) {
    return readPlain(*this, UvcPuSharpness, false, value);
}

// Hue is signed too. Its auto switch is required here, so a camera that does not answer for it
// gives -1 and not manual mode.
int UvcDevice::uvcHueControlGet(bool& autoMode, int& value) {
    return readWithAuto(*this, UvcPuHue, true, UvcPuHueAuto, false, autoMode, value);
}

// The values stay in arc-seconds as the camera holds them, while uvcPanTiltAbsoluteControl takes
// degrees: 36000 read here is 10 there.
int UvcDevice::uvcPanTiltAbsoluteControlGet(int32_t& pan, int32_t& tilt) {
    if (!H::guards(*this, H::kCommandGuards)) {
        return -1;
    }
    UvcUTCtrlRequest r;
    if (!getValueForControl(&r, UvcCtPanTiltAbsolute)) {
        return -1;
    }
    pan = int32_t(H::le32(r.data));
    tilt = int32_t(H::le32(r.data + 4));
    return 0;
}

}  // namespace pc
}  // namespace zava
