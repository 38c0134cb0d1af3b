#pragma once

namespace zava {
namespace pc {

// Camera platforms, numbered like the rows of kPlatformType.
enum DevPlatformType {
    DEV_PLATFORM_HI3559A = 0,
    DEV_PLATFORM_HI3519A = 1,
    DEV_PLATFORM_HI3516DV300 = 2,
    DEV_PLATFORM_HI3516CV500 = 3,
    DEV_PLATFORM_SSC336Q = 4,
    DEV_PLATFORM_SSC339G = 5,
    DEV_PLATFORM_SSC359G = 6,
};

}  // namespace pc
}  // namespace zava
