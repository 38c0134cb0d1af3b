#pragma once

#include <QString>

namespace zava {
namespace pc {

// Where the tool keeps its files: the installation tree (bin/ beside config/, font/, language/, ugpatch/) and
// the per-user data directory (firmware/, log/, config/).
class AppPaths {
public:
    AppPaths() = delete;

    // Relative to either directory.
    static const char kMainSettingsFile[];
    static const char kLoggingSettingsFile[];

    // The folder above the executable's, cleaned.
    static QString installDir();
    // The writable application-data location; valid once the application name is set.
    static QString dataDir();

    // The data directory's copy of a settings file when it exists, else the installation's copy.
    static QString settingsFile(const QString& relativeName);
    static QString mainSettingsFile();
    static QString loggingSettingsFile();
};

}  // namespace pc
}  // namespace zava
