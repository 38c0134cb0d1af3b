// Faults of the camera and the link during an upgrade: each ends in one clear report, the packages stay in
// the store, the camera stays usable, nothing hangs.

#include "UpgradeFixture.h"
#include "package/UpgradePkgPatchList.h"
#include "support/LogCapture.h"

#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace upgradetest;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;
using zava::sim::SimUpgradeKnobs;

namespace {

constexpr double kScale = 0.05;
// Upper bound in milliseconds for a whole job. The faults that never end by themselves must be
// given up by the job within it.
constexpr int kJobLimitMs = 240000;
const QString kFailedText = "Upgrade failed, please try again later.";

using Knob = std::function<void(SimUpgradeKnobs&)>;
using Reached = std::function<bool(const zava::sim::SimUpgradeCounters&)>;

// A disk that stops answering under segment 0's patch: the write waits in the patch list's hook until it is
// released. Every other segment, and every segment while none is set up, passes at once.
class StuckDisk {
public:
    StuckDisk() { active = this; }
    ~StuckDisk() {
        release();
        active = nullptr;
    }

    void hold(int segment) {
        if (segment != 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        stuck_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        gaveWay_ = true;
    }

    bool stuck() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stuck_;
    }
    bool gaveWay() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaveWay_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Releases after `ms`, or at once when released meanwhile.
    void releaseAfter(int ms) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return released_; });
        }
        release();
    }

    static std::atomic<StuckDisk*> active;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stuck_ = false;
    bool released_ = false;
    bool gaveWay_ = false;
};

std::atomic<StuckDisk*> StuckDisk::active{nullptr};

// One segment's patch cannot be written: at its turn a dangling link takes its work name, so the write fails
// and the link goes with the failed file. The other segments wait until that has happened, so that the
// failure, not the workers' speed, decides which segments are ever started.
class FailingSegment {
public:
    FailingSegment(int segment, const QString& workName) : segment_(segment), workName_(workName) {
        active = this;
    }
    ~FailingSegment() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reached_ = true;
        }
        changed_.notify_all();
        active = nullptr;
    }

    void hold(int segment) {
        if (segment == segment_) {
            QFile::link(QStringLiteral("/nonexistent-folder/patch"), workName_);
            std::lock_guard<std::mutex> lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
        lock.unlock();
        // The failed segment removes its file (the link) just before it stops the list.
        for (int i = 0; i < 60000 && QFileInfo(workName_).isSymLink(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static std::atomic<FailingSegment*> active;

private:
    const int segment_;
    const QString workName_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
};

std::atomic<FailingSegment*> FailingSegment::active{nullptr};

}  // namespace

void UpgradePkgPatchList::beforeSegmentWrite(int segment) {
    if (StuckDisk* disk = StuckDisk::active) {
        disk->hold(segment);
    }
    if (FailingSegment* failing = FailingSegment::active) {
        failing->hold(segment);
    }
}

Q_DECLARE_METATYPE(Knob)
Q_DECLARE_METATYPE(Reached)

class TestUpgradeFaults : public QObject {
    Q_OBJECT

    UpgradeFixture fx;

    // A failed job sends one final report and never 100. Reports without a text are plain progress
    // from 0 to 99; those with a text may carry other values. The package stays in the store for
    // another try, and the camera keeps its older image.
    void checkFailed(const ReportSink& sink) {
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last(), qMakePair(-3, kFailedText));
        for (const auto& r : sink.reports) {
            QVERIFY(r.first != 100);
            if (r.second.isEmpty()) {
                QVERIFY(r.first >= 0 && r.first < 100);
            }
        }
        QVERIFY(QFile::exists(storeFolder() + fx.mainName));
        QVERIFY(SimUpgradeSystem::snapshot(*fx.cam).mainPackage == olderImage(fx.mainPkg));
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).strayMainWrites, 0);
    }

    // Patch files of a run that was cut short, whatever they are (a folder or a pipe of the tests below).
    static void removePatchFiles() {
        QDir store(storeFolder());
        for (const QString& name :
             store.entryList({"patch.bin.tmp*"}, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (!QFile::remove(store.filePath(name))) {
                QDir(store.filePath(name)).removeRecursively();
            }
        }
    }

    // The store's package with five camera modules instead of three, in five segments.
    bool makeWidePackage() {
        const QString path = storeFolder() + fx.mainName;
        const QString twin = storeFolder() + "../expected-ugsys.bin";
        const QStringList args{"package",     path,
                               "--product",   kProduct,
                               "--branch",    kBranch,
                               "--platform",  kPlatform,
                               "--version",   Util::verUintToStr(kNewVersion),
                               "--status",    "release",
                               "--modules",   "1,2",
                               "--cam-ids",   "0,10,3,4,5",
                               "--cam-sizes", "0:60000,10:50000,3:70000,4:40000,5:30000",
                               "--mod-sizes", "2:20000",
                               "--seed",      "6"};
        if (!fwpkg(args) || !fwpkg({"ugsys", path, twin})) {
            return false;
        }
        fx.mainPkg = readAll(path);
        fx.ugsysPkg = readAll(twin);
        QFile::remove(twin);
        return !fx.mainPkg.isEmpty() && !fx.ugsysPkg.isEmpty();
    }

private slots:
    void initTestCase() { fx.startList(kScale); }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
    }

    // Made anew for each test, since emptyStore() removes the main package.
    void init() { QVERIFY(fx.makePackages()); }

    void cleanup() {
        // Tests that lose their camera for good reset the pointer, and this skips the wait for
        // them.
        if (fx.cam) {
            // A camera still restarting after the job comes back first.
            QTRY_VERIFY_WITH_TIMEOUT(fx.cam->isAttached(), 10000);
            fx.unplug();
        }
        fx.cam.reset();
    }

    // Every knob of the upgrade system that makes the job fail.
    void failures_data() {
        QTest::addColumn<Knob>("knob");
        QTest::addColumn<bool>("yuyvOnly");
        QTest::addColumn<int>("renames");  // installs that still went through before the fault
        QTest::newRow("upgrade request ignored")
            << Knob([](SimUpgradeKnobs& k) { k.ignoreUpgradeRequest = true; }) << false << 0;
        QTest::newRow("upload state 3") << Knob([](SimUpgradeKnobs& k) { k.uploadState = 3; }) << false << 0;
        // The one row with an install already done: a rename has gone through before this fault
        // ends the job.
        QTest::newRow("upload file_len wrong")
            << Knob([](SimUpgradeKnobs& k) { k.uploadFileLength = 12345; }) << false << 1;
        QTest::newRow("LZMA head undecodable")
            << Knob([](SimUpgradeKnobs& k) { k.badLzma = true; }) << false << 0;
        // Nothing on the camera ends this state, so the row shows that the job gives up by itself.
        QTest::newRow("generating forever")
            << Knob([](SimUpgradeKnobs& k) { k.generateForever = true; }) << false << 0;
        QTest::newRow("wrong file_name")
            << Knob([](SimUpgradeKnobs& k) { k.fileName = QByteArray("/app/updater/fx"); }) << false << 0;
        QTest::newRow("pack_len 131072")
            << Knob([](SimUpgradeKnobs& k) { k.packLength = 131072; }) << false << 0;
        QTest::newRow("file_len wrong")
            << Knob([](SimUpgradeKnobs& k) { k.fileLength = 4096; }) << false << 0;
        // This row and the next miss the right length by a single byte to either side, so a check
        // that tolerates small differences would fail here.
        QTest::newRow("last packet +1")
            << Knob([](SimUpgradeKnobs& k) { k.lastPacketDelta = 1; }) << false << 0;
        QTest::newRow("last packet -1")
            << Knob([](SimUpgradeKnobs& k) { k.lastPacketDelta = -1; }) << false << 0;
        // The one row that runs with the reduced formats and the other upgrade program version set
        // in the body.
        QTest::newRow("last packet beyond pack_len")
            << Knob([](SimUpgradeKnobs& k) { k.lastPacketDelta = 300000; }) << true << 0;
        QTest::newRow("frames shorter than announced")
            << Knob([](SimUpgradeKnobs& k) { k.shortFrames = 10; }) << false << 0;
        QTest::newRow("no frames") << Knob([](SimUpgradeKnobs& k) { k.noFrames = true; }) << false << 0;
        QTest::newRow("state 1 after end")
            << Knob([](SimUpgradeKnobs& k) { k.stuckAfterEnd = true; }) << false << 0;
        // Three different states after patching, 3, 0 and 1, must all lead to the same failure
        // report.
        QTest::newRow("bspatch failed") << Knob([](SimUpgradeKnobs& k) { k.bspatchState = 3; }) << false << 0;
        QTest::newRow("bspatch idle") << Knob([](SimUpgradeKnobs& k) { k.bspatchState = 0; }) << false << 0;
        QTest::newRow("bspatch stuck") << Knob([](SimUpgradeKnobs& k) { k.bspatchState = 1; }) << false << 0;
        QTest::newRow("patch result wrong")
            << Knob([](SimUpgradeKnobs& k) { k.corruptPatchResult = true; }) << false << 0;
        QTest::newRow("rename rejected")
            << Knob([](SimUpgradeKnobs& k) { k.rejectRename = true; }) << false << 0;
    }
    void failures() {
        QFETCH(Knob, knob);
        QFETCH(bool, yuyvOnly);
        QFETCH(int, renames);
        QVERIFY(fx.plugCamera());
        // Set after plugging and before the job, so the camera is identified normally and the
        // fault meets the upgrade alone.
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { knob(s.knobs); });
        if (yuyvOnly) {
            QList<platform::CaptureFormat> formats;
            for (const auto& f : zava::sim::SimCaptureDevice::standardFormats()) {
                if (f.width == 640) {
                    formats.append(f);
                }
            }
            // The formats and the program version are changed together, before the job reads
            // either.
            fx.capture()->setFormats(formats);
            fx.cam->modify([](zava::sim::SimCameraState& s) { s.upgradeProgramVersion = 0x01011901; });
        }
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        checkFailed(sink);
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        // Tells how far the job came: 0 means that the fault stopped it before anything was
        // installed.
        QCOMPARE(s.counters.renames, renames);
        // The listed camera is open and identified again, in whichever system it runs now.
        QVERIFY(fx.waitListed(60000));
        QVERIFY(fx.capture()->lateSinkCalls() == 0);
    }

    // Faults the job recovers from.
    void recoveries_data() {
        QTest::addColumn<Knob>("knob");
        QTest::newRow("upload packet lost") << Knob([](SimUpgradeKnobs& k) { k.dropPackets = {5}; });
        // The same kind of loss with strict ordering switched on, so the repair must also respect
        // the order of the packets.
        QTest::newRow("upload packet lost, strict order") << Knob([](SimUpgradeKnobs& k) {
            k.dropPackets = {3};
            k.strictOrder = true;
        });
        QTest::newRow("stream packet corrupt") << Knob([](SimUpgradeKnobs& k) { k.corruptPackets = {1}; });
        QTest::newRow("stream packet lost") << Knob([](SimUpgradeKnobs& k) { k.losePackets = {3}; });
        // Packets that come twice or out of order must not end up twice or misplaced in the
        // result; the comparison with the main package below would show it.
        QTest::newRow("stream duplicates and reordering") << Knob([](SimUpgradeKnobs& k) {
            k.duplicatePackets = {1};
            k.reorderPackets = {2};
        });
    }
    void recoveries() {
        QFETCH(Knob, knob);
        QVERIFY(fx.plugCamera());
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { knob(s.knobs); });
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        // Intermediate reports are left open here; what counts is the final 100 and the complete
        // package on the camera.
        QCOMPARE(sink.last().first, 100);
        QVERIFY(SimUpgradeSystem::snapshot(*fx.cam).mainPackage == fx.mainPkg);
        QVERIFY(fx.waitListed(60000));
    }

    // One failed marker read while the camera still installs does not end the wait.
    void transientMarkerFailure() {
        QVERIFY(fx.plugCamera());
        std::weak_ptr<SimCamera> weak = fx.cam;
        // The hook is called from the camera's transfers, which need not happen on the test's
        // thread, so the flag is atomic. It also keeps the fault from being added a second time.
        std::atomic<bool> armed{false};
        fx.cam->setTransferHook([&](SimCamera& c, const SimTraceEntry& e) {
            // Waits for a Set on selector 5 whose first byte is 3 and only then plants the failing
            // Get on selector 6. Planted from the start, the fault would hit an earlier read
            // instead.
            if (!armed && e.kind == SimTraceEntry::Kind::Set && e.selector == 5 && !e.data.isEmpty() &&
                e.data[0] == 3) {
                armed = true;
                SimTransferFault f;
                f.kind = SimTransferFault::Kind::Fail;
                f.direction = SimTransferFault::Direction::Get;
                f.selector = 6;
                c.addTransferFault(f);
            }
        });
        // A long install leaves time for the failed read to fall inside the wait.
        SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.installMs = 6000; });
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        // The hook refers to a local variable of this test, so it has to go before the function
        // returns.
        fx.cam->setTransferHook(nullptr);
        // Without this the test would also pass when the fault was never planted.
        QVERIFY(armed);
        QCOMPARE(sink.last().first, 100);
        QVERIFY(fx.waitListed(60000));
        QVERIFY(SimUpgradeSystem::snapshot(*fx.cam).mainPackage == fx.mainPkg);
    }

    void busyForever() {
        QVERIFY(fx.plugCamera());
        fx.capture()->setOccupied(true);
        // Drops the traffic of plugging in, so the trace checked below belongs to the job.
        fx.cam->clearTrace();
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        fx.capture()->setOccupied(false);
        // Ten warnings with -2, one for each failed try, and the final -3.
        QCOMPARE(sink.reports.size(), 11);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(
                sink.reports[i],
                qMakePair(-2, QString("Warning: Please close any other programs that might use device!")));
        }
        QCOMPARE(sink.last(), qMakePair(-3, kFailedText));
        // Only the identity reads of the re-initialisation reached the camera.
        for (const SimTraceEntry& e : fx.cam->trace()) {
            if (e.kind == SimTraceEntry::Kind::Set || e.kind == SimTraceEntry::Kind::Get) {
                QCOMPARE(int(e.selector), 2);
                if (e.kind == SimTraceEntry::Kind::Set) {
                    QCOMPARE(int(e.set), 8);
                    QVERIFY(e.id == 0x060 || e.id == 0x010 || e.id == 0x065 || e.id == 0x063);
                }
            }
        }
        // Giving up must also put the device back into its normal mode.
        QCOMPARE(UvcDevices::get().getDevBySn(fx.sn())->devMode(), UvcDevice::DevModeUvc);
    }

    void busyThenFree() {
        QVERIFY(fx.plugCamera());
        fx.capture()->setOccupied(true);
        ReportSink sink;
        // Frees the device at the third report, so the fourth must be the start of the upgrade and
        // not another warning.
        sink.hook = [&](int value, const QString&) {
            if (value == -2 && sink.reports.size() == 3) {
                fx.capture()->setOccupied(false);
            }
        };
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        QCOMPARE(sink.reports[2].first, -2);
        QCOMPARE(sink.reports[3].first, 0);
        QVERIFY(sink.reports[3].second.startsWith("Warning:\nDo not disconnect"));
        QCOMPARE(sink.last().first, 100);
    }

    void emptyStore() {
        QVERIFY(fx.plugCamera());
        // Removed after plugging, so the camera is known and the package is what the job lacks.
        QFile::remove(storeFolder() + fx.mainName);
        fx.cam->clearTrace();
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        // A start report with 0 and then the failure.
        QCOMPARE(sink.reports.size(), 2);
        QCOMPARE(sink.reports.first().first, 0);
        QCOMPARE(sink.last(), qMakePair(-3, kFailedText));
        const auto st = fx.cam->stateSnapshot();
        // With nothing to install the camera is not disturbed: no indication, no request, and no
        // Set outside selector 2.
        QVERIFY(st.indications.isEmpty());
        QVERIFY(st.upgradeRequests.isEmpty());
        for (const SimTraceEntry& e : fx.cam->trace()) {
            QVERIFY(e.kind != SimTraceEntry::Kind::Set || e.selector == 2);
        }
    }

    void noCamera_data() {
        // The number is cast to the task type: 0 runs an upgrade, 1 a log export. They fail
        // differently, the upgrade with -3 and a text, the export with 0 and none.
        QTest::addColumn<int>("task");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("upgrade") << 0 << -3 << kFailedText;
        QTest::newRow("log export") << 1 << 0 << QString();
    }
    void noCamera() {
        QFETCH(int, task);
        QFETCH(int, value);
        QFETCH(QString, text);
        ReportSink sink;
        auto* job = new UvcPatchUpgrade("absent-camera", UvcPatchUpgrade::UvcTaskType(task));
        connect(job, &UvcPatchUpgrade::progressUpdate, &sink, &ReportSink::onProgress);
        job->start();
        QVERIFY(job->wait(10000));
        // The report is delivered through this thread's event loop, so it can still be pending
        // after the job has ended.
        QTRY_COMPARE_WITH_TIMEOUT(sink.reports.size(), 1, 5000);
        // Time for a second report, which the next line would then count.
        QTest::qWait(50);
        QCOMPARE(sink.reports.size(), 1);
        QCOMPARE(sink.reports.first(), qMakePair(value, text));
        delete job;
    }

    // A job deleted inside a wait stops waiting at once: the camera is not asked again.
    void destroyWhileRunning() {
        QFETCH(Knob, knob);
        QFETCH(bool, inUpgradeSystem);
        QFETCH(Reached, waiting);
        QFETCH(int, pollSelector);
        QVERIFY(fx.plugCamera(inUpgradeSystem ? SimPersonality::UpgradeSystem : SimPersonality::MainSystem));
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { knob(s.knobs); });
        ReportSink sink;
        auto* job = new UvcPatchUpgrade(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
        connect(job, &UvcPatchUpgrade::progressUpdate, &sink, &ReportSink::onProgress);
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(waiting(SimUpgradeSystem::snapshot(*fx.cam).counters), 60000);
        fx.cam->clearTrace();
        QElapsedTimer t;
        t.start();
        delete job;
        QVERIFY2(t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
        // At most a read that was under way and the one that ends the interrupted pause.
        int polls = 0;
        for (const SimTraceEntry& e : fx.cam->trace()) {
            polls += e.kind == SimTraceEntry::Kind::Get && e.selector == pollSelector;
        }
        QVERIFY2(polls <= 2, qPrintable(QString::number(polls)));
    }

    // Two waits of the job: one that would run out within the destructor's own bound, one far longer.
    void destroyWhileRunning_data() {
        QTest::addColumn<Knob>("knob");
        QTest::addColumn<bool>("inUpgradeSystem");
        QTest::addColumn<Reached>("waiting");
        QTest::addColumn<int>("pollSelector");  // the read the wait repeats
        QTest::newRow("download being generated")
            << Knob([](SimUpgradeKnobs& k) { k.generateForever = true; }) << false
            << Reached([](const zava::sim::SimUpgradeCounters& c) { return c.downloadsStarted > 0; }) << 4;
        QTest::newRow("camera busy installing")
            << Knob([](SimUpgradeKnobs& k) { k.installMs = 600000; }) << true
            << Reached([](const zava::sim::SimUpgradeCounters& c) { return c.renames > 0; }) << 6;
    }

    // A segment whose patch cannot be written fails the job with its report, although a segment before it
    // was never started: four workers take the four longest of five segments (62304, 50000, 70000, 40000
    // and 50000 bytes), the last fails while the others wait for it, and the shortest, segment 3, is left.
    void segmentPatchFails() {
        QVERIFY(makeWidePackage());
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        removePatchFiles();
        const QString blocked = storeFolder() + "patch.bin.tmp4";
        LogCapture log;
        ReportSink sink;
        bool done = false;
        {
            FailingSegment failing(4, blocked);
            done = fx.runJob(sink, 120000);
        }
        QFile::remove(blocked);
        QVERIFY(done);
        QCOMPARE(log.count(QtInfoMsg, "bsdiff start 3 "), 0);
        checkFailed(sink);
        QVERIFY(log.count(QtCriticalMsg, "bsdiff failed") >= 1);
        QCOMPARE(log.count(QtCriticalMsg, "generate bsdiff patch list failed"), 1);
        QCOMPARE(log.count(QtCriticalMsg, "Update main system failed"), 1);
        QVERIFY(!QFile::exists(storeFolder() + "patch.bin"));
        QVERIFY(!QFile::exists(storeFolder() + "patch.bin.tmp0"));
        QVERIFY(!QFile::exists(storeFolder() + "devFw.bin"));
        QVERIFY(fx.waitListed(60000));
    }

    // A link planted at the name of a file the job writes into the store: the file it points to outside the
    // store stays as it was, and the job fails at that step with the path and the reason.
    void storeLinks_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reasonLine");
        QTest::addColumn<QString>("stepLine");
        QTest::newRow("patch head") << "fwheader.bin"
                                    << "open file failed:"
                                    << "generate patch file header failed";
        QTest::newRow("LZMA head") << "fwheader.bin.lzma"
                                   << "open file failed:"
                                   << "compress failed";
        QTest::newRow("camera image") << "devFw.bin"
                                      << "open file failed"
                                      << "download fwpkg failed";
        QTest::newRow("patch list") << "patch.bin"
                                    << "open file failed"
                                    << "generate bsdiff patch list failed";
        QTest::newRow("segment patch") << "patch.bin.tmp0"
                                       << "open failed"
                                       << "bsdiff failed";
    }

    void storeLinks() {
        QFETCH(QString, name);
        QFETCH(QString, reasonLine);
        QFETCH(QString, stepLine);
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        removePatchFiles();
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString victim = outside.filePath("victim.bin");
        const QByteArray kept("kept as it was");
        QVERIFY(writeAll(victim, kept));
        const QString link = storeFolder() + name;
        QFile::remove(link);
        QVERIFY(QFile::link(victim, link));
        LogCapture log;
        ReportSink sink;
        const bool done = fx.runJob(sink, 120000);
        QFile::remove(link);
        QVERIFY(done);
        QCOMPARE(readAll(victim), kept);
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"victim.bin"});
        checkFailed(sink);
        bool reasonNamed = false;
        for (const QString& m : log.messages(QtCriticalMsg)) {
            reasonNamed = reasonNamed ||
                          (m.startsWith(reasonLine) && m.contains(link) && m.contains("not a regular file"));
        }
        QVERIFY2(reasonNamed, qPrintable(log.messages(QtCriticalMsg).join('\n')));
        QVERIFY(log.count(QtCriticalMsg, stepLine) >= 1);
        QCOMPARE(log.count(QtCriticalMsg, "Update main system failed"), 1);
        QVERIFY(fx.waitListed(60000));
    }

    // Something other than a regular file at a segment's work name (a pipe would hold the patch writer for
    // good, a folder cannot be written) fails the job at that segment with the path and the reason.
    void segmentWorkNameTaken_data() {
        QTest::addColumn<bool>("pipe");
        QTest::newRow("pipe") << true;
        QTest::newRow("folder") << false;
    }

    void segmentWorkNameTaken() {
        QFETCH(bool, pipe);
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        removePatchFiles();
        const QString name = storeFolder() + "patch.bin.tmp0";
        const QByteArray native = QFile::encodeName(name);
        int fd = -1;
        bool wroteThrough = false;
        std::unique_ptr<QSocketNotifier> watch;
        auto cleanup = qScopeGuard([&] {
            watch.reset();
            if (fd >= 0) {
                ::close(fd);
            }
            if (!QFile::remove(name)) {
                QDir(name).removeRecursively();
            }
        });
        if (pipe) {
            QVERIFY(::mkfifo(native.constData(), 0600) == 0);
            // Read here, so that a writer that opens the pipe after all gets through and shows. Once it has
            // closed, the pipe leaves the store and one writer comes and goes, so its read-back ends too.
            fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
            QVERIFY(fd >= 0);
            watch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(watch.get(), &QSocketNotifier::activated, [&] {
                wroteThrough = true;
                char buf[4096];
                ssize_t n = 0;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                }
                if (n == 0) {
                    watch->setEnabled(false);
                    ::unlink(native.constData());
                    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
                    const int w = ::open(self.constData(), O_WRONLY | O_NONBLOCK);
                    if (w >= 0) {
                        ::close(w);
                    }
                }
            });
        } else {
            QVERIFY(QDir().mkpath(name));
        }
        LogCapture log;
        ReportSink sink;
        QVERIFY(fx.runJob(sink, 120000));
        QVERIFY(!wroteThrough);
        checkFailed(sink);
        bool reasonNamed = false;
        for (const QString& m : log.messages(QtCriticalMsg)) {
            reasonNamed = reasonNamed || (m.startsWith("open failed") && m.contains(name) &&
                                          m.contains("not a regular file"));
        }
        QVERIFY2(reasonNamed, qPrintable(log.messages(QtCriticalMsg).join('\n')));
        QVERIFY(log.count(QtCriticalMsg, "bsdiff failed 0 ") >= 1);
        QCOMPARE(log.count(QtCriticalMsg, "generate bsdiff patch list failed"), 1);
        QCOMPARE(log.count(QtCriticalMsg, "Update main system failed"), 1);
        QVERIFY(fx.waitListed(60000));
    }

    // A job deleted while its thread is stuck (a patch file on a disk that does not answer) does not take
    // the program down: the deletion waits until the stuck write gives way, and the job then ends.
    void destroyWhileStuck() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        StuckDisk disk;
        auto* job = new UvcPatchUpgrade(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
        std::thread releaser;
        // On every way out, a failed check too: the write gives way, the job ends, the releaser is joined.
        auto cleanup = qScopeGuard([&] {
            disk.release();
            delete job;
            if (releaser.joinable()) {
                releaser.join();
            }
        });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(disk.stuck() || job->isFinished(), 180000);
        QVERIFY(disk.stuck());
        QElapsedTimer t;
        t.start();
        // Longer than the destructor's own wait, so that its last resort is reached.
        releaser = std::thread([&] { disk.releaseAfter(2500); });
        delete job;
        job = nullptr;
        const qint64 ms = t.elapsed();
        QVERIFY(disk.gaveWay());
        QVERIFY2(ms >= 2000, qPrintable(QString::number(ms)));
        QVERIFY(!QFile::exists(storeFolder() + "patch.bin.tmp0"));
        QVERIFY(fx.waitListed(60000));
    }

    // Last: the camera stays off the bus for good.
    void cameraNeverReturns() {
        QVERIFY(fx.plugCamera(SimPersonality::MainSystem,
                              [](SimCameraConfig& c) { c.state.upgradeRequestDownMs = -1; }));
        // Read while the camera is still present; the list is searched for this serial after it
        // has gone.
        const QString sn = fx.sn();
        ReportSink sink;
        QVERIFY(fx.runJob(sink, kJobLimitMs));
        QCOMPARE(sink.last(), qMakePair(-3, kFailedText));
        QVERIFY(QFile::exists(storeFolder() + fx.mainName));
        QTRY_VERIFY_WITH_TIMEOUT(!UvcDevices::get().getDevBySn(sn), 10000);
        QVERIFY(!UvcDevices::get().uvcDeviceExisted(kLocation));
        // With the pointer empty, cleanup() does not wait for a camera that will not be attached
        // again.
        fx.cam.reset();
    }
};

QTEST_MAIN(TestUpgradeFaults)
#include "test_upgrade_faults.moc"
