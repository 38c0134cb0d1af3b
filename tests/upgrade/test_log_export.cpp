// Log exports against the simulated camera: the archive on disk is the camera's packed log, checked with the
// real tar, and the camera ends in its main system without stray blocks.

#include "UpgradeFixture.h"
#include "sim/handlers/SimCommandState.h"

#include <QRegularExpression>
#include <QTemporaryDir>

using namespace upgradetest;

namespace {

// Runs log export jobs against a simulated camera that holds a known tar.gz, then compares the
// file on disk, the job's reports and the camera's own counters. The archive is built once before
// the first test; plugWithLog puts it into the simulated camera and runExport drives one job to
// its first report. The tests then read the log folder and a snapshot of the camera. The folder is
// wiped before each data row, so archive counts belong to the current export. The last test needs
// no camera and checks how an archive path is built.
constexpr double kScale = 0.05;
// Real milliseconds, because runExport measures them with QElapsedTimer.
constexpr int kJobLimitMs = 120000;
// The order matters: tar stores files in argument order, and success() compares its listing with
// this list. Two names have a folder part, so stored paths are checked too.
const QStringList kFixtureNames{"LogFac_main.log", "ai/track.json", "sys/messages"};

// The result ends in a slash, so callers append a file name directly.
QString logFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log/";
}

// An archive made by the real tar from a few files.
QByteArray fixtureArchive() {
    // The folder is deleted when the function returns, so the archive is handed back as bytes and
    // not as a path.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return {};
    }
    // Gives each file its own text: the first has numbers 0 to 399, the second 1000 to 1399, the
    // third 2000 to 2399.
    int n = 0;
    for (const QString& name : kFixtureNames) {
        QDir().mkpath(QFileInfo(dir.filePath(name)).absolutePath());
        QByteArray text;
        for (int i = 0; i < 400; ++i) {
            text += QByteArray::number(n * 1000 + i) + " camera log line\n";
        }
        ++n;
        writeAll(dir.filePath(name), text);
    }
    const QString out = dir.filePath("out.tar.gz");
    QProcess p;
    // Running tar inside the folder lets it store relative names such as "ai/track.json", just as
    // kFixtureNames spells them.
    p.setWorkingDirectory(dir.path());
    p.start("tar", QStringList{"czf", out} + kFixtureNames);
    // A tar that is missing, too slow or failing gives an empty array, which the size check in
    // initTestCase turns into a failed run.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        return {};
    }
    return readAll(out);
}

// Returns an empty list when tar rejects the file, which can't equal kFixtureNames, so a broken
// archive fails the comparison.
QStringList tarList(const QString& path) {
    QProcess p;
    p.start("tar", {"-tzf", path});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

class TestLogExport : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    QByteArray archive;

    // The value -1 means that no report came, which keeps a silent job apart from a reported
    // failure (0) or success (1).
    struct Result {
        bool done = false;
        int value = -1;
        QString msg;
        int reports = 0;
        QString file;
    };

    // Starts a job and processes events until its first report or the time limit. A timeout leaves
    // done false, so callers check done before the other fields.
    Result runExport() {
        Result r;
        auto* job = new UvcPatchUpgrade(fx.sn(), UvcPatchUpgrade::TaskExportLog);
        // With job as context object, a report emitted in another thread is queued to the thread
        // job belongs to. The loop below must therefore process events for r to change.
        QObject::connect(job, &UvcPatchUpgrade::progressUpdate, job, [&](int v, const QString& m) {
            r.value = v;
            r.msg = m;
            ++r.reports;
        });
        job->start();
        QElapsedTimer t;
        t.start();
        while (r.reports == 0 && t.elapsed() < kJobLimitMs) {
            QTest::qWait(10);
        }
        r.done = r.reports > 0 && job->wait(10000);
        // Lets a surplus report still in the queue arrive, so that success() can insist on exactly
        // one.
        QTest::qWait(50);
        // Has to be read before the job is deleted.
        r.file = job->lastLogArchive();
        delete job;
        return r;
    }

    // Copies the state out under the camera's lock, so the checks work on values that no longer
    // change.
    zava::sim::SimCommandState commandState() {
        zava::sim::SimCommandState out;
        fx.cam->withLock([&](SimCamera& c) { out = c.ext<zava::sim::SimCommandState>(); });
        return out;
    }

    QStringList archives() const { return QDir(logFolder()).entryList({"*.tar.gz"}, QDir::Files); }

    // The archive and the knobs are set in one modify call, knobs last, so a test can overrule
    // what was set before.
    void plugWithLog(SimPersonality personality,
                     const std::function<void(SimUpgradeState&)>& knobs = nullptr) {
        QVERIFY(fx.plugCamera(personality));
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) {
            s.logArchive = archive;
            if (knobs) {
                knobs(s);
            }
        });
    }

    // A camera that was restarted (or never moved) is back, listed and in its main system.
    void checkBackInMain() {
        // A restart takes time, so the snapshot is taken after the camera is listed again; an
        // earlier one could still show the upgrade system.
        QVERIFY(fx.waitListed(60000));
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QCOMPARE(int(s.personality), int(SimPersonality::MainSystem));
        QCOMPARE(s.strayMainWrites, 0);
        QVERIFY2(s.counters.unknownShellLines.isEmpty(), qPrintable(s.counters.unknownShellLines.join('|')));
    }

private slots:
    void initTestCase() {
        fx.startList(kScale);
        archive = fixtureArchive();
        QVERIFY(archive.size() > 100);
    }

    void cleanupTestCase() {
        fx.unplug();
        fx.stopList();
    }

    void init() {
        QVERIFY(fx.makePackages(20000, 10000, 30000, 10000));
        // The folder itself goes too, so a stored archive also shows that a missing folder gets
        // created.
        QDir(logFolder()).removeRecursively();
    }

    void cleanup() { fx.unplug(); }

    void success_data() {
        QTest::addColumn<int>("personality");
        QTest::addColumn<bool>("yuyvOnly");
        QTest::newRow("from the main system") << int(SimPersonality::MainSystem) << false;
        QTest::newRow("from the main system, YUYV") << int(SimPersonality::MainSystem) << true;
        QTest::newRow("from the upgrade system") << int(SimPersonality::UpgradeSystem) << false;
    }
    void success() {
        QFETCH(int, personality);
        QFETCH(bool, yuyvOnly);
        plugWithLog(SimPersonality(personality));
        if (yuyvOnly) {
            // This version is one above the one in failsInUpgradeSystem. With the same reduced
            // formats 0x01011901 exports and 0x01011900 fails, so the two tests pin the limit from
            // both sides.
            fx.cam->modify([](zava::sim::SimCameraState& c) { c.upgradeProgramVersion = 0x01011901; });
            QList<platform::CaptureFormat> formats;
            for (const auto& f : zava::sim::SimCaptureDevice::standardFormats()) {
                // Keeping just the formats of width 640 sets up the YUYV case, which the stream
                // type check below confirms.
                if (f.width == 640) {
                    formats.append(f);
                }
            }
            fx.capture()->setFormats(formats);
        }
        const Result r = runExport();
        QVERIFY(r.done);
        QCOMPARE(r.reports, 1);
        QCOMPARE(r.value, 1);
        QCOMPARE(r.msg, QString());
        QCOMPARE(archives().size(), 1);
        const QString name = archives().first();
        // Matches a name such as 20220223_155716_zava_log_ followed by the camera's serial and
        // .tar.gz.
        QVERIFY2(QRegularExpression(QString("^\\d{8}_\\d{6}_zava_log_%1\\.tar\\.gz$").arg(fx.sn()))
                     .match(name)
                     .hasMatch(),
                 qPrintable(name));
        QCOMPARE(r.file, logFolder() + name);
        QVERIFY(readAll(logFolder() + name) == archive);
        QCOMPARE(tarList(logFolder() + name), kFixtureNames);

        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.files.value("/log/zava_log.tar.gz") == archive);
        // The list must match exactly: one restart and no other shell line.
        QCOMPARE(s.counters.shellLines, QStringList{"reboot"});
        QVERIFY2(fx.cam->rejects().isEmpty(), qPrintable(fx.cam->rejects().join('\n')));
        QCOMPARE(s.counters.downloads.size(), 1);
        QCOMPARE(s.counters.downloads.first().path, QByteArray("/log/zava_log.tar.gz"));
        // The job must announce the real size of the archive when it starts the download.
        QCOMPARE(s.counters.downloads.first().expectedLength, uint32_t(archive.size()));
        QCOMPARE(int(s.counters.downloads.first().streamType), yuyvOnly ? 1 : 0);
        const auto st = fx.cam->stateSnapshot();
        const zava::sim::SimCommandState cmd = commandState();
        // From the main system the export has to prepare the logs and send one upgrade request. A
        // camera already in its upgrade system must get neither a request nor a command line.
        if (personality == int(SimPersonality::MainSystem)) {
            QCOMPARE(st.upgradeRequests.size(), 1);
            QVERIFY(cmd.logsPrepared);
        } else {
            QVERIFY(st.upgradeRequests.isEmpty());
            QVERIFY(cmd.shellLines.isEmpty());
        }
        checkBackInMain();
    }

    // Failures after the camera reached its upgrade system: no archive, the camera is restarted.
    void failsInUpgradeSystem_data() {
        // The numbers pick the fault in failsInUpgradeSystem: 0 empties the log, 1 slows the
        // packing, 2 combines the older program with reduced formats.
        QTest::addColumn<int>("fault");
        QTest::newRow("size 0") << 0;
        QTest::newRow("packing slower than the wait") << 1;
        QTest::newRow("old upgrade program, YUYV") << 2;
    }
    void failsInUpgradeSystem() {
        QFETCH(int, fault);
        plugWithLog(SimPersonality::MainSystem, [&](SimUpgradeState& s) {
            s.knobs.emptyLog = fault == 0;
            // Row 1 alone gets 5000; the others stay at 1000, so they fail for their own reason
            // and not through slow packing.
            s.knobs.packMs = fault == 1 ? 5000 : 1000;
        });
        if (fault == 2) {
            fx.cam->modify([](zava::sim::SimCameraState& c) { c.upgradeProgramVersion = 0x01011900; });
            QList<platform::CaptureFormat> formats;
            for (const auto& f : zava::sim::SimCaptureDevice::standardFormats()) {
                if (f.width == 640) {
                    formats.append(f);
                }
            }
            fx.capture()->setFormats(formats);
        }
        const Result r = runExport();
        QVERIFY(r.done);
        QCOMPARE(r.value, 0);
        QCOMPARE(r.msg, QString());
        QVERIFY(archives().isEmpty());
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QCOMPARE(s.counters.shellLines, QStringList{"reboot"});
        // Each of these faults must stop the export before a download begins.
        QCOMPARE(s.counters.downloadsStarted, 0);
        checkBackInMain();
    }

    // The camera never leaves its main system: no block may reach it there.
    void busyOrIgnoredRequest_data() {
        QTest::addColumn<bool>("busy");
        QTest::newRow("busy") << true;
        QTest::newRow("upgrade request ignored") << false;
    }
    void busyOrIgnoredRequest() {
        QFETCH(bool, busy);
        // The busy row leaves requests working, so the occupied device is the one obstacle there.
        plugWithLog(SimPersonality::MainSystem,
                    [&](SimUpgradeState& s) { s.knobs.ignoreUpgradeRequest = !busy; });
        if (busy) {
            fx.capture()->setOccupied(true);
        }
        const Result r = runExport();
        QVERIFY(r.done);
        QCOMPARE(r.value, 0);
        // A busy device is the case the user can solve, so it carries a text; an ignored request
        // fails without one.
        QCOMPARE(r.msg, busy ? QString("Warning: Please close any other programs that might use device!")
                             : QString());
        QVERIFY(archives().isEmpty());
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        QVERIFY(s.counters.shellLines.isEmpty());
        // An ignored request is still counted by the camera, whereas a busy device stops the job
        // before it sends one.
        QCOMPARE(fx.cam->stateSnapshot().upgradeRequests.size(), busy ? 0 : 1);
        if (busy) {
            // The device is released before the check that the camera is listed and in its main
            // system.
            fx.capture()->setOccupied(false);
        }
        checkBackInMain();
        QCOMPARE(commandState().targetSelect, uint8_t(0));
    }

    // The archive is stored, but a camera that was not restarted makes the export count as failed.
    void rebootNotSent() {
        plugWithLog(SimPersonality::MainSystem);
        zava::sim::SimTransferFault f;
        f.direction = zava::sim::SimTransferFault::Direction::Set;
        // Setting selector 3 fails from here on, which keeps the reboot from the camera but lets
        // the download finish.
        f.selector = 3;
        f.times = -1;
        fx.cam->addTransferFault(f);
        const Result r = runExport();
        QVERIFY(r.done);
        QCOMPARE(r.value, 0);
        QCOMPARE(r.msg, QString());
        QCOMPARE(archives().size(), 1);
        QVERIFY(readAll(logFolder() + archives().first()) == archive);
        const zava::sim::SimUpgradeSnapshot s = SimUpgradeSystem::snapshot(*fx.cam);
        // Without the reboot the camera stays in its upgrade system, so checkBackInMain can't be
        // used here.
        QCOMPARE(int(s.personality), int(SimPersonality::UpgradeSystem));
        QCOMPARE(s.strayMainWrites, 0);
        fx.cam->clearFaults();
    }

    // A camera that never comes back from its upgrade request is taken out of the list.
    void cameraVanishes() {
        plugWithLog(SimPersonality::MainSystem, [](SimUpgradeState& s) { s.knobs.upgradeDownMs = -1; });
        const QString serial = fx.sn();
        const Result r = runExport();
        QVERIFY(r.done);
        QCOMPARE(r.value, 0);
        QVERIFY(archives().isEmpty());
        // Polls, because the list may drop the camera some time after the job has reported.
        QTRY_VERIFY_WITH_TIMEOUT(!UvcDevices::get().getDevBySn(serial), 10000);
        fx.bus->unplug(kLocation);
        fx.cam.reset();
    }

    void archiveName_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("fileSerial");
        QTest::newRow("plain") << "QX2P0123456789"
                               << "QX2P0123456789";
        QTest::newRow("dash and underscore") << "AB-cd_09"
                                             << "AB-cd_09";
        // Each character outside the accepted set becomes one underscore: slash, dot, dot, slash
        // give four, so the length stays the same.
        QTest::newRow("path") << "AB/../x"
                              << "AB____x";
        QTest::newRow("control and blank") << QString("a\tb c\x01") << "a_b_c_";
        // Letters beyond ASCII are replaced as well; both 0xe9 characters turn into underscores
        // and the t stays.
        QTest::newRow("latin-1") << QString::fromLatin1("\xe9t\xe9") << "_t_";
    }
    void archiveName() {
        QFETCH(QString, serial);
        QFETCH(QString, fileSerial);
        // A fixed time makes the name predictable: 23 February 2022, 15:57:16 gives
        // 20220223_155716, with the month padded to two digits.
        const QDateTime when(QDate(2022, 2, 23), QTime(15, 57, 16));
        const QString path = UvcPatchUpgrade::logArchivePath(serial, when);
        QCOMPARE(path, logFolder() + "20220223_155716_zava_log_" + fileSerial + ".tar.gz");
        // The file must lie directly in the log folder, even for the serial that contains "/../".
        QCOMPARE(QFileInfo(path).absolutePath() + "/", logFolder());
    }
};

QTEST_MAIN(TestLogExport)
#include "test_log_export.moc"
