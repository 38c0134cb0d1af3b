/*
 * Runs the staged program as a child process in a throwaway home folder, sends it a termination
 * signal and checks how it ends. The signal goes out only after the output shows that a camera was
 * selected, so startup is over by then. A normal exit with code 0 and a written settings file show
 * that the program went through its regular shutdown.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The program itself, on a simulated camera: a termination signal ends it the way closing the window does.
class TestMainUserUiSignals : public QObject {
    Q_OBJECT

private slots:
    void signalClosesLikeTheWindow_data();
    void signalClosesLikeTheWindow();
};

void TestMainUserUiSignals::signalClosesLikeTheWindow_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestMainUserUiSignals::signalClosesLikeTheWindow() {
    QFETCH(int, sig);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QDir().mkpath(home.path() + "/runtime");
    // The runtime folder is made private to its owner, as XDG_RUNTIME_DIR requires.
    QFile::setPermissions(home.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUORIX_PLATFORM", "sim:" QUORIX_SOURCE_DIR "/sim/scenarios/one-camera.json");
    env.insert("QUORIX_TIME_SCALE", "0.1");
    env.insert("LANG", "C");
    // LC_ALL overrides LANG, so it has to go for the "C" above to count.
    env.remove("LC_ALL");
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(QUORIX_STAGE_DIR "/bin/QUORIX_DoDodu"), {"--log_std"});
    QVERIFY(program.waitForStarted(10000));
    QByteArray out;
    // Each poll appends the new output before searching, so a message split between two reads is
    // still found.
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAll()).contains("Selected device"), 30000);
    ::kill(pid_t(program.processId()), sig);
    QVERIFY(program.waitForFinished(20000));
    out += program.readAll();
    // A signal left to its default action would kill the process and be reported as CrashExit.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // The settings were written back: the language chosen at start is stored.
    QSettings settings(home.path() + "/data/QUORIX_DoDodu/config/quorix_macos.ini", QSettings::IniFormat);
    QCOMPARE(settings.value("language/language_type").toInt(), 0);
    QVERIFY2(!out.contains("ERROR: AddressSanitizer"), out.constData());
}

QTEST_MAIN(TestMainUserUiSignals)
#include "test_mainuserui_signals.moc"
