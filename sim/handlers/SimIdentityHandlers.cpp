#include "sim/SimCamera.h"
#include "sim/handlers/SimHandlers.h"

#include <functional>

namespace zava {
namespace sim {

namespace {

constexpr uint8_t kSystemSet = 8;

// Identity reads carry no payload; anything else is refused like a malformed request.
SimCamera::CommandHandler read(std::function<QByteArray(SimCamera&)> answer) {
    return [answer](SimCamera& c, const SimFrame& f) {
        if (!f.payload.isEmpty()) {
            c.reject(QStringLiteral("set 8 id 0x%1 with %2 payload bytes")
                         .arg(f.id, 3, 16, QLatin1Char('0'))
                         .arg(f.payload.size()));
            return SimReply::error(2);
        }
        return SimReply::ok(answer(c));
    };
}

void installIn(SimCamera& camera, SimPersonality p) {
    camera.setCommandHandler(p, kSystemSet, 0x010,
                             read([](SimCamera& c) { return simLe32Bytes(c.state().version); }));
    camera.setCommandHandler(p, kSystemSet, 0x060, read([](SimCamera& c) { return c.state().uuid; }));
    camera.setCommandHandler(p, kSystemSet, 0x063, read([](SimCamera& c) { return c.state().sn; }));
    camera.setCommandHandler(p, kSystemSet, 0x065, read([](SimCamera& c) { return c.state().deviceInfo(); }));
    // The upgrade request (0x061) belongs to the upgrade system (sim/upgrade).

    // Address change: the new address and the mode byte 3.
    camera.setCommandHandler(p, kSystemSet, 0x064, [](SimCamera& c, const SimFrame& f) {
        if (f.payload.size() != 5 || f.payload[4] != 3) {
            c.reject(QStringLiteral("address change payload %1").arg(QString::fromLatin1(f.payload.toHex())));
            return SimReply::error(2);
        }
        c.state().addressChanges.append(SimAddressChange{simLe32(f.payload, 0), uint8_t(f.payload[4])});
        return SimReply::ok();
    });

    // The upgrade indication goes to the camera module although it belongs to set 8; its payload is 1.
    camera.setCommandHandler(p, kSystemSet, 0x001, [](SimCamera& c, const SimFrame& f) {
        if (f.payload != QByteArray(1, 1)) {
            c.reject(QStringLiteral("indication payload %1").arg(QString::fromLatin1(f.payload.toHex())));
            return SimReply::error(2);
        }
        c.state().indications.append(f.payload);
        return SimReply::ok(QByteArray(1, '\0'));
    });

    camera.setCommandHandler(p, kSystemSet, 0x066, [](SimCamera& c, const SimFrame& f) {
        if (f.payload.isEmpty()) {
            c.reject(QStringLiteral("mode request without mode"));
            return SimReply::error(2);
        }
        c.state().modeRequests.append(uint8_t(f.payload[0]));
        return SimReply::ok(QByteArray(1, '\0'));
    });
}

}  // namespace

void installIdentityHandlers(SimCamera& camera) {
    // The transfer program is a bare file receiver: it speaks no framed commands.
    installIn(camera, SimPersonality::MainSystem);
    installIn(camera, SimPersonality::UpgradeSystem);
}

}  // namespace sim
}  // namespace zava
