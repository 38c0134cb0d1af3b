/*
 * Drives FileLogger and DualFileLogger against real files in temporary folders and checks what
 * ends up on disk and on stderr. Each test writes its settings through LoggingIni, builds a logger
 * on them, logs lines and reads the files back with readAll. A StderrCapture made before the
 * logger collects the logger's own notices. A plain compare right after log() checks what was
 * written during the call, while the QTRY macros run the event loop and so let the logger's timed
 * work happen. The second FileLogger argument is 0 where the settings stay fixed and 100 in the
 * two tests that rewrite them under a running logger.
 */
#include "logging/DualFileLogger.h"
#include "logging/FileLogger.h"
#include "support/StderrCapture.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

namespace {

// A file that cannot be opened reads as "<missing>", so comparing with an empty QByteArray tells
// an existing empty file from an absent one. The rotation tests rely on this for the fresh log
// file.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The QtTest macros need a function returning void. By default a failure here leaves just this
// function: the test is marked as failed, but the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A settings file in its own folder, written with plain file I/O so that the logger must re-read it.
struct LoggingIni {
    // Must stay before path, which the constructor derives from it, as members are initialised in
    // the order of declaration. Destruction runs the other way, so settings is gone before the
    // folder is removed.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<QSettings> settings;

    // The config folder is made first because QFile does not create missing parent folders, and
    // the file is written before QSettings is opened on it.
    explicit LoggingIni(const QByteArray& body) : path(dir.filePath("config/logging.ini")) {
        QDir().mkpath(dir.filePath("config"));
        rewrite(body);
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        // The group stays open, so keys read through this pointer, such as filename, resolve
        // inside [logging].
        settings->beginGroup("logging");
    }
    // Replaces the whole file: a key missing from body is gone afterwards, as min_level is after
    // the second rewrite in liveRefresh.
    void rewrite(const QByteArray& body) { writeFile(path, "[logging]\n" + body); }
    // Names count from the temporary folder, not from the ini's folder, so a log beside the ini is
    // file("config/app.log").
    QString file(const QString& name) const { return dir.filePath(name); }
};

}  // namespace

// QtTest runs the private slots in the order of declaration and calls a _data slot to fill the
// table for the test of the same name.
class TestFileLogger : public QObject {
    Q_OBJECT

private slots:
    // The logger's own warnings must reach stderr as in the program, not the test log.
    void initTestCase() { qInstallMessageHandler(nullptr); }
    void pathResolution_data();
    void pathResolution();
    void emptyNameSaysSo();
    void rotation_data();
    void rotation();
    void noRotationWithoutLimit();
    void flushRules();
    void liveRefresh();
    void writeErrorFallsBackToStderr_data();
    void writeErrorFallsBackToStderr();
    void openFailureDuringRefreshDoesNotHang();
    void rotationUnderLoadKeepsEveryLine();
    void dualLoggerWritesBoth();
    void rotationAtTheExactSize_data();
    void rotationAtTheExactSize();
};

// A relative name resolves against the folder of the ini file, not the working directory. Thus
// "../log/dododu.log" climbs out of config and lands in log beside it.
void TestFileLogger::pathResolution_data() {
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("expected");  // relative to the temporary folder
    QTest::newRow("relative with folder") << "log/tool.log"
                                          << "config/log/tool.log";
    QTest::newRow("up one folder") << "../log/dododu.log"
                                   << "log/dododu.log";
    // The temporary folder does not exist yet when the rows are built, so "@" marks where the test
    // puts its path.
    QTest::newRow("absolute") << "@/abs/deep/x.log"
                              << "abs/deep/x.log";
}

void TestFileLogger::pathResolution() {
    QFETCH(QString, filename);
    QFETCH(QString, expected);
    LoggingIni ini("");
    filename.replace("@", ini.dir.path());
    // The final text can be written just now because it may contain the folder's own path. It must
    // happen before the logger is built, which opens its file in the constructor.
    ini.rewrite("filename=" + filename.toUtf8() + "\nmsg_format={type} {msg}\n");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 0);
    // Taken right after construction, so err holds what building the logger printed and nothing
    // from the log call below.
    const QByteArray err = capture.take();
    // The reported name is absolute and cleaned: no ".." is left in it.
    QCOMPARE(logger.currentFileName(), ini.file(expected));
    QCOMPARE(err, "Logging to " + ini.file(expected).toLocal8Bit() + "\n");
    logger.log(QtCriticalMsg, "hello");
    // The test made no folder but config, so the logger has to create the others, such as
    // abs/deep. The critical line is on disk without the event loop having run.
    QCOMPARE(readAll(ini.file(expected)), QByteArray("C hello\n"));
}

void TestFileLogger::emptyNameSaysSo() {
    LoggingIni ini("msg_format={type} {msg}\n");
    StderrCapture capture;
    {
        // The inner scope destroys the logger before the capture is taken, so output made while
        // closing is checked too.
        FileLogger logger(ini.settings.get(), 0);
        logger.log(QtCriticalMsg, "to stderr");
    }
    const QString err = QString::fromLocal8Bit(capture.take());
    QVERIFY2(err.contains("Name of logFile is empty"), qPrintable(err));
    QVERIFY2(err.contains("C to stderr\n"), qPrintable(err));
    // A missing name is a case of its own and must not be reported as a failed open.
    QVERIFY2(!err.contains("Cannot open"), qPrintable(err));
    // The ini file must be the sole entry, which shows that no log file was created under some
    // default name.
    QCOMPARE(QDir(ini.file("config")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList({"logging.ini"}));
}

void TestFileLogger::rotation_data() {
    QTest::addColumn<int>("maxBackups");
    QTest::addColumn<QString>("before");  // backup number=content, comma separated
    QTest::addColumn<QString>("after");   // "*" stands for the rotated file's content, "-" for no file

    // With a limit of 2, A moves from 1 to 2 and takes the place of B, which is lost. Nothing may
    // appear at 3.
    QTest::newRow("two backups, oldest dropped") << 2 << "1=A,2=B"
                                                 << "1=*,2=A,3=-";
    // A limit of 0 means that no backup is dropped: each one moves up by one, so 5=e becomes 6=e.
    QTest::newRow("no limit renumbers all") << 0 << "1=a,2=b,3=c,4=d,5=e"
                                            << "1=*,2=a,3=b,4=c,5=d,6=e";
    // Renumbering goes up to the first free number. A moves from 1 into the free 2, so C can stay
    // at 3.
    QTest::newRow("gap stops the count") << 0 << "1=A,3=C"
                                         << "1=*,2=A,3=C,4=-";
    QTest::newRow("one backup") << 1 << "1=A"
                                << "1=*,2=-";
    QTest::newRow("limit above count") << 5 << "1=A"
                                       << "1=*,2=A,3=-";
    QTest::newRow("no backups yet") << 2 << ""
                                    << "1=*,2=-";
}

void TestFileLogger::rotation() {
    QFETCH(int, maxBackups);
    QFETCH(QString, before);
    QFETCH(QString, after);

    LoggingIni ini("filename=app.log\nmax_size=1000\nmsg_format={msg}\nmax_backups=" +
                   QByteArray::number(maxBackups) + "\n");
    const QString name = ini.file("config/app.log");
    for (const QString& item : before.split(',', Qt::SkipEmptyParts)) {
        // Splits an item at "=": "1=A" becomes the file app.log.1 with the content A.
        writeFile(name + "." + item.section('=', 0, 0), item.section('=', 1).toUtf8());
    }
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 0);
    const QString line(120, QLatin1Char('x'));
    // Each line takes 121 bytes with its newline. Eight lines make 968 bytes and nine make 1089,
    // so the last one crosses the limit of 1000.
    for (int i = 0; i < 9; ++i) {
        logger.log(QtCriticalMsg, line);
    }
    // No event has been processed since the first line, so the rotation has not run and the file
    // still holds all nine lines.
    const QByteArray rotated = readAll(name);
    QVERIFY(rotated.size() >= 1000);

    // Comparing the content, not just the existence, matters because some rows start with a backup
    // 1 of their own.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(name + ".1") == rotated, 5000);
    // Rotation leaves a new, empty file under the old name.
    QCOMPARE(readAll(name), QByteArray());
    for (const QString& item : after.split(',')) {
        const QString path = name + "." + item.section('=', 0, 0);
        const QString want = item.section('=', 1);
        // An item marked "*" needs no check in this loop, since the wait above has already
        // compared backup 1 with the rotated text.
        if (want == "-") {
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        } else if (want != "*") {
            QCOMPARE(readAll(path), want.toUtf8());
        }
    }
}

void TestFileLogger::noRotationWithoutLimit() {
    LoggingIni ini("filename=app.log\nmax_size=0\nmax_backups=2\nmsg_format={msg}\n");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 0);
    // 50 lines of 101 bytes make 5050 bytes, which is above the 5000 checked at the end.
    for (int i = 0; i < 50; ++i) {
        logger.log(QtCriticalMsg, QString(100, QLatin1Char('y')));
    }
    // A warning reaches the disk at a flush tick, after which the same tick would have rotated.
    logger.log(QtWarningMsg, "tick");
    QTRY_VERIFY_WITH_TIMEOUT(readAll(ini.file("config/app.log")).endsWith("tick\n"), 5000);
    QVERIFY(!QFile::exists(ini.file("config/app.log.1")));
    QVERIFY(readAll(ini.file("config/app.log")).size() > 5000);
}

// Fixes which types are on disk when log() returns: info and critical are, while warning and debug
// wait for the flush tick.
void TestFileLogger::flushRules() {
    LoggingIni ini("filename=app.log\nmsg_format={type} {msg}\n");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 0);
    const QString name = ini.file("config/app.log");

    logger.log(QtInfoMsg, "info");
    QCOMPARE(readAll(name), QByteArray("I info\n"));
    logger.log(QtCriticalMsg, "critical");
    QCOMPARE(readAll(name), QByteArray("I info\nC critical\n"));
    logger.log(QtWarningMsg, "warning");
    logger.log(QtDebugMsg, "debug");
    // No event has been processed, so the flush tick cannot have run yet.
    QCOMPARE(readAll(name), QByteArray("I info\nC critical\n"));
    // Waiting runs the event loop and with it the tick, which must write the held lines in the
    // order they were logged.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(name), QByteArray("I info\nC critical\nW warning\nD debug\n"), 3000);
}

void TestFileLogger::liveRefresh() {
    LoggingIni ini("filename=first.log\nmsg_format={msg}\n");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 100);

    ini.rewrite("filename=first.log\nmsg_format={msg}\nmin_level=1\n");
    const QString first = ini.file("config/first.log");
    // Each round leaves "probe" before "mark" until the new minimum level holds.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 // While debug lines still pass, each round ends the file with
                                 // "probe", "mark". The first round that drops "probe" puts its
                                 // "mark" right after the previous one, which ends the wait.
                                 logger.log(QtDebugMsg, "probe");
                                 logger.log(QtCriticalMsg, "mark");
                                 return readAll(first).endsWith("mark\nmark\n");
                             }()),
                             5000);

    ini.rewrite("filename=second.log\nmsg_format={msg}\n");
    const QString second = ini.file("config/second.log");
    QTRY_COMPARE_WITH_TIMEOUT(logger.currentFileName(), second, 5000);
    // Read after the switch, so a line that still went to the old file would show up as a
    // difference below.
    const QByteArray firstBefore = readAll(first);
    logger.log(QtCriticalMsg, "new");
    QCOMPARE(readAll(second), QByteArray("new\n"));
    QCOMPARE(readAll(first), firstBefore);
    const QByteArray err = capture.take();
    QVERIFY2(err.contains("Logging to " + second.toLocal8Bit() + "\n"), err.constData());
    // One notice is for first.log and one for second.log. The refresh that changed just min_level
    // must not print another.
    QCOMPARE(err.count("Logging to "), 2);
}

void TestFileLogger::writeErrorFallsBackToStderr_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");
    // A critical line meets the write error inside log(), so its own text has to turn up on
    // stderr.
    QTest::newRow("flushed at once") << int(QtCriticalMsg) << "C lost\n";
    QTest::newRow("flushed at the tick") << int(QtWarningMsg) << "";
}

void TestFileLogger::writeErrorFallsBackToStderr() {
    QFETCH(int, type);
    QFETCH(QString, line);
    // Linux provides /dev/full, which opens normally but fails writes as if the disk were full.
    // That makes the error arise on writing, not on opening.
    if (!QFile::exists("/dev/full")) {
        QSKIP("no /dev/full");
    }
    LoggingIni ini("filename=/dev/full\nmsg_format={type} {msg}\n");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 0);
    logger.log(static_cast<QtMsgType>(type), "lost");
    // For the warning row the error comes up at the flush tick, so events must be processed before
    // it can appear.
    QTRY_VERIFY_WITH_TIMEOUT(capture.text().contains("Cannot write to log file /dev/full: "), 3000);
    logger.log(QtWarningMsg, "later");
    const QByteArray err = capture.take();
    // The later line must go straight to stderr without a second error notice.
    QCOMPARE(err.count("Cannot write to log file"), 1);
    QVERIFY2(err.contains(line.toUtf8()), err.constData());
    QVERIFY2(err.endsWith("W later\n"), err.constData());
}

void TestFileLogger::openFailureDuringRefreshDoesNotHang() {
    LoggingIni ini("filename=good.log\nmsg_format={type} {msg}\n");
    // A plain file stands where the bad path needs a folder, so neither the folder nor the log
    // file in it can be created.
    writeFile(ini.file("afile"), "not a folder");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 100);
    // With the handler installed, the logger's own warning about the failed open comes back to the
    // logger itself, which is the case that could block.
    logger.installMsgHandler();

    // currentFileName() must report this name although it cannot be opened; the wait below depends
    // on that.
    const QString bad = ini.file("afile/x.log");
    ini.rewrite("filename=" + bad.toUtf8() + "\nmsg_format={type} {msg}\n");
    // The warning is raised while the logger holds its lock; it must reach stderr instead of waiting for it.
    QTRY_COMPARE_WITH_TIMEOUT(logger.currentFileName(), bad, 5000);
    qCritical("after");
    // Two more refreshes: the failure is not repeated while the name stays.
    QTest::qWait(300);
    const QByteArray err = capture.take();
    QCOMPARE(err.count("Cannot open log file " + bad.toLocal8Bit() + ": "), 1);
    QVERIFY2(err.contains("C after\n"), err.constData());
    QVERIFY(!QFile::exists(bad));
}

// Four threads log through the installed handler while this thread's event loop rotates the files.
// Afterwards each message must be found exactly once across the log and its backups.
void TestFileLogger::rotationUnderLoadKeepsEveryLine() {
    // The limit of 300 bytes makes rotations frequent, and max_backups=0 keeps all backups, so a
    // missing line cannot be put down to a dropped file.
    LoggingIni ini("filename=load.log\nmax_size=300\nmax_backups=0\nmsg_format={msg}\n");
    StderrCapture capture;
    auto logger = std::make_unique<FileLogger>(ini.settings.get(), 0);
    logger->installMsgHandler();
    const QString name = ini.file("config/load.log");

    constexpr int kThreads = 4;
    QAtomicInt stop(0);
    // Each thread touches just its own element, and this thread reads them after wait(), so plain
    // ints are enough.
    std::vector<int> sent(kThreads, 0);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the thread runs; stop and
        // sent are shared by reference.
        threads.emplace_back(QThread::create([t, &stop, &sent] {
            while (!stop.loadAcquire()) {
                // Warnings wait for the tick, criticals go out at once: both must survive rotation.
                if (sent[t] % 2) {
                    qWarning("t%d-%d", t, sent[t]);
                } else {
                    qCritical("t%d-%d", t, sent[t]);
                }
                // Counted after the message call has returned, so sent[t] is the number of
                // finished messages, numbered from 0 to sent[t] - 1.
                ++sent[t];
                QThread::usleep(200);
            }
        }));
        threads.back()->start();
    }
    // The wait is also what lets ticks and rotations run. Backup 3 exists once at least three
    // rotations have taken place under load.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(name + ".3"), 20000);
    stop.storeRelease(1);
    for (auto& thread : threads) {
        // The threads must have ended before the logger goes, or messages would be counted in sent
        // without reaching its files.
        QVERIFY(thread->wait(10000));
    }
    logger.reset();  // closes, so the last warnings reach the disk

    QMap<QString, int> seen;
    QByteArray all = readAll(name);
    // Backups are numbered from 1 without gaps, so the first missing number ends the search. The
    // order of joining does not matter, since the lines are counted in a map.
    for (int i = 1; QFile::exists(name + "." + QString::number(i)); ++i) {
        all += readAll(name + "." + QString::number(i));
    }
    for (const QByteArray& line : all.split('\n')) {
        if (!line.isEmpty()) {
            ++seen[QString::fromLatin1(line)];
        }
    }
    int total = 0;
    for (int t = 0; t < kThreads; ++t) {
        total += sent[t];
        for (int i = 0; i < sent[t]; ++i) {
            // Exactly 1 rules out both a lost line (0) and one written twice (2).
            QCOMPARE(seen.value(QString("t%1-%2").arg(t).arg(i)), 1);
        }
    }
    // A torn or merged line would add a key that no thread sent and make the map larger than
    // total.
    QCOMPARE(seen.size(), total);
}

void TestFileLogger::dualLoggerWritesBoth() {
    LoggingIni one("filename=one.log\nmsg_format={type} {msg}\n");
    LoggingIni two("filename=two.log\nmsg_format={msg}\n");
    StderrCapture capture;
    {
        // Each message goes to both files, each in the format of its own settings. The scope
        // closes the logger, so the warning is on disk without waiting for a tick.
        DualFileLogger logger(one.settings.get(), two.settings.get(), 0);
        logger.installMsgHandler();
        qCritical("both");
        qWarning("later");
    }
    QCOMPARE(readAll(one.file("config/one.log")), QByteArray("C both\nW later\n"));
    QCOMPARE(readAll(two.file("config/two.log")), QByteArray("both\nlater\n"));
}

// The file rotates once it has reached the size limit, not before: one byte short stays, exactly the limit
// goes to the first backup. The check runs when lines reach the disk at the flush tick.
void TestFileLogger::rotationAtTheExactSize_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("rotated");
    QTest::newRow("one byte short") << 999 << false;
    QTest::newRow("at the limit") << 1000 << true;
}

void TestFileLogger::rotationAtTheExactSize() {
    QFETCH(int, size);
    QFETCH(bool, rotated);
    LoggingIni ini("filename=app.log\nmax_size=1000\nmax_backups=2\nmsg_format={msg}\n");
    const QString name = ini.file("config/app.log");
    StderrCapture capture;
    FileLogger logger(ini.settings.get(), 0);
    // A critical line goes to the disk at once; the empty warning (one byte) waits for the tick.
    logger.log(QtCriticalMsg, QString(size - 2, QLatin1Char('z')));
    // size - 2 letters and a newline make size - 1 bytes. For 1000 that is 999, still below the
    // limit; the newline of the empty warning brings it to 1000.
    QCOMPARE(readAll(name).size(), size - 1);
    logger.log(QtWarningMsg, QString());
    const QByteArray whole = QByteArray(size - 2, 'z') + "\n\n";
    if (rotated) {
        QTRY_COMPARE_WITH_TIMEOUT(readAll(name + ".1"), whole, 5000);
        QCOMPARE(readAll(name), QByteArray());
    } else {
        // The full text shows that the tick has written the warning; at 999 bytes that tick must
        // leave the file in place.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(name), whole, 5000);
        QVERIFY(!QFile::exists(name + ".1"));
    }
}

// Runs the tests with a QCoreApplication, which supplies the event loop for timers and waits
// without needing a display.
QTEST_GUILESS_MAIN(TestFileLogger)
#include "test_filelogger.moc"
