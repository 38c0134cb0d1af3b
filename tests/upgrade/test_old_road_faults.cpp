// The old-camera road step by step: the progress at each of its exchanges, the one retry it has (the
// transfer program's marker), and a failure at each later step with its critical line.

#include "OldRoadFixture.h"
#include "StepRecorder.h"
#include "support/LogCapture.h"

using namespace upgradetest;
using zava::sim::SimTransferFault;
using Kind = Step::Kind;

namespace {

constexpr double kScale = 0.05;
constexpr int kJobLimitMs = 300000;
const QString kFailedText = "Upgrade failed, please try again later.";

}  // namespace

class TestOldRoadFaults : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    OldRoadFixture old{fx};

private slots:
    void initTestCase() {
        fx.startList(kScale);
        QVERIFY(old.makeProgram());
    }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
        QFile::remove(OldRoadFixture::programPath());
    }

    void init() {
        QVERIFY(old.makeOldPackages());
        QVERIFY(old.installProgram());
    }

    void cleanup() {
        if (fx.cam) {
            fx.cam->setTransferHook(nullptr);
            fx.cam->clearFaults();
            fx.unplug();
        }
        fx.cam.reset();
        QFile::remove(OldRoadFixture::programPath());
    }

    // The whole road with the progress at each exchange; the transfer program may miss its first marker.
    void progress_data() {
        QTest::addColumn<int>("misses");
        QTest::newRow("marker at the first read") << 0;
        QTest::newRow("marker at the second read") << 1;
        QTest::newRow("marker at the third read") << 2;
    }
    void progress() {
        QFETCH(int, misses);
        QVERIFY(old.plugOldCamera());
        if (misses > 0) {
            SimTransferFault f = failing(SimTransferFault::Direction::Get, 6, 0);
            f.times = misses;
            fx.cam->addTransferFault(f);
        }
        LogCapture log;
        StepRecorder rec;
        ReportSink sink;
        const JobRun run = runWatched(fx, rec, sink, kJobLimitMs);
        QVERIFY(run.done);
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last(), qMakePair(100, QString("Upgrade successfully!")));
        QCOMPARE(run.finalProgress, 99);
        QCOMPARE(log.count(QtCriticalMsg, "run tfu failed, will try again"), misses);
        QCOMPARE(log.count(QtCriticalMsg, "run tfu failed, will quit"), 0);
        QVERIFY(SimUpgradeSystem::snapshot(*fx.cam).mainPackage == fx.mainPkg);
        QVERIFY(SimUpgradeSystem::snapshot(*fx.cam).ugfs == old.updaterVolume);

        const QList<Step> steps = rec.steps();
        const int ind = find(steps, Kind::Frame, 8 << 16 | 0x001);
        QVERIFY(ind >= 0);
        QCOMPARE(steps[ind].progress, 1);

        // Writer lines, chunks (a point after every 100th), join lines, start lines.
        const QList<Step> lines = rec.shellTexts();
        const int chunks = old.chunkCount();
        QVERIFY(chunks > 100);
        QCOMPARE(lines.size(), 2 + chunks + 6 + 3);
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY(lines[i].ok);
        }
        QCOMPARE(lines[0].progress, 1);
        QCOMPARE(lines[1].progress, 1);
        for (int k = 1; k <= chunks; ++k) {
            QCOMPARE(lines[1 + k].progress, 1 + (k - 1) / 100);
        }
        const int join = 1 + chunks / 100 + 2;  // and the two points after the chunks
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(lines[2 + chunks + i].progress, join);
        }
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(lines[2 + chunks + 6 + i].progress, join + 4);
        }
        QCOMPARE(lines.last().text, QByteArray("cd /log&&mv tfu t&&sleep 2&& ./t&"));

        // After reopenWithDelay(4, 1): the marker reads, the updater volume, the two format steps.
        const int marker = find(steps, Kind::Marker, -1, ind);
        QVERIFY(marker > 0);
        for (int i = marker; i < marker + misses + 1; ++i) {
            QCOMPARE(steps[i].kind, Kind::Marker);
            QCOMPARE(steps[i].ok, i == marker + misses);
            QCOMPARE(steps[i].progress, join + 6);
        }
        const int upload = find(steps, Kind::TransferStart, -1, marker);
        QVERIFY(upload > marker);
        QCOMPARE(steps[upload].text, QByteArray("/app/updater/ug"));
        QCOMPARE(steps[upload].code, 0);
        QCOMPARE(steps[upload].length, uint32_t(old.updaterVolume.size()));
        QCOMPARE(steps[upload].progress, join + 7);
        const int format1 = find(steps, Kind::Command, 1, upload);
        const int format2 = find(steps, Kind::Command, 2, upload);
        QVERIFY(format1 > upload && format2 > format1);
        QCOMPARE(steps[format1].progress, join + 7);
        QCOMPARE(steps[format2].progress, join + 8);

        // After reopenWithDelay(16, 4): the upgrade system's marker, then the main stage at 27.
        const int back = find(steps, Kind::Marker, -1, format2);
        QVERIFY(back > format2);
        QVERIFY(steps[back].generation > steps[format2].generation);
        QCOMPARE(steps[back].text, QByteArray("010203.ZV_upgrade"));
        QCOMPARE(steps[back].progress, join + 13);
        const int head = find(steps, Kind::TransferStart, 4, back);
        QVERIFY(head > back);
        QCOMPARE(steps[head].progress, 27);
        QVERIFY(fx.waitListed(60000));
    }

    // A failure at each step after the text upload has started: the road ends with its critical line and
    // the camera's firmware stays as it was.
    void fails_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QStringList>("critical");
        QTest::newRow("first join line not sent")
            << 0
            << QStringList{"sendMsgAsyncDirectly failed", "trans join shell and join all seq string failed",
                           "fileUploadSyscallV0"};
        QTest::newRow("last join line not sent")
            << 1
            << QStringList{"sendMsgAsyncDirectly failed", "trans join shell and join all seq string failed",
                           "fileUploadSyscallV0"};
        QTest::newRow("transfer program does not come back")
            << 2 << QStringList{"new UvcDevice failed", "reopenWithDelay failed"};
        QTest::newRow("upload to /app/updater/ug fails") << 3 << QStringList{"fileUploadUvcTrans failed"};
        QTest::newRow("format code 1 fails") << 4 << QStringList{"ubi format failed"};
        QTest::newRow("format code 2 fails") << 5 << QStringList{"ubi format failed"};
        QTest::newRow("new upgrade system does not come back")
            << 6 << QStringList{"new UvcDevice failed", "reopenWithDelay failed"};
        QTest::newRow("final marker not read") << 7 << QStringList{"run upgrade tfu failed"};
        QTest::newRow("transfer program still answers after the restart")
            << 8 << QStringList{"run upgrade tfu failed"};
    }
    void fails() {
        QFETCH(int, fault);
        QFETCH(QStringList, critical);
        QVERIFY(old.plugOldCamera([&](SimMainShellState& s) {
            if (fault == 2) {
                s.knobs.programStartDownMs = -1;
            }
        }));
        using D = SimTransferFault::Direction;
        const int chunks = old.chunkCount();
        switch (fault) {
            case 0:  // the indication, the two writer lines, the chunks, then the join lines
                fx.cam->addTransferFault(failing(D::Set, UvcDevice::kCommandSelector, 1 + 2 + chunks));
                break;
            case 1:
                fx.cam->addTransferFault(failing(D::Set, UvcDevice::kCommandSelector, 1 + 2 + chunks + 5));
                break;
            case 3:
                fx.cam->addTransferFault(failing(D::Set, 1, 0));
                break;
            case 4:  // the upload's reset goes first on selector 5
            case 5:
                fx.cam->addTransferFault(failing(D::Set, 5, fault == 4 ? 1 : 2));
                break;
            case 6:
                SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.restartMs = -1; });
                break;
            case 7:  // the transfer program's marker is read first
                fx.cam->addTransferFault(failing(D::Get, 6, 1));
                break;
            default:
                break;
        }
        LogCapture log;
        StepRecorder rec;
        if (fault == 8) {
            // The camera comes back from the format still running the transfer program.
            rec.onStep = [](SimCamera& c, const Step& s) {
                if (s.kind == Kind::Command && s.code == 2) {
                    c.setOpenHook([](SimCamera& cam) {
                        cam.modify([](zava::sim::SimCameraState& st) {
                            st.personality = SimPersonality::TransferProgram;
                        });
                    });
                }
            };
        }
        ReportSink sink;
        QVERIFY(runWatched(fx, rec, sink, kJobLimitMs).done);
        fx.cam->setOpenHook(nullptr);
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last(), qMakePair(-3, kFailedText));
        const QStringList criticals = log.messages(QtCriticalMsg);
        for (const QString& text : critical + QStringList{"Update ug_sys failed"}) {
            QVERIFY2(log.count(QtCriticalMsg, text) == 1, qPrintable(text + "\n--\n" + criticals.join('\n')));
        }
        // The failed step ends the road: only the procedure's and the job's own lines follow.
        QVERIFY(criticals.size() >= 3);
        QVERIFY2(criticals[criticals.size() - 3].contains(critical.last()), qPrintable(criticals.join('\n')));
        QCOMPARE(criticals.mid(criticals.size() - 2),
                 (QStringList{"Update ug_sys failed", "upgrade failed"}));
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.mainPackage == olderImage(fx.mainPkg));
        QCOMPARE(s.version, kOldRoadCameraVersion);
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        QVERIFY(fx.cam->stateSnapshot().upgradeRequests.isEmpty());

        const SimMainShellState shell = SimMainShell::snapshot(*fx.cam);
        const QList<Step> steps = rec.steps();
        if (fault <= 1) {
            // Nothing after the failed join line; the program was never joined or started.
            QCOMPARE(shell.lines.size(), 2 + chunks + (fault == 0 ? 0 : 5));
            QCOMPARE(shell.programsStarted, 0);
        }
        const bool uploaded = fault >= 4;
        QCOMPARE(s.files.contains("/app/updater/ug"), uploaded);
        QCOMPARE(find(steps, Kind::Command, 1) >= 0, fault >= 4);
        QCOMPARE(find(steps, Kind::Command, 2) >= 0, fault >= 5);
        // The updater volume takes the new upgrade system only after both format steps.
        QCOMPARE(s.ugfs == old.updaterVolume, fault >= 6);
        if (fault == 8) {
            const int last = find(steps, Kind::Marker, -1, find(steps, Kind::Command, 2));
            QVERIFY(last >= 0);
            QCOMPARE(steps[last].text, QByteArray("010203.ZV"));
        }
    }
};

QTEST_MAIN(TestOldRoadFaults)
#include "test_old_road_faults.moc"
