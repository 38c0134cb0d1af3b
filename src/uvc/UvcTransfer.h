#pragma once

#include "platform/usb/UsbDevRequest.h"

namespace zava {
namespace pc {

// The control transfers the camera code makes. The class request codes are the platform layer's, defined
// once beside the request they fill; camera code names them through this header.
namespace uvcreq = platform::uvc;

// Every extension-unit control of the camera moves one block of this size, and a command frame fits in one.
constexpr int kXuBlockLen = 60;

}  // namespace pc
}  // namespace zava
