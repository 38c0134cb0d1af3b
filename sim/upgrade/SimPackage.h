#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace zava {
namespace sim {

// The camera's own reading of a firmware package: 256-byte headers with their CRC-32 at 252, module data
// where the module headers say, module 1 a camera sub-package ("AMAC"). Separate code from the system's
// package classes, so a fault in one does not cancel out against the same fault in the other.
struct SimModule {
    uint32_t id = 0;
    uint32_t size = 0;
    uint32_t offset = 0;       // from the start of the package (camera modules: of the sub-package)
    uint32_t pieceOffset = 0;  // patch head only: where the piece lies in the head
    uint32_t pieceLength = 0;
};

class SimPackage {
public:
    static constexpr uint32_t kMagic = 0xAB20EC98;
    static constexpr uint32_t kCameraMagic = 0x43414D41;
    static constexpr int kHeader = 256;
    static constexpr uint32_t kCameraModuleId = 1;

    // Every check a camera makes before it installs an image; false with the first failing one.
    static bool verify(const QByteArray& pkg, QString* why);

    // Header fields (the bytes are trusted as far as they reach; check with verify() first).
    static uint32_t version(const QByteArray& pkg) { return field(pkg, 48); }
    static uint32_t totalSize(const QByteArray& pkg) { return field(pkg, 8); }
    static QByteArray text(const QByteArray& pkg, int offset);
    // 0 release, 1 test, 2 debug, 3 any other status text.
    static int buildType(const QByteArray& pkg);

    // Module headers of a package (or of a patch head: it starts with the same header area).
    static std::optional<QList<SimModule>> modules(const QByteArray& pkg, QString* why);
    // Camera module headers of the sub-package starting at `at`.
    static std::optional<QList<SimModule>> cameraModules(const QByteArray& bytes, qint64 at, QString* why);

    // Exactly one module (id 1) whose camera sub-package holds only ids 0 and 7, or 0 and 10.
    static bool isUgsysShaped(const QByteArray& pkg);
    // The bytes of camera module `id` of an installed package; nullopt when it has none.
    static std::optional<QByteArray> cameraModule(const QByteArray& pkg, uint32_t id);

    // The camera's current image laid out like the package the head describes: zero bytes, the head's
    // header area, the head's whole non-camera modules and camera header area, and each camera module slot
    // filled with the installed module of that id (from `installed`, first match wins), cut or zero-padded.
    static bool imageFromHead(const QByteArray& head, const QList<QByteArray>& installed, QByteArray* image,
                              QString* why);

    static uint32_t field(const QByteArray& b, qint64 at);
};

}  // namespace sim
}  // namespace zava
