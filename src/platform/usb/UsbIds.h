#pragma once

#include <cstdint>

namespace zava {
namespace pc {
namespace platform {

// USB ids of the cameras this tool serves. Placeholders until the maker's ids are known; the app, the
// simulated camera and the platform backends all take them from here.
constexpr uint16_t kCamVendorId = 0x1d6b;
constexpr uint16_t kCamProductId = 0x0f01;

}  // namespace platform
}  // namespace pc
}  // namespace zava
