#pragma once

#include "sim/SimCamera.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace zava {
namespace sim {

// One standard control of the camera terminal or processing unit: its values as the wire carries them.
struct SimStdControl {
    uint8_t length = 0;
    uint8_t info = 0x03;  // GET and SET supported
    QByteArray min, max, res, def, cur;
};

// State of the camera's commands beyond identity: AI and gimbal module, camera settings, presets, the direct
// blocks and the standard controls. Kept per camera with SimCamera::ext<SimCommandState>().
struct SimCommandState {
    // AI module and gimbal, framed.
    uint8_t trackingMode = 0;
    uint8_t aiEnabled = 0;
    float gestureZoomFactor = 0.0f;
    float bootPos[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int bootPosTriggers = 0;
    int16_t attitude[3] = {0, 0, 0};
    uint8_t gimbalLocked = 0;
    QMap<int, uint8_t> gestureIndividual;  // gesture type -> on

    // Camera module, framed.
    int factoryResets = 0;
    bool logsPrepared = false;
    QStringList shellLines;  // texts of 1/0x1CD frames the camera recognised
    QList<int32_t> zoomCommands;

    // Direct blocks of the main system.
    uint8_t targetSelect = 0;
    uint8_t gestureFlag = 0;
    uint8_t gimbalLockFlag = 0;
    int gimbalResets = 0;
    QMap<uint8_t, QByteArray> settingItems;  // item -> value bytes
    QList<QByteArray> settingBlocks;         // every non-reset selector-6 block, as received
    QByteArray cameraStatus;                 // 60 bytes answered on selector 6
    QMap<uint8_t, QByteArray> presets;       // id -> record bytes (10 + name length)
    QList<uint8_t> presetTriggers;
    QByteArray presetAnswer;  // prepared by the last query, read by the next GET

    // A direct SET that succeeds but is not stored, once per selector.
    QMap<uint8_t, int> ignoreNextSet;

    // Blocks of the upgrade system's transfer primitives: last block written and the answer to reads.
    QMap<uint8_t, QByteArray> lastSetBlock;
    QMap<uint8_t, QByteArray> getAnswer;

    // The old selector-3 upload (start, header, data packets of 51 bytes, state).
    struct LegacyUpload {
        bool enabled = false;
        bool started = false;
        uint32_t length = 0;
        uint16_t packetSize = 0;
        QString name;
        QByteArray data;
        uint32_t doneSeq = 0;
        int stateReads = 0;
        int resendsTaken = 0;                  // packets taken that had been sent before
        QList<uint32_t> dropOnce;              // packets ignored the first time they come
        std::optional<uint32_t> reportLength;  // a length to report instead of the real one
        bool stuck = false;                    // never reports completion
        uint32_t highestSeen = 0;
    } legacy;

    // Standard controls by (unit, selector).
    std::map<std::pair<int, uint8_t>, SimStdControl> controls;
};

// The default standard controls: zoom 100..500, focus 0..1023, pan and tilt +-648000 arc-seconds, relative
// speeds 7 (pan) and 200 (tilt), power-line frequency, focus auto and the image controls.
void simDefaultControls(SimCommandState& s);

}  // namespace sim
}  // namespace zava
