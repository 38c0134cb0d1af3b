#pragma once

#include "platform/linux/V4l2Io.h"
#include "platform/usb/UsbDevRequest.h"

namespace zava {
namespace pc {
namespace platform {

enum class StandardUnit { CameraTerminal, ProcessingUnit };

// A camera-terminal or processing-unit class request carried out with the V4L2 controls that uvcvideo
// maps onto the same UVC controls, in UVC's byte layout both ways: GET_CUR and SET_CUR through the
// extended-control ioctls, GET_MIN/MAX/RES/DEF from the control's query (minimum, maximum, step,
// default), GET_INFO from its flags, GET_LEN from the control's length. The driver clamps out-of-range
// values instead of refusing them. Returns wLength, or -1 (with a log line) for a failed ioctl or a
// control without a V4L2 counterpart.
int v4l2ControlRequest(V4l2Io& io, int fd, StandardUnit unit, const UsbDevRequest& request);

}  // namespace platform
}  // namespace pc
}  // namespace zava
