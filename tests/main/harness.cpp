// Runs the program from start to exit and closes its window as soon as the event loop runs.
//
// With HARNESS_HOTPLUG set, it first starts the hot-plug thread (the placeholder window starts none) and
// closes the window once a camera is ready, so the camera is still attached when the program ends;
// HARNESS_CLOSE_MS is then the longest wait for it.
#include "main/Startup.h"
#include "platform/Platform.h"
#include "sim/SimEnvironment.h"
#include "uvc/UvcDevices.h"
#include "uvc/UvcHotplug.h"

#include <QApplication>
#include <QTimer>

namespace {

void closeAll() {
    QApplication::closeAllWindows();
}

void startHotplugThenClose(int limitMs) {
    zava::pc::UvcDevices& devices = zava::pc::UvcDevices::get();
    QObject::connect(&devices, &zava::pc::UvcDevices::devChanged, qApp, [](const QByteArray& sn, bool ready) {
        if (ready) {
            qInfo("harness: camera %s ready", sn.constData());
            closeAll();
        }
    });
    zava::pc::initMacDeviceNotification();
    QTimer::singleShot(limitMs, [] {
        qWarning("harness: no camera became ready");
        closeAll();
    });
}

void armCloseTimer() {
    const bool hotplug = qEnvironmentVariableIsSet("HARNESS_HOTPLUG");
    const int delay = qEnvironmentVariableIsSet("HARNESS_CLOSE_MS")
                          ? qEnvironmentVariableIntValue("HARNESS_CLOSE_MS")
                          : (hotplug ? 30000 : 50);
    if (hotplug) {
        QTimer::singleShot(0, [delay] { startHotplugThenClose(delay); });
    } else {
        QTimer::singleShot(delay, closeAll);
    }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(armCloseTimer)

int main(int argc, char** argv) {
    zava::pc::platform::Platform::registerSimulated(&zava::sim::installScenario);
    const int code = runApplication(argc, argv);
    qDebug("after the application");
    return code;
}
