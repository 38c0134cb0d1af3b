#pragma once

#include <cstdint>

namespace zava {
namespace pc {
namespace platform {

// One class request on the default pipe, addressed to a unit of the video-control interface.
struct UsbDevRequest {
    uint8_t bmRequestType = 0;  // 0x21 class/interface/OUT, 0xA1 class/interface/IN
    uint8_t bRequest = 0;       // 0x01 SET_CUR, 0x81 GET_CUR, 0x82..0x87 GET_MIN..GET_DEF
    uint16_t wValue = 0;        // control selector << 8
    uint16_t wIndex = 0;        // unit id << 8 | interface number
    uint16_t wLength = 0;
    uint8_t* data = nullptr;  // wLength bytes: read for OUT, written for IN
};

namespace uvc {
constexpr uint8_t kRequestTypeSet = 0x21;
constexpr uint8_t kRequestTypeGet = 0xA1;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kGetLen = 0x85;
constexpr uint8_t kGetInfo = 0x86;
constexpr uint8_t kGetDef = 0x87;
}  // namespace uvc

}  // namespace platform
}  // namespace pc
}  // namespace zava
