/*
 * Multiplies time limits by one process-wide factor, atomic so that threads may read it while
 * another sets it.
 */
#include "platform/http/NetTimeouts.h"

#include <QtGlobal>

#include <atomic>
#include <cmath>

namespace zava {
namespace pc {
namespace http {

namespace {
std::atomic<double> g_scale{1.0};
}

int NetTimeouts::ms(int ms) {
    if (ms <= 0) {
        return ms;
    }
    // At least 1, so a small scale cannot produce 0: 20 ms at 0.01 gives 1.
    return qMax(1, int(std::lround(ms * g_scale.load())));
}

double NetTimeouts::scale() {
    return g_scale.load();
}

void NetTimeouts::setScale(double scale) {
    g_scale.store(scale > 0 ? scale : 1.0);
}

}  // namespace http
}  // namespace pc
}  // namespace zava
