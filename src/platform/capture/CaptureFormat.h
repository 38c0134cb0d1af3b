/*
 * Describes what a capture device can deliver: pixel and media codes, frame size and the frame
 * durations allowed with them.
 */
#pragma once

#include "platform/capture/MediaTime.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace zava {
namespace pc {
namespace platform {

// Four-character codes as the capture formats name them.
constexpr uint32_t fourCC(char a, char b, char c, char d) {
    // Without the uint8_t casts a negative char would sign-extend over the higher bytes; 'dmb1'
    // gives 0x646D6231.
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint32_t(uint8_t(d));
}
constexpr uint32_t kSubTypeMotionJpeg = fourCC('d', 'm', 'b', '1');
constexpr uint32_t kSubTypeYuvPacked422 = fourCC('y', 'u', 'v', 's');
constexpr uint32_t kMediaTypeVideo = fourCC('v', 'i', 'd', 'e');
constexpr uint32_t kMediaTypeMuxed = fourCC('m', 'u', 'x', 'x');

struct FrameRateRange {
    // Durations invert rates: the minimum is the fastest rate, so 1/30 s to 1/5 s means 5 to 30
    // frames per second.
    MediaTime minFrameDuration;
    MediaTime maxFrameDuration;

    // Both ends are inclusive.
    bool contains(const MediaTime& d) const { return minFrameDuration <= d && d <= maxFrameDuration; }
};

struct CaptureFormat {
    uint32_t mediaSubType = 0;
    uint32_t mediaType = kMediaTypeVideo;
    int width = 0;
    int height = 0;
    QList<FrameRateRange> ranges;
    QString description;
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
