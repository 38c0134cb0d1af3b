#pragma once

#include <QByteArray>

namespace zava {
namespace pc {

// One place for every fixed wait, sleep and time limit of the camera link, the device list and the upgrade
// worker. The scale is 1 in production; tests and the demo shorten time with it. Counts (polls, retries)
// are never scaled.
class TimeScale {
public:
    static double scale();
    static void setScale(double scale);

    // The wait of `ms` milliseconds under the current scale; a positive wait stays at least 1 ms.
    static int ms(int ms);
    static qint64 ms64(qint64 ms);

    // Blocks the calling thread for the scaled time.
    static void sleepMs(int ms);

    // Reads QUORIX_TIME_SCALE, honoured only while the simulated platform is installed, so a production
    // machine cannot be slowed down or sped up from the environment.
    static void initFromEnvironment();
};

}  // namespace pc
}  // namespace zava
