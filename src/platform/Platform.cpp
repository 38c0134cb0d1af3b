#include "platform/Platform.h"

#include "platform/usb/EmptyUsbBus.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

namespace zava {
namespace pc {
namespace platform {

namespace {

struct Installed {
    QMutex mutex;
    QString name;
    UsbBus* bus = nullptr;
    CaptureSystem* capture = nullptr;
};

Installed& installed() {
    static Installed s;
    return s;
}

UsbBus* defaultBus(QString* name) {
    static EmptyUsbBus emptyBus;
    const QString requested = Platform::requestedBackend();
    if (requested == QLatin1String("linux")) {
        qWarning() << "USB access on Linux is not available yet: no camera will be found";
    } else {
        qWarning() << "Platform" << requested << "is not available in this program: no camera will be found";
    }
    *name = QStringLiteral("linux");
    return &emptyBus;
}

}  // namespace

UsbBus& Platform::bus() {
    Installed& s = installed();
    QMutexLocker lock(&s.mutex);
    if (!s.bus) {
        s.bus = defaultBus(&s.name);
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

QString Platform::requestedBackend() {
    const QString value = qEnvironmentVariable("QUORIX_PLATFORM").trimmed();
    return value.isEmpty() ? QStringLiteral("linux") : value;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
