#pragma once

// A camera object opened on a simulated camera, identity read, with time shortened.

#include "comm/TimeScale.h"
#include "platform/Platform.h"
#include "sim/SimCamera.h"
#include "sim/SimTime.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/usb/SimUsbBus.h"
#include "uvc/UvcDevice.h"

#include <QtTest>

#include <functional>
#include <memory>

namespace uvccmdtest {

using zava::pc::TimeScale;
using zava::pc::UvcDevice;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimCommandRecord;
using zava::sim::SimCommandState;
using zava::sim::SimTraceEntry;
using zava::sim::SimUsbBus;

constexpr uint32_t kLocation = 0x01200000;
// Waits of the link at a fifth: a blocking request still has 200 ms before its resend.
constexpr double kScale = 0.2;

struct CamFixture {
    SimUsbBus bus;
    std::shared_ptr<SimCamera> cam;
    std::unique_ptr<UvcDevice> dev;
    std::function<void(SimCameraConfig&)> tweak;  // applied to the camera before it is plugged

    // Non-default extension-unit id and interface number, so hard-coded ids show.
    static SimCameraConfig config(
        int8_t systype = 1, zava::sim::SimPersonality personality = zava::sim::SimPersonality::MainSystem) {
        SimCameraConfig c = SimCameraConfig::camera(kLocation);
        c.state.personality = personality;
        c.interfaceNumber = 1;
        c.descriptors.extensionUnitIds = {3, 4};
        if (systype != 1) {
            c.state.systypeOverride = systype;
        }
        return c;
    }

    bool start(int8_t systype = 1, bool init = true,
               zava::sim::SimPersonality personality = zava::sim::SimPersonality::MainSystem,
               double scale = kScale) {
        // The identity is read at a scale that tolerates a loaded machine; `scale` applies afterwards.
        TimeScale::setScale(kScale);
        zava::sim::SimTime::setScale(kScale);
        SimCameraConfig c = config(systype, personality);
        if (tweak) {
            tweak(c);
        }
        cam = bus.plug(c);
        if (!cam) {
            return false;
        }
        dev = std::make_unique<UvcDevice>(bus.service(kLocation), UvcDevice::DevModeUvc);
        if (dev->open() != 0) {
            return false;
        }
        if (init && !dev->initDev()) {
            return false;
        }
        TimeScale::setScale(scale);
        zava::sim::SimTime::setScale(scale);
        cam->clearTrace();
        return true;
    }

    ~CamFixture() {
        dev.reset();
        TimeScale::setScale(1.0);
        zava::sim::SimTime::setScale(1.0);
    }

    // SET transfers the camera saw since the last clearTrace().
    int sets() const {
        int n = 0;
        for (const SimTraceEntry& e : cam->trace()) {
            n += e.kind == SimTraceEntry::Kind::Set;
        }
        return n;
    }

    // SET and GET transfers of any selector.
    int exchanges() const {
        int n = 0;
        for (const SimTraceEntry& e : cam->trace()) {
            n += e.kind == SimTraceEntry::Kind::Set || e.kind == SimTraceEntry::Kind::Get;
        }
        return n;
    }

    QList<SimTraceEntry> transfers(uint8_t selector) const {
        QList<SimTraceEntry> out;
        for (const SimTraceEntry& e : cam->trace()) {
            if ((e.kind == SimTraceEntry::Kind::Set || e.kind == SimTraceEntry::Kind::Get) &&
                e.selector == selector) {
                out.append(e);
            }
        }
        return out;
    }

    // The commands the camera took, waiting until `count` have arrived.
    QList<SimCommandRecord> commandsAfter(int count, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (cam->commands().size() < count && t.elapsed() < timeoutMs) {
            QTest::qWait(5);
        }
        return cam->commands();
    }

    template <class Fn>
    auto state(Fn fn) {
        decltype(fn(std::declval<SimCommandState&>())) out{};
        cam->withLock([&](SimCamera& c) { out = fn(c.ext<SimCommandState>()); });
        return out;
    }
    template <class Fn>
    void modify(Fn fn) {
        cam->withLock([&](SimCamera& c) { fn(c.ext<SimCommandState>()); });
    }
};

}  // namespace uvccmdtest
