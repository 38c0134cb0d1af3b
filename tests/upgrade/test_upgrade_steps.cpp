// The steps of an upgrade as the camera sees them: the progress value at each exchange (stage values and
// the shares between), the build type of each kind of package, the gates of the procedure end to end, what
// a failed upgrade-system road leaves in the store, and a job of an unknown task.

#include "StepRecorder.h"
#include "support/LogCapture.h"

using namespace upgradetest;
using Kind = Step::Kind;
using PackageSpec = UpgradeFixture::PackageSpec;

namespace {

constexpr double kScale = 0.05;
constexpr int kJobLimitMs = 240000;
const QString kFailedText = "Upgrade failed, please try again later.";
constexpr int kIndication = 8 << 16 | 0x001;
constexpr int kRename = 3;

using CameraTweak = std::function<void(SimCameraConfig&)>;
using StoreSetup = std::function<void(const QString& ugsysPath)>;

// The wait after a RENAME: one point per cycle while below the ceiling, added before each marker read.
QString checkWait(const QList<Step>& steps, int renameAt, int ceiling, bool mustReachCeiling) {
    const Step& rename = steps[renameAt];
    int value = rename.progress;
    int busy = 0;
    for (int i = renameAt + 1; i < steps.size() && steps[i].generation == rename.generation; ++i) {
        const Step& s = steps[i];
        if (s.kind != Kind::Marker || !s.ok || !s.text.startsWith("010203.ZV")) {
            continue;
        }
        value = value < ceiling ? value + 1 : value;
        if (s.progress != value) {
            return QString("busy marker %1: progress %2, expected %3").arg(busy).arg(s.progress).arg(value);
        }
        ++busy;
    }
    if (mustReachCeiling && value != ceiling) {
        return QString("the wait ended at %1 below its ceiling %2").arg(value).arg(ceiling);
    }
    return QString();
}

}  // namespace

Q_DECLARE_METATYPE(CameraTweak)
Q_DECLARE_METATYPE(StoreSetup)
Q_DECLARE_METATYPE(PackageSpec)

class TestUpgradeSteps : public QObject {
    Q_OBJECT

    UpgradeFixture fx;

    // The upgrade-system stage of a camera asked to change: the indication at 1, the re-open's five points,
    // then the road's shares, its wait below 21 and the six points of the last re-open: 27.
    void checkUgsysStage(const QList<Step>& steps, int renameAt, bool whole, const QList<uint32_t>& offsets) {
        const int ind = find(steps, Kind::Frame, kIndication);
        QVERIFY(ind >= 0 && ind < renameAt);
        QCOMPARE(steps[ind].progress, 1);
        int at = find(steps, Kind::Marker, -1, ind);
        QVERIFY(at >= 0 && steps[at].generation > steps[ind].generation);
        QCOMPARE(steps[at].progress, 6);  // reopenWithDelay(7, 5)
        const uint32_t size = uint32_t(fx.ugsysPkg.size());
        if (whole) {
            at = find(steps, Kind::TransferStart, -1, at);
            QVERIFY(at >= 0 && at < renameAt);
            QCOMPARE(steps[at].text, QByteArray("/app/updater/fw"));
            QCOMPARE(steps[at].code, 0);
            QCOMPARE(steps[at].length, size);
            QCOMPARE(steps[at].progress, 6);
            QCOMPARE(steps[renameAt].progress, 6 + uploadPoints(size, 12));
        } else {
            int rename = -1;
            checkDifferential(steps, at, 6, offsets, size, 2, 8, &rename);
            QCOMPARE(rename, renameAt);
        }
        const QString wait = checkWait(steps, renameAt, 21, false);
        QVERIFY2(wait.isEmpty(), qPrintable(wait));
        int back = -1;
        for (int i = renameAt + 1; i < steps.size() && back < 0; ++i) {
            if (steps[i].kind == Kind::Marker && steps[i].generation > steps[renameAt].generation) {
                back = i;
            }
        }
        QVERIFY(back >= 0);
        QCOMPARE(steps[back].progress, 27);  // 21, then reopenWithDelay(18, 6) or (16, 6)
    }

    // The differential road from its head upload at `base`: the download's two points, the patch list's
    // share, the upload's share, one for the patching; `renameAt` gets the index of its RENAME.
    void checkDifferential(const QList<Step>& steps, int from, int base, const QList<uint32_t>& offsets,
                           uint32_t size, int listShare, int uploadShare, int* renameAt) {
        const int head = find(steps, Kind::TransferStart, 4, from);
        QVERIFY(head >= 0);
        QCOMPARE(steps[head].text, QByteArray("/app/updater/fw"));
        QCOMPARE(steps[head].progress, base);
        const int dlStart = find(steps, Kind::Download, 5, head);
        const int dlEnd = find(steps, Kind::Download, 2, head);
        QVERIFY(dlStart > head && dlEnd > dlStart);
        QCOMPARE(steps[dlStart].progress, base);
        QCOMPARE(steps[dlEnd].progress, base + 2);
        const int list = find(steps, Kind::TransferStart, 0, dlEnd, "/app/updater/fwpt");
        QVERIFY(list > dlEnd);
        const int afterList = base + 2 + patchListPoints(offsets, size, listShare);
        QCOMPARE(steps[list].progress, afterList);
        const int patch = find(steps, Kind::Command, 5, list);
        QVERIFY(patch > list);
        const int afterUpload = afterList + uploadPoints(steps[list].length, uploadShare);
        QCOMPARE(steps[patch].progress, afterUpload);
        const int rename = find(steps, Kind::Command, kRename, patch);
        QVERIFY(rename > patch);
        QCOMPARE(steps[rename].progress, afterUpload + 1);
        *renameAt = rename;
    }

    // The main stage: set to 27, the differential road with shares 10 and 28, then the wait up to 98.
    void checkMainStage(const QList<Step>& steps, int from, const QList<uint32_t>& offsets) {
        int rename = -1;
        checkDifferential(steps, from, 27, offsets, uint32_t(fx.mainPkg.size()), 10, 28, &rename);
        QVERIFY(rename >= 0);
        QVERIFY2(steps[rename].progress < 98, "the fixture leaves no room for the wait");
        const QString wait = checkWait(steps, rename, 98, true);
        QVERIFY2(wait.isEmpty(), qPrintable(wait));
    }

private slots:
    void initTestCase() { fx.startList(kScale); }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
    }

    void cleanup() {
        if (fx.cam) {
            fx.cam->setTransferHook(nullptr);
            fx.unplug();
        }
        fx.cam.reset();
        QDir(storeFolder() + "Ugsys_" + fx.mainName).removeRecursively();
    }

    // Every road with the progress at each of its exchanges, and every kind of package: the camera installs
    // only what carries its own build type.
    void roads_data() {
        QTest::addColumn<int>("personality");
        QTest::addColumn<bool>("yuyv");
        QTest::addColumn<uint>("ugProg");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("buildType");
        QTest::newRow("A differential, MJPEG, test")
            << int(SimPersonality::MainSystem) << false << 0x01011901u << false << "test" << 1;
        QTest::newRow("A differential, YUYV, debug")
            << int(SimPersonality::MainSystem) << true << 0x01011901u << false << "debug" << 2;
        QTest::newRow("B whole upgrade system, beta")
            << int(SimPersonality::MainSystem) << true << 0x01011900u << true << "beta" << 3;
        QTest::newRow("already in the upgrade system, release")
            << int(SimPersonality::UpgradeSystem) << false << 0x01011901u << false << "release" << 0;
    }
    void roads() {
        QFETCH(int, personality);
        QFETCH(bool, yuyv);
        QFETCH(uint, ugProg);
        QFETCH(bool, whole);
        QFETCH(QString, status);
        QFETCH(int, buildType);
        PackageSpec spec;
        spec.status = status;
        QVERIFY(fx.makePackages(spec));
        const QList<uint32_t> mainOffsets = headOffsets(storeFolder() + fx.mainName);
        QTemporaryDir tmp;
        QVERIFY(writeAll(tmp.filePath("ugsys.bin"), fx.ugsysPkg));
        const QList<uint32_t> ugsysOffsets = headOffsets(tmp.filePath("ugsys.bin"));
        QVERIFY(!mainOffsets.isEmpty() && !ugsysOffsets.isEmpty());

        const bool fromMain = personality == int(SimPersonality::MainSystem);
        QVERIFY(fx.plugCamera(SimPersonality(personality),
                              [&](SimCameraConfig& c) { c.state.upgradeProgramVersion = ugProg; }));
        if (yuyv) {
            fx.yuyvOnly();
        }
        // The main install lasts until the wait has shown its ceiling for three cycles (or, when it never
        // gets there, almost as long as the job waits).
        constexpr int kLongInstallMs = 170000;
        if (!fromMain) {
            SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.installMs = kLongInstallMs; });
        }
        StepRecorder rec;
        int atCeiling = 0;
        rec.onStep = [&](SimCamera& c, const Step& s) {
            if (fromMain && s.kind == Kind::Command && s.code == kRename) {
                SimUpgradeSystem::modify(c, [](SimUpgradeState& u) { u.knobs.installMs = kLongInstallMs; });
            }
            if (s.kind == Kind::Marker && s.ok && s.progress >= 98 && ++atCeiling == 3) {
                SimUpgradeSystem::modify(
                    c, [](SimUpgradeState& u) { u.leave.atUs = zava::sim::SimTime::nowUs(); });
            }
        };
        ReportSink sink;
        const JobRun run = runWatched(fx, rec, sink, kJobLimitMs);
        QVERIFY(run.done);
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last(), qMakePair(100, QString("Upgrade successfully!")));
        QCOMPARE(run.finalProgress, 99);
        // The window's running values: the counter once a second, ending at the wait's ceiling or at 99.
        QVERIFY(sink.reports.size() >= 3);
        QCOMPARE(sink.reports.first().first, 0);
        for (int i = 1; i + 1 < sink.reports.size(); ++i) {
            QVERIFY(sink.reports[i].second.isEmpty());
            QVERIFY(sink.reports[i].first >= 0 && sink.reports[i].first <= 99);
        }
        const int lastRunning = sink.reports[sink.reports.size() - 2].first;
        QVERIFY2(lastRunning == 98 || lastRunning == 99, qPrintable(QString::number(lastRunning)));

        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.mainPackage == fx.mainPkg);
        QCOMPARE(int(s.buildType), buildType);
        QCOMPARE(s.counters.renamesRefused, 0);
        if (fromMain) {
            QVERIFY(s.ugsysPackage == fx.ugsysPkg);
        }

        const QList<Step> steps = rec.steps();
        int mainFrom = 0;
        if (fromMain) {
            const int rename1 = find(steps, Kind::Command, kRename);
            QVERIFY(rename1 > 0);
            checkUgsysStage(steps, rename1, whole, ugsysOffsets);
            if (QTest::currentTestFailed()) {
                return;
            }
            mainFrom = rename1 + 1;
            while (mainFrom < steps.size() && steps[mainFrom].generation == steps[rename1].generation) {
                ++mainFrom;
            }
        } else {
            QCOMPARE(find(steps, Kind::Frame, kIndication), -1);
        }
        checkMainStage(steps, mainFrom, mainOffsets);
        if (buildType < 3) {
            QVERIFY(fx.waitListed(60000));
        } else {
            // A build type without a name gives an identity without a serial number: found by location.
            QTRY_VERIFY_WITH_TIMEOUT(UvcDevices::get().uvcDeviceExisted(kLocation), 60000);
        }
    }

    // The gates of the procedure before the camera is asked to change. A camera that passes them gets the
    // indication frame and the upgrade request; it then ignores the request, which ends the job. A camera
    // that should be refused would follow a request, so a refusal that comes too late shows in the system
    // it is left in.
    void gates_data() {
        QTest::addColumn<PackageSpec>("pkg");
        QTest::addColumn<CameraTweak>("tweak");
        QTest::addColumn<StoreSetup>("store");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("critical");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<int>("ugsysFile");  // 0 absent, 1 the expected twin, 2 not checked

        const auto hi = [](const char* platform, uint32_t version) {
            PackageSpec p;
            p.platform = platform;
            p.version = version;
            p.camIds = QStringList{"0", "7", "3"};
            return p;
        };
        const auto soc = [](int value) {
            PackageSpec p;
            p.soc = value;
            return p;
        };
        const auto opaque = [](const char* modules) {
            PackageSpec p;
            p.opaque = modules;
            return p;
        };
        const CameraTweak none = [](SimCameraConfig&) {};
        const StoreSetup nothing = [](const QString&) {};
        const auto cameraSoc = [](int value) {
            return CameraTweak([value](SimCameraConfig& c) { c.state.socver = int8_t(value); });
        };
        const auto systype = [](int value) {
            return CameraTweak([value](SimCameraConfig& c) { c.state.systypeOverride = int8_t(value); });
        };
        const CameraTweak cv500 = [](SimCameraConfig& c) { c.state.platformIndex = 3; };
        const CameraTweak oldInUgsys = [](SimCameraConfig& c) {
            c.state.platformIndex = 2;
            c.state.version = 0x01000206;
            c.state.personality = SimPersonality::UpgradeSystem;
        };
        const QString tooOld = "Upgrade package is too old.";

        QTest::newRow("package 1.0.2.6 on Hi3516CV500: too old")
            << hi("Hi3516CV500", 0x01000206) << cv500 << nothing << tooOld << "Upgrade package is too old"
            << false << 0;
        QTest::newRow("package 1.0.2.7 on Hi3516CV500 passes")
            << hi("Hi3516CV500", 0x01000207) << cv500 << nothing << kFailedText << "reopenWithDelay failed"
            << true << 1;
        QTest::newRow("SoC 5 on a camera of SoC 3") << soc(5) << cameraSoc(3) << nothing << kFailedText
                                                    << "firmware soc version mismatch" << false << 0;
        QTest::newRow("SoC 3 on a camera of SoC 3")
            << soc(3) << cameraSoc(3) << nothing << kFailedText << "reopenWithDelay failed" << true << 1;
        QTest::newRow("SoC 0 on any camera")
            << soc(0) << cameraSoc(7) << nothing << kFailedText << "reopenWithDelay failed" << true << 1;
        // A camera object initialised for the list maps any other system type to its main system.
        QTest::newRow("system type 0 answered")
            << PackageSpec() << systype(0) << nothing << kFailedText << "reopenWithDelay failed" << true << 1;
        QTest::newRow("system type 3 answered")
            << PackageSpec() << systype(3) << nothing << kFailedText << "reopenWithDelay failed" << true << 1;
        // The patch head takes the camera header area (1024 bytes here) from every module of id 1.
        QTest::newRow("module of id 1 too short for the camera header area")
            << opaque("1:16") << none << nothing << kFailedText << "Package header error" << false << 0;
        QTest::newRow("module of id 1 that holds the camera header area")
            << opaque("1:1024") << none << nothing << kFailedText << "reopenWithDelay failed" << true << 1;
        QTest::newRow("old camera in its upgrade system")
            << hi("Hi3516DV300", 0x01000300) << oldInUgsys << nothing << kFailedText
            << "Device is not in DevMainSys" << false << 1;
        QTest::newRow("stored Ugsys_ twin corrupt: made again")
            << PackageSpec() << none
            << StoreSetup([](const QString& path) { QVERIFY(writeAll(path, QByteArray(4096, 'x'))); })
            << kFailedText << "reopenWithDelay failed" << true << 1;
        QTest::newRow("Ugsys_ twin cannot be replaced")
            << PackageSpec() << none
            << StoreSetup([](const QString& path) { QVERIFY(QDir().mkpath(path + "/x")); }) << kFailedText
            << "generateUgsysFwPackage failed" << false << 2;
    }
    void gates() {
        QFETCH(PackageSpec, pkg);
        QFETCH(CameraTweak, tweak);
        QFETCH(StoreSetup, store);
        QFETCH(QString, report);
        QFETCH(QString, critical);
        QFETCH(bool, passes);
        QFETCH(int, ugsysFile);
        QVERIFY(fx.makePackages(pkg));
        const QString ugsysPath = storeFolder() + "Ugsys_" + fx.mainName;
        store(ugsysPath);
        QVERIFY(fx.plugCamera(SimPersonality::MainSystem, tweak));
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { s.knobs.ignoreUpgradeRequest = passes; });
        const SimPersonality before = SimUpgradeSystem::snapshot(*fx.cam).personality;
        fx.cam->clearTrace();
        LogCapture log;
        StepRecorder rec;
        ReportSink sink;
        QVERIFY(runWatched(fx, rec, sink, kJobLimitMs).done);
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.reports.first().first, 0);
        QCOMPARE(sink.last(), qMakePair(-3, report));
        QVERIFY2(log.count(QtCriticalMsg, critical) >= 1, qPrintable(log.messages(QtCriticalMsg).join('\n')));
        const auto st = fx.cam->stateSnapshot();
        QCOMPARE(st.indications.size(), passes ? 1 : 0);
        QCOMPARE(st.upgradeRequests.size(), passes ? 1 : 0);
        if (!passes) {
            // Nothing but identity traffic before a refusal.
            for (const Step& s : rec.steps()) {
                QVERIFY2(s.kind == Kind::Frame && s.code != kIndication, qPrintable(s.text));
            }
        }
        QVERIFY(QFile::exists(storeFolder() + fx.mainName));
        if (ugsysFile == 0) {
            QVERIFY(!QFileInfo::exists(ugsysPath));
        } else if (ugsysFile == 1) {
            QVERIFY(readAll(ugsysPath) == fx.ugsysPkg);
        }
        if (QByteArray(QTest::currentDataTag()).contains("corrupt")) {
            QCOMPARE(log.count(QtCriticalMsg, "firmware check "), 1);
        }
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).strayMainWrites, 0);
        QCOMPARE(int(SimUpgradeSystem::snapshot(*fx.cam).personality), int(before));
        QVERIFY(fx.waitListed(60000));
    }

    // A failed whole-package road takes the "Ugsys_" twin with it; a failed differential road keeps it.
    void ugsysFileAfterFailedRoad_data() {
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QString>("critical");
        QTest::newRow("whole-package road") << true << "Update ug_sys failed";
        QTest::newRow("differential road") << false << "Update upgrade system failed";
    }
    void ugsysFileAfterFailedRoad() {
        QFETCH(bool, whole);
        QFETCH(QString, critical);
        QVERIFY(fx.makePackages());
        QVERIFY(fx.plugCamera(SimPersonality::MainSystem,
                              [&](SimCameraConfig& c) { c.state.upgradeProgramVersion = 0x01011900; }));
        if (whole) {
            fx.yuyvOnly();
        }
        SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.uploadState = 3; });
        LogCapture log;
        StepRecorder rec;
        ReportSink sink;
        QVERIFY(runWatched(fx, rec, sink, kJobLimitMs).done);
        QCOMPARE(sink.last(), qMakePair(-3, kFailedText));
        QCOMPARE(log.count(QtCriticalMsg, critical), 1);
        const int upload = find(rec.steps(), Kind::TransferStart);
        QVERIFY(upload >= 0);
        QCOMPARE(rec.steps()[upload].code, whole ? 0 : 4);
        QVERIFY(QFile::exists(storeFolder() + fx.mainName));
        QCOMPARE(QFile::exists(storeFolder() + "Ugsys_" + fx.mainName), !whole);
        if (!whole) {
            QVERIFY(readAll(storeFolder() + "Ugsys_" + fx.mainName) == fx.ugsysPkg);
        }
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).counters.renames, 0);
    }

    // A task other than an upgrade or a log export does nothing: no report, no exchange.
    void unknownTask() {
        QVERIFY(fx.makePackages());
        QVERIFY(fx.plugCamera());
        StepRecorder rec;
        ReportSink sink;
        auto* job = new UvcPatchUpgrade(fx.sn(), UvcPatchUpgrade::UvcTaskType(2));
        connect(job, &UvcPatchUpgrade::progressUpdate, &sink, &ReportSink::onProgress);
        rec.watch(job);
        rec.attach(*fx.cam);
        job->start();
        QVERIFY(job->wait(10000));
        QTest::qWait(100);
        rec.detach(*fx.cam);
        delete job;
        QVERIFY(sink.reports.isEmpty());
        QVERIFY(rec.steps().isEmpty());
        QVERIFY(fx.cam->stateSnapshot().upgradeRequests.isEmpty());
        QVERIFY(QFile::exists(storeFolder() + fx.mainName));
        QVERIFY(!QFile::exists(storeFolder() + "Ugsys_" + fx.mainName));
        UvcDevices::get().getDevBySn(fx.sn())->setDevMode(UvcDevice::DevModeUvc);
    }
};

QTEST_MAIN(TestUpgradeSteps)
#include "test_upgrade_steps.moc"
