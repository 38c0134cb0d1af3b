/*
 * Registers the handler groups on a camera in one call and converts between payload bytes and
 * little-endian integers for them.
 */
#include "sim/handlers/SimHandlers.h"

#include "sim/upgrade/SimUpgradeSystem.h"

namespace zava {
namespace sim {

void installStandardHandlers(SimCamera& camera) {
    installIdentityHandlers(camera);
    installStatusHandlers(camera);
    installAiHandlers(camera);
    installCameraHandlers(camera);
    installDirectHandlers(camera);
    installStandardControlHandlers(camera);
    SimUpgradeSystem::install(camera);
}

namespace {

// Bytes beyond the payload read as 0.
uint32_t byteAt(const QByteArray& bytes, int at) {
    // The uint8_t cast keeps byte 0xFF at 255; a negative char would widen to 0xFFFFFFFF and
    // overwrite the neighbouring bytes in the OR.
    return at >= 0 && at < bytes.size() ? uint8_t(bytes[at]) : 0;
}

}  // namespace

uint32_t simLe32(const QByteArray& bytes, int offset) {
    return byteAt(bytes, offset) | byteAt(bytes, offset + 1) << 8 | byteAt(bytes, offset + 2) << 16 |
           byteAt(bytes, offset + 3) << 24;
}

uint16_t simLe16(const QByteArray& bytes, int offset) {
    return uint16_t(byteAt(bytes, offset) | byteAt(bytes, offset + 1) << 8);
}

QByteArray simLe32Bytes(uint32_t value) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The lowest byte goes first, so 0x0102 becomes 02 01 00 00.
        b[i] = char(value >> (8 * i));
    }
    return b;
}

}  // namespace sim
}  // namespace zava
