/*
 * Handles framed commands of set 1 for the main system: shell lines, factory reset, face focus and
 * zoom. Each handler checks the form of the payload, answers a bad one with error 2 and otherwise
 * records the result in the camera's state. Shell lines also pass through SimMainShell, and those
 * it does not know are refused.
 */
#include "sim/SimCamera.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/handlers/SimHandlers.h"
#include "sim/shell/SimMainShell.h"
#include "sim/upgrade/SimUpgradeState.h"

namespace zava {
namespace sim {

namespace {

// The shell lines the camera knows (the log copies and the old-camera road); their effect is modelled.
const char* const kPrepareLogLines[] = {"cp /app/private/LogFac* /log/ai/ -rf &",
                                        "cp /factory/*.json /log/ai/ &"};

SimReply shellLine(SimCamera& c, const SimFrame& f) {
    SimCommandState& s = c.ext<SimCommandState>();
    const QByteArray& p = f.payload;
    const int nul = p.indexOf('\0', 1);
    // The frame is 48 bytes: 0x14, the text, then zeros to the end. For "ls" the first zero is at
    // index 3 and the 45 bytes from there must all be zero. At least one zero is required, so the
    // text has at most 46 characters.
    if (p.size() != 48 || uint8_t(p[0]) != 0x14 || nul < 0 || p.mid(nul).count('\0') != p.size() - nul) {
        c.reject(QStringLiteral("shell frame %1").arg(QString::fromLatin1(p.toHex())));
        return SimReply::error(2);
    }
    const QString line = QString::fromLatin1(p.mid(1, nul - 1));
    if (!SimMainShell::run(c, line)) {
        c.ext<SimUpgradeState>().counters.unknownShellLines.append(line);
        c.reject(QStringLiteral("unknown shell line: %1").arg(line));
        return SimReply::error(2);
    }
    s.shellLines.append(line);
    if (line == QLatin1String(kPrepareLogLines[0]) || line == QLatin1String(kPrepareLogLines[1])) {
        // The current line is already in the list, so whichever of the two arrives second, in
        // either order, turns this true.
        s.logsPrepared = s.shellLines.contains(QLatin1String(kPrepareLogLines[0])) &&
                         s.shellLines.contains(QLatin1String(kPrepareLogLines[1]));
    }
    return SimReply::ok();
}

}  // namespace

void installCameraHandlers(SimCamera& camera) {
    const SimPersonality p = SimPersonality::MainSystem;
    camera.setCommandHandler(p, 1, 0x1CD, shellLine);
    camera.setCommandHandler(p, 1, 0x3C4, [](SimCamera& c, const SimFrame& f) {
        // The payload must be the single byte 1; any other value or length resets nothing.
        if (f.payload != QByteArray(1, '\x01')) {
            c.reject(QStringLiteral("factory reset payload"));
            return SimReply::error(2);
        }
        ++c.ext<SimCommandState>().factoryResets;
        return SimReply::ok();
    });
    camera.setCommandHandler(p, 1, 0x3D2, [](SimCamera& c, const SimFrame& f) {
        if (f.payload.size() != 1) {
            c.reject(QStringLiteral("face focus payload"));
            return SimReply::error(2);
        }
        c.state().faceFocus = uint8_t(f.payload[0]);
        return SimReply::ok();
    });
    camera.setCommandHandler(p, 1, 0x283, [](SimCamera& c, const SimFrame& f) {
        if (f.payload.size() != 6) {
            c.reject(QStringLiteral("zoom payload"));
            return SimReply::error(2);
        }
        // The value is a signed 32-bit number at offset 2, and the two bytes before it are not
        // checked: 00 00 64 00 00 00 records 100.
        c.ext<SimCommandState>().zoomCommands.append(int32_t(simLe32(f.payload, 2)));
        return SimReply::ok();
    });
}

}  // namespace sim
}  // namespace zava
