// The old-camera road against the simulated camera: the transfer program typed into the main system's shell,
// the updater volume through the transfer program, then the main stage; each case ends with the camera's
// state.

#include "OldRoadFixture.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace upgradetest;
using zava::sim::SimTransferFault;

using patchbench::randomBytes;

namespace {

constexpr double kScale = 0.05;
constexpr int kJobLimitMs = 300000;

// The place on the computer where the job looks for the packed transfer program. The tests write,
// replace and remove the file there.
QString programPath() {
    return UvcPatchUpgrade::transferProgramPath();
}

}  // namespace

class TestOldRoad : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    OldRoadFixture old{fx};

    void checkFailed(const ReportSink& sink) {
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last().first, -3);
        QCOMPARE(sink.last().second, QString("Upgrade failed, please try again later."));
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.mainPackage == olderImage(fx.mainPkg));
        QCOMPARE(s.version, kOldRoadCameraVersion);
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        QVERIFY(fx.cam->stateSnapshot().upgradeRequests.isEmpty());
    }

    // The road's own lines: the shell texts once each went out, and its progress marks with the values
    // that each step adds (4 sleeps, a start line, two re-opens of 1 and 4 points, three single steps).
    void checkRoadLog(const QStringList& all) {
        const int from = all.indexOf("fileUploadSyscallV0 done");
        int to = -1;
        for (int i = from; from >= 0 && i < all.size(); ++i) {
            if (all[i].startsWith("enter upgrade take")) {
                to = i;
                break;
            }
        }
        QVERIFY(from >= 0 && to > from);
        QList<int> marks;
        QStringList shellLines;
        for (int i = from; i < to; ++i) {
            if (all[i].startsWith("=============== ")) {
                marks.append(all[i].mid(16).toInt());
            } else if (all[i].startsWith("cd /log&&")) {
                shellLines.append(all[i]);
            }
        }
        QCOMPARE(shellLines,
                 (QStringList{"cd /log&&mv tf tfx.lzma&&lzma -d tfx.lzma",
                              "cd /log&&mv tfx tfu&&chmod +x tfu&", "cd /log&&mv tfu t&&sleep 2&& ./t&"}));
        QCOMPARE(marks.size(), 8);
        const int v = marks.first();
        QCOMPARE(marks, (QList<int>{v, v + 4, v + 5, v + 6, v + 7, v + 8, v + 9, v + 13}));
        const QStringList sent = UvcPatchUpgrade::textUploadWriterLines() +
                                 UvcPatchUpgrade::textUploadJoinLines(old.chunkCount(), "/log/tf");
        for (const QString& line : sent) {
            QCOMPARE(all.count(line), 1);
        }
    }

private slots:
    void initTestCase() {
        fx.startList(kScale);
        QVERIFY(old.makeProgram());
    }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
        QFile::remove(programPath());
    }

    void init() {
        QVERIFY(old.makeOldPackages());
        QVERIFY(old.installProgram());
    }

    void cleanup() {
        fx.unplug();
        QFile::remove(programPath());
    }

    // The shell knows its lines only: anything else is recorded and refused, and a chunk needs the writer.
    void shellRefusesUnknownLines() {
        QVERIFY(old.plugOldCamera());
        {
            UvcPatchUpgrade job(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
            // The camera's answers are not read on this path: only its own records tell.
            for (const QString& line :
                 {QString("rm -rf /log"), QString("/log/r 00ff 1"), QString("/log/r 00FF 2"),
                  UvcPatchUpgrade::textUploadWriterLines()[0]}) {
                QVERIFY(job.sendShellText(line));
            }
            QVERIFY(!job.sendShellText(QString(47, 'x')));
            UvcDevices::get().getDevBySn(fx.sn())->setDevMode(UvcDevice::DevModeUvc);
        }
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QCOMPARE(s.counters.unknownShellLines, (QStringList{"rm -rf /log", "/log/r 00FF 2"}));
        const SimMainShellState shell = SimMainShell::snapshot(*fx.cam);
        QCOMPARE(shell.failures, QStringList{"/log/r 00ff 1"});
        QCOMPARE(shell.lines, QStringList{UvcPatchUpgrade::textUploadWriterLines()[0]});
        QVERIFY(s.files.value("/log/r") == "echo -n $1 > /log/$2\n");
        QVERIFY(!s.files.contains("/log/1"));
    }

    void oldRoad() {
        QVERIFY(old.plugOldCamera());
        ReportSink sink;
        LogCapture log;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        checkRoadLog(log.all());
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last().first, 100);
        for (int i = 0; i + 1 < sink.reports.size(); ++i) {
            QVERIFY(sink.reports[i].first >= 0 && sink.reports[i].first < 100);
        }
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        const SimMainShellState shell = SimMainShell::snapshot(*fx.cam);
        QVERIFY(shell.joined.value("/log/tf") == old.packed);
        QVERIFY(s.files.value("/log/t") == old.program);
        QCOMPARE(shell.programsStarted, 1);
        QVERIFY(shell.failures.isEmpty());
        QCOMPARE(shell.lines.size(), 2 + old.chunkCount() + 6 + 3);
        QVERIFY(s.ugfs == old.updaterVolume);
        QVERIFY(s.mainPackage == fx.mainPkg);
        QCOMPARE(s.version, kOldRoadPackageVersion);
        QCOMPARE(int(s.personality), int(SimPersonality::MainSystem));
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        QVERIFY(fx.cam->stateSnapshot().upgradeRequests.isEmpty());
        QVERIFY(fx.waitListed(60000));
    }

    // The updater volume cannot be sent: the failure names the local file.
    void updaterUploadFails() {
        QVERIFY(old.plugOldCamera());
        SimTransferFault f;
        f.direction = SimTransferFault::Direction::Set;
        f.selector = 1;  // the transfer start; nothing else uses it before the updater volume
        f.times = -1;
        fx.cam->addTransferFault(f);
        LogCapture log;
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        fx.cam->clearFaults();
        checkFailed(sink);
        const QStringList failed = log.messages(QtCriticalMsg).filter("fileUploadUvcTrans failed");
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().endsWith("ugfs.bin\""), qPrintable(failed.first()));
    }

    // Failures on the road: the camera's installed firmware is untouched and the shell saw nothing after.
    void fails_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("linesSeen");  // -1: not checked
        QTest::newRow("transfer program does not start") << 0 << -1;
        QTest::newRow("lzma -d fails") << 1 << -1;
        QTest::newRow("send fails at chunk 57") << 2 << 2 + 56;
        QTest::newRow("send fails at the second start line") << 3 << -2;
        QTest::newRow("transfer program missing") << 4 << 0;
        QTest::newRow("file too large for text upload") << 5 << 0;
    }
    void fails() {
        QFETCH(int, fault);
        QFETCH(int, linesSeen);
        if (fault == 4) {
            QFile::remove(programPath());
        } else if (fault == 5) {
            QVERIFY(writeAll(programPath(), randomBytes(170083, 5)));
        }
        QVERIFY(old.plugOldCamera([&](SimMainShellState& s) {
            s.knobs.programDoesNotStart = fault == 0;
            s.knobs.lzmaFails = fault == 1;
        }));
        if (fault == 2 || fault == 3) {
            SimTransferFault f;
            f.direction = SimTransferFault::Direction::Set;
            f.selector = UvcDevice::kCommandSelector;
            // The indication frame, the two writer lines, then the chunks (and the join lines).
            f.skip = fault == 2 ? 1 + 2 + 56 : 1 + 2 + old.chunkCount() + 6 + 1;
            f.times = -1;
            fx.cam->addTransferFault(f);
        }
        if (linesSeen == -2) {
            linesSeen = 2 + old.chunkCount() + 6 + 1;
        }
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        fx.cam->clearFaults();
        checkFailed(sink);
        const SimMainShellState shell = SimMainShell::snapshot(*fx.cam);
        if (linesSeen >= 0) {
            QCOMPARE(shell.lines.size(), linesSeen);
        }
        QCOMPARE(fx.cam->stateSnapshot().indications.size(), fault >= 4 ? 0 : 1);
        QCOMPARE(shell.programsStarted, 0);
        QVERIFY(fx.waitListed(60000));
    }
};

QTEST_MAIN(TestOldRoad)
#include "test_old_road.moc"
