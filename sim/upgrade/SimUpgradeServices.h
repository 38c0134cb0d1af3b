#pragma once

// The upgrade system's handlers, one file per service; only SimUpgradeSystem.cpp registers them.

#include "sim/SimCamera.h"
#include "sim/upgrade/SimUpgradeState.h"

namespace zava {
namespace sim {
namespace upgrade {

constexpr int kBlock = SimCamera::kBlockSize;

// The state with its sessions reset when the camera came back since the last call. Under the camera lock.
SimUpgradeState& sync(SimCamera& c);
// False (and the request refused) unless it is one 60-byte SET_CUR or GET_CUR.
bool plainBlock(SimCamera& c, const SimControlRequest& r);
// An accepted RENAME whose install time has passed: the camera installs and leaves now, and the transfer
// that noticed it fails like any transfer to a camera that is going away.
bool leaving(SimCamera& c);
QByteArray blockOf(const SimControlRequest& r);
void answer(SimControlRequest& r, const QByteArray& bytes);
qint64 dueUs(int cameraMs);

int transferStart(SimCamera& c, SimControlRequest& r);  // selector 1
int transferData(SimCamera& c, SimControlRequest& r);   // selector 6 (GET: marker)
void resetTransfer(SimUpgradeState& s);                 // code 8
int download(SimCamera& c, SimControlRequest& r);       // selector 4
void stopStream(SimUpgradeState& s);
// Frames that went out as pictures (capture format and stream type apart) become one refusal per stream.
void reportPictures(SimCamera& c, SimUpgradeState& s);
int command(SimCamera& c, SimControlRequest& r);         // selector 5
int shell(SimCamera& c, SimControlRequest& r);           // selector 3
int programVersion(SimCamera& c, SimControlRequest& r);  // selector 7

}  // namespace upgrade
}  // namespace sim
}  // namespace zava
