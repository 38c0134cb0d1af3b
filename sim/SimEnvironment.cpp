#include "sim/SimEnvironment.h"

#include "platform/Platform.h"
#include "sim/SimScenario.h"
#include "sim/SimTime.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/usb/SimUsbBus.h"

#include <QDebug>

namespace zava {
namespace sim {

void installBus(SimUsbBus& bus) {
    if (!bus.captureSystem()) {
        bus.setCaptureSystem(SimCaptureSystem::forBus(&bus));
    }
    zava::pc::platform::Platform::install(QLatin1String(zava::pc::platform::kSimulatedBackend), &bus,
                                          bus.captureSystem().get());
}

bool installScenario(const QString& path) {
    bool scaleOk = false;
    const double scale = qEnvironmentVariable("QUORIX_TIME_SCALE").toDouble(&scaleOk);
    if (scaleOk) {
        SimTime::setScale(scale);
    }

    // Never destroyed: the device list and its threads may use the bus until the very end of the process.
    static SimUsbBus* bus = new SimUsbBus;
    QString error;
    const auto cameras = SimScenario::load(path, &error);
    if (!cameras) {
        qWarning() << "Simulated cameras not loaded from" << path << ":" << error;
    } else {
        for (const SimCameraConfig& config : *cameras) {
            bus->plug(config);
        }
    }
    installBus(*bus);
    return true;
}

}  // namespace sim
}  // namespace zava
