/*
 * Works out the tool's directories and settings files afresh on each call, with a per-user copy
 * taking precedence.
 */
#include "comm/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace zava {
namespace pc {

// The leading slash is needed because names are appended to a directory without a separator.
const char AppPaths::kMainSettingsFile[] = "/config/quorix_macos.ini";
const char AppPaths::kLoggingSettingsFile[] = "/config/logging_dododu.ini";

QString AppPaths::installDir() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..");
}

QString AppPaths::dataDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString AppPaths::settingsFile(const QString& relativeName) {
    const QString data = dataDir();
    // With an empty data directory the name alone would be looked up from the filesystem root.
    if (!data.isEmpty() && QFileInfo::exists(data + relativeName)) {
        return data + relativeName;
    }
    return installDir() + relativeName;
}

QString AppPaths::mainSettingsFile() {
    return settingsFile(QString::fromLatin1(kMainSettingsFile));
}

QString AppPaths::loggingSettingsFile() {
    return settingsFile(QString::fromLatin1(kLoggingSettingsFile));
}

}  // namespace pc
}  // namespace zava
