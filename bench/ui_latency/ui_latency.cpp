// The longest stall of the GUI thread (the largest gap between ticks of a 10 ms timer) while the window runs
// an online upgrade (real downloader against a local stand-in service, scripted worker) and a log export
// (scripted worker), with a simulated camera. Prints one line per phase; the goal is below 100 ms.
//   ui_latency [--size BYTES]
#include "UiTestSupport.h"
#include "UpdateService.h"
#include "comm/GlobalParams.h"
#include "sim/SimCamera.h"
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

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int size = 4 * 1024 * 1024;
    // Stopping one short of argc guarantees that --size has a value after it. If it is given
    // twice, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--size") {
            size = QByteArray(argv[i + 1]).toInt();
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
    // Gives ten reports, 5, 15 and so on up to 95; the final 100 is appended separately with its
    // text.
    for (int p = 5; p < 100; p += 10) {
        jobs.upgradeSteps.append({200, p, QString()});
    }
    jobs.upgradeSteps.append({200, 100, "Upgrade successfully!"});
    jobs.logSteps = {{2000, 1, QString()}};
    jobs.install();

    MainUserUi w;
    w.show();
    auto cam = uiTestBus().plug(zava::sim::SimCameraConfig::camera(0x01200000));
    // qWaitFor keeps processing events while it waits, which lets the window notice the camera and
    // select it.
    if (!QTest::qWaitFor([&] { return !w.selectedSn().isEmpty(); }, 20000)) {
        std::fprintf(stderr, "the simulated camera did not show up\n");
        return 1;
    }
    const QJsonObject info = zava::pc::UvcDevices::get().getDevBySn(w.selectedSn())->devInfo();
    QTemporaryDir dir;
    const QString version = "3.0.1.0";
    const QString name = QString("%1_%2_%3_%4_release.bin")
                             .arg(info.value("product").toString(), info.value("branch").toString(),
                                  info.value("platform").toString(), version);
    const QString platform = info.value("platform").toString();
    QProcess gen;
    gen.start("python3",
              {QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py"), "package", dir.filePath(name), "--product",
               info.value("product").toString(), "--branch", info.value("branch").toString(), "--platform",
               platform, "--version", version, "--size", QString::number(size / 4), "--cam-ids",
               (platform == "SSC336Q" || platform == "SSC339G") ? "0,10,3" : "0,7,3"});
    if (!gen.waitForFinished(120000) || gen.exitCode() != 0) {
        std::fprintf(stderr, "package generator failed\n");
        return 1;
    }
    QFile f(dir.filePath(name));
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    service.serve(name, bytes);
    service.setPace(64 * 1024, 20);
    // Product and package details come from the connected camera's own information, so the offer
    // is made for this very device. It has to be in place before the click below.
    service.offer(info.value("product").toString(), service.packageFor(info, name, bytes, version));
    w.form()->pbDone->click();
    if (!QTest::qWaitFor([&] { return w.form()->pbUpdate->isEnabled(); }, 20000)) {
        std::fprintf(stderr, "no firmware offer arrived\n");
        return 1;
    }

    // Created after the setup, so package generation and the camera search cannot count as stalls.
    StallMeter meter;
    QElapsedTimer phase;
    meter.reset();
    phase.start();
    w.form()->pbUpdate->click();
    // click() calls the directly connected handlers before it returns, so the time and the worst
    // gap cover what ran inside the click.
    std::printf(
        "online upgrade (%d bytes, scripted worker): %s after %.1f s, longest GUI stall %.1f ms (goal < "
        "100)\n",
        int(bytes.size()), qPrintable(w.form()->lbResult->text()), phase.elapsed() / 1000.0, meter.worstMs());
    w.form()->pbDone->click();

    // Arranged before the click, because the next statement after the click runs only once the
    // handler has returned.
    const auto answer = answerDialog("Extracting Log", QMessageBox::Yes);
    meter.reset();
    phase.start();
    w.form()->pbExportLog->click();
    std::printf("log export (scripted worker): %.1f s, longest GUI stall %.1f ms (goal < 100)\n",
                phase.elapsed() / 1000.0, meter.worstMs());
    uiTestBus().unplug(cam->location());
    return 0;
}
