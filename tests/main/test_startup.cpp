/*
 * Runs the installed program and its harness as child processes inside throwaway installations,
 * then judges them by exit code, captured output and the files they leave behind. Prefix builds
 * the folders and starts the process, and Run carries the outcome back to the test. A test that
 * needs particular settings has to write them into the prefix before calling run, because the
 * child reads them while starting. The locale table, the queued signals and the font lookup are
 * tested in this process instead, and the staged layout is checked directly on disk.
 */
#include "download/PkgDownloader.h"
#include "main/MetaTypes.h"
#include "main/QUORIXApp.h"
#include "main/Startup.h"
#include "uvc/UvcRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// The whole output has to be this one line. The day of the month may be padded with a space, as
// the compiler's date macro does: "Jan  5 2024" fits [ \d]\d just as "Jan 15 2024" does.
const QRegularExpression kVersionLine(
    R"(^QUORIX_DoDodu_1\.0\.2\.1,   Build Time: [A-Z][a-z]{2} [ \d]\d \d{4}, \d\d:\d\d:\d\d\n$)");
// MultilineOption lets ^ match after a line break, so a match proves that at least one line has
// the log prefix, not that the whole text does.
const QRegularExpression kPatternLine(R"(^\[\d{8} \d{1,2}:\d\d:\d\d\.\d{3} [DIWCF]\] \S+:\d+ - )",
                                      QRegularExpression::MultilineOption);
// The harness's message after the application object is gone: Qt's output in the pattern, not the file.
const QRegularExpression kAfterApplication(
    R"(\[\d{8} \d{1,2}:\d\d:\d\d\.\d{3} D\] \S+:\d+ - after the application\n)");

// An unreadable file gives a marker instead of empty bytes, so that a file that is absent cannot
// pass for one that is merely empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent folders first, so callers can write into a data folder the program has not
// made yet. Existing content is replaced. Empty bytes count as success (0 written, 0 expected) and
// leave an empty file, which several tests rely on.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The defaults describe a failure. A run that is given up early returns them unchanged and so
// fails both the crash check and the comparison with exit code 0.
struct Run {
    QByteArray out;
    QByteArray err;
    int code = -1;
    bool crashed = true;
};

// An installed prefix of the real binaries (copied, so that the folder above bin/ is this prefix) with its
// own home and data folders.
struct Prefix {
    // The order of these members matters: the paths below are initialised from dir, and data from
    // dataHome. The temporary folder with everything in it goes away together with the Prefix.
    QTemporaryDir dir;
    QString prefix = dir.filePath("prefix");
    QString home = dir.filePath("home");
    QString dataHome = dir.filePath("home/.local/share");
    QString data = dataHome + "/QUORIX_DoDodu";

    // Lays out bin/, config/ and a runtime folder. The data folder is left out on purpose, since
    // creating and filling it is part of what the program is tested for.
    Prefix() {
        QDir().mkpath(prefix + "/bin");
        QDir().mkpath(dir.filePath("runtime"));
        // Qt expects XDG_RUNTIME_DIR to be accessible to its owner alone and prints a warning
        // otherwise, which would end up in the captured stderr.
        QFile::setPermissions(dir.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // QFile::copy takes the permissions along, so the copies stay executable.
        QFile::copy(QUORIX_PROGRAM, prefix + "/bin/QUORIX_DoDodu");
        QFile::copy(QUORIX_HARNESS, prefix + "/bin/harness");
        for (const char* ini : {"/config/quorix_macos.ini", "/config/logging_dododu.ini"}) {
            writeFile(prefix + ini, readAll(QUORIX_STAGE_DIR + QString(ini)));
        }
    }

    // Runs one binary from bin/ to its end and collects what it printed. The environment is built
    // in layers: the system's, then the prefix's own folders and a neutral locale, then the
    // headless removals, and the caller's entries last.
    Run run(const QString& program, const QStringList& args, const QMap<QString, QString>& env = {},
            bool headless = false) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("HOME", home);
        e.insert("XDG_DATA_HOME", dataHome);
        e.insert("XDG_CONFIG_HOME", dir.filePath("home/.config"));
        e.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
        e.insert("LC_ALL", "C.UTF-8");
        e.insert("QT_QPA_PLATFORM", "offscreen");
        // The offscreen platform plugin keeps a few allocations to the end of the process.
        e.insert("ASAN_OPTIONS", "detect_leaks=0");
        // Without a platform plugin name and without a display address, creating a GUI application
        // would fail. This shows whether an argument is handled before that point.
        if (headless) {
            e.remove("QT_QPA_PLATFORM");
            e.remove("DISPLAY");
            e.remove("WAYLAND_DISPLAY");
        }
        // Applied last so that a test can replace a default, for example LC_ALL=C.UTF-8 by
        // de_DE.UTF-8, or XDG_DATA_HOME by a path that cannot be used.
        for (auto it = env.constBegin(); it != env.constEnd(); ++it) {
            e.insert(it.key(), it.value());
        }
        QProcess process;
        process.setProcessEnvironment(e);
        process.start(prefix + "/bin/" + program, args);
        Run result;
        // This is false after a minute without an end, and also when the process could not be
        // started. The second wait lets the killed child finish before the QProcess is destroyed;
        // the result keeps its failure defaults.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        result.code = process.exitCode();
        // The exit code means something only after a normal exit, so the tests look at this flag
        // before they compare the code.
        result.crashed = process.exitStatus() != QProcess::NormalExit;
        return result;
    }
};

}  // namespace

namespace zava {
namespace pc {

// Spells the types in its signatures the way the program's queued signals do.
class StatusRelay : public QObject {
    Q_OBJECT

signals:
    void status(CameraStatus status);
    void info(PkgDownloader::InfoType type);

public slots:
    // Keeps just the first byte, which is enough to show that the value survived the copy into the
    // queued event.
    void onStatus(CameraStatus status) { received << status.bytes[0]; }
    // Ends the event loop of the thread the receiver lives in, so this signal has to be emitted
    // last. An earlier one would stop the thread with events still waiting.
    void onInfo(PkgDownloader::InfoType type) {
        received << int(type);
        thread()->quit();
    }

public:
    // Filled in the worker thread and read by the test after that thread has finished, so it needs
    // no lock.
    QList<int> received;
};

}  // namespace pc
}  // namespace zava

// Tests that start a child build a fresh Prefix for each data row, so no settings or logs pass
// from one row to the next.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void argumentWalk_data();
    void argumentWalk();
    void otherArgumentsStartNormally_data();
    void otherArgumentsStartNormally();
    void dataDirPreparedBeforePrinting();
    void existingSettingsKept();
    void dataDirCannotBeCreated();
    void languageFor_data();
    void languageFor();
    void wholeRunToExit_data();
    void wholeRunToExit();
    void wholeRunWithCamera_data();
    void wholeRunWithCamera();
    void stagedLayout();
    void logStdWritesNoFile();
    void badLogTargetStillStarts_data();
    void badLogTargetStillStarts();
    void metaTypesCrossThreads();
    void fonts();
};

// The arguments are taken from left to right and the first one that prints ends the program: "-V
// --help" gives the version, "--help -V" the help. --log_std does not end the walk, and unknown
// words such as -x or --HELP are passed over.
void TestStartup::argumentWalk_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("version");  // else the help text
    QTest::newRow("version before help") << QStringList{"-V", "--help"} << true;
    QTest::newRow("help before version") << QStringList{"--help", "-V"} << false;
    QTest::newRow("log_std then version") << QStringList{"--log_std", "--version"} << true;
    QTest::newRow("short help") << QStringList{"-h"} << false;
    QTest::newRow("ignored before help") << QStringList{"-x", "--HELP", "--help"} << false;
}

// Uses the real program, not the harness, because these arguments end it without a window that
// somebody would have to close.
void TestStartup::argumentWalk() {
    QFETCH(QStringList, args);
    QFETCH(bool, version);
    Prefix p;
    // No display and no platform chosen: these two arguments still work.
    const Run run = p.run("QUORIX_DoDodu", args, {}, true);
    QVERIFY2(!run.crashed, run.err.constData());
    QCOMPARE(run.code, 0);
    if (version) {
        QVERIFY2(kVersionLine.match(QString::fromLatin1(run.out)).hasMatch(), run.out.constData());
    } else {
        // The help text is compared byte for byte, including the space before the first line
        // break.
        QCOMPARE(run.out,
                 QByteArray("--help, -h: Get list of available commands. \n\n--log_std: Output log to std\n\n"
                            "--version, -V: Get current version.\n"));
    }
}

// Option names are case sensitive: --HELP and -v are not --help and -V, so the program starts as
// if they were absent.
void TestStartup::otherArgumentsStartNormally_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown") << QStringList{"-x"};
    QTest::newRow("case matters") << QStringList{"--HELP", "-v"};
}

// A normal start opens a window and would run until it is closed, so the harness is used, which
// closes it after 50 ms by default. Empty stdout shows that neither help nor version was printed,
// and the log line shows that startup went on.
void TestStartup::otherArgumentsStartNormally() {
    QFETCH(QStringList, args);
    Prefix p;
    const Run run = p.run("harness", args);
    QVERIFY2(!run.crashed, run.err.constData());
    QCOMPARE(run.code, 0);
    QCOMPARE(run.out, QByteArray());
    QVERIFY(readAll(p.data + "/log/dododu.log").contains("Software version:"));
}

// Even a run that just prints the version first creates its data folders and copies both settings
// files there unchanged.
void TestStartup::dataDirPreparedBeforePrinting() {
    Prefix p;
    const Run run = p.run("QUORIX_DoDodu", {"--version"});
    QCOMPARE(run.code, 0);
    for (const char* folder : {"/firmware", "/log", "/config"}) {
        QVERIFY2(QFileInfo(p.data + folder).isDir(), folder);
    }
    for (const char* ini : {"/config/quorix_macos.ini", "/config/logging_dododu.ini"}) {
        QCOMPARE(readAll(p.data + ini), readAll(p.prefix + ini));
    }
    // --version ends before the logger starts: nothing is logged to the file.
    QVERIFY(!QFile::exists(p.data + "/log/dododu.log"));
}

// Copying is decided per file: the settings file that is already there keeps its content, while
// the missing logging file beside it is still filled in from the installation.
void TestStartup::existingSettingsKept() {
    Prefix p;
    const QByteArray mine = "[language]\nlanguage_type=3\n";
    QVERIFY(writeFile(p.data + "/config/quorix_macos.ini", mine));
    QCOMPARE(p.run("QUORIX_DoDodu", {"-V"}).code, 0);
    QCOMPARE(readAll(p.data + "/config/quorix_macos.ini"), mine);
    QCOMPARE(readAll(p.data + "/config/logging_dododu.ini"),
             readAll(p.prefix + "/config/logging_dododu.ini"));
}

// A regular file stands where the data folder's parent should be, so no folder can be created
// below it. The program reports that on stderr, yet still prints the version and exits with 0.
void TestStartup::dataDirCannotBeCreated() {
    Prefix p;
    QVERIFY(writeFile(p.dir.filePath("plainfile"), "x"));
    const Run run = p.run("QUORIX_DoDodu", {"--version"}, {{"XDG_DATA_HOME", p.dir.filePath("plainfile")}});
    QVERIFY(!run.crashed);
    QCOMPARE(run.code, 0);
    QVERIFY2(kVersionLine.match(QString::fromLatin1(run.out)).hasMatch(), run.out.constData());
    QVERIFY2(run.err.contains("create dir failed:"), run.err.constData());
}

// Chinese splits by region: zh_CN gives 1, the other listed regions 2. German gives 4 for both
// regions listed, and languages without an entry of their own, like French or the C locale, fall
// back to 0.
void TestStartup::languageFor_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("language");
    QTest::newRow("zh_CN") << "zh_CN" << 1;
    QTest::newRow("zh_TW") << "zh_TW" << 2;
    QTest::newRow("zh_HK") << "zh_HK" << 2;
    QTest::newRow("zh_SG") << "zh_SG" << 2;
    QTest::newRow("ja_JP") << "ja_JP" << 3;
    QTest::newRow("de_DE") << "de_DE" << 4;
    QTest::newRow("de_AT") << "de_AT" << 4;
    QTest::newRow("fr_FR") << "fr_FR" << 0;
    QTest::newRow("C") << "C" << 0;
}

void TestStartup::languageFor() {
    QFETCH(QString, locale);
    QFETCH(int, language);
    // The leading :: is needed because the test method of the same name hides the free function
    // here.
    QCOMPARE(::languageFor(QLocale(locale)), language);
}

// Empty settings stand for a first run, where the language comes from the locale. In the last row
// zh_CN alone would give 1, but the stored 0 wins, which shows that 0 counts as a choice and not
// as unset.
void TestStartup::wholeRunToExit_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("language");
    QTest::newRow("first run, German") << "de_DE.UTF-8" << QByteArray() << 4;
    QTest::newRow("first run, Chinese") << "zh_CN.UTF-8" << QByteArray() << 1;
    QTest::newRow("choice kept") << "zh_CN.UTF-8" << QByteArray("[language]\nlanguage_type=0\n") << 0;
}

// Follows one run from start to exit and then reads what it left: the language in the settings,
// the log file, the untouched logging settings and the message printed after the application
// object is gone.
void TestStartup::wholeRunToExit() {
    QFETCH(QString, locale);
    QFETCH(QByteArray, settings);
    QFETCH(int, language);
    Prefix p;
    QVERIFY(writeFile(p.data + "/config/quorix_macos.ini", settings));
    const Run run = p.run("harness", {}, {{"LC_ALL", locale}});
    QVERIFY2(!run.crashed, run.err.constData());
    QCOMPARE(run.code, 0);

    QSettings written(p.data + "/config/quorix_macos.ini", QSettings::IniFormat);
    // Compared as text, because a missing key would turn into 0 as a number and pass for the
    // stored choice 0.
    QCOMPARE(written.value("language/language_type").toString(), QString::number(language));

    const QByteArray log = readAll(p.data + "/log/dododu.log");
    QVERIFY2(log.contains("Software version:"), log.constData());
    // The logger only reads its settings.
    QCOMPARE(readAll(p.data + "/config/logging_dododu.ini"),
             readAll(p.prefix + "/config/logging_dododu.ini"));
    QVERIFY(log.contains("Application name ="));
    // The raw machine id stays out of the log.
    const QByteArray machineId = QSysInfo::machineUniqueId();
    // An empty id has to be skipped, since every byte array contains the empty one and the check
    // would then fail.
    if (!machineId.isEmpty()) {
        QVERIFY(!log.contains(machineId));
    }
    // After the application object is gone, messages go to Qt's output in the pattern.
    const QString err = QString::fromLocal8Bit(run.err);
    QVERIFY2(kAfterApplication.match(err).hasMatch(), qPrintable(err));
}

// With 30000 ms the camera's ready signal closes the window long before the limit. With 1 ms the
// limit fires almost at once, so the program ends while the camera may still be on its way.
void TestStartup::wholeRunWithCamera_data() {
    QTest::addColumn<int>("closeMs");  // longest wait for the camera before the window closes
    QTest::addColumn<bool>("ready");
    QTest::newRow("camera ready at exit") << 30000 << true;
    QTest::newRow("camera still arriving at exit") << 1 << false;
}

// The hot-plug thread runs and a simulated camera is attached when the program ends: the thread is stopped
// after the event loop, the device list closes a live camera during static destruction, the settings are
// still written last.
void TestStartup::wholeRunWithCamera() {
    QFETCH(int, closeMs);
    QFETCH(bool, ready);
    Prefix p;
    QVERIFY(writeFile(p.data + "/config/quorix_macos.ini", ""));
    const QString scenario = QString(QUORIX_SOURCE_DIR) + "/sim/scenarios/one-camera.json";
    QVERIFY(QFile::exists(scenario));
    // The harness registers the simulated platform, and the scenario file supplies the camera.
    // HARNESS_HOTPLUG is tested for being set, whatever its value, and HARNESS_CLOSE_MS then
    // becomes the limit of the wait.
    const Run run = p.run("harness", {},
                          {{"QUORIX_PLATFORM", "sim:" + scenario},
                           {"QUORIX_TIME_SCALE", "0.05"},
                           {"HARNESS_HOTPLUG", "1"},
                           {"HARNESS_CLOSE_MS", QString::number(closeMs)},
                           {"LC_ALL", "de_DE.UTF-8"}});
    QVERIFY2(!run.crashed, run.err.constData());
    QCOMPARE(run.code, 0);

    const QByteArray log = readAll(p.data + "/log/dododu.log");
    // In the 1 ms row the order of camera and limit is left open, so the log is checked just for
    // the row that has to see the camera.
    if (ready) {
        QVERIFY2(log.contains("harness: camera QX0A1B2C3D4E5F ready"), log.constData());
        QVERIFY2(!log.contains("no camera became ready"), log.constData());
    }
    const QString err = QString::fromLocal8Bit(run.err);
    QVERIFY2(kAfterApplication.match(err).hasMatch(), qPrintable(err));
    QSettings written(p.data + "/config/quorix_macos.ini", QSettings::IniFormat);
    QCOMPARE(written.value("language/language_type").toInt(), 4);
}

// Starts no process. It checks the folder that Prefix copies its settings from, so a broken stage
// shows up here by itself.
void TestStartup::stagedLayout() {
    const QString stage = QUORIX_STAGE_DIR;
    QVERIFY(QFileInfo(stage + "/bin/QUORIX_DoDodu").isExecutable());
    for (const char* folder : {"/config", "/font", "/language", "/ugpatch"}) {
        QVERIFY2(QFileInfo(stage + folder).isDir(), folder);
    }
    for (const char* ini : {"/config/quorix_macos.ini", "/config/logging_dododu.ini"}) {
        QCOMPARE(readAll(stage + ini), readAll(QString(QUORIX_SOURCE_DIR) + ini));
    }
}

// The logging settings name a file that could well be written, so its absence afterwards is due to
// --log_std and not to a bad path.
void TestStartup::logStdWritesNoFile() {
    Prefix p;
    const QString target = p.dir.filePath("x.log");
    // Written to the installation, not to the data folder: the first run copies it over from
    // there.
    QVERIFY(
        writeFile(p.prefix + "/config/logging_dododu.ini", "[logging]\nfilename=" + target.toUtf8() + "\n"));
    const Run run = p.run("harness", {"--log_std"});
    QVERIFY2(!run.crashed, run.err.constData());
    QCOMPARE(run.code, 0);
    QVERIFY(!QFile::exists(target));
    QVERIFY(!run.err.contains("Logging to"));
    const QString err = QString::fromLocal8Bit(run.err);
    QVERIFY2(kPatternLine.match(err).hasMatch(), qPrintable(err));
    // The place before the line number holds the function name, so the message must come from
    // runApplication itself.
    QVERIFY2(QRegularExpression(R"(\] \S*runApplication\S*:\d+ - Software version:)").match(err).hasMatch(),
             qPrintable(err));
}

// Covers three points of failure: the file cannot be opened, it opens but refuses the data, or
// there is no name to open.
void TestStartup::badLogTargetStillStarts_data() {
    QTest::addColumn<QString>("filename");  // "@" is the temporary folder
    QTest::addColumn<QByteArray>("report");
    QTest::newRow("folder is a file") << "@/afile/x.log" << QByteArray("Cannot open log file ");
    QTest::newRow("disk full") << "/dev/full" << QByteArray("Cannot write to log file /dev/full: ");
    QTest::newRow("no name") << "" << QByteArray("Name of logFile is empty");
}

void TestStartup::badLogTargetStillStarts() {
    QFETCH(QString, filename);
    QFETCH(QByteArray, report);
    // /dev/full, where writing fails as on a full disk, does not exist on every system.
    if (filename.startsWith("/dev/") && !QFile::exists(filename)) {
        QSKIP("no /dev/full");
    }
    Prefix p;
    QVERIFY(writeFile(p.dir.filePath("afile"), "x"));
    // "@/afile/x.log" becomes a path below afile, which was just written as a plain file, so the
    // log's folder cannot exist.
    filename.replace("@", p.dir.path());
    QVERIFY(
        writeFile(p.data + "/config/logging_dododu.ini", "[logging]\nfilename=" + filename.toUtf8() + "\n"));
    QVERIFY(writeFile(p.data + "/config/quorix_macos.ini", ""));
    const Run run = p.run("harness", {}, {{"LC_ALL", "ja_JP.UTF-8"}});
    QVERIFY2(!run.crashed, run.err.constData());
    QCOMPARE(run.code, 0);
    // The problem is reported once for the whole run, not again for each message that follows.
    QCOMPARE(run.err.count(report), 1);
    // The lines the file could not take went to stderr instead.
    QVERIFY2(run.err.contains("Software version:"), run.err.constData());
    // Japanese gives 3, so the settings are still written at exit although logging to the file
    // failed.
    QSettings written(p.data + "/config/quorix_macos.ini", QSettings::IniFormat);
    QCOMPARE(written.value("language/language_type").toInt(), 3);
}

// A queued connection copies its arguments by type name. The test sends two custom types to
// another thread and fails if either name is unknown to Qt.
void TestStartup::metaTypesCrossThreads() {
    // A message handler is a plain function pointer, so the lambda cannot capture a local list.
    // Being static, the list outlives a call and is emptied first.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { warnings << msg; });
    registerMetaTypes();

    zava::pc::StatusRelay sender;
    zava::pc::StatusRelay receiver;
    QThread thread;
    receiver.moveToThread(&thread);
    // The string form resolves the types by the names spelled in the signatures.
    QVERIFY(connect(&sender, SIGNAL(status(CameraStatus)), &receiver, SLOT(onStatus(CameraStatus)),
                    Qt::QueuedConnection));
    QVERIFY(connect(&sender, SIGNAL(info(PkgDownloader::InfoType)), &receiver,
                    SLOT(onInfo(PkgDownloader::InfoType)), Qt::QueuedConnection));
    thread.start();
    zava::pc::CameraStatus status;
    status.bytes[0] = 7;
    emit sender.status(status);
    emit sender.info(zava::pc::PkgDownloader::DownloadFinished);
    // Returns once onInfo has quit the thread. If that signal is not delivered, the wait ends
    // after ten seconds with false.
    QVERIFY(thread.wait(10000));
    qInstallMessageHandler(previous);
    // Events for one receiver arrive in the order they were posted, so the 7 has to come first.
    QCOMPARE(receiver.received, QList<int>({7, int(zava::pc::PkgDownloader::DownloadFinished)}));
    QVERIFY2(warnings.filter("Cannot queue arguments").isEmpty(), qPrintable(warnings.join('\n')));
}

// With no font files in the folder, both places in the family list take the default font. With the
// staged fonts there are two names, and the second has to be the CJK one.
void TestStartup::fonts() {
    QTemporaryDir empty;
    const QString fallback = QFont().family();
    QCOMPARE(QUORIXApp::fontFrom(empty.path()).family(), fallback + ", " + fallback);

    const QString staged = QString(QUORIX_STAGE_DIR) + "/font";
    if (!QFile::exists(staged + "/Montserrat-Regular.ttf") ||
        !QFile::exists(staged + "/SourceHanSansCN-Bold.otf")) {
        QSKIP("fonts not staged");
    }
    const QStringList families = QUORIXApp::fontFrom(staged).family().split(", ");
    QCOMPARE(families.size(), 2);
    QVERIFY(!QFontDatabase().families().isEmpty());
    QVERIFY2(families.at(1).contains("CJK"), qPrintable(families.at(1)));
}

// Creates a GUI application for this process, which the font test needs.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
