#pragma once

#include "sim/SimCameraState.h"
#include "sim/upgrade/SimUpgradeState.h"

#include <QJsonObject>
#include <QString>

namespace zava {
namespace sim {

// The "upgrade" object of a scenario camera: what the camera has installed and its fault knobs.
//
// { "mainPackage": FILE, "ugsysPackage": FILE, "ugfs": FILE, "logArchive": FILE,
//   "files": { "/camera/path": FILE, ... },
//   "upgradeProgramVersionAfter": "1.1.25.1",
//   "upgradeDownMs", "installMs", "restartMs", "generateMs", "patchMs", "packMs": camera ms,
//   "ignoreUpgradeRequest", "strictOrder", "badLzma", "generateForever", "noFrames", "stuckAfterEnd",
//   "corruptPatchResult", "rejectRename", "emptyLog": true | false,
//   "dropPackets", "corruptPackets", "losePackets", "duplicatePackets", "reorderPackets": [k, ...],
//   "uploadState", "uploadFileLength", "fileLength", "packLength", "bspatchState", "lastPacketDelta",
//   "shortFrames": numbers, "fileName": text }
// FILEs are paths, read when the camera is made; relative ones from the working directory.
class SimUpgradeScenario {
public:
    SimUpgradeScenario() = delete;

    static bool read(const QJsonObject& o, SimUpgradeState* s, SimCameraState* camera, QString* error);
};

}  // namespace sim
}  // namespace zava
