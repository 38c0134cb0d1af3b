#pragma once

// A device list on its own thread with the hot-plug thread reporting to it, a simulated bus with one camera
// that runs the upgrade system's firmware, and a firmware store with packages made by the independent
// generator. Time is shortened on both sides.

#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "platform/Platform.h"
#include "sim/SimCamera.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimEnvironment.h"
#include "sim/SimTime.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "upgrade/UvcPatchUpgrade.h"
#include "uvc/UvcDevices.h"
#include "uvc/UvcHotplug.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace upgradetest {

using namespace zava::pc;
using zava::sim::SimCamera;
using zava::sim::SimCameraConfig;
using zava::sim::SimPersonality;
using zava::sim::SimUpgradeState;
using zava::sim::SimUpgradeSystem;

// plugCamera and unplug both rely on this location, so the fixture handles one camera at a time.
constexpr uint32_t kLocation = 0x01300000;
constexpr char kProduct[] = "Quorix_dulo_2P";
constexpr char kBranch[] = "PX_E";
constexpr char kPlatform[] = "SSC339G";
// Numerically above kOldVersion, so the package in the store is newer than the version the plugged
// camera is given.
constexpr uint32_t kNewVersion = 0x01020000;
constexpr uint32_t kOldVersion = 0x01010000;

// The reports of one job as the window receives them.
class ReportSink : public QObject {
    Q_OBJECT

public:
    QList<QPair<int, QString>> reports;
    // Optional; lets a test act in the middle of a job, at a chosen progress value.
    std::function<void(int, const QString&)> hook;

    // Counts rather than returning a flag, so a test can tell one final report from a repeated
    // one.
    int finals() const {
        int n = 0;
        for (const auto& r : reports) {
            n += isFinal(r);
        }
        return n;
    }
    // Either 100 or -3 ends a job; runJob keeps waiting through every other value, including other
    // negative ones.
    static bool isFinal(const QPair<int, QString>& r) { return r.first == 100 || r.first == -3; }
    QPair<int, QString> last() const { return reports.isEmpty() ? QPair<int, QString>() : reports.last(); }

public slots:
    void onProgress(int value, const QString& msg) {
        reports.append({value, msg});
        // Runs after the append, so a hook that calls last() or finals() already sees the current
        // report.
        if (hook) {
            hook(value, msg);
        }
    }
};

// Ends in a slash because callers append file names directly. makePackages deletes the files in
// this folder.
inline QString storeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/firmware/";
}

// An empty store, whatever an earlier test left in it: folders, pipes and links too.
inline bool emptyStore() {
    QDir(storeFolder()).removeRecursively();
    return QDir().mkpath(storeFolder()) &&
           QDir(storeFolder()).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

inline QString packageName(uint32_t version, const QString& status = "release") {
    return QString("%1_%2_%3_%4_%5.bin")
        .arg(kProduct, kBranch, kPlatform, Util::verUintToStr(version), status);
}

// A file that cannot be opened gives the same empty array as an empty file, which is why
// makePackages rejects empty results.
inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A short write counts as failure, and truncating keeps no tail of a longer earlier file.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline bool fwpkg(const QStringList& args) {
    QProcess p;
    p.start("python3", QStringList{QUORIX_FIXTURES_DIR "/fwpkg.py"} + args);
    // False from the wait covers both a program that could not be started and one still running
    // after 60 seconds.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning() << "fwpkg failed" << args << p.readAllStandardError();
        return false;
    }
    return true;
}

// The same bytes with a few changed inside the camera modules: what a camera runs before the upgrade.
inline QByteArray olderImage(QByteArray image) {
    // Offsets past the end are skipped, so a 200000-byte image is changed only at 3000 and 150000.
    // Both edits always alter their byte: 0x10 becomes 0xB5 by the XOR, and adding 1 never gives
    // the same value. The size stays the same.
    for (int at : {3000, 150000, 260000, 420000, 590000}) {
        if (at < image.size()) {
            image[at] = char(image[at] ^ 0xA5);
            image[at + 1] = char(image[at + 1] + 1);
        }
    }
    return image;
}

// Runs `fn` on a thread of its own (the job's transfers block) while this thread keeps delivering events.
template <class Fn>
bool onWorker(Fn fn, int timeoutMs = 120000) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&] {
        result = fn();
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < timeoutMs) {
        QTest::qWait(5);
    }
    t.join();
    return result;
}

struct UpgradeFixture {
    std::unique_ptr<zava::sim::SimUsbBus> bus;
    // Null until plugCamera succeeds and again after unplug; sn() and capture() dereference it
    // without a check.
    std::shared_ptr<SimCamera> cam;
    QByteArray mainPkg;   // the package in the store
    QByteArray ugsysPkg;  // its expected "Ugsys_" twin
    QString mainName;
    QThread listThread;
    bool listRunning = false;

    // Once per test program: the list singleton is moved to its thread for good.
    void startList(double scale) {
        TimeScale::setScale(scale);
        zava::sim::SimTime::setScale(scale);
        bus = std::make_unique<zava::sim::SimUsbBus>();
        zava::sim::installBus(*bus);
        // Qt lets an object be moved only from the thread it currently belongs to, so a second
        // call from the test thread could not move the list again.
        UvcDevices::get().moveToThread(&listThread);
        listThread.start();
        initMacDeviceNotification(&UvcDevices::get());
        listRunning = true;
    }

    // Call this before the fixture goes away, since destroying a QThread that is still running
    // aborts the program. A call without a running list does nothing.
    void stopList() {
        if (!listRunning) {
            return;
        }
        // Notifications stop first, so no hot-plug report is sent to a list whose event loop is
        // ending.
        deinitMacDeviceNotification();
        listThread.quit();
        listThread.wait();
        listRunning = false;
    }

    // The package in the store and its expected twin; sizes of camera modules 0, 10, 3 and of module 2.
    bool makePackages(int cam0 = 200000, int cam10 = 100000, int cam3 = 300000, int mod2 = 100000) {
        PackageSpec spec;
        spec.cam0 = cam0;
        spec.cam10 = cam10;
        spec.cam3 = cam3;
        spec.mod2 = mod2;
        return makePackages(spec);
    }

    struct PackageSpec {
        QString platform = kPlatform;
        uint32_t version = kNewVersion;
        QString status = "release";
        int soc = 0;
        QStringList camIds{"0", "10", "3"};  // the upgrade system of the Hi platforms needs 7 instead of 10
        int cam0 = 200000;
        int cam10 = 100000;
        int cam3 = 300000;
        int mod2 = 100000;
        QString opaque;  // "id:size,...": modules of plain data ahead of modules 1 and 2, of id 1 too
    };

    bool makePackages(const PackageSpec& p) {
        if (!emptyStore()) {
            return false;
        }
        mainName = QString("%1_%2_%3_%4_%5.bin")
                       .arg(kProduct, kBranch, p.platform, Util::verUintToStr(p.version), p.status);
        const QString path = storeFolder() + mainName;
        const QString sizes = QString("%1:%2,%3:%4,%5:%6")
                                  .arg(p.camIds[0])
                                  .arg(p.cam0)
                                  .arg(p.camIds[1])
                                  .arg(p.cam10)
                                  .arg(p.camIds[2])
                                  .arg(p.cam3);
        const QStringList args{"package",     path,
                               "--product",   kProduct,
                               "--branch",    kBranch,
                               "--platform",  p.platform,
                               "--version",   Util::verUintToStr(p.version),
                               "--status",    p.status,
                               "--soc",       QString::number(p.soc),
                               "--modules",   "1,2",
                               "--cam-ids",   p.camIds.join(','),
                               "--cam-sizes", sizes,
                               "--mod-sizes", QString("2:%1").arg(p.mod2),
                               "--seed",      "5"};
        const QStringList extra = p.opaque.isEmpty() ? QStringList() : QStringList{"--opaque", p.opaque};
        if (!fwpkg(args + extra)) {
            return false;
        }
        const QString twin = storeFolder() + "../expected-ugsys.bin";
        if (!fwpkg({"ugsys", path, twin})) {
            return false;
        }
        mainPkg = readAll(path);
        ugsysPkg = readAll(twin);
        QFile::remove(twin);
        QJsonObject info;
        info["product"] = kProduct;
        info["branch"] = kBranch;
        info["platform"] = p.platform;
        GlobalParams::get().setProductInfo(info);
        return !mainPkg.isEmpty() && !ugsysPkg.isEmpty();
    }

    // Plugs the camera running `personality` with the older firmware installed; waits until it is listed.
    bool plugCamera(SimPersonality personality = SimPersonality::MainSystem,
                    const std::function<void(SimCameraConfig&)>& tweak = nullptr) {
        SimCameraConfig c = SimCameraConfig::camera(kLocation);
        c.state.personality = personality;
        c.state.version = kOldVersion;
        c.state.platformIndex = 5;
        c.state.productIndex = 2;
        c.state.branchIndex = 0;
        c.state.buildIndex = 0;
        c.state.socver = 0;
        c.state.upgradeRequestDownMs = 3000;
        // Applied after the defaults and before plugging, so a test can override any of them.
        if (tweak) {
            tweak(c);
        }
        cam = bus->plug(c);
        if (!cam) {
            return false;
        }
        const QByteArray installedMain = olderImage(mainPkg);
        const QByteArray installedUgsys = olderImage(ugsysPkg);
        // Needs the live camera, so the images go in only after the plug. Without an earlier
        // makePackages both would be empty.
        SimUpgradeSystem::modify(*cam, [&](SimUpgradeState& s) {
            s.mainPackage = installedMain;
            s.ugsysPackage = installedUgsys;
        });
        return waitListed(60000);
    }

    QString sn() const { return QString::fromLatin1(cam->stateSnapshot().sn); }

    // The timeout is real time; the shortened time scale does not affect it.
    bool waitListed(int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            const UvcDevices::DevicePtr d = UvcDevices::get().getDevBySn(sn());
            // Being in the list is not enough: the device must also be initialised, in UVC mode
            // and open before a job is started on it.
            if (d && d->inited() && d->devMode() == UvcDevice::DevModeUvc && d->isOpen()) {
                return true;
            }
            QTest::qWait(20);
        }
        return false;
    }

    // Returns once the list is done with the camera, also when it is not listed at this moment (a failed job
    // hands it back as a new arrival): the hot-plug thread has passed the removal on and the list thread has
    // run it. A line they logged later could reach the test log while it moves on to the next test, and
    // that reads the test's name from freed memory.
    void unplug() {
        if (cam) {
            const QString serial = sn();
            bus->unplug(kLocation);
            QTRY_VERIFY_WITH_TIMEOUT(bus->changesHandled(), 30000);
            QVERIFY(listThreadReached(30000));
            QTRY_VERIFY_WITH_TIMEOUT(!UvcDevices::get().getDevBySn(serial), 30000);
            cam.reset();
        }
    }

    // The list thread has run every event queued to it before this call.
    static bool listThreadReached(int timeoutMs) {
        const auto reached = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(
            &UvcDevices::get(), [reached] { *reached = true; }, Qt::QueuedConnection);
        return QTest::qWaitFor([reached] { return reached->load(); }, timeoutMs);
    }

    std::shared_ptr<zava::sim::SimCaptureDevice> capture() {
        return zava::sim::SimCaptureSystem::deviceOf(*cam);
    }

    // The camera offers only its 640-wide formats (YUYV): the stream format becomes 1.
    void yuyvOnly() {
        QList<platform::CaptureFormat> formats;
        for (const auto& f : zava::sim::SimCaptureDevice::standardFormats()) {
            if (f.width == 640) {
                formats.append(f);
            }
        }
        capture()->setFormats(formats);
    }

    // Runs one upgrade job to its final report (hard limit `timeoutMs`).
    bool runJob(ReportSink& sink, int timeoutMs, UvcPatchUpgrade::Stats* stats = nullptr) {
        auto* job = new UvcPatchUpgrade(sn(), UvcPatchUpgrade::TaskUpgrade);
        QObject::connect(job, &UvcPatchUpgrade::progressUpdate, &sink, &ReportSink::onProgress);
        // 128u << 20 is 134217728 bytes, or 128 MiB; the size takes effect only if set before
        // start.
        job->setStackSize(128u << 20);
        job->start(QThread::HighPriority);
        QElapsedTimer t;
        t.start();
        while (sink.finals() == 0 && t.elapsed() < timeoutMs) {
            // Keeps the event loop turning, which delivers reports queued from the job's thread to
            // the sink.
            QTest::qWait(10);
        }
        // Success needs both a final report and the thread's end within 10 more seconds; a final
        // -3 also counts as done, so callers check the sink for the outcome.
        const bool done = sink.finals() > 0 && job->wait(10000);
        QTest::qWait(50);  // reports queued behind the final one would show here
        // Copied out here because the job is deleted next.
        if (stats) {
            *stats = job->stats();
        }
        delete job;
        return done;
    }
};

}  // namespace upgradetest
