/*
 * Tests message formatting, level filtering, per-thread buffering and handler installation, mostly
 * through CaptureLogger, which keeps finished lines in memory instead of a file. Cases that end
 * the process or could hang it run in a child: startChild launches this same executable with
 * LOGGER_CHILD set, main sees the variable and calls runChild in place of the tests, and the
 * parent judges exit status and output. The last tests log from several threads at once and
 * destroy a FileLogger while another thread is still logging.
 */
#include "logging/FileLogger.h"
#include "logging/LogMessage.h"
#include "logging/Logger.h"
#include "support/StderrCapture.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Keeps the lines it would have written.
class CaptureLogger : public Logger {
public:
    // The defaults filter nothing and buffer nothing, so a test that passes just a format sees
    // each message.
    CaptureLogger(const QString& format, int lowestLevel = 0, int bufferLines = 0)
        : Logger(format, QStringLiteral("hh:mm"), static_cast<QtMsgType>(lowestLevel), bufferLines) {}
    // Uninstalling has to happen here, while lines_, its mutex and the write() override still
    // exist. In the base destructor they would be gone already, and a message from another thread
    // could still arrive.
    ~CaptureLogger() override { uninstall(); }

    // Returns a copy made under the lock, because write() may be appending from another thread.
    QStringList lines() const {
        QMutexLocker locker(&linesMutex_);
        return lines_;
    }

protected:
    void write(const LogMessage* logMessage) override {
        QMutexLocker locker(&linesMutex_);
        lines_ << logMessage->toString(msgFormat, timestampFormat);
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable QMutex linesMutex_;
    QStringList lines_;
};

// Raises a message of its own while writing, as a failing file logger does.
class ReentrantLogger : public Logger {
public:
    ReentrantLogger() : Logger(QStringLiteral("{type} {msg}"), QStringLiteral("hh"), QtDebugMsg, 0) {}

protected:
    void write(const LogMessage* logMessage) override {
        // Its own lines go to stdout, so the parent can tell them from "inner", which must end up
        // on stderr.
        std::fputs(logMessage->toString(msgFormat, timestampFormat).toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        // Raised while the logger is still busy with the outer message, so a logger that took its
        // lock again here would block itself.
        qWarning("inner");
    }
};

// Maps the letters of the test tables to Qt's types; "D" and any other letter give debug.
QtMsgType typeOf(QChar letter) {
    switch (letter.unicode()) {
        case 'W':
            return QtWarningMsg;
        case 'C':
            return QtCriticalMsg;
        case 'F':
            return QtFatalMsg;
        case 'I':
            return QtInfoMsg;
        default:
            return QtDebugMsg;
    }
}

// The child side of the tests that must watch a whole process.
int runChild(const QByteArray& mode) {
    if (mode == "reentry") {
        ReentrantLogger logger;
        logger.installMsgHandler();
        qWarning("outer");
        qDebug("second");
        return 0;
    }
    if (mode == "fatal") {
        // The path arrives through the environment because the child is started without arguments.
        QSettings settings(qEnvironmentVariable("CHILD_SETTINGS"), QSettings::IniFormat);
        settings.beginGroup("logging");
        // Not deleted, because qFatal() below ends the process.
        auto* logger = new FileLogger(&settings, 0);
        logger->installMsgHandler();
        qWarning("before");
        qFatal("boom");
    }
    // An unknown mode exits with 2, so it cannot pass for the success code 0.
    return 2;
}

}  // namespace

class TestLogger : public QObject {
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void timestampAndThread();
    void filterAndBuffer_data();
    void filterAndBuffer();
    void bufferIsPerThread();
    void installedHandlerCarriesContext();
    void uninstallRestoresQtOutput();
    void reentryGoesToStderrBare();
    void fatalIsWrittenThenAborts();
    void concurrentMessagesStayWhole();
    void teardownWhileLogging();

private:
    QProcess* startChild(const QByteArray& mode, const QProcessEnvironment& extra = QProcessEnvironment());
};

// Returns as soon as the start has been requested; the caller waits for the end. The process
// belongs to the test object and is deleted with it, so callers must not delete it.
QProcess* TestLogger::startChild(const QByteArray& mode, const QProcessEnvironment& extra) {
    auto* process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOGGER_CHILD", QString::fromLatin1(mode));
    // A fixed UTF-8 locale keeps the child's local 8-bit output independent of the machine's
    // settings.
    env.insert("LC_ALL", "C.UTF-8");
    // Inserted last, so an entry in extra replaces an inherited variable of the same name.
    for (const QString& key : extra.keys()) {
        env.insert(key, extra.value(key));
    }
    process->setProcessEnvironment(env);
    process->start(QCoreApplication::applicationFilePath(), QStringList());
    return process;
}

void TestLogger::lineFormat_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expected");

    QTest::newRow("type and message") << "{type}|{msg}" << int(QtWarningMsg) << "x"
                                      << "a.cpp" << 1 << "W|x\n";
    // QtInfoMsg has the value 4 in Qt's enum, although it is less severe than a warning.
    QTest::newRow("letters") << "{type}{type_nr}" << int(QtInfoMsg) << ""
                             << "" << 0 << "I4\n";
    QTest::newRow("critical") << "{type}" << int(QtCriticalMsg) << ""
                              << "" << 0 << "C\n";
    // Type 7 has no letter, so {type} stays in the line as it is, while {type_nr} is still filled
    // in.
    QTest::newRow("unknown type kept") << "{type}/{type_nr}" << 7 << ""
                                       << "" << 0 << "{type}/7\n";
    QTest::newRow("placeholder in message") << "{msg}" << int(QtDebugMsg) << "at {line}"
                                            << "" << 42 << "at 42\n";
    QTest::newRow("file base name") << "{file}" << int(QtDebugMsg) << ""
                                    << "../logging/FileLogger" << 0 << "FileLogger\n";
    QTest::newRow("file without folder") << "{file}:{line}" << int(QtDebugMsg) << ""
                                         << "main.cpp" << 9 << "main.cpp:9\n";
    QTest::newRow("function") << "{function}" << int(QtDebugMsg) << ""
                              << "" << 0 << "void f(int)\n";
    // {who} is looked up in the variables given to the record. {none} has no entry and stays
    // unchanged.
    QTest::newRow("variable") << "{who} {msg} {none}" << int(QtDebugMsg) << "hi"
                              << "" << 0 << "me hi {none}\n";
}

void TestLogger::lineFormat() {
    QFETCH(QString, format);
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QString, file);
    QFETCH(int, line);
    QFETCH(QString, expected);
    // Handed over by address, so it is declared before the record and outlives it.
    const QHash<QString, QString> vars{{"who", "me"}};
    const LogMessage record(static_cast<QtMsgType>(type), message, &vars, file, "void f(int)", line);
    QCOMPARE(record.toString(format, "yyyy"), expected);
}

void TestLogger::timestampAndThread() {
    // A null pointer stands for having no variables.
    const LogMessage record(QtDebugMsg, "m", nullptr, "", "", 0);
    // Formatting just the year gives a text that can be predicted without knowing the exact time
    // of the record.
    const QString year = QString::number(QDate::currentDate().year());
    QCOMPARE(record.toString("{timestamp}", "yyyy"), year + "\n");
    const QString thread = record.toString("{thread}", "");
    QVERIFY2(QRegularExpression("^0x[0-9a-f]+\n$").match(thread).hasMatch(), qPrintable(thread));
}

// Each item is a type letter and a running number, so the expected column also shows the order and
// which messages were dropped.
void TestLogger::filterAndBuffer_data() {
    QTest::addColumn<int>("minLevel");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("written");

    QTest::newRow("min 1 drops debug and info") << 1 << 0 << "D1 I2 W3 C4 D5"
                                                << "W3 C4";
    // By its enum value 4, info would rank above critical (2). It must count like debug and be
    // dropped at level 1.
    QTest::newRow("info ranks as debug") << 1 << 0 << "I1"
                                         << "";
    // Messages below the level are held back, not lost: the critical one writes D1 and D2 first
    // and then itself.
    QTest::newRow("buffer flushes oldest first") << 2 << 3 << "D1 D2 C3"
                                                 << "D1 D2 C3";
    // The three places include the message that triggers the writing, so of six messages D4, D5
    // and C6 remain.
    QTest::newRow("buffer keeps the newest") << 2 << 3 << "D1 D2 D3 D4 D5 C6"
                                             << "D4 D5 C6";
    // At level 2 a warning is still too low to trigger the buffer, so both messages stay in it.
    QTest::newRow("buffer held back") << 2 << 3 << "D1 W2"
                                      << "";
    // At level 0 each message passes the filter and is written at once, so a buffer of one changes
    // nothing.
    QTest::newRow("buffer of one") << 0 << 1 << "D1 W2 I3"
                                   << "D1 W2 I3";
    QTest::newRow("fatal never filtered") << 4 << 0 << "C1 F2"
                                          << "F2";
    // Level 4 holds back even the critical message. With two places, F3 pushes out D1 and C2 is
    // written before it.
    QTest::newRow("fatal flushes the buffer") << 4 << 2 << "D1 C2 F3"
                                              << "C2 F3";
}

void TestLogger::filterAndBuffer() {
    QFETCH(int, minLevel);
    QFETCH(int, bufferSize);
    QFETCH(QString, input);
    QFETCH(QString, written);

    CaptureLogger logger("{type}{msg}", minLevel, bufferSize);
    for (const QString& item : input.split(' ', Qt::SkipEmptyParts)) {
        // A fatal item is also logged this way: log() writes the line and returns, without ending
        // the process.
        logger.log(typeOf(item.at(0)), item.mid(1));
    }
    QString actual = logger.lines().join(' ');
    // Each stored line ends with a newline; removing them leaves the items separated by single
    // spaces, as in the table.
    actual.replace("\n", "");
    QCOMPARE(actual.simplified(), written);
}

void TestLogger::bufferIsPerThread() {
    CaptureLogger logger("{msg}", 2, 5);
    logger.log(QtDebugMsg, "main");
    std::unique_ptr<QThread> other(QThread::create([&logger] {
        logger.log(QtDebugMsg, "other");
        logger.log(QtCriticalMsg, "other-critical");
    }));
    other->start();
    QVERIFY(other->wait(10000));
    // The critical message released the held line of its own thread. "main", held for this thread,
    // must not appear.
    QCOMPARE(logger.lines(), QStringList({"other\n", "other-critical\n"}));
    // Drops the line held for this thread. Without it, "main" would be written before
    // "main-critical" and the count below would be 4.
    logger.clear(true, false);
    logger.log(QtCriticalMsg, "main-critical");
    QCOMPARE(logger.lines().last(), QString("main-critical\n"));
    QCOMPARE(logger.lines().size(), 3);
}

void TestLogger::installedHandlerCarriesContext() {
    CaptureLogger logger("{type}|{function}|{line}|{msg}");
    logger.installMsgHandler();
    // The qWarning() call must stay on the very next line, as its number is computed here. In
    // release builds Qt passes function and line just when QT_MESSAGELOGCONTEXT is defined.
    const int line = __LINE__ + 1;
    qWarning("through the handler");
    QCOMPARE(logger.lines().size(), 1);
    const QStringList parts = logger.lines().first().trimmed().split('|');
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(0), QString("W"));
    // Compilers spell the full signature differently, so the check looks for the bare function
    // name in it.
    QVERIFY2(parts.at(1).contains("installedHandlerCarriesContext"), qPrintable(parts.at(1)));
    QCOMPARE(parts.at(2), QString::number(line));
    QCOMPARE(parts.at(3), QString("through the handler"));
}

void TestLogger::uninstallRestoresQtOutput() {
    // The pattern applies to the whole process, so it is reset below before the check that could
    // leave the function early.
    qSetMessagePattern("[%{if-debug}D%{endif}] %{function}:%{line} - %{message}");
    {
        // Leaving this scope destroys the logger, which must give messages back to Qt's default
        // handler and the pattern set above.
        CaptureLogger logger("{msg}");
        logger.installMsgHandler();
        qDebug("to the logger");
        QCOMPARE(logger.lines(), QStringList({"to the logger\n"}));
    }
    StderrCapture capture;
    qDebug("after the logger");
    const QString err = QString::fromLocal8Bit(capture.take());
    qSetMessagePattern(QString());
    QVERIFY2(QRegularExpression(R"(^\[D\] \S+:\d+ - after the logger\n$)").match(err).hasMatch(),
             qPrintable(err));
}

void TestLogger::reentryGoesToStderrBare() {
    QProcess* child = startChild("reentry");
    // The time limit turns a child that blocks itself into a failed test instead of a hanging run.
    QVERIFY2(child->waitForFinished(15000), "child hung: deadlock on re-entry");
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    // Each outer message is written once, and "inner" must not show up among the logger's own
    // lines.
    QCOMPARE(child->readAllStandardOutput(), QByteArray("W outer\nD second\n"));
    // Qt itself sends a message raised inside a handler to its default output; either way it reaches stderr.
    QCOMPARE(child->readAllStandardError().count("inner"), 2);
}

void TestLogger::fatalIsWrittenThenAborts() {
    // Also takes the log: the ini names just out.log, which resolves to the folder of the ini
    // file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = dir.filePath("logging.ini");
    {
        // The block closes the file, so its text is on disk before the child starts reading it.
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[logging]\nfilename=out.log\nmin_level=4\nmsg_format={type} {msg}\n");
    }
    QProcessEnvironment extra;
    extra.insert("CHILD_SETTINGS", ini);
    QProcess* child = startChild("fatal", extra);
    QVERIFY(child->waitForFinished(15000));
    // qFatal() aborts the process, which QProcess reports as a crash rather than an exit code.
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QFile log(dir.filePath("out.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // min_level 4 filters everything but the fatal line.
    QCOMPARE(log.readAll(), QByteArray("F boom\n"));
}

void TestLogger::concurrentMessagesStayWhole() {
    CaptureLogger logger("{msg}");
    logger.installMsgHandler();
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < kEach; ++i) {
                qDebug("t%d-%d", t, i);
            }
        }));
        threads.back()->start();
    }
    for (auto& thread : threads) {
        QVERIFY(thread->wait(60000));
    }
    const QStringList lines = logger.lines();
    // 8 threads with 2000 messages each must give 16000 lines.
    QCOMPARE(lines.size(), kThreads * kEach);
    QSet<QString> unique;
    for (const QString& line : lines) {
        unique.insert(line);
    }
    // As many distinct lines as messages means that none was stored twice or replaced by a mix of
    // two.
    QCOMPARE(unique.size(), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t) {
        // Spot check that the last message of each thread arrived, such as "t0-1999".
        QVERIFY(unique.contains(QString("t%1-%2\n").arg(t).arg(kEach - 1)));
    }
}

void TestLogger::teardownWhileLogging() {
    // Sanitizers report a use of the logger or its file after destruction.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QSettings settings(dir.filePath("logging.ini"), QSettings::IniFormat);
    settings.setValue("logging/filename", "spin.log");
    // Puts the key into the file before the first logger is built on these settings.
    settings.sync();
    settings.beginGroup("logging");
    StderrCapture silence;
    // The clash between logging and destruction depends on timing, so it is tried many times.
    for (int round = 0; round < 50; ++round) {
        auto* logger = new FileLogger(&settings, 0);
        logger->installMsgHandler();
        QAtomicInt stop(0);
        QAtomicInt sent(0);
        std::unique_ptr<QThread> spinner(QThread::create([&stop, &sent] {
            while (!stop.loadAcquire()) {
                qDebug("spin");
                sent.fetchAndAddRelaxed(1);
            }
        }));
        spinner->start();
        // Waits until the other thread is well into its loop, so the delete below meets messages
        // on their way.
        while (sent.loadAcquire() < 20) {
            QThread::yieldCurrentThread();
        }
        // The thread is still logging at this point; stop is set afterwards on purpose, as the
        // overlap is what is tested.
        delete logger;
        stop.storeRelease(1);
        // The thread uses stop and sent by reference, so it must end before this round's variables
        // go out of scope.
        QVERIFY(spinner->wait(10000));
    }
}

int main(int argc, char** argv) {
    const QByteArray childMode = qgetenv("LOGGER_CHILD");
    // Needed in both roles: the parent takes the path of the executable from it, and the child's
    // logger runs with an application object in place.
    QCoreApplication app(argc, argv);
    if (!childMode.isEmpty()) {
        return runChild(childMode);
    }
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_logger.moc"
