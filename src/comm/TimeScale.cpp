/*
 * Keeps one process-wide factor in an atomic and multiplies waits by it, so a thread can read it
 * while another sets it.
 */
#include "comm/TimeScale.h"

#include "platform/Platform.h"

#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <cmath>

namespace zava {
namespace pc {

namespace {
std::atomic<double> g_scale{1.0};
}

double TimeScale::scale() {
    return g_scale.load(std::memory_order_relaxed);
}

void TimeScale::setScale(double scale) {
    // Written as a negation because NaN fails the comparison and so is replaced by 1.0 too.
    if (!(scale > 0.0) || !std::isfinite(scale)) {
        scale = 1.0;
    }
    g_scale.store(scale, std::memory_order_relaxed);
}

qint64 TimeScale::ms64(qint64 ms) {
    if (ms <= 0) {
        return ms;
    }
    const double s = scale();
    if (s == 1.0) {
        return ms;
    }
    // Rounds up: 5 ms at 0.3 becomes 2, not 1, and 3 ms at 0.01 becomes 1 rather than no wait.
    const double scaled = std::ceil(double(ms) * s);
    return scaled < 1.0 ? 1 : qint64(scaled);
}

int TimeScale::ms(int ms) {
    return int(qMin<qint64>(ms64(ms), INT_MAX));
}

void TimeScale::sleepMs(int ms) {
    const int t = TimeScale::ms(ms);
    if (t > 0) {
        QThread::msleep(static_cast<unsigned long>(t));
    }
}

void TimeScale::initFromEnvironment() {
    if (!platform::Platform::isSimulated()) {
        return;
    }
    bool ok = false;
    const double s = qEnvironmentVariable("QUORIX_TIME_SCALE").toDouble(&ok);
    if (ok) {
        setScale(s);
    }
}

}  // namespace pc
}  // namespace zava
