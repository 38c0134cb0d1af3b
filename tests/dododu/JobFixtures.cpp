/*
 * Supplies the job tests with firmware packages, snapshots of the firmware folder and an orderly
 * end for cameras and window. Packages come from a Python script whose outcome is read from its
 * exit status. Store snapshots map file names to digests, so that comparing one from before a job
 * with one from after it shows added, removed and changed files.
 */
#include "JobFixtures.h"

#include "UiTestSupport.h"
#include "comm/AppPaths.h"
#include "sim/SimCamera.h"
#include "sim/usb/SimUsbBus.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using zava::pc::AppPaths;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool fwpkg(const QStringList& args) {
    QProcess p;
    p.start("python3", QStringList{QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py")} + args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QMap<QString, QByteArray> storeContents() {
    QMap<QString, QByteArray> out;
    const QDir dir(AppPaths::dataDir() + "/firmware");
    // Hidden files count too, so a leftover whose name starts with a dot shows up; folders are not
    // listed.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        out.insert(name, QCryptographicHash::hash(readAll(dir.filePath(name)), QCryptographicHash::Md5));
    }
    return out;
}

void clearStore() {
    QDir(AppPaths::dataDir() + "/firmware").removeRecursively();
    QDir().mkpath(AppPaths::dataDir() + "/firmware");
}

QString camIdsFor(const QString& platform) {
    return (platform == "SSC336Q" || platform == "SSC339G") ? "0,10,3" : "0,7,3";
}

QString packageFor(const QJsonObject& info, const QString& version, const QString& dir) {
    const QString name = QString("%1_%2_%3_%4_release.bin")
                             .arg(info.value("product").toString(), info.value("branch").toString(),
                                  info.value("platform").toString(), version);
    const QString path = dir + "/" + name;
    // The name alone decides reuse: a file already at this path is returned without running the
    // script again.
    if (!QFile::exists(path) &&
        !fwpkg({"package", path, "--product", info.value("product").toString(), "--branch",
                info.value("branch").toString(), "--platform", info.value("platform").toString(), "--version",
                version, "--size", "20000", "--cam-ids", camIdsFor(info.value("platform").toString())})) {
        return QString();
    }
    return path;
}

bool unplugAllAndClose(std::unique_ptr<MainUserUi>& w) {
    for (const auto& cam : uiTestBus().cameras()) {
        uiTestBus().unplug(cam->location());
    }
    // Also without a window (one that closed itself): the removals must not run into the next test.
    bool let = busChangesHandled();
    if (w) {
        // The wait stands left of "&& let", so it runs even when the bus check has failed; the
        // window is destroyed either way.
        let = QTest::qWaitFor([&] { return w->selectedSn().isEmpty(); }, kArrivalMs) && let;
        w.reset();
    }
    return let;
}
