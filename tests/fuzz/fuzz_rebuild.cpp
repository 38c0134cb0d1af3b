// The package rebuild operations on arbitrary packages (see PackageFuzzInput.h for the input): the
// "Ugsys_" twin, the patch head, a reduced package, the updater extraction and the bundle cut. Every file
// they write must stay within the size of the input (plus the headers a rebuild adds), whatever the headers
// claim; run with -rss_limit_mb so that memory that grows with the headers shows too. A package that verifies
// with a camera sub-package, and the twin made from it, must give a patch head: the upgrade builds the heads
// only after the camera entered its upgrade system. Files go to tmpfs where there is one.

#include "PackageFuzzInput.h"
#include "package/FirmwarePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using zava::pc::CameraPackage;
using zava::pc::FirmwarePackage;

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

QTemporaryDir* workDir() {
    static QTemporaryDir* dir = [] {
        qInstallMessageHandler(silence);
        QTemporaryDir* made = nullptr;
        if (QFileInfo("/dev/shm").isWritable()) {
            made = new QTemporaryDir("/dev/shm/quorix-fuzz-XXXXXX");
            if (!made->isValid()) {
                delete made;
                made = nullptr;
            }
        }
        if (made == nullptr)
            made = new QTemporaryDir;
        // Paths relative to it, so that no random folder name steers the fuzzer.
        QDir::setCurrent(made->path());
        return made;
    }();
    return dir;
}

void noLargerThan(const QString& path, qint64 limit) {
    if (QFileInfo(path).size() > limit)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QTemporaryDir* dir = workDir();
    fuzzpkg::Input in;
    if (!fuzzpkg::prepare(data, size, &in))
        return 0;
    const qint64 inputSize = in.bytes.size();
    // A rebuilt package has a package header and module headers of its own around data of the input.
    const qint64 rebuiltLimit = inputSize + 2 * fuzzpkg::kHdr;
    Q_UNUSED(dir)
    const QString folder;
    for (const QString& n : {in.name, in.bundleName}) {
        QFile f(folder + n);
        if (!f.open(QIODevice::WriteOnly) || f.write(in.bytes) != in.bytes.size())
            return 0;
    }

    {
        FirmwarePackage pkg(folder + in.name, FirmwarePackage::PKG_TYPE_NORMAL, in.bytes);
        if (pkg.verifyFirmware()) {
            if (pkg.generateUgsysFwPackage())
                noLargerThan(folder + "Ugsys_" + in.name, rebuiltLimit);
            QString head = folder + "fwheader.bin";
            QList<quint32> offsets;
            if (pkg.generateFwPatchHead(head, offsets)) {
                noLargerThan(head, inputSize);
                for (int i = 1; i < offsets.size(); ++i) {
                    if (offsets[i - 1] >= offsets[i])
                        __builtin_trap();
                }
                if (!offsets.isEmpty() && offsets.last() > pkg.totalSize())
                    __builtin_trap();
            } else if (pkg.cameraPackage()) {
                __builtin_trap();
            }
            if (pkg.extractUpdaterfs(folder + "ugfs.bin"))
                noLargerThan(folder + "ugfs.bin", inputSize);
            QList<FirmwarePackage::DEV_ID> ids{FirmwarePackage::DEV_ID_CAMERA, FirmwarePackage::DEV_ID(2)};
            QList<CameraPackage::CAM_MDL_ID> camIds{CameraPackage::CAM_MDL_ID(3)};
            QString out = folder + "rebuilt.bin";
            if (pkg.generateFwPackage(ids, camIds, out))
                noLargerThan(out, rebuiltLimit);
            FirmwarePackage twin(folder + "Ugsys_" + in.name, FirmwarePackage::PKG_TYPE_UGSYS);
            if (twin.verifyFirmware()) {
                QList<quint32> twinOffsets;
                if (!twin.generateFwPatchHead(head, twinOffsets))
                    __builtin_trap();
            }
        }
    }
    QDir store("store");
    store.mkpath(".");
    for (const QString& platform : {in.platform, QStringLiteral("SSC359G")}) {
        const QString cut = FirmwarePackage::extractFirmware(in.bundleName, platform, "store/");
        if (!cut.isEmpty())
            noLargerThan(cut, inputSize);
    }
    store.removeRecursively();

    // Nothing but the inputs themselves may stay behind beside them, not even a temporary file.
    QDir top(".");
    for (const QString& n : top.entryList(QDir::Files | QDir::Hidden)) {
        if (n.endsWith(".cam_temp"))
            __builtin_trap();
        QFile::remove(top.filePath(n));
    }
    return 0;
}
