// The longest stall of the GUI thread (the largest gap between ticks of a 10 ms timer) while the window runs
// an online upgrade (real downloader against a local stand-in service) and a log export, first with a
// scripted worker, then with the real worker against the simulated camera's upgrade system. Prints one line
// per phase; the goal is below 50 ms.
//   ui_latency [--size BYTES] [--real-size BYTES]
#include "UiTestSupport.h"
#include "UpdateService.h"
#include "comm/GlobalParams.h"
#include "sim/SimCamera.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "ui_MainUserUi.h"
#include "uvc/UvcDevices.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using zava::pc::GlobalParams;

namespace {

// Ticks every 10 ms and keeps the largest gap since reset().
class StallMeter : public QObject {
public:
    // Ticks are delivered by the event loop of the thread that made the meter, so whatever keeps
    // that thread busy delays the next tick. The measured gap includes the normal 10 ms period: an
    // idle thread reads about 10 ms, not 0, and 80 ms of blocking work reads between 80 and 90 ms.
    StallMeter() {
        // Qt's default coarse timers may shift a tick by some percent to group wake-ups; that
        // would add noise to a gap this short.
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start(10);
    }
    // Moving last_ to now keeps the time before a phase out of that phase's first gap.
    void reset() {
        last_ = clock_.nsecsElapsed();
        worst_ = 0;
    }
    // The clock counts nanoseconds: 85,000,000 reads as 85.0 ms.
    double worstMs() const { return double(worst_) / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

QString packageName(const QJsonObject& info, const QString& version) {
    return QString("%1_%2_%3_%4_release.bin")
        .arg(info.value("product").toString(), info.value("branch").toString(),
             info.value("platform").toString(), version);
}

// A package for the camera `info` describes, from the fixture generator; empty on failure.
QByteArray makePackage(const QJsonObject& info, const QString& version, int moduleSize, int seed,
                       const QString& path) {
    const QString platform = info.value("platform").toString();
    QProcess gen;
    gen.start("python3", {QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py"), "package", path, "--product",
                          info.value("product").toString(), "--branch", info.value("branch").toString(),
                          "--platform", platform, "--version", version, "--size", QString::number(moduleSize),
                          "--seed", QString::number(seed), "--cam-ids",
                          (platform == "SSC336Q" || platform == "SSC339G") ? "0,10,3" : "0,7,3"});
    if (!gen.waitForFinished(120000) || gen.exitCode() != 0) {
        return QByteArray();
    }
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Offers `bytes` as `version` and re-selects the camera so that the window asks; false when no offer came.
bool offer(MainUserUi& w, UpdateService& service, const QJsonObject& info, const QString& version,
           const QByteArray& bytes) {
    const QString name = packageName(info, version);
    service.serve(name, bytes);
    service.offer(info.value("product").toString(), service.packageFor(info, name, bytes, version));
    w.form()->pbDone->click();
    return QTest::qWaitFor([&] { return w.form()->pbUpdate->isEnabled(); }, 20000);
}

// One online upgrade and one log export in `w`, each measured.
void measure(MainUserUi& w, StallMeter& meter, const char* worker, int packageBytes) {
    QElapsedTimer phase;
    meter.reset();
    phase.start();
    w.form()->pbUpdate->click();
    std::printf(
        "online upgrade (%d bytes, %s worker): %s after %.1f s, longest GUI stall %.1f ms (goal < 50)\n",
        packageBytes, worker, qPrintable(w.form()->lbResult->text()), phase.elapsed() / 1000.0,
        meter.worstMs());
    std::fflush(stdout);
    w.form()->pbDone->click();
    // After a real upgrade the camera restarts; the export waits until it is back.
    if (!QTest::qWaitFor([&] { return w.form()->pbExportLog->isEnabled(); }, 60000)) {
        std::fprintf(stderr, "the camera did not come back after the upgrade\n");
        return;
    }

    QString text;
    const auto answer = answerDialog("Extracting Log", QMessageBox::Yes, &text, 120000);
    meter.reset();
    phase.start();
    w.form()->pbExportLog->click();
    std::printf("log export (%s worker): %s after %.1f s, longest GUI stall %.1f ms (goal < 50)\n", worker,
                qPrintable(text), phase.elapsed() / 1000.0, meter.worstMs());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int size = 4 * 1024 * 1024;
    int realSize = 4 * 1024 * 1024;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--size") {
            size = QByteArray(argv[i + 1]).toInt();
        } else if (QByteArray(argv[i]) == "--real-size") {
            realSize = QByteArray(argv[i + 1]).toInt();
        }
    }
    prepareUiTests(0.2);
    UpdateService service;
    if (!service.start()) {
        return 1;
    }
    GlobalParams::get().fwQueryUrl = service.queryUrl();
    GlobalParams::get().languageType = 0;
    FakeJobs jobs;
    // A worker's reports: a warning, a progress report a second (as the real one), then success.
    jobs.upgradeSteps = {{200, -2, "busy"}};
    for (int p = 5; p < 100; p += 10) {
        jobs.upgradeSteps.append({200, p, QString()});
    }
    jobs.upgradeSteps.append({200, 100, "Upgrade successfully!"});
    jobs.logSteps = {{2000, 1, QString()}};
    jobs.install();

    auto cam = uiTestBus().plug(zava::sim::SimCameraConfig::camera(0x01200000));
    QJsonObject info;
    {
        MainUserUi w;
        w.show();
        if (!QTest::qWaitFor([&] { return !w.selectedSn().isEmpty(); }, 20000)) {
            std::fprintf(stderr, "the simulated camera did not show up\n");
            return 1;
        }
        info = zava::pc::UvcDevices::get().getDevBySn(w.selectedSn())->devInfo();
        QTemporaryDir dir;
        const QByteArray bytes = makePackage(info, "3.0.1.0", size / 4, 1, dir.filePath("scripted.bin"));
        if (bytes.isEmpty()) {
            std::fprintf(stderr, "package generator failed\n");
            return 1;
        }
        service.setPace(64 * 1024, 20);
        if (!offer(w, service, info, "3.0.1.0", bytes)) {
            std::fprintf(stderr, "no firmware offer arrived\n");
            return 1;
        }
        StallMeter meter;
        measure(w, meter, "scripted", bytes.size());
        uiTestBus().unplug(cam->location());
        (void)QTest::qWaitFor([&] { return w.selectedSn().isEmpty(); }, 20000);
    }

    // The real worker: the camera holds an installed package and logs; the offered package shares the
    // installed one's data (as consecutive releases do), and the camera streams its image back in video
    // packets that pass through the GUI thread on their way to the worker.
    UiSeams::current().createJob = UiSeams::defaults().createJob;
    QTemporaryDir dir;
    const QByteArray installed =
        makePackage(info, "3.0.0.16", realSize / 4, 2, dir.filePath("installed.bin"));
    const QByteArray package = makePackage(info, "3.0.2.0", realSize / 4, 2, dir.filePath("real.bin"));
    if (installed.isEmpty() || package.isEmpty()) {
        std::fprintf(stderr, "package generator failed\n");
        return 1;
    }
    QByteArray logs(realSize, '\0');
    for (int i = 0; i < logs.size(); ++i) {
        logs[i] = char((i * 2654435761u) >> 24);
    }
    zava::sim::SimUpgradeSystem::modify(*cam, [&](zava::sim::SimUpgradeState& s) {
        s.mainPackage = installed;
        s.logArchive = logs;
    });
    MainUserUi w;
    w.show();
    uiTestBus().plug(cam);
    if (!QTest::qWaitFor([&] { return !w.selectedSn().isEmpty(); }, 20000)) {
        std::fprintf(stderr, "the simulated camera did not show up\n");
        return 1;
    }
    service.setPace(0, 0);
    if (!offer(w, service, info, "3.0.2.0", package)) {
        std::fprintf(stderr, "no firmware offer arrived\n");
        return 1;
    }
    StallMeter meter;
    measure(w, meter, "real", package.size());
    uiTestBus().unplug(cam->location());
    (void)QTest::qWaitFor([&] { return w.selectedSn().isEmpty(); }, 20000);
    return 0;
}
