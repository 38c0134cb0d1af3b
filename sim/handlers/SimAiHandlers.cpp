/*
 * Answers the main system's framed commands for the AI module (set 3) and the gimbal module (set
 * 2). Every handler is registered through command(), which checks the payload length first, so the
 * handlers index their payload without checks of their own. Values are kept in SimCommandState or
 * the camera's own state, where the query commands pick them up.
 */
#include "sim/SimCamera.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/handlers/SimHandlers.h"

#include <cstring>

namespace zava {
namespace sim {

namespace {

constexpr int kAiStatusSize = 38;

float f32At(const QByteArray& b, int offset) {
    // The bits are copied with memcpy because reading them through a cast pointer would break the
    // aliasing rules. The bytes 00 00 80 3F give 0x3F800000, which is 1.0.
    const uint32_t bits = simLe32(b, offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

QByteArray f32Bytes(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return simLe32Bytes(bits);
}

QByteArray i16Bytes(int16_t v) {
    // The step through uint16_t stops sign extension, and left(2) keeps the low bytes: -2 becomes
    // 0x0000FFFE and goes out as FE FF.
    return simLe32Bytes(uint16_t(v)).left(2);
}

// Registers `fn` for a command whose payload must be exactly `size` bytes.
void command(SimCamera& camera, uint8_t set, uint16_t id, int size,
             std::function<SimReply(SimCamera&, SimCommandState&, const QByteArray&)> fn) {
    camera.setCommandHandler(SimPersonality::MainSystem, set, id,
                             [set, id, size, fn](SimCamera& c, const SimFrame& f) {
                                 // A wrong length is answered with error 2 before the handler
                                 // runs, so the state stays untouched.
                                 if (f.payload.size() != size) {
                                     c.reject(QStringLiteral("set %1 id 0x%2 payload %3 bytes")
                                                  .arg(set)
                                                  .arg(id, 3, 16, QLatin1Char('0'))
                                                  .arg(f.payload.size()));
                                     return SimReply::error(2);
                                 }
                                 return fn(c, c.ext<SimCommandState>(), f.payload);
                             });
}

}  // namespace

void installAiHandlers(SimCamera& camera) {
    // AI module (set 3).
    command(camera, 3, 0x023, 13,
            [](SimCamera&, SimCommandState&, const QByteArray&) { return SimReply::ok(); });
    command(camera, 3, 0x035, 16, [](SimCamera&, SimCommandState& s, const QByteArray& p) {
        // Four floats at offsets 0, 4, 8 and 12 fill the 16 bytes.
        for (int i = 0; i < 4; ++i) {
            s.bootPos[i] = f32At(p, 4 * i);
        }
        return SimReply::ok();
    });
    command(camera, 3, 0x036, 0, [](SimCamera&, SimCommandState& s, const QByteArray&) {
        // The answer is 20 bytes: four zero bytes, then the floats, so float i sits at 4 + 4 * i
        // here but at 4 * i in the 0x035 payload.
        QByteArray a(4, '\0');
        for (float f : s.bootPos) {
            a.append(f32Bytes(f));
        }
        return SimReply::ok(a);
    });
    command(camera, 3, 0x03A, 0, [](SimCamera&, SimCommandState& s, const QByteArray&) {
        ++s.bootPosTriggers;
        return SimReply::ok();
    });
    command(camera, 3, 0x051, 2, [](SimCamera&, SimCommandState& s, const QByteArray& p) {
        // The value is the second byte; the first is not looked at.
        s.aiEnabled = uint8_t(p[1]);
        return SimReply::ok();
    });
    command(camera, 3, 0x090, 2, [](SimCamera& c, SimCommandState& s, const QByteArray& p) {
        s.gestureIndividual.insert(uint8_t(p[0]), uint8_t(p[1]));
        // Type 0 is also copied to the camera's gestureControl, which the 0x092 status reports at
        // offset 30.
        if (p[0] == 0) {
            c.state().gestureControl = uint8_t(p[1]);
        }
        return SimReply::ok();
    });
    command(camera, 3, 0x091, 1, [](SimCamera&, SimCommandState& s, const QByteArray& p) {
        s.trackingMode = uint8_t(p[0]);
        return SimReply::ok();
    });
    command(camera, 3, 0x092, 0, [](SimCamera& c, SimCommandState& s, const QByteArray&) {
        QByteArray a(kAiStatusSize, '\0');
        a[30] = char(c.state().gestureControl);
        a[32] = char(s.trackingMode);
        // Replaces four bytes with four, at 33 to 36, so the size stays 38 and offset 37 keeps its
        // place. Offsets not written here stay zero.
        a.replace(33, 4, f32Bytes(s.gestureZoomFactor));
        a[37] = char(c.state().buttonSwitch);
        return SimReply::ok(a);
    });
    command(camera, 3, 0x093, 4, [](SimCamera&, SimCommandState& s, const QByteArray& p) {
        s.gestureZoomFactor = f32At(p, 0);
        return SimReply::ok();
    });
    command(camera, 3, 0x094, 1, [](SimCamera& c, SimCommandState&, const QByteArray& p) {
        c.state().buttonSwitch = uint8_t(p[0]);
        return SimReply::ok();
    });

    // Gimbal module (set 2).
    command(camera, 2, 0x001, 0, [](SimCamera&, SimCommandState& s, const QByteArray&) {
        return SimReply::ok(i16Bytes(s.attitude[0]) + i16Bytes(s.attitude[1]) + i16Bytes(s.attitude[2]));
    });
    // Acknowledged if the length fits; the attitude that 0x001 reports does not change.
    command(camera, 2, 0x004, 6,
            [](SimCamera&, SimCommandState&, const QByteArray&) { return SimReply::ok(); });
    command(camera, 2, 0x006, 12,
            [](SimCamera&, SimCommandState&, const QByteArray&) { return SimReply::ok(); });
    command(camera, 2, 0x022, 3, [](SimCamera&, SimCommandState& s, const QByteArray& p) {
        // Only the first of the three bytes is kept.
        s.gimbalLocked = uint8_t(p[0]);
        return SimReply::ok();
    });
}

}  // namespace sim
}  // namespace zava
