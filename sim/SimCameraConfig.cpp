/*
 * Pairs a bus location with the identity derived from it; other settings keep their defaults.
 */
#include "sim/SimCameraConfig.h"

namespace zava {
namespace sim {

SimCameraConfig SimCameraConfig::camera(uint32_t location) {
    SimCameraConfig config;
    config.location = location;
    config.state = SimCameraState::forLocation(location);
    return config;
}

}  // namespace sim
}  // namespace zava
