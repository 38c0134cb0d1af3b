#pragma once

#include "sim/SimCamera.h"
#include "sim/SimTraceEntry.h"
#include "support/AnswerReceiver.h"
#include "support/LogCapture.h"

#include <QList>

// Trace helpers.
inline QList<zava::sim::SimTraceEntry> transfers(const zava::sim::SimCamera& camera,
                                                 zava::sim::SimTraceEntry::Kind kind) {
    QList<zava::sim::SimTraceEntry> out;
    for (const auto& e : camera.trace()) {
        if (e.kind == kind) {
            out.append(e);
        }
    }
    return out;
}

inline int countKind(const zava::sim::SimCamera& camera, zava::sim::SimTraceEntry::Kind kind) {
    return transfers(camera, kind).size();
}
