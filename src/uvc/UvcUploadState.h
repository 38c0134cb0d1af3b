#pragma once

#include "uvc/UvcRecords.h"

#include <QtGlobal>

#include <cstdint>

namespace zava {
namespace pc {

// The camera's upload state as both upload engines read it: the camera object's own and the upgrade's
// transfer service. The rest of the upgrade's blocks live with the upgrade worker.
namespace UpgradeBlocks {

constexpr uint8_t kUploadReceiving = 1;
constexpr uint8_t kUploadComplete = 2;

// A transfer state read while sending `length` bytes: false, with the cause logged, unless it is receiving or
// complete for that length. Also logs when done_seq has not moved since `lastDone`.
bool sendStateFits(const UpgradeFileUpState& state, qint64 length, uint32_t lastDone);

}  // namespace UpgradeBlocks

}  // namespace pc
}  // namespace zava
