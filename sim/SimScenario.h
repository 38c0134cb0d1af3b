#pragma once

#include "sim/SimCameraConfig.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace zava {
namespace sim {

// A scenario file: the cameras on the simulated bus at start.
//
// { "cameras": [ { "location": "0x01200000", "productId": "0x0001" (null: none), "vendorId", "name",
//   "personality": "main" | "upgrade" | "transfer", "version": "3.0.0.16", "uuid" (hex), "sn", "seqid" (hex),
//   "product", "branch", "platform", "build", "socver", "systype", "upgradeProgramVersion",
//   "openResult": "success" | "exclusive" | "failed", "interfaceNumber", "hasVideoControl",
//   "units": { "camera": 1, "processing": 5 (null: none), "extension": [6] },
//   "upgradeRequestDownMs", "rebootDownMs", "gestureControl", "buttonSwitch",
//   "faults": [ { "kind": "status", "value": 3, "set": 8, "id": "0x060", "times": 2 } ],
//   "transferFaults": [ { "kind": "fail", "direction": "set", "selector": 2, "skip": 4, "times": 1 } ],
//   "answerMode": "fifo" | "latestOnly" }, ... ] }
// Fault kinds are the SimFrameFault kinds with a lower-case first letter ("noAnswer", "badCrc16", ...).
//
// Keys this loader does not know stay in SimCameraConfig::extra for the handler files.
class SimScenario {
public:
    SimScenario() = delete;

    static std::optional<QList<SimCameraConfig>> parse(const QByteArray& json, QString* error);
    static std::optional<QList<SimCameraConfig>> load(const QString& path, QString* error);

    // "a.b.c.d" with parts 0..255, packed with a in the top byte; nullopt when malformed.
    static std::optional<uint32_t> parseVersion(const QString& text);
};

}  // namespace sim
}  // namespace zava
