#include "platform/Platform.h"

#include "platform/linux/EmptyUsbBus.h"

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

Installed& installed() {
    static Installed s;
    return s;
}

// The caller holds the lock.
void installLinuxLocked(Installed& s) {
    static EmptyUsbBus emptyBus;
    const QString requested = Platform::requestedBackend();
    if (requested == QLatin1String("linux")) {
        qWarning() << "USB access on Linux is not available yet: no camera will be found";
    } else {
        qWarning() << "Platform" << requested << "is not available in this program: no camera will be found";
    }
    s.name = QStringLiteral("linux");
    s.bus = &emptyBus;
    s.capture = nullptr;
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

void Platform::install(const QString& name, UsbBus* bus, CaptureSystem* capture) {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    s.name = name;
    s.bus = bus;
    s.capture = capture;
}

void Platform::setCapture(CaptureSystem* capture) {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    s.capture = capture;
}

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
