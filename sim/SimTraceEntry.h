#pragma once

#include "sim/SimCameraState.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <cstdint>

namespace zava {
namespace sim {

// One exchange as the camera saw it.
struct SimTraceEntry {
    enum class Kind { Attach, Detach, Open, Close, Set, Get };

    qint64 index = 0;   // order of exchanges on this camera
    qint64 timeUs = 0;  // SimTime::nowUs()
    Qt::HANDLE thread = nullptr;
    Kind kind = Kind::Set;
    SimPersonality personality = SimPersonality::MainSystem;
    int generation = 0;

    // Control transfers.
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint8_t selector = 0;
    uint8_t unitId = 0;
    uint8_t interfaceNumber = 0;
    uint16_t wLength = 0;
    int result = 0;   // moved count or -1; for Open the OpenResult as int
    QByteArray data;  // bytes moved (SET: sent, GET: returned)

    // Command-channel frames (selector 2 of the command unit).
    bool framed = false;
    int frameCheck = -1;  // SimFrame::Check of the bytes
    uint16_t seq = 0;
    uint8_t flags = 0;
    uint8_t set = 0;
    uint16_t id = 0;

    QString note;  // what the camera made of it; rejections start with "rejected:"
};

// A command the camera took on the command channel.
struct SimCommandRecord {
    SimPersonality personality = SimPersonality::MainSystem;
    uint16_t seq = 0;
    uint8_t flags = 0;
    uint8_t addr = 0;
    uint8_t set = 0;
    uint16_t id = 0;
    QByteArray payload;
    bool answered = false;
    uint8_t status = 0;
};

}  // namespace sim
}  // namespace zava
