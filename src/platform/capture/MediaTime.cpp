#include "platform/capture/MediaTime.h"

namespace zava {
namespace pc {
namespace platform {

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
    const bool aValid = a.timescale > 0;
    const bool bValid = b.timescale > 0;
    if (!aValid || !bValid) {
        return int(aValid) - int(bValid);
    }
    // 63 + 31 bits fit in 128: the cross products are exact.
    const __int128 lhs = static_cast<__int128>(a.value) * b.timescale;
    const __int128 rhs = static_cast<__int128>(b.value) * a.timescale;
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
