/*
 * Lists what a capture node offers by walking three nested V4L2 enumerations: pixel formats, their
 * frame sizes, and the frame intervals of a size. Each walk raises an index until the ioctl fails,
 * which is taken as the end of the list. A discrete size yields one CaptureFormat, whose intervals
 * become durations through durationFromInterval().
 */
#include "platform/linux/V4l2Formats.h"

#include <QString>

#include <cstring>
#include <limits>
#include <linux/videodev2.h>
#include <numeric>

namespace zava {
namespace pc {
namespace platform {

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;  // UVC counts intervals in 100 ns
constexpr uint64_t kTickScale = 1000000;  // duration = kTickScale / (kTickScale * ticks-per-second / ticks)

uint32_t subTypeFor(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case V4L2_PIX_FMT_MJPEG:
            return kSubTypeMotionJpeg;
        case V4L2_PIX_FMT_YUYV:
            return kSubTypeYuvPacked422;
        default:
            // Other formats keep their own code, read in the same byte order.
            return fourCC(char(pixelFormat), char(pixelFormat >> 8), char(pixelFormat >> 16),
                          char(pixelFormat >> 24));
    }
}

// The result is empty when the first ioctl fails. A discrete interval becomes a range whose two
// ends are equal.
QList<FrameRateRange> rangesFor(V4l2Io& io, int fd, uint32_t pixelFormat, uint32_t width, uint32_t height) {
    QList<FrameRateRange> ranges;
    for (uint32_t i = 0;; ++i) {
        v4l2_frmivalenum iv;
        std::memset(&iv, 0, sizeof(iv));
        iv.index = i;
        iv.pixel_format = pixelFormat;
        iv.width = width;
        iv.height = height;
        if (xioctl(io, fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) {
            break;
        }
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const MediaTime d = durationFromInterval(iv.discrete.numerator, iv.discrete.denominator);
            ranges.append({d, d});
        } else {
            ranges.append({durationFromInterval(iv.stepwise.min.numerator, iv.stepwise.min.denominator),
                           durationFromInterval(iv.stepwise.max.numerator, iv.stepwise.max.denominator)});
            // A stepwise or continuous answer describes the whole span in one entry, so there is
            // no further index to ask for.
            break;
        }
    }
    return ranges;
}

}  // namespace

MediaTime durationFromInterval(uint32_t numerator, uint32_t denominator) {
    // A zero on either side has no usable duration; 0/0 marks it and keeps the divisions below
    // from dividing by zero.
    if (denominator == 0 || numerator == 0) {
        return MediaTime{0, 0};
    }
    // Adding half the divisor rounds to the nearest tick: 1/30 gives 20000030 / 60 = 333333. The
    // product stays within 64 bits even for the largest 32-bit numerator.
    const uint64_t ticks = (2 * kTicksPerSecond * numerator + denominator) / (2 * uint64_t(denominator));
    const uint64_t scaleTicks = kTickScale * kTicksPerSecond;
    const uint64_t timescale = ticks ? (2 * scaleTicks + ticks) / (2 * ticks) : 0;
    // The timescale must fit a positive int32. At 1/5000 s there are 2000 ticks and the timescale
    // would be 5000000000, so the reduced fraction 1/5000 is returned instead. Very long intervals
    // round to 0 and take the same path.
    if (timescale > 0 && timescale <= uint64_t(std::numeric_limits<int32_t>::max())) {
        return MediaTime{int64_t(kTickScale), int32_t(timescale)};
    }
    const uint32_t g = std::gcd(numerator, denominator);
    if (denominator / g > uint32_t(std::numeric_limits<int32_t>::max())) {
        return MediaTime{0, 0};
    }
    return MediaTime{int64_t(numerator / g), int32_t(denominator / g)};
}

// `keys` may be null. Otherwise one key is appended for each format, in the same order; the list
// is not cleared first, so indexes match only if it starts empty.
QList<CaptureFormat> enumerateFormats(V4l2Io& io, int fd, QList<V4l2FormatKey>* keys) {
    QList<CaptureFormat> formats;
    for (uint32_t f = 0;; ++f) {
        v4l2_fmtdesc desc;
        std::memset(&desc, 0, sizeof(desc));
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(io, fd, VIDIOC_ENUM_FMT, &desc) != 0) {
            break;
        }
        for (uint32_t s = 0;; ++s) {
            v4l2_frmsizeenum size;
            std::memset(&size, 0, sizeof(size));
            size.index = s;
            size.pixel_format = desc.pixelformat;
            // A size that is not discrete ends the list for this pixel format only; the outer loop
            // goes on to the next one.
            if (xioctl(io, fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0 ||
                size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
                break;
            }
            CaptureFormat format;
            format.mediaSubType = subTypeFor(desc.pixelformat);
            format.mediaType = kMediaTypeVideo;
            format.width = int(size.discrete.width);
            format.height = int(size.discrete.height);
            format.ranges = rangesFor(io, fd, desc.pixelformat, size.discrete.width, size.discrete.height);
            // The code's four bytes are read in place as text, with an explicit length because no
            // terminator follows them.
            format.description =
                QStringLiteral("%1 %2x%3")
                    .arg(QString::fromLatin1(reinterpret_cast<const char*>(&desc.pixelformat), 4))
                    .arg(format.width)
                    .arg(format.height);
            formats.append(format);
            if (keys) {
                keys->append({desc.pixelformat, size.discrete.width, size.discrete.height});
            }
        }
    }
    return formats;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
