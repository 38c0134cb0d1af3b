/*
 * Keeps one time scale for the whole process, in an atomic so that threads can use it without a
 * lock, and a monotonic clock.
 */
#include "sim/SimTime.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace zava {
namespace sim {

namespace {
std::atomic<double> g_scale{1.0};
}

double SimTime::scale() {
    return g_scale.load();
}

void SimTime::setScale(double scale) {
    if (scale > 0 && std::isfinite(scale)) {
        g_scale.store(scale);
    }
}

// Rounds up: 25 ms at scale 0.1 gives 3. Zero and negative values return unscaled, and the cap
// keeps the cast within int.
int SimTime::ms(int cameraMs) {
    if (cameraMs <= 0) {
        return cameraMs;
    }
    const double scaled = std::ceil(cameraMs * scale());
    return scaled < 1 ? 1 : scaled > 1e9 ? 1000000000 : int(scaled);
}

qint64 SimTime::nowUs() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

}  // namespace sim
}  // namespace zava
