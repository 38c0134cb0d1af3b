/*
 * Keeps a table of standard camera controls and answers get and set requests from it. Installing
 * fills the table with defaults, drops what the descriptors do not advertise and registers one
 * shared handler for the rest. That handler finds its entry again by unit and selector in
 * SimCommandState, so table and registrations must name the same controls.
 */
#include "sim/SimCamera.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/handlers/SimHandlers.h"

#include <cstring>

namespace zava {
namespace sim {

namespace {

// Negative values come out in two's complement, cut to len bytes: -10 in 2 bytes is F6 FF.
QByteArray le(int64_t v, int len) {
    QByteArray b(len, '\0');
    for (int i = 0; i < len; ++i) {
        b[i] = char(uint64_t(v) >> (8 * i));
    }
    return b;
}

SimStdControl ctl(int len, int64_t min, int64_t max, int64_t res, int64_t def, int64_t cur) {
    SimStdControl c;
    c.length = uint8_t(len);
    c.min = le(min, len);
    c.max = le(max, len);
    c.res = le(res, len);
    c.def = le(def, len);
    c.cur = le(cur, len);
    return c;
}

// Two 32-bit values share one 8-byte control, the first in bytes 0 to 3 and the second in bytes 4
// to 7. Both move in steps of 3600 and start at 0.
SimStdControl pair32(int32_t pMin, int32_t tMin, int32_t pMax, int32_t tMax) {
    SimStdControl c;
    c.length = 8;
    c.min = le(pMin, 4) + le(tMin, 4);
    c.max = le(pMax, 4) + le(tMax, 4);
    c.res = le(3600, 4) + le(3600, 4);
    c.def = QByteArray(8, '\0');
    c.cur = QByteArray(8, '\0');
    return c;
}

constexpr int kCt = int(SimUnit::CameraTerminal);
constexpr int kPu = int(SimUnit::ProcessingUnit);

// Returns the transferred length, or -1 after a reject.
int standardControl(SimCamera& c, SimControlRequest& r) {
    SimCommandState& s = c.ext<SimCommandState>();
    auto it = s.controls.find({int(r.unit), r.selector});
    if (it == s.controls.end()) {
        c.reject(QStringLiteral("no control %1 on unit %2").arg(r.selector).arg(r.unitId));
        return -1;
    }
    SimStdControl& ctl = it->second;
    // GET_INFO (0x86) is 1 byte long and GET_LEN (0x85) 2 bytes, whatever the size of the control;
    // other requests must match the control's own length.
    const int expected = r.bRequest == 0x86 ? 1 : (r.bRequest == 0x85 ? 2 : ctl.length);
    if (r.wLength != expected) {
        c.reject(QStringLiteral("control %1 on unit %2: length %3, not %4")
                     .arg(r.selector)
                     .arg(r.unitId)
                     .arg(r.wLength)
                     .arg(expected));
        return -1;
    }
    if (!r.in) {
        // The bytes are copied because the request buffer belongs to the caller. A SET_CUR has
        // passed the length test, so the new value is as long as the old one.
        ctl.cur = QByteArray(reinterpret_cast<const char*>(r.data), r.wLength);
        return r.wLength;
    }
    QByteArray value;
    switch (r.bRequest) {
        case 0x81:
            value = ctl.cur;
            break;
        case 0x82:
            value = ctl.min;
            break;
        case 0x83:
            value = ctl.max;
            break;
        case 0x84:
            value = ctl.res;
            break;
        case 0x85:
            value = le(ctl.length, 2);
            break;
        case 0x86:
            value = QByteArray(1, char(ctl.info));
            break;
        case 0x87:
            value = ctl.def;
            break;
        default:
            c.reject(QStringLiteral("request 0x%1").arg(r.bRequest, 2, 16, QLatin1Char('0')));
            return -1;
    }
    // Bounded by both sizes, so neither the value nor the request buffer is overrun.
    std::memcpy(r.data, value.constData(), size_t(qMin<int>(value.size(), r.wLength)));
    return r.wLength;
}

}  // namespace

// The arguments of ctl are length, min, max, res, def and cur. Current and default may differ:
// brightness starts at -10 with a default of 0. Assigning by key puts an entry back to these
// values if it exists already.
void simDefaultControls(SimCommandState& s) {
    s.controls[{kCt, 0x0B}] = ctl(2, 100, 500, 1, 100, 100);  // zoom absolute
    s.controls[{kCt, 0x06}] = ctl(2, 0, 1023, 1, 0, 0);       // focus absolute
    s.controls[{kCt, 0x08}] = ctl(1, 0, 1, 1, 1, 1);          // focus auto
    s.controls[{kCt, 0x0D}] = pair32(-648000, -324000, 648000, 324000);
    SimStdControl rel;
    rel.length = 4;
    rel.min = QByteArray::fromHex("ff01ff01");
    rel.max = QByteArray::fromHex("010701c8");  // pan speed 7, tilt speed 200
    rel.res = QByteArray::fromHex("01010101");
    rel.def = QByteArray(4, '\0');
    rel.cur = QByteArray(4, '\0');
    s.controls[{kCt, 0x0E}] = rel;
    s.controls[{kPu, 0x05}] = ctl(1, 0, 3, 1, 1, 1);               // power-line frequency
    s.controls[{kPu, 0x02}] = ctl(2, -64, 64, 1, 0, -10);          // brightness
    s.controls[{kPu, 0x03}] = ctl(2, 0, 100, 1, 50, 50);           // contrast
    s.controls[{kPu, 0x13}] = ctl(1, 0, 1, 1, 0, 0);               // contrast auto
    s.controls[{kPu, 0x06}] = ctl(2, -180, 180, 1, 0, -20);        // hue
    s.controls[{kPu, 0x10}] = ctl(1, 0, 1, 1, 0, 0);               // hue auto
    s.controls[{kPu, 0x07}] = ctl(2, 0, 100, 1, 64, 60);           // saturation
    s.controls[{kPu, 0x08}] = ctl(2, 0, 7, 1, 3, 3);               // sharpness
    s.controls[{kPu, 0x0A}] = ctl(2, 2800, 6500, 10, 4600, 4600);  // white balance temperature
    s.controls[{kPu, 0x0B}] = ctl(1, 0, 1, 1, 1, 1);               // white balance auto
}

// Only the controls the camera's own descriptors advertise are there; the others are refused like unknown
// selectors.
void installStandardControlHandlers(SimCamera& camera) {
    std::vector<std::pair<int, uint8_t>> keys;
    // The keys are copied out under the lock, so the registration below neither holds it nor walks
    // the shared table.
    camera.withLock([&keys](SimCamera& c) {
        SimCommandState& s = c.ext<SimCommandState>();
        simDefaultControls(s);
        for (auto it = s.controls.begin(); it != s.controls.end();) {
            if (c.descriptors().advertises(it->first.first == kPu, it->first.second)) {
                keys.push_back(it->first);
                ++it;
            } else {
                // erase() returns the next entry; incrementing the erased iterator would be
                // undefined.
                it = s.controls.erase(it);
            }
        }
    });
    for (const auto& key : keys) {
        for (SimPersonality p : {SimPersonality::MainSystem, SimPersonality::UpgradeSystem}) {
            camera.setControlHandler(p, SimUnit(key.first), key.second, standardControl);
        }
    }
}

}  // namespace sim
}  // namespace zava
