// Whole upgrades against the simulated camera, each ending with the camera's own state.

#include "UpgradeFixture.h"

#include <zlib.h>

using namespace upgradetest;

namespace {

constexpr double kScale = 0.05;
// In milliseconds: each whole job gets at most 4 minutes.
constexpr int kJobLimitMs = 240000;

}  // namespace

class TestUpgradeRoad : public QObject {
    Q_OBJECT

    UpgradeFixture fx;

    // What every successful road must leave behind.
    void checkUpgraded(const ReportSink& sink, bool ugsysUpdated) {
        QCOMPARE(sink.last().first, 100);
        QCOMPARE(sink.last().second, QString("Upgrade successfully!"));
        QCOMPARE(sink.finals(), 1);
        QVERIFY(!sink.reports.isEmpty());
        QCOMPARE(sink.reports.first().first, 0);
        QVERIFY(sink.reports.first().second.startsWith("Warning:\nDo not disconnect"));
        int running = 0;
        for (int i = 1; i + 1 < sink.reports.size(); ++i) {
            const auto& r = sink.reports[i];
            QVERIFY2(r.second.isEmpty(), qPrintable(r.second));
            QVERIFY2(r.first >= 0 && r.first < 100, qPrintable(QString::number(r.first)));
            ++running;
        }
        QVERIFY(running > 0);

        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.mainPackage == fx.mainPkg);
        QVERIFY(s.ugsysPackage == (ugsysUpdated ? fx.ugsysPkg : olderImage(fx.ugsysPkg)));
        QCOMPARE(s.version, kNewVersion);
        QCOMPARE(int(s.buildType), 0);
        QCOMPARE(int(s.personality), int(SimPersonality::MainSystem));
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        QVERIFY(s.scenarioErrors.isEmpty());
        QVERIFY2(fx.cam->rejects().isEmpty(), qPrintable(fx.cam->rejects().join('\n')));
        QVERIFY(!QFile::exists(storeFolder() + fx.mainName));
        QVERIFY(!QFile::exists(storeFolder() + "Ugsys_" + fx.mainName));
        // Back in the list, identified again with the new firmware.
        QVERIFY(fx.waitListed(60000));
        QCOMPARE(UvcDevices::get().getDevBySn(fx.sn())->version(), Util::verUintToStr(kNewVersion));
        QCOMPARE(QDir(storeFolder()).entryList(QDir::Files), QStringList());
    }

    // Each upload and download the camera saw: the upgrade-system stage (head and patch list, or the whole
    // package), then the main stage's head and patch list; one generated image per differential stage,
    // each differing from its target, in the stream type of the capture format.
    void checkTransfers(const zava::sim::SimUpgradeSnapshot& s, bool ugsysStage, bool whole, bool yuyv,
                        bool strict, uint32_t drop) {
        QStringList expected;
        if (ugsysStage) {
            expected << (whole ? "/app/updater/fw 0" : "/app/updater/fw 4");
            if (!whole) {
                expected << "/app/updater/fwpt 0";
            }
        }
        expected << "/app/updater/fw 4"
                 << "/app/updater/fwpt 0";
        QStringList seen;
        for (const zava::sim::SimUploadRecord& u : s.counters.uploads) {
            seen << QString("%1 %2").arg(u.path).arg(u.flags);
            QCOMPARE(int(u.state), 2);
        }
        QCOMPARE(seen, expected);
        if (whole) {
            const zava::sim::SimUploadRecord& u = s.counters.uploads.first();
            QCOMPARE(u.size, uint32_t(fx.ugsysPkg.size()));
            QCOMPARE(u.crc, uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(fx.ugsysPkg.constData()),
                                             uInt(fx.ugsysPkg.size()))));
        }
        const int stages = (ugsysStage && !whole) ? 2 : 1;
        QCOMPARE(s.counters.downloads.size(), stages);
        for (int i = 0; i < stages; ++i) {
            const zava::sim::SimDownloadRecord& d = s.counters.downloads[i];
            const QByteArray& target = (i + 1 == stages) ? fx.mainPkg : fx.ugsysPkg;
            QCOMPARE(d.path, QByteArray("/app/updater/fw"));
            QVERIFY(d.generated);
            QVERIFY(d.imageDiffers);
            QVERIFY(d.ended);
            QCOMPARE(d.expectedLength, uint32_t(target.size()));
            QCOMPARE(int(d.streamType), yuyv ? 1 : 0);
        }
        // The lost packet came again; on the strict camera so did every packet behind it.
        const uint32_t packets = (s.counters.uploads.first().size + 51) / 52;
        QVERIFY(packets > drop);
        if (strict) {
            QVERIFY2(s.counters.packetsResent >= int(packets - drop + 1),
                     qPrintable(QString("%1 of %2").arg(s.counters.packetsResent).arg(packets)));
        } else {
            QCOMPARE(s.counters.packetsResent, 1);
        }
    }

private slots:
    void initTestCase() { fx.startList(kScale); }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
    }

    void init() { QVERIFY(fx.makePackages()); }

    void cleanup() { fx.unplug(); }

    // Road A and B from the main system, and a camera that runs its upgrade system already; each against
    // both camera kinds, the one that keeps packets coming ahead of a gap and the strict-order one, with
    // one packet of the first upload lost once. Behind a loss the strict camera needs every later packet
    // again, one check-phase poll each: there the loss comes late in the whole package, and the heads are
    // kept short (a small non-camera module).
    void road_data() {
        QTest::addColumn<int>("personality");
        QTest::addColumn<bool>("yuyvOnly");
        QTest::addColumn<uint>("ugProg");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<bool>("strict");
        for (bool strict : {false, true}) {
            const char* kind = strict ? ", strict order" : ", keeps early packets";
            QTest::newRow(qPrintable(QString("A differential, MJPEG") + kind))
                << int(SimPersonality::MainSystem) << false << 0x01011901u << false << strict;
            QTest::newRow(qPrintable(QString("A differential, YUYV") + kind))
                << int(SimPersonality::MainSystem) << true << 0x01011901u << false << strict;
            QTest::newRow(qPrintable(QString("B whole upgrade system") + kind))
                << int(SimPersonality::MainSystem) << true << 0x01011900u << true << strict;
            QTest::newRow(qPrintable(QString("already in upgrade system") + kind))
                << int(SimPersonality::UpgradeSystem) << false << 0x01011901u << false << strict;
        }
    }
    void road() {
        QFETCH(int, personality);
        QFETCH(bool, yuyvOnly);
        QFETCH(uint, ugProg);
        QFETCH(bool, whole);
        QFETCH(bool, strict);
        if (strict && !whole) {
            QVERIFY(fx.makePackages(200000, 100000, 300000, 3000));
        }
        const uint32_t drop = strict && whole ? uint32_t(fx.ugsysPkg.size() + 51) / 52 - 1 : 3;
        QVERIFY(fx.plugCamera(SimPersonality(personality),
                              [&](SimCameraConfig& c) { c.state.upgradeProgramVersion = ugProg; }));
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) {
            s.knobs.strictOrder = strict;
            s.knobs.dropPackets = {drop};
        });
        if (yuyvOnly) {
            QList<platform::CaptureFormat> formats;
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
            QVERIFY(st.indications.isEmpty());
            QVERIFY(st.upgradeRequests.isEmpty());
            QCOMPARE(s.counters.renames, 1);
        } else {
            QCOMPARE(st.indications.size(), 1);
            QCOMPARE(st.upgradeRequests.size(), 1);
            QCOMPARE(s.counters.renames, 2);
            QCOMPARE(s.counters.bspatches, whole ? 1 : 2);
        }
        QCOMPARE(s.counters.upgradeRestarts, s.counters.renames);
        checkTransfers(s, personality == int(SimPersonality::MainSystem), whole, yuyvOnly, strict, drop);
    }
};

QTEST_MAIN(TestUpgradeRoad)
#include "test_upgrade_road.moc"
