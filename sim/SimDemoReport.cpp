/*
 * Writes a text summary of the simulated cameras: version, start count, installed package and
 * stored files with their sizes and MD5 sums, and how these compare with a package file on the
 * host. A second part goes the other way, from the archives in the log folder back to a camera
 * file with the same bytes. Both comparisons use the full contents; the MD5 sums are only printed.
 */
#include "sim/SimDemoReport.h"

#include "sim/SimCamera.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

namespace zava {
namespace sim {

namespace {

// Returns an empty array both for an empty file and for one that cannot be opened, so callers
// cannot tell the two apart.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The archives the program exported into its data folder, each with the camera file it equals.
void reportExportedLogs(QTextStream& s, const SimUsbBus& bus, const QString& logDir) {
    const QDir dir(logDir);
    const QStringList names = dir.entryList({QStringLiteral("*zava_log_*.tar.gz")}, QDir::Files, QDir::Name);
    if (names.isEmpty()) {
        s << "No exported log archive in " << QDir::toNativeSeparators(dir.absolutePath()) << '\n';
        return;
    }
    for (const QString& name : names) {
        const QString path = dir.absoluteFilePath(name);
        const QByteArray bytes = readFile(path);
        QString source;
        for (const auto& camera : bus.cameras()) {
            const SimCameraState state = camera->stateSnapshot();
            // The first match wins, in camera order and then path order: once source is set, this
            // condition also ends the loop at once for the later cameras.
            for (auto it = state.files.cbegin(); it != state.files.cend() && source.isEmpty(); ++it) {
                // An archive that cannot be read arrives here as empty and would otherwise match
                // an empty camera file.
                if (!bytes.isEmpty() && it.value() == bytes) {
                    source = QString::fromLatin1(state.sn) + ':' + it.key();
                }
            }
        }
        s << "Exported log archive " << QDir::toNativeSeparators(path) << ": " << bytes.size()
          << " bytes, md5 " << QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()
          << (source.isEmpty() ? QStringLiteral(", equals no camera file")
                               : QStringLiteral(", equals camera file ") + source)
          << '\n';
    }
}

}  // namespace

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
        // Holds one version part per byte, highest first: 0x03000010 prints as 3.0.0.16.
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
            // A match in either place is enough: the verdict is "yes" if the main package or a
            // single stored file equals the package.
            equal = equal || same;
            s << "  " << it.key() << ": " << it.value().size() << " bytes, md5 "
              << QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex()
              << (same ? "  (equals the package)" : "") << '\n';
        }
        // With a missing or empty package file there is nothing to compare, so the verdict is left
        // out instead of reading "no".
        if (!package.isEmpty()) {
            s << "  installed image equals the package " << packagePath << ": " << (equal ? "yes" : "no")
              << '\n';
        }
    }
    reportExportedLogs(s, bus, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log");
    return out;
}

}  // namespace sim
}  // namespace zava
