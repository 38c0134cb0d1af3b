/*
 * Takes the process from its arguments to its exit code. The order in runApplication matters: the
 * Qt platform is chosen before the application object exists, the application name is set before
 * standard paths are asked for, and the data folders exist before the file logger starts. Help and
 * version requests print and exit before the device platform is set up. The window comes last, and
 * the hot-plug thread is stopped once the event loop has ended.
 */
#include "main/Startup.h"

#include "comm/AppPaths.h"
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "logging/FileLogger.h"
#include "main/MetaTypes.h"
#include "main/QUORIXApp.h"
#include "platform/Platform.h"
#include "uvc/UvcDevices.h"
#include "uvc/UvcHotplug.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using zava::pc::AppPaths;
using zava::pc::GlobalParams;

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be local to this file.
const char kMessagePattern[] =
    "[%{time yyyyMMdd h:mm:ss.zzz} "
    "%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}%{if-critical}C%{endif}%{if-fatal}F%{endif}"
    "] "
    "%{function}:%{line} - %{message}";

namespace {

constexpr char kApplicationName[] = "QUORIX_DoDodu";
constexpr int kLogRefreshMs = 10000;

bool isHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}
bool isVersion(const char* arg) {
    return std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0;
}

// std::exit does not unwind the stack, so the QUORIXApp in runApplication is not destroyed and
// prints no camera report on this path.
[[noreturn]] void printAndExit(const QByteArray& text) {
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
    std::exit(0);
}

// The settings and the logger are children of the application, which deletes them. The group is
// left open, so that keys are looked up below "logging".
void startFileLogger(QCoreApplication* app) {
    auto* settings = new QSettings(AppPaths::loggingSettingsFile(), QSettings::IniFormat, app);
    settings->beginGroup("logging");
    auto* logger = new FileLogger(settings, kLogRefreshMs, app);
    logger->installMsgHandler();
}

void logLocations() {
    qDebug() << "Main Thread =" << QThread::currentThread();
    qInfo() << "Application dir path =" << AppPaths::installDir();
    qInfo() << "Application name =" << QCoreApplication::applicationName();
    qInfo() << "GenericDataLocation ="
            << QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    qInfo() << "AppDataLocation =" << QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    qInfo() << "AppConfigLocation =" << QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    qInfo() << "DownloadLocation =" << QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

}  // namespace

QByteArray helpText() {
    return QByteArrayLiteral(
        "--help, -h: Get list of available commands. \n\n--log_std: Output log to std\n\n"
        "--version, -V: Get current version.\n");
}

QByteArray versionText() {
    // Date and time are those of compiling this file; a build that does not recompile it keeps the
    // old ones.
    return "QUORIX_DoDodu_" + GlobalParams::getPcSoftwareVer().toLatin1() +
           ",   Build Time: " __DATE__ ", " __TIME__ "\n";
}

int languageFor(const QLocale& locale) {
    switch (locale.language()) {
        case QLocale::Chinese:
            // zh_CN gives 1 and zh_TW gives 2.
            return locale.country() == QLocale::China ? 1 : 2;
        case QLocale::Japanese:
            return 3;
        case QLocale::German:
            return 4;
        default:
            return 0;
    }
}

// Returns -1 when the data directory cannot be made, -2 when one of its folders cannot, otherwise
// 0. The outcome of copying the settings files is not part of the result.
int prepareBeforeRunning() {
    const QString data = AppPaths::dataDir();
    QDir dir;
    if (!dir.exists(data) && !dir.mkpath(data)) {
        qDebug() << "create dir failed:" << data;
        return -1;
    }
    static const char* const kFolders[][2] = {{"/firmware", "create firmware dir failed"},
                                              {"/log", "create log dir failed"},
                                              {"/config", "create config dir failed"}};
    for (const auto& folder : kFolders) {
        const QString path = data + QLatin1String(folder[0]);
        if (!dir.exists(path) && !dir.mkdir(path)) {
            qDebug() << folder[1];
            return -2;
        }
    }
    const QString inst = AppPaths::installDir();
    for (const char* name : {AppPaths::kMainSettingsFile, AppPaths::kLoggingSettingsFile}) {
        const QString target = data + QLatin1String(name);
        // Only a missing file is copied, so settings changed since the first run survive.
        if (!QFile::exists(target)) {
            QFile::copy(inst + QLatin1String(name), target);
        }
    }
    return 0;
}

void printSysInfo() {
    qInfo() << QSysInfo::buildCpuArchitecture();
    qInfo() << QSysInfo::currentCpuArchitecture();
    qInfo() << QSysInfo::buildAbi();
    qInfo() << QSysInfo::kernelType();
    qInfo() << QSysInfo::kernelVersion();
    qInfo() << QSysInfo::productType();
    qInfo() << QSysInfo::productVersion();
    qInfo() << QSysInfo::prettyProductName();
    qInfo() << QSysInfo::machineHostName();
    // The raw machine id is confidential; the tool's own id stands for it.
    qInfo() << GlobalParams::applicationMachineId();
    qInfo() << QSysInfo::bootUniqueId();
}

// Must run before the QApplication is constructed, since Qt reads QT_QPA_PLATFORM there. A
// platform or display already named in the environment is left alone.
void chooseHeadlessPlatform(int argc, char** argv) {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return;
    }
    // Qt's own -platform option is still in argv here, because QApplication has not yet taken its
    // options out.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0) {
            return;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (isHelp(argv[i]) || isVersion(argv[i])) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
    }
}

// argc is a reference because QApplication keeps it and lowers it as it removes its own options;
// it must outlive the application object.
int runApplication(int& argc, char** argv) {
    qputenv("QT_MAC_WANTS_LAYER", "1");
    chooseHeadlessPlatform(argc, argv);
    QUORIXApp app(argc, argv);
    QCoreApplication::setApplicationName(kApplicationName);
    qSetMessagePattern(kMessagePattern);

    // Comes before the file logger, so that the log folder and the logging settings are in place
    // when it starts.
    prepareBeforeRunning();

    bool logStd = false;
    // Arguments are handled in order, so with both --version and --help given, the first one
    // decides what is printed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log_std") == 0) {
            logStd = true;
        } else if (isHelp(argv[i])) {
            printAndExit(helpText());
        } else if (isVersion(argv[i])) {
            printAndExit(versionText());
        }
    }
    if (!logStd) {
        startFileLogger(&app);
    }

    printSysInfo();

    // Installed before the device list is first asked for below, so that the list meets the
    // platform the environment selects.
    zava::pc::platform::Platform::installFromEnvironment();
    zava::pc::TimeScale::initFromEnvironment();

    GlobalParams& params = GlobalParams::get();
    zava::pc::UvcDevices::get();

    const QString version = GlobalParams::getPcSoftwareVer();
    qInfo() << "Software version:" << version;
    QCoreApplication::setApplicationVersion(version);

    const QLocale locale;
    qDebug() << "Country =" << locale.country() << "; Language =" << locale.language();
    // A negative value means that no language is set. 0 cannot mark that, as it stands for
    // English; a language already set wins over the locale.
    if (params.languageType < 0) {
        params.languageType = languageFor(locale);
    }

    registerMetaTypes();
    logLocations();

    app.init();
    const int code = app.exec();
    // The hot-plug thread reports to the device list, which the statics destroy after this returns.
    zava::pc::deinitMacDeviceNotification();
    return code;
}
