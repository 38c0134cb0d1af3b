#pragma once

#include <cstdint>

namespace zava {
namespace pc {
namespace platform {

// A duration as value / timescale seconds. Compared exactly: frame durations such as 1000000/30000030 s
// must never pass through floating point.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 1;

    // <0, 0, >0 like strcmp; a non-positive timescale counts as invalid and sorts first.
    static int compare(const MediaTime& a, const MediaTime& b);
};

inline bool operator<(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) < 0;
}
inline bool operator<=(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) <= 0;
}
inline bool operator>(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) > 0;
}
inline bool operator>=(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) >= 0;
}
inline bool operator==(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) == 0;
}
inline bool operator!=(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) != 0;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
