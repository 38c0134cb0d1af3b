#pragma once

#include <QByteArray>

#include <cstdint>

namespace zava {
namespace sim {

class SimCamera;

// Each handler file offers one install function that registers its commands and controls on a camera;
// installStandardHandlers() calls them all and runs for every new camera. Add new files' functions there.
void installStandardHandlers(SimCamera& camera);

// Identity, upgrade request, address change, indication and mode of the system module (set 8).
void installIdentityHandlers(SimCamera& camera);
// The status polls answered without blocking the caller: AI short status, face focus, run status.
void installStatusHandlers(SimCamera& camera);
// AI and gimbal commands; camera-module commands; direct blocks; standard controls (Sim*Handlers.cpp).
void installAiHandlers(SimCamera& camera);
void installCameraHandlers(SimCamera& camera);
void installDirectHandlers(SimCamera& camera);
void installStandardControlHandlers(SimCamera& camera);

// Little-endian helpers for payloads.
uint32_t simLe32(const QByteArray& bytes, int offset);
uint16_t simLe16(const QByteArray& bytes, int offset);
QByteArray simLe32Bytes(uint32_t value);

}  // namespace sim
}  // namespace zava
