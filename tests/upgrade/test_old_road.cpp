// The old-camera road against the simulated camera: the transfer program typed into the main system's shell,
// the updater volume through the transfer program, then the main stage; each case ends with the camera's
// state.

#include "UpgradeFixture.h"
#include "sim/shell/SimMainShell.h"
#include "support/FirmwarePairs.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace upgradetest;
using zava::sim::SimMainShell;
using zava::sim::SimMainShellState;
using zava::sim::SimTransferFault;

using patchbench::randomBytes;

namespace {

constexpr double kScale = 0.05;
constexpr int kJobLimitMs = 300000;
constexpr char kHiPlatform[] = "Hi3516DV300";
constexpr uint32_t kPackageVersion = 0x01000300;
constexpr uint32_t kCameraVersion = 0x01000206;

QString programPath() {
    return UvcPatchUpgrade::transferProgramPath();
}

// The transfer program in the ".lzma" form the camera's "lzma -d" reads, made by xz.
QByteArray lzmaAlone(const QByteArray& plain) {
    QProcess p;
    p.start("xz", {"--format=lzma", "-c"});
    p.write(plain);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        return {};
    }
    return p.readAllStandardOutput();
}

// Camera module `id` of a package, read by the independent fixture tool.
QByteArray cameraModule(const QString& package, int id) {
    const QString code = QString(
                             "import sys; sys.path.insert(0, '%1'); import fwpkg\n"
                             "pkg = open(sys.argv[1], 'rb').read(); cam = fwpkg.camera_of(pkg)\n"
                             "m = [m for m in cam['modules'] if m['id'] == %2][0]\n"
                             "s = cam['offset'] + m['offset']\n"
                             "sys.stdout.buffer.write(pkg[s:s + m['size']])\n")
                             .arg(QUORIX_FIXTURES_DIR)
                             .arg(id);
    QProcess p;
    p.start("python3", {"-c", code, package});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        return {};
    }
    return p.readAllStandardOutput();
}

}  // namespace

class TestOldRoad : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    QByteArray program;  // the transfer program as it runs
    QByteArray packed;   // as the tool ships it
    QByteArray updaterVolume;

    bool makeOldPackages() {
        QDir().mkpath(storeFolder());
        for (const QString& f : QDir(storeFolder()).entryList(QDir::Files)) {
            QFile::remove(storeFolder() + f);
        }
        const QString version = Util::verUintToStr(kPackageVersion);
        fx.mainName = QString("%1_%2_%3_%4_release.bin").arg(kProduct, kBranch, kHiPlatform, version);
        const QString path = storeFolder() + fx.mainName;
        const QStringList args{
            "package",     path,        "--product", kProduct, "--branch",    kBranch,
            "--platform",  kHiPlatform, "--version", version,  "--status",    "release",
            "--modules",   "1,2",       "--cam-ids", "0,7,3",  "--cam-sizes", "0:60000,7:40000,3:50000",
            "--mod-sizes", "2:20000",   "--seed",    "9"};
        const QString twin = storeFolder() + "../expected-ugsys.bin";
        if (!fwpkg(args) || !fwpkg({"ugsys", path, twin})) {
            return false;
        }
        fx.mainPkg = readAll(path);
        fx.ugsysPkg = readAll(twin);
        QFile::remove(twin);
        updaterVolume = cameraModule(path, 7);
        QJsonObject info;
        info["product"] = kProduct;
        info["branch"] = kBranch;
        info["platform"] = kHiPlatform;
        GlobalParams::get().setProductInfo(info);
        return !fx.mainPkg.isEmpty() && !fx.ugsysPkg.isEmpty() && updaterVolume.size() == 40000;
    }

    bool plugOldCamera(const std::function<void(SimMainShellState&)>& knobs = nullptr) {
        if (!fx.plugCamera(SimPersonality::MainSystem, [](SimCameraConfig& c) {
                c.state.platformIndex = 2;
                c.state.version = kCameraVersion;
            })) {
            return false;
        }
        SimUpgradeSystem::installTransferProgram(*fx.cam);
        SimMainShell::modify(*fx.cam, [&](SimMainShellState& s) {
            s.knobs.transferProgram = program;
            if (knobs) {
                knobs(s);
            }
        });
        return true;
    }

    // The number of chunk lines the shipped program takes.
    int chunkCount() const {
        QStringList lines;
        return UvcPatchUpgrade::textUploadChunks(packed, &lines) ? lines.size() : -1;
    }

    void checkFailed(const ReportSink& sink) {
        QCOMPARE(sink.finals(), 1);
        QCOMPARE(sink.last().first, -3);
        QCOMPARE(sink.last().second, QString("Upgrade failed, please try again later."));
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.mainPackage == olderImage(fx.mainPkg));
        QCOMPARE(s.version, kCameraVersion);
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
                                 UvcPatchUpgrade::textUploadJoinLines(chunkCount(), "/log/tf");
        for (const QString& line : sent) {
            QCOMPARE(all.count(line), 1);
        }
    }

private slots:
    void initTestCase() {
        fx.startList(kScale);
        program = randomBytes(3000, 11) + QByteArray(1500, 'T');
        packed = lzmaAlone(program);
        QVERIFY(packed.size() > 1000);
    }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
        QFile::remove(programPath());
    }

    void init() {
        QVERIFY(makeOldPackages());
        QDir().mkpath(QFileInfo(programPath()).absolutePath());
        QVERIFY(writeAll(programPath(), packed));
    }

    void cleanup() {
        fx.unplug();
        QFile::remove(programPath());
    }

    // The shell knows its lines only: anything else is recorded and refused, and a chunk needs the writer.
    void shellRefusesUnknownLines() {
        QVERIFY(plugOldCamera());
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
        QVERIFY(plugOldCamera());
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
        QVERIFY(shell.joined.value("/log/tf") == packed);
        QVERIFY(s.files.value("/log/t") == program);
        QCOMPARE(shell.programsStarted, 1);
        QVERIFY(shell.failures.isEmpty());
        QCOMPARE(shell.lines.size(), 2 + chunkCount() + 6 + 3);
        QVERIFY(s.ugfs == updaterVolume);
        QVERIFY(s.mainPackage == fx.mainPkg);
        QCOMPARE(s.version, kPackageVersion);
        QCOMPARE(int(s.personality), int(SimPersonality::MainSystem));
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
        QVERIFY(fx.cam->stateSnapshot().upgradeRequests.isEmpty());
        QVERIFY(fx.waitListed(60000));
    }

    // The updater volume cannot be sent: the failure names the local file.
    void updaterUploadFails() {
        QVERIFY(plugOldCamera());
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
        QVERIFY(plugOldCamera([&](SimMainShellState& s) {
            s.knobs.programDoesNotStart = fault == 0;
            s.knobs.lzmaFails = fault == 1;
        }));
        if (fault == 2 || fault == 3) {
            SimTransferFault f;
            f.direction = SimTransferFault::Direction::Set;
            f.selector = UvcDevice::kCommandSelector;
            // The indication frame, the two writer lines, then the chunks (and the join lines).
            f.skip = fault == 2 ? 1 + 2 + 56 : 1 + 2 + chunkCount() + 6 + 1;
            f.times = -1;
            fx.cam->addTransferFault(f);
        }
        if (linesSeen == -2) {
            linesSeen = 2 + chunkCount() + 6 + 1;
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
