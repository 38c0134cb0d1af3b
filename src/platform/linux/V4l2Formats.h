#pragma once

#include "platform/capture/CaptureFormat.h"
#include "platform/linux/V4l2Io.h"

#include <QList>

namespace zava {
namespace pc {
namespace platform {

// A V4L2 frame interval (numerator / denominator seconds) as a frame duration. uvcvideo reduces the
// camera's 100 ns counts to a fraction (333333 to 1/30), so the count is recovered first, rounded, and the
// duration is 1000000 / round(1e13 / count): 333333 gives exactly 1000000/30000030 s, the duration a
// 30 fps camera reports elsewhere. Intervals too short or too long for that form keep their own fraction.
MediaTime durationFromInterval(uint32_t numerator, uint32_t denominator);

// The capture formats of a node: one per pixel format and discrete frame size, with one range per
// discrete interval or one for a stepwise span. MJPG is 'dmb1', YUYV 'yuvs'; frames pass on unconverted.
struct V4l2FormatKey {
    uint32_t pixelFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
QList<CaptureFormat> enumerateFormats(V4l2Io& io, int fd, QList<V4l2FormatKey>* keys);

}  // namespace platform
}  // namespace pc
}  // namespace zava
