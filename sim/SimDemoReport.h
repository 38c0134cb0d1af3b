#pragma once

#include <QString>

namespace zava {
namespace sim {

class SimUsbBus;

// What each simulated camera on `bus` holds, and whether its installed package or one of its files equals
// the package file `packagePath` byte for byte; then where the program put the log archives it exported
// (its data folder's "log" folder) and which camera file each equals. The demonstration prints it when the
// program ends.
QString demoReport(const SimUsbBus& bus, const QString& packagePath);

}  // namespace sim
}  // namespace zava
