#include "main/Startup.h"
#include "platform/Platform.h"
#include "sim/SimEnvironment.h"

int main(int argc, char** argv) {
    // The simulated cameras stay selectable at run time with QUORIX_PLATFORM=sim:FILE.
    zava::pc::platform::Platform::registerSimulated(&zava::sim::installScenario);
    return runApplication(argc, argv);
}
