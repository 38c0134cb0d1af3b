#pragma once

#include <QtGlobal>

namespace zava {
namespace sim {

// The simulated camera's own clock scale (it links none of the system's libraries). Camera-side delays
// (restarts, blocked transfers, answer delays) are given in camera milliseconds and shortened by the scale.
class SimTime {
public:
    SimTime() = delete;

    static double scale();
    static void setScale(double scale);
    // The scaled duration; a positive duration stays at least 1 ms.
    static int ms(int cameraMs);
    // Microseconds on a monotonic clock since the first call in this process.
    static qint64 nowUs();
};

}  // namespace sim
}  // namespace zava
