#include "sim/SimEnvironment.h"

#include "platform/Platform.h"
#include "sim/SimDemoReport.h"
#include "sim/SimScenario.h"
#include "sim/SimTime.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/usb/SimUsbBus.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstdio>

namespace zava {
namespace sim {

namespace {

SimUsbBus* scenarioBus = nullptr;

// Runs as the application object goes away: the window and its jobs are gone, the bus is still alive.
void printDemoReport() {
    const QString package = qEnvironmentVariable("QUORIX_DEMO_REPORT");
    if (package.isEmpty() || !scenarioBus) {
        return;
    }
    const QByteArray text = demoReport(*scenarioBus, package).toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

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
    if (!scenarioBus && qEnvironmentVariableIsSet("QUORIX_DEMO_REPORT")) {
        qAddPostRoutine(printDemoReport);
    }
    scenarioBus = bus;
    return true;
}

}  // namespace sim
}  // namespace zava
