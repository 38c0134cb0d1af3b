#pragma once

#include <QString>

namespace zava {
namespace pc {
namespace platform {

class UsbBus;
class CaptureSystem;

// The backend the program talks to instead of the operating system, chosen once at start from
// QUORIX_PLATFORM: "linux" (the default) or "sim:FILE". This class is the only reader of that variable.
// Backends that live outside this library (the simulated camera) register an installer before the start.
class Platform {
public:
    Platform() = delete;

    // Installs the simulated backend with the cameras of the scenario FILE; false when nothing was installed.
    using SimulatedInstaller = bool (*)(const QString& scenarioFile);

    // The bus of the installed backend. With nothing installed, installs the Linux backend first.
    static UsbBus& bus();
    // Null when the backend has no capture system.
    static CaptureSystem* capture();
    static QString backendName();
    // Whether the simulated cameras are the installed backend.
    static bool isSimulated();

    // The caller keeps ownership of both and keeps them alive until uninstall() or the end of the process.
    static void install(const QString& name, UsbBus* bus, CaptureSystem* capture = nullptr);
    static void setCapture(CaptureSystem* capture);
    static void uninstall();
    static bool isInstalled();

    static void registerSimulated(SimulatedInstaller installer);
    // Installs the backend QUORIX_PLATFORM names: the registered simulated one for "sim:FILE", else Linux.
    static void installFromEnvironment();

    // The QUORIX_PLATFORM value, "linux" when unset or empty.
    static QString requestedBackend();
};

// The name the simulated backend installs itself under.
constexpr const char kSimulatedBackend[] = "sim";

}  // namespace platform
}  // namespace pc
}  // namespace zava
