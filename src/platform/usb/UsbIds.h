#pragma once

#include <cstdint>

namespace zava {
namespace pc {
namespace platform {

// USB ids of the cameras this tool serves; the app, the simulated camera and the platform backends all
// take them from here. Until the maker's ids are known these are a test pair of the open-hardware vendor
// id 0x1209 (its product ids below 0x1000 are kept for testing), which no shipping device may carry; a
// real camera's ids go here (and into the udev rule in src/platform/linux/).
constexpr uint16_t kCamVendorId = 0x1209;
constexpr uint16_t kCamProductId = 0x0001;

}  // namespace platform
}  // namespace pc
}  // namespace zava
