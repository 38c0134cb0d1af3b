// Single steps of the job against the simulated camera: what a re-open hands the new camera object, the
// camera object after the main update, the stream-type version check, the old road's shell lines in the
// log, the re-open bench sequence and the progress sleep.

#include "UpgradeFixture.h"
#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"

using namespace upgradetest;

namespace {

constexpr double kScale = 0.05;
const QString kFailedText = "Upgrade failed, please try again later.";

}  // namespace

class TestJobSteps : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    std::unique_ptr<UvcPatchUpgrade> job;

    void makeJob() {
        job = std::make_unique<UvcPatchUpgrade>(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
        QVERIFY(job->device());
    }

private slots:
    void initTestCase() { fx.startList(kScale); }

    void cleanupTestCase() { fx.stopList(); }

    void init() { QVERIFY(fx.makePackages()); }

    void cleanup() {
        job.reset();
        if (fx.cam) {
            QTRY_VERIFY_WITH_TIMEOUT(fx.cam->isAttached(), 10000);
            if (const UvcDevices::DevicePtr d = UvcDevices::get().getDevBySn(fx.sn())) {
                d->setDevMode(UvcDevice::DevModeUvc);
            }
            fx.unplug();
        }
    }

    // The object a re-open makes carries the listed object's identity.
    void reopenCopiesIdentity() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        makeJob();
        const QJsonObject listed = job->device()->devInfo();
        QVERIFY(!listed.isEmpty());
        const UvcDevices::DevicePtr before = job->device();
        QVERIFY(onWorker([&] { return job->reopenWithDelay(2, -1); }));
        QVERIFY(job->device() != before);
        QCOMPARE(job->device()->devInfo(), listed);
        QCOMPARE(job->device()->devMode(), UvcDevice::DevModeUpgrading);
    }

    // After the main update the camera object counts as running its main system.
    void mainUpdateMarksMainSystem() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        makeJob();
        QVERIFY(onWorker([&] { return job->doUpgrade() == 0; }, 240000));
        QCOMPARE(job->device()->systype(), 1);
        QVERIFY(SimUpgradeSystem::snapshot(*fx.cam).mainPackage == fx.mainPkg);
    }

    // An upgrade program too old for the stream type ends the road with an empty critical line.
    void streamTypeVersionTooOld() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        QList<platform::CaptureFormat> formats;
        for (const auto& f : zava::sim::SimCaptureDevice::standardFormats()) {
            if (f.width == 640) {
                formats.append(f);
            }
        }
        fx.capture()->setFormats(formats);
        fx.cam->modify([](zava::sim::SimCameraState& s) { s.upgradeProgramVersion = 0x01011900; });
        makeJob();
        FirmwarePackage pkg(storeFolder() + fx.mainName, FirmwarePackage::PKG_TYPE_NORMAL);
        QVERIFY(pkg.verifyFirmware());
        LogCapture log(LogCapture::Echo::None);
        QVERIFY(!onWorker([&] { return job->updateSysForNewDev(&pkg); }));
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{""});
        QVERIFY(fx.cam->stateSnapshot().files.contains("/app/updater/fw"));
    }

    // The old road's text upload logs each writer and join line once it went out, and no chunk line.
    void textUploadLines() {
        QVERIFY(fx.plugCamera());
        makeJob();
        const QByteArray data(19, 'x');
        QVERIFY(writeAll(storeFolder() + "small.bin", data));
        QString local = storeFolder() + "small.bin";
        QString target = "/log/tf";
        LogCapture log;
        QVERIFY(onWorker([&] { return job->fileUploadSyscallV0(local, target); }));
        const QStringList expected =
            UvcPatchUpgrade::textUploadWriterLines() + UvcPatchUpgrade::textUploadJoinLines(2, target);
        QStringList logged;
        for (const QString& m : log.messages(QtInfoMsg)) {
            if (expected.contains(m) || m.startsWith("/log/r ")) {
                logged.append(m);
            }
        }
        QCOMPARE(logged, expected);
    }

    // A local file that cannot be opened is named with the reason.
    void textUploadOpenFails() {
        QVERIFY(fx.plugCamera());
        makeJob();
        QString local = storeFolder();  // a folder
        QString target = "/log/tf";
        LogCapture log(LogCapture::Echo::None);
        QVERIFY(!onWorker([&] { return job->fileUploadSyscallV0(local, target); }));
        const QStringList lines = log.messages(QtCriticalMsg);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("open file failed") && lines.first().contains("directory"),
                 qPrintable(lines.first()));
    }

    // Ten re-opens, then the listed camera handed back open and identified, and the failure report.
    void reopenSequence() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        makeJob();
        ReportSink sink;
        connect(job.get(), &UvcPatchUpgrade::progressUpdate, &sink, &ReportSink::onProgress);
        LogCapture log;
        QVERIFY(onWorker(
            [&] {
                job->test();
                return true;
            },
            240000));
        QTRY_COMPARE_WITH_TIMEOUT(sink.reports.size(), 1, 5000);
        QCOMPARE(sink.reports.first(), qMakePair(-3, kFailedText));
        QCOMPARE(log.messages(QtInfoMsg).count("reopen device"), 10);
        QCOMPARE(log.count(QtInfoMsg, "Close device and sleep 12 seconds"), 10);
        QVERIFY(!job->device());
        const UvcDevices::DevicePtr listed = UvcDevices::get().getDevBySn(fx.sn());
        QVERIFY(listed);
        QCOMPARE(listed->devMode(), UvcDevice::DevModeUvc);
        QVERIFY(listed->isOpen());
        QVERIFY(listed->inited());
        QCOMPARE(job->currentProgress(), 0);
    }

    // The progress sleep: slices of ceil(ms / steps), or 1000 ms without steps, one point a slice.
    void progressSleep_data() {
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("slices");
        QTest::addColumn<int>("slice");
        QTest::newRow("1000 in 3") << 1000 << 3 << 3 << 334;
        QTest::newRow("10 in 3") << 10 << 3 << 3 << 4;
        QTest::newRow("2500 without steps") << 2500 << -1 << 3 << 1000;
        QTest::newRow("2500, steps 0") << 2500 << 0 << 3 << 1000;
        QTest::newRow("nothing") << 0 << 5 << 0 << 0;
    }
    void progressSleep() {
        QFETCH(int, ms);
        QFETCH(int, steps);
        QFETCH(int, slices);
        QFETCH(int, slice);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^No matched device"));
        UvcPatchUpgrade idle("absent-camera", UvcPatchUpgrade::TaskUpgrade);
        idle.delayMs(ms, steps);
        QCOMPARE(idle.currentProgress(), steps > 0 ? slices : 0);
        QCOMPARE(idle.stats().fixedWaitMs, qint64(slices) * TimeScale::ms(slice));
    }
};

QTEST_MAIN(TestJobSteps)
#include "test_job_steps.moc"
