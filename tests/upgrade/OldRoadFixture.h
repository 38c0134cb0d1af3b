#pragma once

// An old camera (Hi3516DV300, firmware 1.0.2.6) with its main system's shell and the transfer program
// service, the packages of its platform in the store and the transfer program the tool ships.

#include "UpgradeFixture.h"
#include "sim/shell/SimMainShell.h"
#include "support/FirmwarePairs.h"

namespace upgradetest {

using zava::sim::SimMainShell;
using zava::sim::SimMainShellState;

constexpr char kHiPlatform[] = "Hi3516DV300";
constexpr uint32_t kOldRoadPackageVersion = 0x01000300;
constexpr uint32_t kOldRoadCameraVersion = 0x01000206;

// The transfer program in the ".lzma" form the camera's "lzma -d" reads, made by xz.
inline QByteArray lzmaAlone(const QByteArray& plain) {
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
inline QByteArray cameraModule(const QString& package, int id) {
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

struct OldRoadFixture {
    UpgradeFixture& fx;
    QByteArray program{};  // the transfer program as it runs
    QByteArray packed{};   // as the tool ships it
    QByteArray updaterVolume{};

    static QString programPath() { return UvcPatchUpgrade::transferProgramPath(); }

    bool makeProgram() {
        program = patchbench::randomBytes(3000, 11) + QByteArray(1500, 'T');
        packed = lzmaAlone(program);
        return packed.size() > 1000;
    }

    bool installProgram() {
        QDir().mkpath(QFileInfo(programPath()).absolutePath());
        return writeAll(programPath(), packed);
    }

    bool makeOldPackages() {
        if (!emptyStore()) {
            return false;
        }
        const QString version = Util::verUintToStr(kOldRoadPackageVersion);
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
                c.state.version = kOldRoadCameraVersion;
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
};

}  // namespace upgradetest
