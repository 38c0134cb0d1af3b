// Whole upgrades against the simulated camera, each ending with the camera's own state.

#include "UpgradeFixture.h"

using namespace upgradetest;

namespace {

constexpr double kScale = 0.05;
// In milliseconds: each whole job gets at most 4 minutes.
constexpr int kJobLimitMs = 240000;

}  // namespace

// One fixture serves all rows. The device list starts once, while init() makes the packages anew
// and cleanup() unplugs the camera around each data row, so no row inherits an upgraded camera.
// road() plugs a camera, runs the job to its end, then compares the collected reports and the
// camera's own snapshot.
class TestUpgradeRoad : public QObject {
    Q_OBJECT

    UpgradeFixture fx;

    // What every successful road must leave behind.
    void checkUpgraded(const ReportSink& sink, bool ugsysUpdated) {
        // A failed check returns from this helper only: the row is marked as failed, but road()
        // goes on with its own checks.
        QCOMPARE(sink.last().first, 100);
        QCOMPARE(sink.last().second, QString("Upgrade successfully!"));
        QCOMPARE(sink.finals(), 1);
        QVERIFY(!sink.reports.isEmpty());
        QCOMPARE(sink.reports.first().first, 0);
        QVERIFY(sink.reports.first().second.startsWith("Warning:\nDo not disconnect"));
        int running = 0;
        // Leaves out the opening warning and the closing 100, both checked above. With 5 reports
        // it visits 1, 2 and 3.
        for (int i = 1; i + 1 < sink.reports.size(); ++i) {
            const auto& r = sink.reports[i];
            QVERIFY2(r.second.isEmpty(), qPrintable(r.second));
            QVERIFY2(r.first >= 0 && r.first < 100, qPrintable(QString::number(r.first)));
            ++running;
        }
        // Without this, a job that reported nothing between start and end would pass the loop
        // unchecked.
        QVERIFY(running > 0);

        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.mainPackage == fx.mainPkg);
        // A camera that started in its upgrade system must still hold the older upgrade image,
        // since that road replaces the main package alone.
        QVERIFY(s.ugsysPackage == (ugsysUpdated ? fx.ugsysPkg : olderImage(fx.ugsysPkg)));
        QCOMPARE(s.version, kNewVersion);
        QCOMPARE(int(s.buildType), 0);
        QCOMPARE(int(s.personality), int(SimPersonality::MainSystem));
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        QVERIFY(s.scenarioErrors.isEmpty());
        QVERIFY(!QFile::exists(storeFolder() + fx.mainName));
        QVERIFY(!QFile::exists(storeFolder() + "Ugsys_" + fx.mainName));
        // Back in the list, identified again with the new firmware.
        QVERIFY(fx.waitListed(60000));
        QCOMPARE(UvcDevices::get().getDevBySn(fx.sn())->version(), Util::verUintToStr(kNewVersion));
        // Catches any other file the job left behind, not just the two names above.
        QCOMPARE(QDir(storeFolder()).entryList(QDir::Files), QStringList());
    }

private slots:
    void initTestCase() { fx.startList(kScale); }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
    }

    void init() { QVERIFY(fx.makePackages()); }

    void cleanup() { fx.unplug(); }

    // Road A and B from the main system, and a camera that runs its upgrade system already.
    void road_data() {
        QTest::addColumn<int>("personality");
        QTest::addColumn<bool>("yuyvOnly");
        QTest::addColumn<uint>("ugProg");
        QTest::addColumn<bool>("whole");
        // The upgrade program version picks the road: 0x01011901 gets the differential,
        // 0x01011900, one lower, the whole package.
        QTest::newRow("A differential, MJPEG")
            << int(SimPersonality::MainSystem) << false << 0x01011901u << false;
        QTest::newRow("A differential, YUYV")
            << int(SimPersonality::MainSystem) << true << 0x01011901u << false;
        QTest::newRow("B whole upgrade system")
            << int(SimPersonality::MainSystem) << true << 0x01011900u << true;
        QTest::newRow("already in upgrade system")
            << int(SimPersonality::UpgradeSystem) << false << 0x01011901u << false;
    }
    void road() {
        QFETCH(int, personality);
        QFETCH(bool, yuyvOnly);
        QFETCH(uint, ugProg);
        QFETCH(bool, whole);
        QVERIFY(fx.plugCamera(SimPersonality(personality),
                              [&](SimCameraConfig& c) { c.state.upgradeProgramVersion = ugProg; }));
        if (yuyvOnly) {
            QList<platform::CaptureFormat> formats;
            // The filter goes by width, not by pixel format: it keeps the standard formats that
            // are 640 wide.
            for (const auto& f : zava::sim::SimCaptureDevice::standardFormats()) {
                if (f.width == 640) {
                    formats.append(f);
                }
            }
            fx.capture()->setFormats(formats);
        }
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        checkUpgraded(sink, personality == int(SimPersonality::MainSystem));
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        const auto st = fx.cam->stateSnapshot();
        if (personality == int(SimPersonality::UpgradeSystem)) {
            // This camera never has to be asked to change systems, so one rename is enough instead
            // of two.
            QVERIFY(st.indications.isEmpty());
            QVERIFY(st.upgradeRequests.isEmpty());
            QCOMPARE(s.counters.renames, 1);
        } else {
            QCOMPARE(st.indications.size(), 1);
            QCOMPARE(st.upgradeRequests.size(), 1);
            QCOMPARE(s.counters.renames, 2);
            // The differential road patches once more than the whole package road, which sends the
            // upgrade system unpatched.
            QCOMPARE(s.counters.bspatches, whole ? 1 : 2);
        }
        // Each rename has to be followed by a restart.
        QCOMPARE(s.counters.upgradeRestarts, s.counters.renames);
    }
};

QTEST_MAIN(TestUpgradeRoad)
#include "test_upgrade_road.moc"
