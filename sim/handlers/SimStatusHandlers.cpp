/*
 * Answers the status polls of the main system straight from the camera state, with one request
 * that can also change the run status.
 */
#include "sim/SimCamera.h"
#include "sim/handlers/SimHandlers.h"

namespace zava {
namespace sim {

namespace {

constexpr int kAiShortStatusSize = 38;

}  // namespace

void installStatusHandlers(SimCamera& camera) {
    const SimPersonality p = SimPersonality::MainSystem;
    camera.setCommandHandler(p, 3, 0x092, [](SimCamera& c, const SimFrame&) {
        QByteArray status(kAiShortStatusSize, '\0');
        // The other 36 bytes stay 0.
        status[30] = char(c.state().gestureControl);
        status[37] = char(c.state().buttonSwitch);
        return SimReply::ok(status);
    });
    camera.setCommandHandler(p, 1, 0x1D2, [](SimCamera& c, const SimFrame&) {
        return SimReply::ok(QByteArray(1, char(c.state().faceFocus)));
    });
    // [0] 0 reads the run status, 1 sets it from [1].
    camera.setCommandHandler(p, 1, 0x3C2, [](SimCamera& c, const SimFrame& f) {
        // A read needs two bytes as well, and the size test comes first so that the indexing below
        // stays inside the payload.
        if (f.payload.size() < 2 || uint8_t(f.payload[0]) > 1) {
            c.reject(QStringLiteral("run status request %1").arg(QString::fromLatin1(f.payload.toHex())));
            return SimReply::error(2);
        }
        if (f.payload[0] == 1) {
            c.state().devRunStatus = uint8_t(f.payload[1]);
        }
        // A set falls through to here and answers with the value just stored.
        return SimReply::ok(QByteArray(1, char(c.state().devRunStatus)));
    });
}

}  // namespace sim
}  // namespace zava
