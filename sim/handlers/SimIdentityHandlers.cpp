#include "sim/SimCamera.h"
#include "sim/handlers/SimHandlers.h"

namespace zava {
namespace sim {

namespace {

constexpr uint8_t kSystemSet = 8;

void installIn(SimCamera& camera, SimPersonality p) {
    camera.setCommandHandler(p, kSystemSet, 0x010, [](SimCamera& c, const SimFrame&) {
        return SimReply::ok(simLe32Bytes(c.state().version));
    });
    camera.setCommandHandler(p, kSystemSet, 0x060,
                             [](SimCamera& c, const SimFrame&) { return SimReply::ok(c.state().uuid); });
    camera.setCommandHandler(p, kSystemSet, 0x063,
                             [](SimCamera& c, const SimFrame&) { return SimReply::ok(c.state().sn); });
    camera.setCommandHandler(p, kSystemSet, 0x065, [](SimCamera& c, const SimFrame&) {
        return SimReply::ok(c.state().deviceInfo());
    });

    // Upgrade request: host address, port, mode. The camera leaves and comes back in its upgrade system.
    camera.setCommandHandler(p, kSystemSet, 0x061, [](SimCamera& c, const SimFrame& f) {
        if (f.payload.size() < 7) {
            c.reject(QStringLiteral("upgrade request of %1 bytes").arg(f.payload.size()));
            return SimReply::error(2);
        }
        SimUpgradeRequest r;
        r.hostAddress = simLe32(f.payload, 0);
        r.port = simLe16(f.payload, 4);
        r.mode = uint8_t(f.payload[6]);
        c.state().upgradeRequests.append(r);
        c.restartInto(SimPersonality::UpgradeSystem, c.state().upgradeRequestDownMs);
        return SimReply::ok();
    });

    camera.setCommandHandler(p, kSystemSet, 0x064, [](SimCamera& c, const SimFrame& f) {
        if (f.payload.size() < 5) {
            c.reject(QStringLiteral("address change of %1 bytes").arg(f.payload.size()));
            return SimReply::error(2);
        }
        c.state().addressChanges.append(SimAddressChange{simLe32(f.payload, 0), uint8_t(f.payload[4])});
        return SimReply::ok();
    });

    // The upgrade indication goes to the camera module although it belongs to set 8.
    camera.setCommandHandler(p, kSystemSet, 0x001, [](SimCamera& c, const SimFrame& f) {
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
