// Log exports that fail at each of their steps: one report of 0 with no text, the critical line of the
// step, no archive, and the camera restarted exactly when it was brought into its upgrade system.

#include "StepRecorder.h"
#include "support/LogCapture.h"

using namespace upgradetest;
using zava::sim::SimTransferFault;
using Kind = Step::Kind;

namespace {

// Breaks a log export at one step after another and checks that it stops there with the right log
// lines. Each row of fails_data carries a Fault, the critical texts to expect and whether a reboot
// must follow. fails() plugs the camera, arms the fault, runs the job under a StepRecorder and
// compares reports, log, folder and camera state. The last test is the counterpart, in which a
// transfer reports an error and the export still succeeds.
constexpr double kScale = 0.05;
constexpr int kJobLimitMs = 120000;

QString logFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log/";
}

// Describes how one row spoils the export. The defaults give an unspoiled camera in its main
// system, and an empty arm is skipped.
struct Fault {
    SimPersonality personality = SimPersonality::MainSystem;
    std::function<void(SimCameraConfig&)> tweak;
    std::function<void(UpgradeFixture&)> arm;             // before the job starts
    std::function<void(SimCamera&, const Step&)> onStep;  // after each of the job's exchanges
};

}  // namespace

// Lets QTest carry a Fault in a data column. The macro has to stand outside any namespace and
// before the first use of the type as a column.
Q_DECLARE_METATYPE(Fault)

class TestLogExportFaults : public QObject {
    Q_OBJECT

    UpgradeFixture fx;

private slots:
    void initTestCase() { fx.startList(kScale); }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
    }

    void init() {
        QVERIFY(fx.makePackages(20000, 10000, 30000, 10000));
        QDir(logFolder()).removeRecursively();
    }

    // Also runs after a check has ended a test early, so it undoes hook, faults and open result
    // itself. The hook goes first because the recorder it served was local to the test.
    void cleanup() {
        if (fx.cam) {
            fx.cam->setTransferHook(nullptr);
            fx.cam->clearFaults();
            fx.cam->setOpenResult(SimCamera::OpenResult::Success);
            fx.unplug();
        }
        // Dropping the camera keeps its counters and knobs out of the next row.
        fx.cam.reset();
    }

    // The rows follow the export's own order: request, re-open, stream type, packing, state, size,
    // download.
    void fails_data() {
        QTest::addColumn<Fault>("fault");
        // The order of the texts counts: the last one must also be found in the last critical line
        // of the log.
        QTest::addColumn<QStringList>("critical");
        QTest::addColumn<bool>("rebooted");  // the camera got "reboot": it was in its upgrade system
        using D = SimTransferFault::Direction;
        const auto transfer = [](D direction, int selector, int skip) {
            Fault f;
            // Captures by value, because arm runs in fails(), long after this helper has returned.
            // The skip count is the number of matching transfers let through first, so 0 hits the
            // first one.
            f.arm = [=](UpgradeFixture& f2) { f2.cam->addTransferFault(failing(direction, selector, skip)); };
            return f;
        };
        const auto knob = [](const std::function<void(zava::sim::SimUpgradeKnobs&)>& change) {
            Fault f;
            f.arm = [change](UpgradeFixture& f2) {
                // Capturing by reference is enough here, since modify uses the lambda during the
                // call; the outer lambda keeps its own copy of change.
                SimUpgradeSystem::modify(*f2.cam, [&](SimUpgradeState& s) { change(s.knobs); });
            };
            return f;
        };

        // The two log-copy lines go first on the command channel, then the request.
        QTest::newRow("upgrade request not sent") << transfer(D::Set, UvcDevice::kCommandSelector, 2)
                                                  << QStringList{"upgrade system does not answer"} << false;
        Fault noReopen;
        noReopen.personality = SimPersonality::UpgradeSystem;
        // Armed after plugging, so the camera is found normally and just the later re-open fails.
        // No reboot is expected, as there is no open device to send it through.
        noReopen.arm = [](UpgradeFixture& f2) { f2.cam->setOpenResult(SimCamera::OpenResult::Failed); };
        QTest::newRow("re-open from the upgrade system fails")
            << noReopen << QStringList{"new UvcDevice failed", "reopenWithDelay failed"} << false;
        QTest::newRow("STREAM_TYPE not sent")
            << transfer(D::Set, 5, 0) << QStringList{"UG_UVC_UP_CMD_STREAM_TYPE failed"} << true;
        // STREAM_TYPE is the first Set on selector 5 and PACK_LOG the second, so one skipped
        // transfer moves the fault from the row above to this one.
        QTest::newRow("PACK_LOG not sent")
            << transfer(D::Set, 5, 1) << QStringList{"UG_UVC_UP_CMD_PACK_LOG failed"} << true;
        QTest::newRow("PACK_LOG state not read")
            << transfer(D::Get, 5, 0) << QStringList{"get UG_UVC_UP_CMD_PACK_LOG state failed"} << true;
        Fault otherCode;
        // The hook acts after the exchange: the camera has accepted PACK_LOG, then its state is
        // changed to name code 10, which the next state read must reject.
        otherCode.onStep = [](SimCamera& c, const Step& s) {
            if (s.kind == Kind::Command && s.code == SimUpgradeSystem::kCodePackLog) {
                SimUpgradeSystem::modify(c, [](SimUpgradeState& u) { u.lastCode = 10; });
            }
        };
        QTest::newRow("PACK_LOG state for code 10")
            << otherCode << QStringList{"invalid UG_UVC_UP_CMD_PACK_LOG state data[0]  10"} << true;
        QTest::newRow("log size 0") << knob([](auto& k) { k.emptyLog = true; })
                                    << QStringList{"Get log file size failed"} << true;
        QTest::newRow("log size above the limit")
            << knob([](auto& k) { k.logSize = uint32_t(UvcDownloadSlots::kMaxFileLen + 1); })
            << QStringList{"Get log file size failed"} << true;
        QTest::newRow("download refused")
            << knob([](auto& k) { k.fileName = QByteArray("/log/zava_log.tar.gx"); })
            << QStringList{"Invalid state file_name:", "download failed"} << true;
    }
    void fails() {
        QFETCH(Fault, fault);
        QFETCH(QStringList, critical);
        QFETCH(bool, rebooted);
        QVERIFY(fx.plugCamera(fault.personality, fault.tweak));
        // The content needn't be a real tar, because no archive may be stored in these cases.
        const QByteArray archive(5000, 'L');
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { s.logArchive = archive; });
        if (fault.arm) {
            fault.arm(fx);
        }
        // Capture starts after plugging and arming, so lines logged by the setup don't count.
        LogCapture log;
        StepRecorder rec;
        rec.onStep = fault.onStep;
        ReportSink sink;
        const JobRun run = runWatched(fx, rec, sink, kJobLimitMs, UvcPatchUpgrade::TaskExportLog);
        QVERIFY(run.done);
        QCOMPARE(sink.reports.size(), 1);
        QCOMPARE(sink.last(), qMakePair(0, QString()));
        const QStringList criticals = log.messages(QtCriticalMsg);
        for (const QString& text : critical) {
            // Exactly one hit is required: a missing line fails the row, and so does a step that
            // logs its failure twice.
            QVERIFY2(log.count(QtCriticalMsg, text) == 1, qPrintable(text + "\n--\n" + criticals.join('\n')));
        }
        // The failed step ends the export: nothing after it complains.
        QVERIFY2(criticals.last().contains(critical.last()), qPrintable(criticals.join('\n')));
        QVERIFY(QDir(logFolder()).entryList({"*.tar.gz"}, QDir::Files).isEmpty());
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        // Compares the complete list, so a reboot sent twice, or sent to a camera that never left
        // its main system, fails too.
        QCOMPARE(s.counters.shellLines, rebooted ? QStringList{"reboot"} : QStringList());
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        if (fault.personality == SimPersonality::UpgradeSystem) {
            return;  // the camera could not be opened again: the list let it go
        }
        // Restarted into its main system, or never moved from it; listed and usable again.
        QVERIFY(fx.waitListed(60000));
        // Takes a new snapshot, because the one above may date from before the restart was
        // finished.
        QCOMPARE(int(SimUpgradeSystem::snapshot(*fx.cam).personality), int(SimPersonality::MainSystem));
    }

    // The camera took the upgrade request although its transfer reported a failure: the export goes on.
    void requestTakenThoughFailed() {
        QVERIFY(fx.plugCamera());
        const QByteArray archive(5000, 'L');
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { s.logArchive = archive; });
        // Skipping two lets the log-copy lines pass, so the fault hits the upgrade request that
        // follows them.
        SimTransferFault f = failing(SimTransferFault::Direction::Set, UvcDevice::kCommandSelector, 2);
        // The transfer reports a wrong count, here 10, although the camera has received the
        // request.
        f.kind = SimTransferFault::Kind::ShortCount;
        f.value = 10;
        fx.cam->addTransferFault(f);
        LogCapture log;
        StepRecorder rec;
        ReportSink sink;
        QVERIFY(runWatched(fx, rec, sink, kJobLimitMs, UvcPatchUpgrade::TaskExportLog).done);
        // One request and no more: the export must not repeat it because of the reported error.
        QCOMPARE(fx.cam->stateSnapshot().upgradeRequests.size(), 1);
        // The shift binds before the or, so the code searched for is 0x080061. Finding that frame
        // shows that the job went on after the error.
        QVERIFY(find(rec.steps(), Kind::Frame, 8 << 16 | 0x061) >= 0);
        // The error is logged once, yet the final report below is still 1 with no text.
        QCOMPARE(log.count(QtCriticalMsg, "Error occurred in sendMsgAsync"), 1);
        QCOMPARE(sink.reports.size(), 1);
        QCOMPARE(sink.last(), qMakePair(1, QString()));
        const QStringList stored = QDir(logFolder()).entryList({"*.tar.gz"}, QDir::Files);
        QCOMPARE(stored.size(), 1);
        QVERIFY(readAll(logFolder() + stored.first()) == archive);
        // The successful path restarts the camera too, just like a failure inside the upgrade
        // system.
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).counters.shellLines, QStringList{"reboot"});
        QVERIFY(fx.waitListed(60000));
        QCOMPARE(int(SimUpgradeSystem::snapshot(*fx.cam).personality), int(SimPersonality::MainSystem));
    }
};

QTEST_MAIN(TestLogExportFaults)
#include "test_log_export_faults.moc"
