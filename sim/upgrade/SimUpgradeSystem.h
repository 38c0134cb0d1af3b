#pragma once

#include "sim/SimTraceEntry.h"
#include "sim/upgrade/SimUpgradeState.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace zava {
namespace sim {

class SimCamera;

// What the end checks of an upgrade look at.
struct SimUpgradeSnapshot {
    SimPersonality personality = SimPersonality::MainSystem;
    QByteArray mainPackage;
    QByteArray ugsysPackage;
    QByteArray ugfs;
    uint32_t version = 0;
    uint8_t buildType = 0;  // the status index of the identity
    int8_t systype = 0;
    uint32_t upgradeProgramVersion = 0;
    QMap<QString, QByteArray> files;
    SimUpgradeCounters counters;
    QByteArray lastImage;
    bool lastImageDiffers = false;
    int bootCount = 0;
    // SETs on selectors 1 and 3 to 6 while the main system ran: upgrade blocks sent to the wrong system.
    int strayMainWrites = 0;
    QStringList scenarioErrors;
};

// The camera's upgrade system: the transfer service (selectors 1, 5 code 8, 6), the download service
// (selector 4 and the video stream), the upgrade commands and their state (selector 5), the shell lines
// (selector 3), the marker (selector 6 GET) and the upgrade-program version (selector 7), with the
// upgrade request (8/0x061) that leads there and the restarts that lead back.
//
// A scenario camera may carry an "upgrade" object (see SimUpgradeScenario.h).
class SimUpgradeSystem {
public:
    SimUpgradeSystem() = delete;

    static const QByteArray kUpgradeMarker;   // "010203.ZV_upgrade" with its NUL
    static const QByteArray kTransferMarker;  // "010203.ZV" with its NUL
    static constexpr uint8_t kCodeFormat1 = 1, kCodeFormat2 = 2, kCodeRename = 3, kCodeFreeSource = 4,
                             kCodeBspatch = 5, kCodeResetTrans = 8, kCodePackLog = 9, kCodeStreamType = 10;

    // Registers the handlers (replacing the plain upgrade-system registers) and reads the scenario's
    // "upgrade" object.
    static void install(SimCamera& camera);
    // The transfer program's service (selectors 1, 5 with codes 8, 1, 2, and 6, marker "010203.ZV"), for
    // the old-camera road: not part of the standard camera yet.
    static void installTransferProgram(SimCamera& camera);

    // Changes under the camera's lock: knobs, installed firmware, counters.
    static void modify(SimCamera& camera, const std::function<void(SimUpgradeState&)>& change);
    static SimUpgradeSnapshot snapshot(SimCamera& camera);
    // SETs on the extension unit `unitId`, selectors 1 and 3 to 6, while the main system ran.
    static int strayMainWrites(const QList<SimTraceEntry>& trace, uint8_t unitId);
};

}  // namespace sim
}  // namespace zava
