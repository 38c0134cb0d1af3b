/*
 * Keeps the USB bus and capture system in use by the process in one record guarded by a mutex. A
 * backend gets there through install(), through installFromEnvironment(), or by default when bus()
 * finds none. The environment can ask for a simulated backend, whose installer must be registered
 * beforehand; otherwise the Linux one is installed.
 */
#include "platform/Platform.h"

#include "platform/linux/LinuxCaptureSystem.h"
#include "platform/linux/LinuxUsbBus.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

namespace zava {
namespace pc {
namespace platform {

namespace {

constexpr char kSimPrefix[] = "sim:";

struct Installed {
    QMutex mutex;
    QString name;
    UsbBus* bus = nullptr;
    CaptureSystem* capture = nullptr;
    Platform::SimulatedInstaller simulated = nullptr;
};

// Built on the first call, so it is ready even for callers that run during static initialisation.
Installed& installed() {
    static Installed s;
    return s;
}

// The caller holds the lock.
void installLinuxLocked(Installed& s) {
    // Never destroyed: threads may use the bus until the very end of the process.
    static LinuxUsbBus* linuxBus = new LinuxUsbBus;
    static LinuxCaptureSystem* linuxCapture = new LinuxCaptureSystem;
    const QString requested = Platform::requestedBackend();
    if (requested != QLatin1String("linux")) {
        qWarning() << "Platform" << requested << "is not available in this program: the Linux one is used";
    }
    s.name = QStringLiteral("linux");
    s.bus = linuxBus;
    s.capture = linuxCapture;
}

}  // namespace

UsbBus& Platform::bus() {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    if (!s.bus) {
        installLinuxLocked(s);
    }
    return *s.bus;
}

// Unlike bus(), this installs nothing, so the result is null until a capture system has been set.
CaptureSystem* Platform::capture() {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    return s.capture;
}

QString Platform::backendName() {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    return s.name;
}

bool Platform::isSimulated() {
    return backendName() == QLatin1String(kSimulatedBackend);
}

// The pointers are not owned: the previous pair is replaced without being deleted, and a reference
// obtained from bus() keeps pointing to the old bus.
void Platform::install(const QString& name, UsbBus* bus, CaptureSystem* capture) {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    s.name = name;
    s.bus = bus;
    s.capture = capture;
}

// Call it once a bus is installed: the default installation in bus() overwrites the capture system
// too.
void Platform::setCapture(CaptureSystem* capture) {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    s.capture = capture;
}

// The registered simulated installer stays, and the next bus() call installs the Linux backend
// again.
void Platform::uninstall() {
    install(QString(), nullptr, nullptr);
}

bool Platform::isInstalled() {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    return s.bus != nullptr;
}

void Platform::registerSimulated(SimulatedInstaller installer) {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    s.simulated = installer;
}

// For "sim:abc" the installer gets "abc": sizeof counts the terminating zero, so 5 - 1 = 4
// characters are cut. If no installer is registered or it returns false, the Linux backend
// replaces whatever is installed.
void Platform::installFromEnvironment() {
    const QString requested = requestedBackend();
    SimulatedInstaller simulated = nullptr;
    {
        Installed& s = installed();
        QMutexLocker lock(&s.mutex);
        simulated = s.simulated;
    }
    // The installer takes the lock itself through install().
    if (requested.startsWith(QLatin1String(kSimPrefix)) && simulated &&
        simulated(requested.mid(int(sizeof(kSimPrefix)) - 1))) {
        return;
    }
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    installLinuxLocked(s);
}

QString Platform::requestedBackend() {
    const QString value = qEnvironmentVariable("QUORIX_PLATFORM").trimmed();
    return value.isEmpty() ? QStringLiteral("linux") : value;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
