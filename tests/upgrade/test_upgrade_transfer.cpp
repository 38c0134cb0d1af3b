// The job's transfers on their own against the simulated camera's upgrade system: upload packetisation,
// progress shares and transfer failures, downloads over the video stream.

#include "UpgradeFixture.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QRandomGenerator>

using namespace upgradetest;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;

namespace {

constexpr double kScale = 0.1;

// The seed fixes the sequence, so a failing run can be repeated with the same bytes.
QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        b[i] = char(rng.bounded(256));
    }
    return b;
}

}  // namespace

class TestUpgradeTransfer : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    // Lives from init() to cleanup(); the stream connection made in init() ends with it.
    std::unique_ptr<UvcPatchUpgrade> job;

    QString local(const QString& name) const { return storeFolder() + name; }

    // Data packets (selector 6 SETs) and state reads (selector 1 GETs) in trace order.
    QList<SimTraceEntry> uploadTraffic() const {
        QList<SimTraceEntry> out;
        for (const SimTraceEntry& e : fx.cam->trace()) {
            if ((e.kind == SimTraceEntry::Kind::Set && e.selector == 6) ||
                (e.kind == SimTraceEntry::Kind::Get && e.selector == 1)) {
                out.append(e);
            }
        }
        return out;
    }

    // What the roads send before a download: the camera fills frames of the capture format it names.
    void setStreamType() {
        uint8_t block[UpgradeBlocks::kBlockLen];
        UpgradeBlocks::commandWithByte(block, UpgradeBlocks::UG_UVC_UP_CMD_STREAM_TYPE,
                                       uint8_t(UvcDevice::ImageFormatMjpeg));
        QVERIFY(job->device()->ugUpCmd(block));
    }

private slots:
    void initTestCase() {
        fx.startList(kScale);
        QVERIFY(fx.makePackages());
    }

    void cleanupTestCase() {
        job.reset();
        fx.unplug();
        fx.stopList();
    }

    void init() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        job = std::make_unique<UvcPatchUpgrade>(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
        const UvcDevices::DevicePtr dev = job->device();
        QVERIFY(dev);
        // Queued, so the slot runs in the job's own thread, which is this one, and not in the
        // thread that emits the frame.
        connect(dev.data(), &UvcDevice::streamVideoData, job.get(), &UvcPatchUpgrade::onStreamVideoData,
                Qt::QueuedConnection);
        // Cleared last, so that requests made while plugging in and building the job don't count
        // as a test's traffic.
        fx.cam->clearTrace();
    }

    void cleanup() {
        job.reset();
        // The job never ran, so the listed camera is still marked as upgrading: hand it back to the list.
        if (const UvcDevices::DevicePtr d = UvcDevices::get().getDevBySn(fx.sn())) {
            d->setDevMode(UvcDevice::DevModeUvc);
        }
        fx.unplug();
    }

    void upload_data() {
        QTest::addColumn<int>("len");
        QTest::addColumn<int>("share");
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("stateReads");  // in the send phase
        // A packet carries 52 bytes of file: length 0 sends none, 52 sends one and 53 sends two. A
        // share of -1 adds no progress.
        QTest::newRow("empty") << 0 << -1 << 0 << 0;
        QTest::newRow("52") << 52 << -1 << 0 << 0;
        QTest::newRow("53") << 53 << -1 << 0 << 0;
        // The expected points follow from one point per packets / share packets in integer
        // division, and at least one packet: 100 / 28 = 3 gives 33 points, 5 / 8 = 0 counts as 1
        // and gives 5, 55 / 28 = 1 gives 55. The total can therefore exceed the share.
        QTest::newRow("100 packets, share 28") << 100 * 52 << 28 << 33 << 0;
        QTest::newRow("5 packets, share 8") << 5 * 52 << 8 << 5 << 0;
        QTest::newRow("55 packets, share 28") << 55 * 52 << 28 << 55 << 0;
        QTest::newRow("1000 packets") << 1000 * 52 << -1 << 0 << 1;
        QTest::newRow("1000 packets and a byte") << 1000 * 52 + 1 << -1 << 0 << 1;
        QTest::newRow("2000 packets") << 2000 * 52 << -1 << 0 << 2;
    }
    void upload() {
        QFETCH(int, len);
        QFETCH(int, share);
        QFETCH(int, points);
        QFETCH(int, stateReads);
        const QByteArray data = randomBytes(len, uint32_t(len));
        QVERIFY(writeAll(local("up.bin"), data));
        QString path = local("up.bin");
        QString target = "/app/updater/fwpt";
        const int before = job->currentProgress();
        QVERIFY(onWorker([&] { return job->fileUploadByUvc(path, target, false, share); }));
        // Progress stops at 99 during a transfer, so a large number of points is cut to what is
        // left below it.
        QCOMPARE(job->currentProgress() - before, qMin(points, 99 - before));
        QVERIFY(fx.cam->stateSnapshot().files.value(target) == data);
        const QList<SimTraceEntry> traffic = uploadTraffic();
        // State reads also follow the last data packet, and they don't belong to the send phase.
        // Counting stops at this index; for an empty file it stays -1 and both counts stay 0.
        int lastData = -1;
        for (int i = 0; i < traffic.size(); ++i) {
            if (traffic[i].kind == SimTraceEntry::Kind::Set) {
                lastData = i;
            }
        }
        int reads = 0;
        int packets = 0;
        for (int i = 0; i <= lastData; ++i) {
            if (traffic[i].kind == SimTraceEntry::Kind::Get) {
                ++reads;
                QCOMPARE(packets % 1000, 999);  // before packet 1000, 2000, ...
            } else {
                ++packets;
            }
        }
        // Rounds up: 53 bytes give 104 / 52 = 2 packets, 0 bytes give 51 / 52 = 0.
        QCOMPARE(packets, (len + 51) / 52);
        QCOMPARE(reads, stateReads);
    }

    // A failed packet write sends the same packet again; the camera sees no gap.
    void uploadWriteFailsOnce() {
        const QByteArray data = randomBytes(20 * 52, 1);
        QVERIFY(writeAll(local("up.bin"), data));
        SimTransferFault f;
        f.direction = SimTransferFault::Direction::Set;
        f.selector = 6;
        // Lets packets 1 to 6 through, so the write that fails is packet 7.
        f.skip = 6;
        fx.cam->addTransferFault(f);
        QString path = local("up.bin");
        QString target = "/app/updater/fwpt";
        QVERIFY(onWorker([&] { return job->fileUploadByUvc(path, target, false, -1); }));
        QVERIFY(fx.cam->stateSnapshot().files.value(target) == data);
        QList<uint32_t> numbers;
        for (const SimTraceEntry& e : uploadTraffic()) {
            if (e.kind == SimTraceEntry::Kind::Set) {
                // The packet number is the first four bytes, lowest byte first.
                numbers.append(UpgradeBlocks::le32(reinterpret_cast<const uint8_t*>(e.data.constData())));
            }
        }
        // Index 5 holds packet 6. The failed write is in the trace too, which is why 7 shows up
        // twice.
        QCOMPARE(numbers.mid(5, 4), (QList<uint32_t>{6, 7, 7, 8}));
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).counters.packetsResent, 0);
    }

    // 21 failed state reads in a row end the upload.
    void uploadStateReadsFail() {
        // Has to be more than 999 packets, because the send phase reads the state for the first
        // time before packet 1000.
        QVERIFY(writeAll(local("up.bin"), randomBytes(1200 * 52, 2)));
        SimTransferFault f;
        f.direction = SimTransferFault::Direction::Get;
        f.selector = 1;
        f.times = 21;
        fx.cam->addTransferFault(f);
        QString path = local("up.bin");
        QString target = "/app/updater/fwpt";
        // Must be set before the call; QtTest also fails the test if the message never comes.
        QTest::ignoreMessage(QtCriticalMsg, "Too many data transmission errors");
        QVERIFY(!onWorker([&] { return job->fileUploadByUvc(path, target, false, -1); }));
    }

    void download_data() {
        QTest::addColumn<int>("len");
        QTest::addColumn<int>("packets");
        QTest::newRow("three packets and a byte") << 262144 * 3 + 1 << 4;
        QTest::newRow("exactly one packet") << 262144 << 1;
    }
    void download() {
        QFETCH(int, len);
        QFETCH(int, packets);
        const QByteArray data = randomBytes(len, 3);
        fx.cam->modify([&](zava::sim::SimCameraState& s) { s.files["/log/zava_log.tar.gz"] = data; });
        const QString out = local("got.bin");
        setStreamType();
        QVERIFY(onWorker([&] { return job->fileDownloadByUvc("/log/zava_log.tar.gz", out, len, false); }));
        QVERIFY(readAll(out) == data);
        QCOMPARE(job->downloadSlots().packCount(), uint32_t(packets));
        QCOMPARE(int(job->downloadSlots().state()), 2);
        // The end request went out: the camera finished the session.
        bool endSent = false;
        for (const SimTraceEntry& e : fx.cam->trace()) {
            endSent = endSent || (e.kind == SimTraceEntry::Kind::Set && e.selector == 4 && e.data.at(0) == 2);
        }
        QVERIFY(endSent);
    }

    // A camera that claims a size no download could carry is refused before anything is allocated.
    void downloadHugeLength() {
        fx.cam->modify(
            [](zava::sim::SimCameraState& s) { s.files["/log/zava_log.tar.gz"] = QByteArray(100, 'x'); });
        SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.fileLength = 3u << 30; });
        setStreamType();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Invalid state file_len"));
        QVERIFY(
            !onWorker([&] { return job->fileDownloadByUvc("/log/zava_log.tar.gz", local("x"), 0, false); }));
        QCOMPARE(job->downloadSlots().snapshot().buffer.size(), 0);
    }
};

QTEST_MAIN(TestUpgradeTransfer)
#include "test_upgrade_transfer.moc"
