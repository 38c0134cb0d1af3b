/*
 * Connects the simulated upgrade system to a camera and holds the helpers its selector handlers
 * share. A control request passes through a wrapper that can record it or answer it from a
 * prepared block, and otherwise reaches the handler for its selector. State lives in one
 * SimUpgradeState kept with the camera; sync() clears its session part when the camera's
 * generation has changed. An accepted upgrade request restarts the camera into the upgrade system,
 * and leaving() restarts it again once an install is due. modify() and snapshot() change and read
 * the state under the camera's lock.
 */
#include "sim/upgrade/SimUpgradeSystem.h"

#include "sim/SimCamera.h"
#include "sim/SimTime.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/upgrade/SimBytes.h"
#include "sim/upgrade/SimUpgradeScenario.h"
#include "sim/upgrade/SimUpgradeServices.h"

#include <cstring>

namespace zava {
namespace sim {

// The explicit length counts 17 characters plus the NUL; without it QByteArray would stop before
// the terminator and the marker would be one byte short.
const QByteArray SimUpgradeSystem::kUpgradeMarker("010203.ZV_upgrade", 18);
const QByteArray SimUpgradeSystem::kTransferMarker("010203.ZV", 10);

namespace upgrade {

// Call this before using session state. A changed generation means the camera was attached anew,
// so a half-done transfer, a pending leave or a pack from the earlier session must not carry over.
// Knobs, counters and the installed packages are left alone, because they outlive a restart.
SimUpgradeState& sync(SimCamera& c) {
    SimUpgradeState& s = c.ext<SimUpgradeState>();
    reportPictures(c, s);
    const int generation = c.generation();
    if (s.generation != generation) {
        stopStream(s);
        s.generation = generation;
        resetTransfer(s);
        s.download = SimUpgradeState::Download();
        s.lastCode = 0;
        s.streamType.reset();
        s.transferReset = false;
        s.freed = false;
        s.patch = SimUpgradeState::Patch();
        s.pack = SimUpgradeState::Pack();
        s.leave = SimUpgradeState::Leave();
    }
    return s;
}

// Accepts just SET_CUR (0x01) and GET_CUR (0x81) with exactly kBlock bytes. The handlers rely on
// this length check before they call blockOf() or answer().
bool plainBlock(SimCamera& c, const SimControlRequest& r) {
    if (r.wLength != kBlock || (r.bRequest != 0x01 && r.bRequest != 0x81)) {
        c.reject(QStringLiteral("upgrade selector %1: request 0x%2 length %3")
                     .arg(r.selector)
                     .arg(r.bRequest, 2, 16, QLatin1Char('0'))
                     .arg(r.wLength));
        return false;
    }
    return true;
}

// Carries out a scheduled restart. No timer runs here: the due time is checked when a request
// comes in, and that request sets off the restart. On true the camera is already going away, so
// the caller must fail the request.
bool leaving(SimCamera& c) {
    SimUpgradeState& s = sync(c);
    SimUpgradeState::Leave& l = s.leave;
    if (!l.pending || SimTime::nowUs() < l.atUs) {
        return false;
    }
    // Cleared before the restart so that the same install is not applied twice.
    l.pending = false;
    SimCameraState& cs = c.state();
    if (l.toMain) {
        // The new image becomes visible as installed only now, together with its version, and not
        // at the moment the install was scheduled.
        s.mainPackage = l.image;
        cs.version = l.version;
        cs.buildIndex = l.buildType;
    } else {
        s.ugsysPackage = l.image;
        cs.upgradeProgramVersion = s.knobs.upgradeProgramVersionAfter;
    }
    ++s.counters.upgradeRestarts;
    stopStream(s);
    c.note(QStringLiteral("installed; the camera leaves the bus"));
    c.restartInto(l.toMain ? SimPersonality::MainSystem : SimPersonality::UpgradeSystem, s.knobs.restartMs);
    return true;
}

// Copies kBlock bytes out of the request, so r.data must hold at least that many.
QByteArray blockOf(const SimControlRequest& r) {
    return QByteArray(reinterpret_cast<const char*>(r.data), kBlock);
}

// Zeroes the block first, so a short answer is padded and no bytes of the caller's buffer show
// through; a longer one is cut at kBlock.
void answer(SimControlRequest& r, const QByteArray& bytes) {
    std::memset(r.data, 0, kBlock);
    std::memcpy(r.data, bytes.constData(), size_t(qMin(bytes.size(), kBlock)));
}

// A negative delay counts as zero. The cast comes before the multiplication because 32 bits would
// overflow from about 2,147 seconds on.
qint64 dueUs(int cameraMs) {
    return SimTime::nowUs() + qint64(SimTime::ms(qMax(0, cameraMs))) * 1000;
}

namespace {

// 8/0x061: host address, port, mode (3, or 0 from a host in its upgrading mode).
SimReply upgradeRequest(SimCamera& c, const SimFrame& f) {
    if (f.payload.size() != 7 || (f.payload[6] != 0 && f.payload[6] != 3)) {
        c.reject(QStringLiteral("upgrade request payload %1").arg(QString::fromLatin1(f.payload.toHex())));
        return SimReply::error(2);
    }
    SimUpgradeRequest r;
    r.hostAddress = le32At(f.payload, 0);
    r.port = le16At(f.payload, 4);
    r.mode = uint8_t(f.payload[6]);
    // Recorded before the knob is looked at, so a request that is then ignored still shows up in
    // the state.
    c.state().upgradeRequests.append(r);
    const SimUpgradeKnobs& k = c.ext<SimUpgradeState>().knobs;
    if (k.ignoreUpgradeRequest) {
        c.note(QStringLiteral("fault: upgrade request ignored"));
        return SimReply::ok();
    }
    // A knob value of -2 selects the down time from the camera state; other values are passed on
    // as they are.
    c.restartInto(SimPersonality::UpgradeSystem,
                  k.upgradeDownMs == -2 ? c.state().upgradeRequestDownMs : k.upgradeDownMs);
    return SimReply::ok();
}

// Every block written is kept, and a block prepared for a selector answers its reads instead of the
// service: link tests look at single primitives this way without driving a whole session.
SimCamera::ControlHandler withRegisters(SimCamera::ControlHandler handler) {
    return [handler](SimCamera& c, SimControlRequest& r) {
        if (r.wLength == kBlock && r.data) {
            SimCommandState& regs = c.ext<SimCommandState>();
            if (!r.in) {
                // A recorded SET still goes on to the handler below. A prepared GET does not, so
                // it also skips the handler's own checks, including leaving().
                regs.lastSetBlock.insert(r.selector, blockOf(r));
            } else if (regs.getAnswer.contains(r.selector)) {
                answer(r, regs.getAnswer.value(r.selector));
                return kBlock;
            }
        }
        return handler(c, r);
    };
}

}  // namespace
}  // namespace upgrade

void SimUpgradeSystem::install(SimCamera& camera) {
    using namespace upgrade;
    const SimUnit xu = SimUnit::ExtensionUnit;
    const SimPersonality up = SimPersonality::UpgradeSystem;
    camera.setControlHandler(up, xu, 1, withRegisters(transferStart));
    camera.setControlHandler(up, xu, 3, withRegisters(shell));
    camera.setControlHandler(up, xu, 4, withRegisters(download));
    camera.setControlHandler(up, xu, 5, withRegisters(command));
    camera.setControlHandler(up, xu, 6, withRegisters(transferData));
    camera.setControlHandler(up, xu, 7, withRegisters(programVersion));
    camera.setCommandHandler(SimPersonality::MainSystem, 8, 0x061, upgradeRequest);
    camera.setCommandHandler(up, 8, 0x061, upgradeRequest);

    const QJsonObject scenario = camera.extra().value(QStringLiteral("upgrade")).toObject();
    // A scenario that cannot be read does not undo the installation: the handlers stay, and the
    // error is kept for snapshot() to report.
    camera.withLock([&scenario](SimCamera& c) {
        SimUpgradeState& s = c.ext<SimUpgradeState>();
        QString error;
        if (!scenario.isEmpty() && !SimUpgradeScenario::read(scenario, &s, &c.state(), &error)) {
            s.scenarioErrors.append(error);
            c.reject(QStringLiteral("scenario: %1").arg(error));
        }
    });
}

void SimUpgradeSystem::installTransferProgram(SimCamera& camera) {
    using namespace upgrade;
    const SimUnit xu = SimUnit::ExtensionUnit;
    const SimPersonality tp = SimPersonality::TransferProgram;
    // Registered without withRegisters(), so blocks are not recorded and prepared answers have no
    // effect in this personality.
    camera.setControlHandler(tp, xu, 1, transferStart);
    camera.setControlHandler(tp, xu, 5, command);
    camera.setControlHandler(tp, xu, 6, transferData);
}

void SimUpgradeSystem::modify(SimCamera& camera, const std::function<void(SimUpgradeState&)>& change) {
    camera.withLock([&change](SimCamera& c) {
        SimUpgradeState& s = c.ext<SimUpgradeState>();
        change(s);
        // A running download follows the knobs from its next frame on.
        std::lock_guard<std::mutex> lock(s.stream->mutex);
        // The stream has its own copy of the knobs under its own mutex. The lock order is camera,
        // then stream; code that holds the stream mutex must not wait for the camera's lock.
        s.stream->knobs = s.knobs;
    });
}

SimUpgradeSnapshot SimUpgradeSystem::snapshot(SimCamera& camera) {
    SimUpgradeSnapshot snap;
    camera.withLock([&snap](SimCamera& c) {
        SimUpgradeState& s = c.ext<SimUpgradeState>();
        // Uses reportPictures() and not sync(), so taking a snapshot does not reset a session.
        upgrade::reportPictures(c, s);
        const SimCameraState& cs = c.state();
        snap.personality = cs.personality;
        snap.mainPackage = s.mainPackage;
        snap.ugsysPackage = s.ugsysPackage;
        snap.ugfs = s.ugfs;
        snap.version = cs.version;
        snap.buildType = cs.buildIndex;
        snap.systype = cs.systype();
        snap.upgradeProgramVersion = cs.upgradeProgramVersion;
        snap.files = cs.files;
        snap.counters = s.counters;
        snap.lastImage = s.lastImage;
        snap.lastImageDiffers = s.lastImageDiffers;
        snap.bootCount = cs.bootCount;
        snap.scenarioErrors = s.scenarioErrors;
    });
    // Read after the lock is released, so the trace may already hold requests newer than the
    // fields above.
    snap.strayMainWrites = strayMainWrites(camera.trace(), camera.descriptors().commandUnitId());
    return snap;
}

int SimUpgradeSystem::strayMainWrites(const QList<SimTraceEntry>& trace, uint8_t unitId) {
    int count = 0;
    for (const SimTraceEntry& e : trace) {
        // A SET on selector 4 counts, for example, while a GET on it, a SET on selector 7 or one
        // on the command selector does not.
        if (e.kind == SimTraceEntry::Kind::Set && e.personality == SimPersonality::MainSystem &&
            e.unitId == unitId && e.bRequest == 0x01 && e.selector != SimCamera::kCommandSelector &&
            e.selector >= 1 && e.selector <= 6) {
            ++count;
        }
    }
    return count;
}

}  // namespace sim
}  // namespace zava
