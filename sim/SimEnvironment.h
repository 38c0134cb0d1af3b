#pragma once

namespace zava {
namespace sim {

class SimUsbBus;

// With QUORIX_PLATFORM=sim:FILE, builds a simulated bus with the cameras of the scenario FILE and installs it
// as the platform; QUORIX_TIME_SCALE (when set) shortens the cameras' own delays too. Returns false, doing
// nothing, for any other platform. Call it first thing in main.
bool installFromEnvironment();

// Installs `bus` (kept alive by the caller) as the platform, with its capture system.
void installBus(SimUsbBus& bus);

}  // namespace sim
}  // namespace zava
