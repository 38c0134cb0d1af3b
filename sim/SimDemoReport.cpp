#include "sim/SimDemoReport.h"

#include "sim/SimCamera.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTextStream>

namespace zava {
namespace sim {

QString demoReport(const SimUsbBus& bus, const QString& packagePath) {
    QString out;
    QTextStream s(&out);
    QByteArray package;
    QFile f(packagePath);
    if (f.open(QIODevice::ReadOnly)) {
        package = f.readAll();
    }
    const auto cameras = bus.cameras();
    if (cameras.isEmpty()) {
        s << "No simulated cameras.\n";
    }
    for (const auto& camera : cameras) {
        const SimCameraState state = camera->stateSnapshot();
        const uint32_t v = state.version;
        s << "Simulated camera " << QString::fromLatin1(state.sn) << ": installed version " << (v >> 24)
          << '.' << ((v >> 16) & 0xFF) << '.' << ((v >> 8) & 0xFF) << '.' << (v & 0xFF) << ", build type "
          << state.buildIndex << ", started " << state.bootCount << " time(s)\n";
        bool equal = false;
        const QByteArray installed = SimUpgradeSystem::snapshot(*camera).mainPackage;
        equal = !package.isEmpty() && installed == package;
        s << "  installed package: " << installed.size() << " bytes, md5 "
          << QCryptographicHash::hash(installed, QCryptographicHash::Md5).toHex() << '\n';
        for (auto it = state.files.cbegin(); it != state.files.cend(); ++it) {
            const bool same = !package.isEmpty() && it.value() == package;
            equal = equal || same;
            s << "  " << it.key() << ": " << it.value().size() << " bytes, md5 "
              << QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex()
              << (same ? "  (equals the package)" : "") << '\n';
        }
        if (!package.isEmpty()) {
            s << "  installed image equals the package " << packagePath << ": " << (equal ? "yes" : "no")
              << '\n';
        }
    }
    return out;
}

}  // namespace sim
}  // namespace zava
