// The simulated camera's download service and the order its upgrade exchanges must come in: a stream type
// before a download and frames that follow it, RESET_TRANS_STATE before each transfer, FREE_SOURCE and a
// patch that worked before a RENAME, resume and end requests that match their start; with the records the
// end checks of an upgrade read.

#include "UpgradeRig.h"
#include "sim/SimTime.h"

#include <QtTest>

using namespace zava::sim;
using namespace simtest;

namespace {

const QByteArray kFile = "/log/zava_log.tar.gz";

// A capture format of the camera by subtype.
uint32_t mjpeg() {
    return zava::pc::platform::kSubTypeMotionJpeg;
}
uint32_t yuyv() {
    return zava::pc::platform::kSubTypeYuvPacked422;
}

bool anyReject(SimCamera& cam, const QString& text) {
    for (const QString& r : cam.rejects()) {
        if (r.contains(text)) {
            return true;
        }
    }
    return false;
}

// What the camera noted on the last SET on `selector`.
QString lastSetNote(SimCamera& cam, uint8_t selector) {
    const QList<SimTraceEntry> trace = cam.trace();
    for (int i = trace.size() - 1; i >= 0; --i) {
        if (trace[i].kind == SimTraceEntry::Kind::Set && trace[i].selector == selector) {
            return trace[i].note;
        }
    }
    return QString();
}

}  // namespace

class TestSimExchange : public QObject {
    Q_OBJECT

private slots:
    void init() { SimTime::setScale(0.05); }
    void cleanup() { SimTime::setScale(1.0); }

    void downloadOfAFile();
    void downloadStreamKnobs_data();
    void downloadStreamKnobs();
    void downloadStateKnobs();
    void downloadRefusals();

    void streamTypeAndCaptureFormat_data();
    void streamTypeAndCaptureFormat();
    void downloadWithoutStreamType();
    void restartForgetsTheStreamType_data();
    void restartForgetsTheStreamType();
    void downloadRequestsMatchTheirStart();
    void knobsActOnARunningStream();
    void transferStartNeedsAReset();
    void renameNeedsFreeSourceAndAGoodPatch_data();
    void renameNeedsFreeSourceAndAGoodPatch();
    void recordsOfUploadsAndDownloads();
};

// ---- download service

void TestSimExchange::downloadOfAFile() {
    Rig rig;
    const QByteArray file = randomBytes(262144 * 2 + 1, 11);
    rig.cam->modify([&](SimCameraState& s) { s.files.insert("/log/zava_log.tar.gz", file); });
    UpgradeHost& h = *rig.host;
    h.command(10, QByteArray(1, '\0'));
    QCOMPARE(h.set(4, h.downloadRequest(0, 0, 0, "/log/zava_log.tar.gz")), 60);
    const QByteArray st = h.get(4);
    QCOMPARE(uint8_t(st[0]), uint8_t(1));
    QCOMPARE(u32(st, 5), uint32_t(file.size()));
    QCOMPARE(u32(st, 9), 0u);
    QCOMPARE(u32(st, 13), 262144u);
    QCOMPARE(st.mid(17, 21), cString("/log/zava_log.tar.gz"));
    h.startCapture();
    QVERIFY(h.waitFrames(3));
    // After the last packet the stream carries nothing more until a resume.
    QTest::qWait(50);
    QCOMPARE(h.frames().size(), 3);
    QCOMPARE(h.set(4, h.downloadRequest(3, 2, 0, "/log/zava_log.tar.gz")), 60);
    QVERIFY(h.waitFrames(5));
    h.stopCapture();
    QList<uint32_t> numbers;
    for (const QByteArray& f : h.frames()) {
        numbers.append(u32(f, 0));
    }
    QCOMPARE(numbers, (QList<uint32_t>{1, 2, 3, 2, 3}));
    QByteArray got;
    for (const QByteArray& d : UpgradeHost::goodPackets(h.frames())) {
        got.append(d);
    }
    QCOMPARE(got, file);
    QCOMPARE(u32(h.frames()[2], 8), 1u);
    QCOMPARE(h.set(4, h.downloadRequest(2, 2, 0, "/log/zava_log.tar.gz")), 60);
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(2));
    QVERIFY(rig.cam->rejects().isEmpty());
}

void TestSimExchange::downloadStreamKnobs_data() {
    QTest::addColumn<QString>("knob");
    QTest::addColumn<QList<uint32_t>>("numbers");  // packet numbers of the frames, in order
    QTest::addColumn<QList<uint32_t>>("good");     // packets whose CRC and length check out
    QTest::newRow("none") << "none" << QList<uint32_t>{1, 2, 3, 4} << QList<uint32_t>{1, 2, 3, 4};
    QTest::newRow("corrupt 2") << "corrupt" << QList<uint32_t>{1, 2, 3, 4} << QList<uint32_t>{1, 3, 4};
    QTest::newRow("lose 2") << "lose" << QList<uint32_t>{1, 3, 4} << QList<uint32_t>{1, 3, 4};
    QTest::newRow("duplicate 2") << "duplicate" << QList<uint32_t>{1, 2, 2, 3, 4}
                                 << QList<uint32_t>{1, 2, 3, 4};
    QTest::newRow("reorder 2") << "reorder" << QList<uint32_t>{1, 3, 2, 4} << QList<uint32_t>{1, 2, 3, 4};
    QTest::newRow("last +1") << "last+1" << QList<uint32_t>{1, 2, 3, 4} << QList<uint32_t>{1, 2, 3, 4};
    QTest::newRow("last -1") << "last-1" << QList<uint32_t>{1, 2, 3, 4} << QList<uint32_t>{1, 2, 3, 4};
    QTest::newRow("short frames") << "short" << QList<uint32_t>{1, 2, 3, 4} << QList<uint32_t>{};
}

void TestSimExchange::downloadStreamKnobs() {
    QFETCH(QString, knob);
    QFETCH(QList<uint32_t>, numbers);
    QFETCH(QList<uint32_t>, good);
    Rig rig;
    const QByteArray file = randomBytes(262144 * 3 + 10, 12);
    rig.cam->modify([&](SimCameraState& s) { s.files.insert("/d", file); });
    rig.knobs([&](SimUpgradeKnobs& k) {
        k.corruptPackets = {knob == "corrupt" ? 2u : 0u};
        k.losePackets = {knob == "lose" ? 2u : 0u};
        k.duplicatePackets = {knob == "duplicate" ? 2u : 0u};
        k.reorderPackets = {knob == "reorder" ? 2u : 0u};
        k.lastPacketDelta = knob == "last+1" ? 1 : knob == "last-1" ? -1 : 0;
        k.shortFrames = knob == "short" ? 3 : 0;
    });
    UpgradeHost& h = *rig.host;
    h.command(10, QByteArray(1, '\0'));
    h.set(4, h.downloadRequest(0, 0, 0, "/d"));
    h.startCapture();
    QVERIFY(h.waitFrames(numbers.size()));
    QTest::qWait(30);
    h.stopCapture();
    QList<uint32_t> seen;
    for (const QByteArray& f : h.frames()) {
        seen.append(u32(f, 0));
    }
    QCOMPARE(seen, numbers);
    QCOMPARE(UpgradeHost::goodPackets(h.frames()).keys(), good);
    const QByteArray last = h.frames().last();
    if (knob.startsWith("last")) {
        QCOMPARE(int(u32(last, 8)), 10 + (knob == "last+1" ? 1 : -1));
    }
    // A fault acts once: a resume from 1 sends clean packets.
    if (knob != "short") {
        h.set(4, h.downloadRequest(3, 1, 0, "/d"));
        const int before = h.frames().size();
        h.startCapture();
        QVERIFY(h.waitFrames(before + 4));
        h.stopCapture();
        const QMap<uint32_t, QByteArray> again = UpgradeHost::goodPackets(h.frames().mid(before));
        if (!knob.startsWith("last")) {
            QCOMPARE(again.keys(), (QList<uint32_t>{1, 2, 3, 4}));
        }
    }
}

void TestSimExchange::downloadStateKnobs() {
    const Packages& p = packages();
    Rig rig;
    UpgradeHost& h = *rig.host;
    rig.knobs([](SimUpgradeKnobs& k) {
        k.generateForever = true;
        k.fileName = "/other";
        k.packLength = 131072;
        k.fileLength = 5;
    });
    QCOMPARE(uint8_t(h.upload(kFw, lzmaFile(p.newHead), 4)[0]), uint8_t(2));
    h.command(10, QByteArray(1, '\0'));
    h.set(4, h.downloadRequest(5, 0, 0, kFw));
    QTest::qWait(30);  // far beyond the generation time
    const QByteArray st = h.get(4);
    QCOMPARE(uint8_t(st[0]), uint8_t(7));
    QCOMPARE(u32(st, 5), 5u);
    QCOMPARE(u32(st, 13), 131072u);
    QCOMPARE(st.mid(17, 7), cString("/other"));

    // No frames at all, and a state that stays 1 after the end request.
    rig.knobs([](SimUpgradeKnobs& k) {
        k = SimUpgradeKnobs();
        k.noFrames = true;
        k.stuckAfterEnd = true;
    });
    rig.cam->modify([](SimCameraState& s) { s.files.insert("/d", "data"); });
    h.set(4, h.downloadRequest(0, 0, 0, "/d"));
    h.startCapture();
    QTest::qWait(30);
    h.stopCapture();
    QCOMPARE(h.frames().size(), 0);
    h.set(4, h.downloadRequest(2, 0, 0, "/d"));
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(1));
}

void TestSimExchange::downloadRefusals() {
    Rig rig;
    UpgradeHost& h = *rig.host;
    h.command(10, QByteArray(1, '\0'));
    const QList<QPair<QByteArray, QString>> cases{
        {h.downloadRequest(0, 0, 0, "/missing"), "download of missing"},
        {h.downloadRequest(5, 0, 0, "/elsewhere"), "image requested at"},
        {h.downloadRequest(5, 0, 0, kFw), "image from the head"},  // no head uploaded
        {h.downloadRequest(0, 0, 0, QByteArray(47, 'x')), "path"},
        {h.downloadRequest(0, 5, 0, "/d"), "offset 5"},
        {h.downloadRequest(0, 0, 0, "/d", 0), "pack_len 0"},
        {h.downloadRequest(3, 1, 0, "/d"), "resume from 1 in state"},
        {h.downloadRequest(2, 0, 0, "/d"), "download end in state"},
        {h.downloadRequest(9, 0, 0, "/d"), "download command 9"},
    };
    for (const auto& c : cases) {
        rig.cam->clearTrace();
        QCOMPARE(h.set(4, c.first), 60);
        QCOMPARE(rig.cam->rejects().size(), 1);
        QVERIFY2(rig.cam->rejects().first().contains(c.second), qPrintable(rig.cam->rejects().first()));
    }
    // A start that fails leaves state 3 for the host to see.
    h.set(4, h.downloadRequest(0, 0, 0, "/missing"));
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(3));
    // Resume beyond the packet count.
    rig.cam->modify([](SimCameraState& s) { s.files.insert("/d", "data"); });
    h.set(4, h.downloadRequest(0, 0, 0, "/d"));
    rig.cam->clearTrace();
    h.set(4, h.downloadRequest(3, 2, 0, "/d"));
    QCOMPARE(rig.cam->rejects().size(), 1);
}

// ---- the order of exchanges

void TestSimExchange::streamTypeAndCaptureFormat_data() {
    QTest::addColumn<int>("streamType");
    QTest::addColumn<bool>("captureYuyv");
    QTest::addColumn<bool>("packets");
    QTest::newRow("0, MJPEG capture") << 0 << false << true;
    QTest::newRow("1, YUYV capture") << 1 << true << true;
    QTest::newRow("0, YUYV capture") << 0 << true << false;
    QTest::newRow("1, MJPEG capture") << 1 << false << false;
}

// Packets go only into frames of the capture format the stream type names; other frames are pictures.
void TestSimExchange::streamTypeAndCaptureFormat() {
    QFETCH(int, streamType);
    QFETCH(bool, captureYuyv);
    QFETCH(bool, packets);
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray file = randomBytes(262144 + 5, 21);
    rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFile), file); });
    h.command(10, QByteArray(1, char(streamType)));
    h.set(4, h.downloadRequest(0, 0, uint32_t(file.size()), kFile));
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(1));
    h.startCapture(captureYuyv ? yuyv() : mjpeg());
    QVERIFY(h.waitFrames(packets ? 2 : 4));
    h.stopCapture();
    const QMap<uint32_t, QByteArray> good = UpgradeHost::goodPackets(h.frames());
    if (packets) {
        QCOMPARE(good.keys(), (QList<uint32_t>{1, 2}));
        QCOMPARE(good[1] + good[2], file);
        QVERIFY2(rig.cam->rejects().isEmpty(), qPrintable(rig.cam->rejects().join("; ")));
    } else {
        QVERIFY(good.isEmpty());
        // Still nothing after a resume: the frames follow the format, not the request.
        h.set(4, h.downloadRequest(3, 1, uint32_t(file.size()), kFile));
        h.startCapture(captureYuyv ? yuyv() : mjpeg());
        QVERIFY(h.waitFrames(8));
        h.stopCapture();
        QVERIFY(UpgradeHost::goodPackets(h.frames()).isEmpty());
        QCOMPARE(rig.cam->rejects().size(), 1);
        QVERIFY2(rig.cam->rejects().first().contains(
                     QString("carry pictures: the stream type is %1").arg(streamType)),
                 qPrintable(rig.cam->rejects().first()));
        const QByteArray f = h.frames().first();
        QVERIFY(captureYuyv ? f.startsWith("\x10\x80\x10\x80") : f.startsWith("\xFF\xD8\xFF\xE0"));
    }
}

void TestSimExchange::downloadWithoutStreamType() {
    Rig rig;
    UpgradeHost& h = *rig.host;
    rig.cam->modify([](SimCameraState& s) { s.files.insert(QString(kFile), "log"); });
    // A plain download and a generated image alike.
    QCOMPARE(h.set(4, h.downloadRequest(0, 0, 3, kFile)), 60);
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(3));
    QCOMPARE(uint8_t(h.upload(kFw, lzmaFile(packages().newHead), 4)[0]), uint8_t(2));
    QCOMPARE(h.set(4, h.downloadRequest(5, 0, 0, kFw)), 60);
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(3));
    QCOMPARE(rig.cam->rejects().size(), 2);
    for (const QString& r : rig.cam->rejects()) {
        QVERIFY2(r.contains("without a stream type"), qPrintable(r));
    }
    QCOMPARE(rig.snap().counters.downloads.size(), 0);
    // The stream type holds until the camera restarts.
    h.command(10, QByteArray(1, '\0'));
    QCOMPARE(h.set(4, h.downloadRequest(0, 0, 3, kFile)), 60);
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(1));
    QCOMPARE(rig.cam->rejects().size(), 2);
}

void TestSimExchange::restartForgetsTheStreamType_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("accepted");  // the download state once a stream type came
    QTest::newRow("file") << 0 << kFile << 1;
    QTest::newRow("generated image") << 5 << kFw << 7;
}

// A stream type sent before the camera restarted does not say which frames to fill after it.
void TestSimExchange::restartForgetsTheStreamType() {
    QFETCH(int, command);
    QFETCH(QByteArray, path);
    QFETCH(int, accepted);
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray start = h.downloadRequest(uint8_t(command), 0, 0, path);
    rig.knobs([](SimUpgradeKnobs& k) {
        k.upgradeDownMs = 0;  // back at once
        k.generateForever = true;
    });
    rig.cam->modify([](SimCameraState& s) { s.files.insert(QString(kFile), "log"); });
    QCOMPARE(uint8_t(h.upload(kFw, lzmaFile(packages().newHead), 4)[0]), uint8_t(2));
    QCOMPARE(h.command(10, QByteArray(1, '\0')), 60);
    const int generation = rig.cam->generation();
    // The upgrade request of a host in its upgrading mode restarts the upgrade system.
    QCOMPARE(send(h.vc(), request(8, 0x061, 1, QByteArray::fromHex("1458a8c0662700"))), 60);
    QVERIFY(rig.cam->generation() > generation);
    QVERIFY(h.reopen());
    QCOMPARE(rig.cam->stateSnapshot().personality, SimPersonality::UpgradeSystem);
    QVERIFY2(rig.cam->rejects().isEmpty(), qPrintable(rig.cam->rejects().join("; ")));

    QCOMPARE(h.set(4, start), 60);
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(3));
    QCOMPARE(rig.cam->rejects().size(), 1);
    QVERIFY2(rig.cam->rejects().first().contains("without a stream type"),
             qPrintable(rig.cam->rejects().first()));
    QVERIFY2(lastSetNote(*rig.cam, 4).startsWith("rejected: download of"),
             qPrintable(lastSetNote(*rig.cam, 4)));
    QCOMPARE(rig.snap().counters.downloadsStarted, 0);

    // The same start after a new STREAM_TYPE is taken.
    QCOMPARE(h.command(10, QByteArray(1, '\0')), 60);
    QCOMPARE(h.set(4, start), 60);
    QCOMPARE(int(uint8_t(h.get(4)[0])), accepted);
    QCOMPARE(rig.cam->rejects().size(), 1);
    QCOMPARE(rig.snap().counters.downloadsStarted, 1);
}

// The expected length of a start is checked; a resume and an end carry the start's bytes 5-59, an end the
// last resume number (0 without one); an end while the image is generated is refused.
void TestSimExchange::downloadRequestsMatchTheirStart() {
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray file = randomBytes(262144 * 2, 22);
    rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFile), file); });
    h.command(10, QByteArray(1, '\0'));
    const uint32_t len = uint32_t(file.size());
    struct Case {
        QByteArray start;  // empty: the download of the case before goes on
        QByteArray request;
        QString why;  // empty: accepted
    };
    const QList<Case> cases{
        {h.downloadRequest(0, 0, len + 1, kFile), QByteArray(),
         "expecting 524289 bytes, the file has 524288"},
        {h.downloadRequest(0, 0, len - 1, kFile), QByteArray(), "expecting 524287 bytes"},
        {h.downloadRequest(0, 0, len, kFile), h.downloadRequest(3, 2, 0, kFile), "resume differs"},
        {h.downloadRequest(0, 0, len, kFile), h.downloadRequest(3, 2, len, kFile, 131072), "resume differs"},
        {h.downloadRequest(0, 0, 0, kFile), h.downloadRequest(3, 2, len, kFile), "resume differs"},
        {h.downloadRequest(0, 0, len, kFile), h.downloadRequest(2, 1, len, kFile), "end with packet 1"},
        {h.downloadRequest(0, 0, len, kFile), h.downloadRequest(2, 0, len, "/log/other"), "end differs"},
        {h.downloadRequest(0, 0, len, kFile), h.downloadRequest(3, 2, len, kFile), QString()},
        {QByteArray(), h.downloadRequest(2, 0, len, kFile), "end with packet 0, the last resume was 2"},
        {QByteArray(), h.downloadRequest(2, 2, len, kFile), QString()},
        {h.downloadRequest(0, 0, 0, kFile), h.downloadRequest(2, 0, 0, kFile), QString()},
    };
    for (const Case& c : cases) {
        rig.cam->clearTrace();
        if (!c.start.isEmpty()) {
            QCOMPARE(h.set(4, c.start), 60);
            if (c.request.isEmpty()) {
                QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(3));  // a refused start fails as the host sees it
            }
        }
        if (!c.request.isEmpty()) {
            QCOMPARE(h.set(4, c.request), 60);
        }
        const QStringList rejects = rig.cam->rejects();
        if (c.why.isEmpty()) {
            QVERIFY2(rejects.isEmpty(), qPrintable(rejects.join("; ")));
        } else {
            QCOMPARE(rejects.size(), 1);
            QVERIFY2(rejects.first().contains(c.why), qPrintable(rejects.first()));
        }
    }
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(2));

    // An end while the image is still being generated.
    rig.knobs([](SimUpgradeKnobs& k) { k.generateForever = true; });
    QCOMPARE(uint8_t(h.upload(kFw, lzmaFile(packages().newHead), 4)[0]), uint8_t(2));
    const uint32_t size = uint32_t(packages().newMain.size());
    h.set(4, h.downloadRequest(5, 0, size, kFw));
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(7));
    rig.cam->clearTrace();
    h.set(4, h.downloadRequest(2, 0, size, kFw));
    QCOMPARE(rig.cam->rejects().size(), 1);
    QVERIFY2(rig.cam->rejects().first().contains("download end in state 7"),
             qPrintable(rig.cam->rejects().first()));
    QCOMPARE(uint8_t(h.get(4)[0]), uint8_t(7));
}

// A knob set while the stream runs acts from the next frame on.
void TestSimExchange::knobsActOnARunningStream() {
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray file = randomBytes(262144 * 3, 23);
    rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFile), file); });
    rig.knobs([](SimUpgradeKnobs& k) { k.noFrames = true; });
    h.command(10, QByteArray(1, '\0'));
    h.set(4, h.downloadRequest(0, 0, 0, kFile));
    h.startCapture();
    QTest::qWait(30);
    QCOMPARE(h.frames().size(), 0);
    rig.knobs([](SimUpgradeKnobs& k) {
        k.noFrames = false;
        k.corruptPackets = {2};
    });
    QVERIFY(h.waitFrames(3));
    h.stopCapture();
    QCOMPARE(UpgradeHost::goodPackets(h.frames()).keys(), (QList<uint32_t>{1, 3}));
}

void TestSimExchange::transferStartNeedsAReset() {
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray data = randomBytes(100, 24);
    // Without code 8: refused, and the state reads failed rather than what an earlier transfer left.
    QCOMPARE(h.set(1, h.startBlock(0, 100, "/f")), 60);
    QCOMPARE(rig.cam->rejects().size(), 1);
    QVERIFY2(rig.cam->rejects().first().contains("transfer start of /f without RESET_TRANS_STATE"),
             qPrintable(rig.cam->rejects().first()));
    QCOMPARE(uint8_t(h.get(1)[0]), uint8_t(3));
    h.set(6, h.packet(data, 1));
    QCOMPARE(rig.cam->rejects().size(), 2);
    // With it: taken; a second start needs its own reset, even after a complete transfer.
    QCOMPARE(uint8_t(h.upload("/f", data)[0]), uint8_t(2));
    QCOMPARE(rig.cam->rejects().size(), 2);
    QCOMPARE(h.set(1, h.startBlock(0, 100, "/g")), 60);
    QCOMPARE(rig.cam->rejects().size(), 3);
    QCOMPARE(uint8_t(h.get(1)[0]), uint8_t(3));
    QCOMPARE(h.command(8), 60);
    QCOMPARE(uint8_t(h.get(1)[0]), uint8_t(0));
    QCOMPARE(h.set(1, h.startBlock(0, 100, "/g")), 60);
    QCOMPARE(uint8_t(h.get(1)[0]), uint8_t(1));
    QCOMPARE(rig.snap().counters.uploads.size(), 2);
}

void TestSimExchange::renameNeedsFreeSourceAndAGoodPatch_data() {
    QTest::addColumn<QString>("steps");  // the host's steps after the image download
    QTest::addColumn<QString>("why");    // empty: installed
    QTest::newRow("patch, free, rename") << "patch free rename" << QString();
    QTest::newRow("free left out") << "patch rename"
                                   << "no FREE_SOURCE";
    QTest::newRow("free before the patch") << "free patch rename"
                                           << "no FREE_SOURCE";
    QTest::newRow("free before the list upload") << "free list bspatch rename"
                                                 << "no FREE_SOURCE";
    QTest::newRow("free between the list upload and the patch") << "list free bspatch rename"
                                                                << "no FREE_SOURCE";
    QTest::newRow("free before and after the patch") << "list free bspatch free rename" << QString();
    QTest::newRow("failed patch, version equal") << "badpatch free rename"
                                                 << "the patch failed";
    QTest::newRow("whole package, free, rename") << "whole free rename" << QString();
    QTest::newRow("whole package, rename") << "whole rename"
                                           << "no FREE_SOURCE";
}

void TestSimExchange::renameNeedsFreeSourceAndAGoodPatch() {
    QFETCH(QString, steps);
    QFETCH(QString, why);
    const Packages& p = packages();
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray image = rig.downloadImage(p.newHead, uint32_t(p.newMain.size()));
    QCOMPARE(image.size(), p.newMain.size());
    const uint32_t size = uint32_t(p.newMain.size());
    QByteArray list = patchListFor(image, p.newMain, {size / 2, size});
    uint32_t version = SimPackage::version(p.newMain);
    uint8_t buildType = 1;
    if (steps.startsWith("badpatch")) {
        // The camera runs the package already: after a failed patch its image verifies with that version.
        SimUpgradeSystem::modify(*rig.cam, [&](SimUpgradeState& s) { s.mainPackage = p.newMain; });
        rig.cam->modify([&](SimCameraState& s) { s.files.insert(QString(kFw), p.newMain); });
        list[list.size() - 1] = char(list[list.size() - 1] ^ 1);
    }
    for (const QString& step : steps.split(' ')) {
        if (step == "patch" || step == "badpatch") {
            QCOMPARE(rig.patch(list), step == "patch" ? 2 : 3);
        } else if (step == "list") {
            QCOMPARE(uint8_t(h.upload(kFwpt, list)[0]), uint8_t(2));
        } else if (step == "bspatch") {
            h.command(5, cString(kBspatchText));
            QTRY_COMPARE_WITH_TIMEOUT(int(uint8_t(h.get(5)[1])), 2, 5000);
        } else if (step == "whole") {
            QCOMPARE(uint8_t(h.upload(kFw, p.newMain)[0]), uint8_t(2));
        } else if (step == "free") {
            QCOMPARE(h.command(4), 60);
        } else if (step == "rename") {
            QCOMPARE(h.set(5, renameBlock(buildType, version)), 60);
        }
    }
    const SimUpgradeSnapshot s = rig.snap();
    if (why.isEmpty()) {
        QVERIFY2(rig.cam->rejects().isEmpty(), qPrintable(rig.cam->rejects().join("; ")));
        QCOMPARE(s.counters.renames, 1);
        QVERIFY(rig.waitRestart());
        QCOMPARE(rig.snap().mainPackage, p.newMain);
    } else {
        QCOMPARE(s.counters.renames, 0);
        QCOMPARE(s.counters.renamesRefused, 1);
        QVERIFY2(anyReject(*rig.cam, "rename: " + why), qPrintable(rig.cam->rejects().join("; ")));
        QVERIFY2(lastSetNote(*rig.cam, 5).startsWith("rejected: rename: " + why),
                 qPrintable(lastSetNote(*rig.cam, 5)));
        QCOMPARE(h.get(6).left(18), SimUpgradeSystem::kUpgradeMarker);
    }
}

// Every upload with its path, flags, size and CRC; every download with its image-differs flag.
void TestSimExchange::recordsOfUploadsAndDownloads() {
    const Packages& p = packages();
    Rig rig;
    UpgradeHost& h = *rig.host;
    const QByteArray packedHead = lzmaFile(p.newHead);
    QCOMPARE(rig.downloadImage(p.newHead, uint32_t(p.newMain.size())).size(), p.newMain.size());
    // The same head with the new package installed: the image's payload is its target's.
    SimUpgradeSystem::modify(*rig.cam, [&](SimUpgradeState& s) { s.mainPackage = p.newMain; });
    QCOMPARE(rig.downloadImage(p.newHead, uint32_t(p.newMain.size())).size(), p.newMain.size());
    rig.cam->modify([](SimCameraState& s) { s.files.insert(QString(kFile), "log"); });
    h.set(4, h.downloadRequest(0, 0, 3, kFile));
    const QByteArray plain = "plain bytes";
    h.command(8);
    h.set(1, h.startBlock(0, uint32_t(plain.size()), "/unfinished"));
    const SimUpgradeSnapshot s = rig.snap();

    QCOMPARE(s.counters.uploads.size(), 3);
    const SimUploadRecord& u0 = s.counters.uploads[0];
    QCOMPARE(u0.path, QString(kFw));
    QCOMPARE(int(u0.flags), 4);
    QCOMPARE(u0.size, uint32_t(packedHead.size()));
    QCOMPARE(u0.crc, crc32Of(packedHead));
    QCOMPARE(int(u0.state), 2);
    QCOMPARE(s.counters.uploads[1].crc, crc32Of(packedHead));
    const SimUploadRecord& u2 = s.counters.uploads[2];
    QCOMPARE(u2.path, QString("/unfinished"));
    QCOMPARE(int(u2.flags), 0);
    QCOMPARE(u2.size, uint32_t(plain.size()));
    QCOMPARE(int(u2.state), 1);

    QCOMPARE(s.counters.downloads.size(), 3);
    const SimDownloadRecord& d0 = s.counters.downloads[0];
    QCOMPARE(d0.path, kFw);
    QVERIFY(d0.generated);
    QVERIFY(d0.imageDiffers);
    QVERIFY(d0.ended);
    QCOMPARE(d0.expectedLength, uint32_t(p.newMain.size()));
    QCOMPARE(d0.fileLength, uint32_t(p.newMain.size()));
    QCOMPARE(int(d0.streamType), 0);
    QVERIFY(!s.counters.downloads[1].imageDiffers);
    const SimDownloadRecord& d2 = s.counters.downloads[2];
    QCOMPARE(d2.path, kFile);
    QVERIFY(!d2.generated);
    QVERIFY(!d2.imageDiffers);
    QVERIFY(!d2.ended);
    QCOMPARE(d2.fileLength, 3u);
}

QTEST_GUILESS_MAIN(TestSimExchange)
#include "test_simexchange.moc"
