#pragma once

#include <QString>

namespace zava {
namespace sim {

class SimUsbBus;

// Builds a simulated bus with the cameras of the scenario file and installs it as the platform;
// QUORIX_TIME_SCALE (when set) shortens the cameras' own delays too. The platform layer calls it for
// QUORIX_PLATFORM=sim:FILE once the program has registered it. Always installs (an unreadable scenario
// gives an empty bus and a warning) and returns true.
bool installScenario(const QString& path);

// Installs `bus` (kept alive by the caller) as the platform, with its capture system.
void installBus(SimUsbBus& bus);

}  // namespace sim
}  // namespace zava
