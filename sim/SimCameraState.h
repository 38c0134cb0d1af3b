#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

namespace zava {
namespace sim {

// What the camera is running; the same selector means different things in each.
enum class SimPersonality { MainSystem, UpgradeSystem, TransferProgram };

QString personalityName(SimPersonality personality);
std::optional<SimPersonality> personalityFromName(const QString& name);

struct SimUpgradeRequest {
    uint32_t hostAddress = 0;  // as sent, little-endian in the payload
    uint16_t port = 0;
    uint8_t mode = 0;
};

struct SimAddressChange {
    uint32_t address = 0;
    uint8_t mode = 0;
};

// The camera's lasting state: what it is, what it has installed, what it was asked to do. Survives restarts;
// handler files add what they need (or keep their own through SimCamera::ext()).
struct SimCameraState {
    SimPersonality personality = SimPersonality::MainSystem;
    int bootCount = 0;  // raised each time the camera comes back on the bus

    // Identity, answered as stored (tests put wrong sizes here to get wrong-sized answers).
    uint32_t version = 0x03000010;  // 3.0.0.16
    QByteArray uuid;                // 24 bytes
    QByteArray sn;                  // 14 ASCII bytes
    uint8_t productIndex = 2;
    uint8_t branchIndex = 0;
    uint8_t platformIndex = 5;
    uint8_t buildIndex = 0;
    QByteArray seqid;  // 24 bytes
    int8_t socver = 3;
    std::optional<int8_t> systypeOverride;  // unset: 1 in the main system, 2 in the upgrade system
    uint32_t upgradeProgramVersion = 0x01000002;

    // Module state reported by the status polls.
    uint8_t gestureControl = 0;  // AI short status, data byte 30
    uint8_t buttonSwitch = 0;    // AI short status, data byte 37
    uint8_t faceFocus = 0;
    uint8_t devRunStatus = 0;

    // Camera-side delays, in camera milliseconds; negative: never comes back.
    int upgradeRequestDownMs = 3000;
    int rebootDownMs = 5000;

    // Requests the camera took.
    QList<SimUpgradeRequest> upgradeRequests;
    QList<SimAddressChange> addressChanges;
    QList<QByteArray> indications;  // payloads of the upgrade indication
    QList<uint8_t> modeRequests;

    // The camera's file system; nothing here touches the host's.
    QMap<QString, QByteArray> files;

    int8_t systype() const;
    // The device-information answer: indices, version, seqid, systype, socver.
    QByteArray deviceInfo() const;

    // A consistent identity derived from the location, so several cameras differ.
    static SimCameraState forLocation(uint32_t location);
};

}  // namespace sim
}  // namespace zava
