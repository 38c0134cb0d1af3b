// Runs the program from start to exit and closes its window as soon as the event loop runs.
#include <QApplication>
#include <QTimer>

#include "main/Startup.h"

namespace {

void armCloseTimer() {
    const int delay =
        qEnvironmentVariableIsSet("HARNESS_CLOSE_MS") ? qEnvironmentVariableIntValue("HARNESS_CLOSE_MS") : 50;
    QTimer::singleShot(delay, [] { QApplication::closeAllWindows(); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(armCloseTimer)

int main(int argc, char** argv) {
    const int code = runApplication(argc, argv);
    qDebug("after the application");
    return code;
}
