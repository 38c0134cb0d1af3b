// The upload's check phase against the simulated camera's transfer service: lost packets sent again from
// the camera's done_seq, one poll per packet at most, and the limits of a camera that stops moving.

#include "UpgradeFixture.h"
#include "support/LogCapture.h"
#include "upgrade/UvcUpgradeBlocks.h"

using namespace upgradetest;
using zava::sim::SimTraceEntry;
using zava::sim::SimTransferFault;
using zava::sim::SimUpgradeKnobs;

namespace {

constexpr double kScale = 0.1;

using Knob = std::function<void(SimUpgradeKnobs&)>;

QByteArray pattern(int packets) {
    QByteArray b(packets * 52, '\0');
    for (int i = 0; i < b.size(); ++i) {
        b[i] = char(i * 7 + i / 52);
    }
    return b;
}

}  // namespace

Q_DECLARE_METATYPE(Knob)

class TestUploadCheck : public QObject {
    Q_OBJECT

    UpgradeFixture fx;
    std::unique_ptr<UvcPatchUpgrade> job;
    const QString target = "/app/updater/fwpt";

    // The check phase as the camera saw it: "G" for a state read, the packet number for a data packet,
    // from the first exchange after the send phase's `sent` packets.
    QStringList checkTraffic(int sent) const {
        QStringList out;
        int packets = 0;
        for (const SimTraceEntry& e : fx.cam->trace()) {
            const bool data = e.kind == SimTraceEntry::Kind::Set && e.selector == 6;
            const bool read = e.kind == SimTraceEntry::Kind::Get && e.selector == 1;
            if (data && ++packets > sent) {
                out.append(QString::number(
                    UpgradeBlocks::le32(reinterpret_cast<const uint8_t*>(e.data.constData()))));
            } else if (read && packets >= sent) {
                out.append("G");
            }
        }
        return out;
    }

    bool upload(const QByteArray& data) {
        if (!writeAll(storeFolder() + "up.bin", data)) {
            return false;
        }
        QString path = storeFolder() + "up.bin";
        QString where = target;
        return onWorker([&] { return job->fileUploadByUvc(path, where, false, -1); });
    }

private slots:
    void initTestCase() {
        fx.startList(kScale);
        QVERIFY(fx.makePackages());
    }

    void cleanupTestCase() { fx.stopList(); }

    void init() {
        QVERIFY(fx.plugCamera(SimPersonality::UpgradeSystem));
        job = std::make_unique<UvcPatchUpgrade>(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
        QVERIFY(job->device());
        fx.cam->clearTrace();
    }

    void cleanup() {
        job.reset();
        if (const UvcDevices::DevicePtr d = UvcDevices::get().getDevBySn(fx.sn())) {
            d->setDevMode(UvcDevice::DevModeUvc);
        }
        fx.unplug();
    }

    // After a loss the camera's done_seq + 1 goes out as soon as done_seq stood still for one poll, and
    // the packets behind it follow one a poll for as long as the camera takes exactly the one sent last.
    // A camera that took more than that one (the packets it kept behind it) stands for a poll first.
    void lostPackets_data() {
        QTest::addColumn<Knob>("knob");
        QTest::addColumn<QStringList>("resent");
        QTest::addColumn<int>("reads");
        QStringList behind;
        for (int k = 3; k <= 300; ++k) {
            behind.append(QString::number(k));
        }
        QTest::newRow("strict order, packet 3 lost") << Knob([](SimUpgradeKnobs& k) {
            k.strictOrder = true;
            k.dropPackets = {3};
        }) << behind << 300;
        QTest::newRow("early packets kept, packet 5 lost")
            << Knob([](SimUpgradeKnobs& k) { k.dropPackets = {5}; }) << QStringList{"5"} << 3;
        QTest::newRow("early packets kept, packets 3 and 7 lost") << Knob([](SimUpgradeKnobs& k) {
            k.dropPackets = {3, 7};
        }) << QStringList{"3", "7"} << 5;
    }
    void lostPackets() {
        QFETCH(Knob, knob);
        QFETCH(QStringList, resent);
        QFETCH(int, reads);
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) { knob(s.knobs); });
        const QByteArray data = pattern(300);
        QVERIFY(upload(data));
        QVERIFY(fx.cam->stateSnapshot().files.value(target) == data);
        const QStringList traffic = checkTraffic(300);
        QStringList packets = traffic;
        packets.removeAll("G");
        QCOMPARE(packets, resent);
        // One read before done_seq is seen standing, one after each packet sent again, one each time the
        // camera stands again after taking kept packets, and the last reports the file complete.
        QCOMPARE(traffic.count("G"), reads);
        QCOMPARE(traffic.first(), QString("G"));
        QCOMPARE(traffic.mid(1, 2), (QStringList{"G", resent.first()}));
    }

    // A camera whose done_seq catches up 50 packets a read with what it took: once it took the packet sent
    // again it moves on by itself, and nothing more goes out that it has taken already.
    void lostPacketLaggingCamera_data() {
        QTest::addColumn<bool>("strict");
        QTest::addColumn<QStringList>("resent");
        QStringList behind;
        for (int k = 3; k <= 300; ++k) {
            behind.append(QString::number(k));
        }
        QTest::newRow("strict order") << true << behind;
        QTest::newRow("early packets kept") << false << QStringList{"3"};
    }
    void lostPacketLaggingCamera() {
        QFETCH(bool, strict);
        QFETCH(QStringList, resent);
        SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) {
            s.knobs.strictOrder = strict;
            s.knobs.dropPackets = {3};
            s.knobs.doneSeqStep = 50;
        });
        const QByteArray data = pattern(300);
        QVERIFY(upload(data));
        QVERIFY(fx.cam->stateSnapshot().files.value(target) == data);
        QStringList packets = checkTraffic(300);
        packets.removeAll("G");
        QCOMPARE(packets, resent);
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).counters.packetsResent, resent.size());
        QCOMPARE(fx.cam->rejects(), QStringList());
    }

    // A camera whose done_seq never moves again: the same packet goes out every second poll until the
    // stall limit (10 s) ends the upload.
    void stall() {
        SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.stallUploadFrom = 3; });
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QTest::ignoreMessage(QtCriticalMsg, "Timeout for upload file");
        QVERIFY(!upload(pattern(300)));
        QVERIFY(clock.elapsed() >= qint64(10000 * kScale));
        const QStringList traffic = checkTraffic(300);
        QStringList packets = traffic;
        packets.removeAll("G");
        QVERIFY(packets.size() >= 3);
        QCOMPARE(packets.count("3"), packets.size());
        // Between two sends: the read that sees done_seq stand, and the one with nothing in flight.
        const QString joined = traffic.join(' ');
        QVERIFY2(joined.startsWith("G G 3 G G 3 G G 3"), qPrintable(joined.left(80)));
        QVERIFY(!joined.contains("3 3"));
        QVERIFY(!joined.contains("3 G 3"));
        QCOMPARE(log.count(QtInfoMsg, "need resend seq  3"), packets.size());
    }

    // A camera that stops taking packets while the host keeps sending them again: the host's own resends
    // are no progress, so the upload ends at the no-progress limit (10 s), although the camera would take
    // packet 3 again 30 s after its first resend, well inside the check phase's 60 s.
    void noProgressWhileResending() {
        const qint64 backAfterUs = qint64(30000 * kScale) * 1000;
        SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) { s.knobs.stallUploadFrom = 3; });
        int copies = 0;  // of packet 3; the hook runs on the uploading thread only
        qint64 firstResendUs = -1;
        fx.cam->setTransferHook([&](SimCamera& c, const SimTraceEntry& e) {
            const bool data = e.kind == SimTraceEntry::Kind::Set && e.selector == 6;
            if (!data || UpgradeBlocks::le32(reinterpret_cast<const uint8_t*>(e.data.constData())) != 3 ||
                ++copies == 1) {
                return;
            }
            if (firstResendUs < 0) {
                firstResendUs = e.timeUs;
            } else if (e.timeUs - firstResendUs >= backAfterUs) {
                SimUpgradeSystem::modify(c, [](SimUpgradeState& s) { s.knobs.stallUploadFrom = 0; });
            }
        });
        QElapsedTimer clock;
        clock.start();
        QTest::ignoreMessage(QtCriticalMsg, "Timeout for upload file");
        const bool ok = upload(pattern(5));
        fx.cam->setTransferHook(nullptr);
        QVERIFY(!ok);
        QVERIFY(clock.elapsed() >= qint64(10000 * kScale));
        QVERIFY(copies >= 3);
        QCOMPARE(SimUpgradeSystem::snapshot(*fx.cam).counters.packetsTaken, 2);
    }

    // A camera that takes every lost packet, one a poll, but too slowly: the check phase ends after 60 s.
    void overallLimit() {
        constexpr int kPackets = 8000;  // each needs a poll of at least 1 ms at this scale
        SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) {
            s.knobs.strictOrder = true;
            for (uint32_t k = 2; k <= kPackets; ++k) {
                s.knobs.dropPackets.insert(k);
            }
        });
        QElapsedTimer clock;
        clock.start();
        QTest::ignoreMessage(QtCriticalMsg, "Timeout for upload file");
        QVERIFY(!upload(pattern(kPackets)));
        QVERIFY(clock.elapsed() >= qint64(60000 * kScale));
        // The camera kept moving all along: it was the whole limit, not the stall.
        const uint32_t done = SimUpgradeSystem::snapshot(*fx.cam).counters.packetsTaken;
        QVERIFY2(done > 1000 && done < uint32_t(kPackets), qPrintable(QString::number(done)));
    }

    // Ten failed state reads in the check phase are borne, the eleventh ends the upload.
    void checkReadErrors_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("ok");
        QTest::newRow("10") << 10 << true;
        QTest::newRow("11") << 11 << false;
    }
    void checkReadErrors() {
        QFETCH(int, failures);
        QFETCH(bool, ok);
        SimTransferFault f;
        f.direction = SimTransferFault::Direction::Get;
        f.selector = 1;
        f.times = failures;
        fx.cam->addTransferFault(f);
        if (!ok) {
            QTest::ignoreMessage(QtCriticalMsg, "Too many data transmission errors");
        }
        QCOMPARE(upload(pattern(5)), ok);
    }
};

QTEST_MAIN(TestUploadCheck)
#include "test_upload_check.moc"
