#pragma once

#include "comm/TimeScale.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimFaults.h"
#include "sim/SimTime.h"
#include "sim/SimTraceEntry.h"
#include "sim/usb/SimUsbBus.h"
#include "support/AnswerReceiver.h"
#include "support/LogCapture.h"
#include "uvc/ProtocolMsg.h"
#include "uvc/UvcLink.h"

#include <QByteArray>
#include <QList>

#include <future>
#include <memory>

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

// The SETs on the command selector.
inline QList<zava::sim::SimTraceEntry> framedSets(const zava::sim::SimCamera& camera) {
    QList<zava::sim::SimTraceEntry> out;
    for (const auto& e : transfers(camera, zava::sim::SimTraceEntry::Kind::Set)) {
        if (e.selector == zava::pc::UvcLink::kCommandSelector) {
            out.append(e);
        }
    }
    return out;
}

// A request frame to the module of its command set.
inline zava::pc::ProtocolMsg::FrmPacket request(int set, uint16_t id, int length = 12) {
    zava::pc::ProtocolMsg::FrmPacket f;
    f.addr = uint8_t(0xE0 | (set == 8 && id == 0x001 ? 1 : set));
    f.setCmd(set, id);
    f.setLength(length);
    return f;
}

inline zava::sim::SimFrameFault fault(zava::sim::SimFrameFault::Kind kind, int value = 0, int times = -1) {
    zava::sim::SimFrameFault f;
    f.kind = kind;
    f.value = value;
    f.times = times;
    return f;
}

// A blocking version request on a helper thread, for tests that drive the device thread's cycles.
template <class Sender>
std::future<zava::pc::UvcLink::ErrorType> versionRequestInBackground(Sender& sender, QByteArray& answer) {
    return std::async(std::launch::async, [&sender, &answer] {
        zava::pc::ProtocolMsg::FrmPacket frame = request(8, 0x010);
        return sender.sendMsgSync(frame, answer);
    });
}

// A fresh simulated bus with one camera for every test function, time shortened for the link's waits.
struct SimBusFixture {
    // Half time: a blocking request waits 500 ms before its resend, wide enough for a round trip on a loaded
    // machine under the sanitizers, so that a test sees a resend or a time-out only where it asks for one.
    static constexpr double kLinkScale = 0.5;

    std::unique_ptr<zava::sim::SimUsbBus> bus;
    std::shared_ptr<zava::sim::SimCamera> cam;

    static void shortenTime() {
        zava::pc::TimeScale::setScale(kLinkScale);
        zava::sim::SimTime::setScale(0.05);
    }
    // False when the camera could not be plugged.
    bool plugCamera(uint32_t location) {
        zava::pc::TimeScale::setScale(kLinkScale);
        bus = std::make_unique<zava::sim::SimUsbBus>();
        cam = bus->plug(zava::sim::SimCameraConfig::camera(location));
        return cam != nullptr;
    }
    void unplugAll() {
        cam.reset();
        bus.reset();
    }
};
