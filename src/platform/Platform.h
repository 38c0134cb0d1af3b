#pragma once

#include <QString>

namespace zava {
namespace pc {
namespace platform {

class UsbBus;
class CaptureSystem;

// The backend the program talks to instead of the operating system, chosen once at start from
// QUORIX_PLATFORM: "linux" (the default) or "sim:FILE". Backends that live outside this library (the
// simulated camera) install themselves before anything asks for the bus.
class Platform {
public:
    Platform() = delete;

    // The bus of the installed backend. With nothing installed, installs the Linux backend first.
    static UsbBus& bus();
    // Null when the backend has no capture system.
    static CaptureSystem* capture();
    static QString backendName();

    // The caller keeps ownership of both and keeps them alive until uninstall() or the end of the process.
    static void install(const QString& name, UsbBus* bus, CaptureSystem* capture = nullptr);
    static void setCapture(CaptureSystem* capture);
    static void uninstall();
    static bool isInstalled();

    // The QUORIX_PLATFORM value, "linux" when unset or empty.
    static QString requestedBackend();
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
