// Road A (differential upgrade system, then differential main system) at real time against the simulated
// camera with a 40 MiB package, and the patch list of that image made in parallel against one segment at a
// time. Prints the figures; nothing fails on a slow machine.
//
// Before the road: the upload check phase at real time against a strict-order camera that lost packet 3 of
// 300.
//
//   upgrade_bench [--skip-road] [--check-only]

#include "package/FirmwarePackage.h"
#include "package/UpgradePkgPatchList.h"
#include "upgrade/UpgradeFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace upgradetest;

namespace {

// 40 MiB: camera modules of 12, 2 and 16 MiB, another module of 10 MiB, so the list has five segments or
// more.
constexpr int kFactorBytes = 1 << 20;

// The camera's image with changes spread over the whole 40 MiB (a few bytes every 1 MiB).
QByteArray spreadChanges(QByteArray image) {
    // Both edits are sure to change their byte: XOR with a non-zero value, and adding 7 modulo
    // 256. The bound keeps at + 2 inside the image. An image of exactly 40 MiB gets 40 places,
    // from 5000 to 40899464, so 80 bytes differ. The parameter is a copy, so the caller's image
    // stays as it was.
    for (int at = 5000; at + 2 < image.size(); at += kFactorBytes) {
        image[at] = char(image[at] ^ 0x3C);
        image[at + 2] = char(image[at + 2] + 7);
    }
    return image;
}

// The changed image plays the old file and the fixture's package the new one, so the patch list
// leads from the camera's state to the package. Both runs get the same files and offsets; only the
// number of segments worked on at once differs.
void patchListFigures(const UpgradeFixture& fx) {
    QTemporaryDir dir;
    const QString oldPath = dir.filePath("old.bin");
    const QString newPath = dir.filePath("new.bin");
    writeAll(oldPath, spreadChanges(fx.mainPkg));
    writeAll(newPath, fx.mainPkg);
    QList<quint32> offsets;
    QString head = dir.filePath("head.bin");
    QList<uint32_t> bounds;
    // The module offsets the patch head gives, as the road uses them.
    if (!QFile::copy(newPath, dir.filePath(fx.mainName)) ||
        !FirmwarePackage(dir.filePath(fx.mainName), FirmwarePackage::PKG_TYPE_NORMAL).verifyFirmware()) {
        std::printf("package does not verify\n");
        return;
    }
    FirmwarePackage named(dir.filePath(fx.mainName), FirmwarePackage::PKG_TYPE_NORMAL);
    // The check above ran on a temporary object, so this one verifies the package again before it
    // is asked for the head and the offsets.
    named.verifyFirmware();
    named.generateFwPatchHead(head, offsets);
    for (quint32 o : offsets) {
        bounds.append(o);
    }
    QList<uint32_t> segs;
    // Needed just for the segment count in the printout; generate is given the offsets themselves.
    UpgradePkgPatchList::segmentBounds(bounds, uint64_t(fx.mainPkg.size()), &segs);

    QElapsedTimer t;
    t.start();
    // The final 1 makes this the one-at-a-time run; the second call leaves that argument at its
    // default.
    UpgradePkgPatchList::generate(oldPath, newPath, dir.filePath("seq.bin"), bounds, 0, nullptr, 1);
    const qint64 seqMs = t.elapsed();
    t.restart();
    UpgradePkgPatchList::generate(oldPath, newPath, dir.filePath("par.bin"), bounds, 0, nullptr);
    const qint64 parMs = t.elapsed();
    // Compares the finished lists byte for byte, to show whether working in parallel changes the
    // result.
    const bool same = readAll(dir.filePath("seq.bin")) == readAll(dir.filePath("par.bin"));
    std::printf("patch list, %.1f MiB image, %d segments, %d at once:\n", fx.mainPkg.size() / 1048576.0,
                int(segs.size()), UpgradePkgPatchList::defaultParallelism());
    // The ratio is parallel time over sequential time, so smaller is better: 900 ms against 3000
    // ms gives 0.30 and meets the goal. A sequential time of 0 ms prints 0.00 instead of dividing
    // by zero.
    std::printf(
        "  one at a time %lld ms, parallel %lld ms, ratio %.2f (goal <= 0.35), lists identical: %s, "
        "list %lld bytes\n",
        seqMs, parMs, seqMs > 0 ? double(parMs) / double(seqMs) : 0.0, same ? "yes" : "NO",
        QFileInfo(dir.filePath("par.bin")).size());
}

// One 300-packet upload to a camera in its upgrade system that drops every packet ahead of a gap and loses
// packet 3 once: the check phase sends 298 packets again.
bool checkPhaseFigure(UpgradeFixture& fx) {
    if (!fx.plugCamera(SimPersonality::UpgradeSystem)) {
        std::printf("camera not listed\n");
        return false;
    }
    SimUpgradeSystem::modify(*fx.cam, [](SimUpgradeState& s) {
        s.knobs.strictOrder = true;
        s.knobs.dropPackets = {3};
    });
    QByteArray data(300 * 52, '\0');
    for (int i = 0; i < data.size(); ++i) {
        data[i] = char(i * 13);
    }
    QString local = storeFolder() + "check.bin";
    QString target = "/app/updater/fwpt";
    writeAll(local, data);
    bool ok = false;
    qint64 ms = 0;
    {
        UvcPatchUpgrade job(fx.sn(), UvcPatchUpgrade::TaskUpgrade);
        fx.cam->clearTrace();
        QElapsedTimer t;
        t.start();
        ok = onWorker([&] { return job.fileUploadByUvc(local, target, false, -1); });
        ms = t.elapsed();
    }
    int reads = 0;
    for (const auto& e : fx.cam->trace()) {
        reads += e.kind == zava::sim::SimTraceEntry::Kind::Get && e.selector == 1;
    }
    const auto snap = SimUpgradeSystem::snapshot(*fx.cam);
    const bool same = fx.cam->stateSnapshot().files.value(target) == data;
    std::printf("upload check phase at real time, strict-order camera, packet 3 of 300 lost:\n");
    std::printf("  %s, file %s, %lld ms, %d packets sent again, %d state reads\n", ok ? "finished" : "FAILED",
                same ? "== local" : "DIFFERS", ms, snap.counters.packetsResent, reads);
    if (const UvcDevices::DevicePtr d = UvcDevices::get().getDevBySn(fx.sn())) {
        d->setDevMode(UvcDevice::DevModeUvc);
    }
    fx.unplug();
    return ok && same;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("upgrade_bench");
    const QStringList args = app.arguments();
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtCriticalMsg || type == QtFatalMsg) {
            std::fprintf(stderr, "C %s\n", qPrintable(msg));
        }
    });

    UpgradeFixture fx;
    if (!fx.makePackages(12 * kFactorBytes, 2 * kFactorBytes, 16 * kFactorBytes, 10 * kFactorBytes)) {
        std::printf("cannot make the package (python3 and tests/fixtures/fwpkg.py needed)\n");
        return 1;
    }
    patchListFigures(fx);
    if (args.contains("--skip-road")) {
        return 0;
    }

    fx.startList(1.0);
    const bool checked = checkPhaseFigure(fx);
    if (args.contains("--check-only")) {
        fx.stopList();
        return checked ? 0 : 1;
    }
    // Camera times that a real camera needs at least; each fits inside the host's own wait for it.
    if (!fx.plugCamera(SimPersonality::MainSystem,
                       [](SimCameraConfig& c) { c.state.upgradeRequestDownMs = 3000; })) {
        std::printf("camera not listed\n");
        return 1;
    }
    SimUpgradeSystem::modify(*fx.cam, [&](SimUpgradeState& s) {
        s.mainPackage = spreadChanges(fx.mainPkg);
        s.ugsysPackage = spreadChanges(fx.ugsysPkg);
        s.knobs.installMs = 1000;
        s.knobs.restartMs = 5000;
        s.knobs.generateMs = 400;
        s.knobs.patchMs = 800;
    });
    ReportSink sink;
    UvcPatchUpgrade::Stats st;
    QElapsedTimer wall;
    wall.start();
    const bool done = fx.runJob(sink, 600000, &st);
    const qint64 wallMs = wall.elapsed();
    const auto snap = SimUpgradeSystem::snapshot(*fx.cam);
    const bool installed = snap.mainPackage == fx.mainPkg && snap.ugsysPackage == fx.ugsysPkg;
    std::printf("road A at real time, %.1f MiB package: %s, final report %d, installed image %s\n",
                fx.mainPkg.size() / 1048576.0, done ? "finished" : "DID NOT FINISH", sink.last().first,
                installed ? "== package" : "DIFFERS");
    std::printf(
        "  wall time %lld ms; fixed waits %lld ms; overhead %lld ms (%.1f %% of the fixed waits, goal <= 10 "
        "%%)\n",
        wallMs, st.fixedWaitMs, wallMs - st.fixedWaitMs,
        st.fixedWaitMs > 0 ? 100.0 * double(wallMs - st.fixedWaitMs) / double(st.fixedWaitMs) : 0.0);
    const qint64 rest = wallMs - st.fixedWaitMs - st.patchMs - st.uploadMs - st.downloadMs;
    std::printf(
        "  patch lists %lld ms; uploads %lld ms; downloads %lld ms; the rest (camera work, polls, "
        "re-opens) %lld ms\n",
        st.patchMs, st.uploadMs, st.downloadMs, rest);
    const double ctrlRate = st.uploadMs > 0 ? 1000.0 * double(st.uploadBytes) / double(st.uploadMs) : 0.0;
    const double packets = double(st.uploadBytes) / 52.0;
    std::printf(
        "  control channel: %lld bytes in %lld ms = %.0f B/s (%.0f transfers/s; 52 payload bytes per "
        "60-byte transfer)\n",
        st.uploadBytes, st.uploadMs, ctrlRate,
        st.uploadMs > 0 ? 1000.0 * packets / double(st.uploadMs) : 0.0);
    const double videoRate =
        st.downloadMs > 0 ? 1000.0 * double(st.downloadBytes) / double(st.downloadMs) : 0.0;
    std::printf(
        "  video channel: %lld bytes in %lld ms = %.0f B/s, limit %.0f B/s (256 KiB per frame at 30 "
        "frames/s): %.0f %%\n",
        st.downloadBytes, st.downloadMs, videoRate, 262144.0 * 30, 100.0 * videoRate / (262144.0 * 30));
    fx.unplug();
    fx.stopList();
    return done && installed && checked ? 0 : 1;
}
