#include "package/FirmwarePackage.h"

#include "comm/NameTables.h"
#include "comm/Util.h"
#include "package/PackageIo.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace zava {
namespace pc {

namespace {

const char kUgsysPrefix[] = "Ugsys_";

QString fileNameOf(const QString& path) {
    // A path without a slash is returned whole.
    return path.section(QLatin1Char('/'), -1);
}

void logCrcMismatch(quint32 stored, quint32 computed) {
    qCritical() << "crc32 check failed for package header:" << stored << "vs" << computed;
}

bool versionInPath(const QString& path, quint32 version) {
    const QString ver = Util::verUintToStr(version);
    if (path.contains(ver))
        return true;
    qCritical().noquote() << "Version in file name:" << fileNameOf(path);
    qCritical().noquote() << "Version in pkg header:" << ver;
    return false;
}

// A single recursive return, so the comparison can run inside the static_assert below. Both
// strings must end at the same place: "SSC336" and "SSC336Q" differ at the terminator.
constexpr bool sameText(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}

// DevPlatformType numbers the rows of kPlatformType; a shifted row would mis-route the updater module.
static_assert(sameText(kPlatformType[DEV_PLATFORM_HI3559A], "Hi3559A") &&
                  sameText(kPlatformType[DEV_PLATFORM_HI3519A], "Hi3519A") &&
                  sameText(kPlatformType[DEV_PLATFORM_HI3516DV300], "Hi3516DV300") &&
                  sameText(kPlatformType[DEV_PLATFORM_HI3516CV500], "Hi3516CV500") &&
                  sameText(kPlatformType[DEV_PLATFORM_SSC336Q], "SSC336Q") &&
                  sameText(kPlatformType[DEV_PLATFORM_SSC339G], "SSC339G") &&
                  sameText(kPlatformType[DEV_PLATFORM_SSC359G], "SSC359G") &&
                  nameCount(kPlatformType) == DEV_PLATFORM_SSC359G + 1,
              "platform numbers follow the rows of kPlatformType");

// The platform a rebuilt camera sub-package is named for; it does not change the output.
DevPlatformType platformFromPath(const QString& path) {
    // Hi3516DV300 is not searched for, because it is the result when none of these names occurs.
    for (DevPlatformType p : {DEV_PLATFORM_SSC336Q, DEV_PLATFORM_SSC339G, DEV_PLATFORM_HI3516CV500}) {
        if (path.contains(QLatin1String(kPlatformType[p])))
            return p;
    }
    return DEV_PLATFORM_HI3516DV300;
}

bool isSscUpdaterPlatform(const QString& platform) {
    // These two platforms keep their updater in camera module 10, the Hi3516 pair below in module
    // 7.
    return platform == QLatin1String(kPlatformType[DEV_PLATFORM_SSC336Q]) ||
           platform == QLatin1String(kPlatformType[DEV_PLATFORM_SSC339G]);
}

bool isHiUpdaterPlatform(const QString& platform) {
    return platform == QLatin1String(kPlatformType[DEV_PLATFORM_HI3516DV300]) ||
           platform == QLatin1String(kPlatformType[DEV_PLATFORM_HI3516CV500]);
}

// Atomic replace of `dest` with a copy of the whole of `src`.
bool copyWholeFile(QFile& src, const QString& dest) {
    ReplacingFile out(dest);
    if (!out.open()) {
        qCritical().noquote() << "Open file failed:" << dest << out.errorString();
        return false;
    }
    if (!PackageIo::copyRange(&src, 0, src.size(), out.device(), PackageIo::kBundleChunk) || !out.commit()) {
        qCritical().noquote() << "Write file failed:" << dest << out.errorString();
        return false;
    }
    return true;
}

bool sameContent(QFile& a, const QString& bPath) {
    QFile b(bPath);
    // Comparing the sizes first spares reading two files that cannot be equal.
    if (!b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    const QByteArray ma = PackageIo::md5OfDevice(&a);
    // An empty digest stands for a failed read. Without the test, two failed reads would count as
    // equal content.
    return !ma.isEmpty() && ma == PackageIo::md5OfDevice(&b);
}

}  // namespace

// file_ has to be initialised before path_ takes the string by move. Members are initialised in
// the order of their declaration, so file_ must be declared ahead of path_.
FirmwarePackage::FirmwarePackage(QString path, PKG_TYPE type)
    : file_(new QFile(path)), path_(std::move(path)), type_(type) {
    // A failed open is not reported here; verifyFirmware looks at isOpen() before it reads the
    // header.
    file_->open(QIODevice::ReadOnly);
}

FirmwarePackage::FirmwarePackage(QString path, PKG_TYPE type, const QByteArray& content)
    : file_(new QBuffer), path_(std::move(path)), type_(type) {
    // The content must be set before opening, since QBuffer ignores setData while it is open.
    static_cast<QBuffer*>(file_)->setData(content);
    file_->open(QIODevice::ReadOnly);
}

FirmwarePackage::~FirmwarePackage() {
    // camera_ borrows file_, so it goes first.
    delete camera_;
    file_->close();
    delete file_;
}

// Returns to the state before verification. The CameraPackage is deleted, so pointers into its
// module list do not survive a call.
void FirmwarePackage::reset() {
    header_.clear();
    modules_.clear();
    delete camera_;
    camera_ = nullptr;
    cameraIndex_ = -1;
    verified_ = false;
}

bool FirmwarePackage::cameraAreasFit() const {
    const qint64 camHdrLen = camera_->header().hdrLen();
    for (const UgMdlPkgInfoHeader& mdl : modules_) {
        if (mdl.id() == DEV_ID_CAMERA && qint64(mdl.size()) < camHdrLen)
            return false;
    }
    return true;
}

bool FirmwarePackage::checkLayout(qint64 fileSize) const {
    // Taken as 64-bit values so that the multiplication below cannot wrap. Three modules need at
    // least 4 * 256 = 1024 header bytes, and the stated total must equal the file size exactly.
    const qint64 count = header_.moduleCount();
    const qint64 hdrLen = header_.hdrLen();
    return header_.totalSize() == fileSize && hdrLen >= RawHeader::kSize * (count + 1) && hdrLen <= fileSize;
}

bool FirmwarePackage::verifyFirmware() {
    // Verifying again starts from nothing, so a second call cannot stack up modules.
    reset();
    if (file_->isOpen())
        header_.readFrom(file_, 0);

    QString prefix = header_.product() + '_' + header_.branch() + '_' + header_.platform();
    if (type_ == PKG_TYPE_UGSYS)
        prefix.prepend(QLatin1String(kUgsysPrefix));
    qDebug().noquote() << "Verify package:" << path_;

    const QString name = fileNameOf(path_);
    if (!name.startsWith(prefix)) {
        qCritical().noquote() << "File name invalid:" << name;
        return false;
    }
    if (!versionInPath(path_, header_.version()))
        return false;
    if (!header_.crcValid()) {
        logCrcMismatch(header_.storedCrc(), header_.computeCrc());
        return false;
    }
    const qint64 fileSize = file_->size();
    if (header_.magic() != UgFwPkgHeader::kMagic || !checkLayout(fileSize)) {
        qCritical() << "Package header error";
        return false;
    }
    // The module headers are read first: the data must be disjoint areas after the headers, so that the
    // checks below read each byte of the file at most twice, whatever the headers claim. Reading stops at a
    // header with a bad CRC, which fails below with its own message before any data behind it is read.
    QList<UgMdlPkgInfoHeader> headers;
    QList<PackageIo::Area> areas;
    UgMdlPkgInfoHeader badHeader;
    bool sawBadHeader = false;
    for (quint32 i = 0; i < header_.moduleCount() && !sawBadHeader; ++i) {
        UgMdlPkgInfoHeader mdl;
        mdl.readFrom(file_, RawHeader::kSize * (qint64(i) + 1));
        sawBadHeader = !mdl.crcValid();
        if (sawBadHeader) {
            badHeader = mdl;
        } else {
            headers.append(mdl);
            areas.append({mdl.offset(), mdl.size()});
        }
    }
    if (!PackageIo::disjointInside(areas, header_.hdrLen(), fileSize)) {
        qCritical() << "Package header error";
        return false;
    }
    const QByteArray digest = Util::md5ForFile(file_, header_.hdrLen());
    if (digest != header_.md5()) {
        qCritical().noquote() << "Md5 check failed:" << digest.toHex() << "vs" << header_.md5().toHex();
        return false;
    }

    for (const UgMdlPkgInfoHeader& mdl : headers) {
        quint32 crc = 0;
        if (!PackageIo::crc32Range(file_, mdl.offset(), mdl.size(), crc) || crc != mdl.crc()) {
            logCrcMismatch(mdl.crc(), crc);
            return false;
        }
        modules_.append(mdl);
        if (mdl.id() == DEV_ID_CAMERA) {
            delete camera_;
            camera_ = new CameraPackage(file_, mdl.offset(), mdl.size());
            cameraIndex_ = modules_.size() - 1;
        }
    }
    if (sawBadHeader) {
        logCrcMismatch(badHeader.storedCrc(), badHeader.computeCrc());
        return false;
    }
    if (camera_ && !camera_->verifyFirmware())
        return false;
    // The patch head takes the camera header area from every module of id 1, so each must hold one. The
    // upgrade builds its heads only after the camera changed system: a package it cannot use fails here.
    if (camera_ && !cameraAreasFit()) {
        qCritical() << "Package header error";
        return false;
    }
    verified_ = true;
    return true;
}

int FirmwarePackage::getDeviceType() {
    const QString status = header_.status();
    // The table ends with a null pointer; the result is the row whose text equals the status.
    for (int i = 0; kDeviceType[i]; ++i) {
        if (status == QLatin1String(kDeviceType[i]))
            return i;
    }
    // A status that is not in the table is treated like row 3.
    return 3;
}

bool FirmwarePackage::generateFwPackage(QList<DEV_ID>& ids, QList<CameraPackage::CAM_MDL_ID>& camIds,
                                        QString& out) {
    if (!verified_) {
        qCritical() << "Please verify firmware first by calling verifyFirmware()";
        return false;
    }
    const QString camTemp = out + ".cam_temp";
    QFile camFile(camTemp);
    // The temporary sub-package, once written, never outlives this call, whatever the outcome. A failed
    // write leaves nothing, and whatever else stood at that name (a link, say) is not this call's to remove.
    struct TempRemover {
        QFile& file;
        bool armed = false;
        ~TempRemover() {
            if (armed) {
                file.close();
                file.remove();
            }
        }
    } tempRemover{camFile};

    bool rebuilt = false;
    qint64 camSize = 0;
    quint32 camCrc = 0;
    QByteArray camMd5;
    if (!camIds.isEmpty() && ids.contains(DEV_ID_CAMERA) && camera_) {
        QString camOut = camTemp;
        if (!camera_->generateCameraModule(camOut, camIds, platformFromPath(out))) {
            qCritical() << "generateCameraModule camera package failed";
            return false;
        }
        tempRemover.armed = true;
        if (!camFile.open(QIODevice::ReadOnly)) {
            qCritical().noquote() << "Open file failed:" << camTemp;
            return false;
        }
        camSize = camFile.size();
        qDebug() << "Camera package size =" << camSize;
        camMd5 = PackageIo::md5OfDevice(&camFile);
        if (!PackageIo::crc32Range(&camFile, 0, camSize, camCrc) || camMd5.isEmpty()) {
            qCritical().noquote() << "Read file failed:" << camTemp;
            return false;
        }
        rebuilt = true;
    }

    // The count follows the headers written, so a module found twice still yields a sound layout.
    // With a rebuilt sub-package, module 1 is that rebuild alone: it stands for the module that verified as
    // the camera sub-package (the last of id 1). Other modules of id 1 were checked as opaque data only, so
    // they are left out rather than copied unchecked into a package of one camera module.
    QList<RawHeader> headers;
    QList<PackageIo::Piece> pieces;
    for (DEV_ID id : ids) {
        bool found = false;
        for (int i = 0; i < modules_.size(); ++i) {
            const UgMdlPkgInfoHeader& mdl = modules_[i];
            if (mdl.id() != quint32(id))
                continue;
            found = true;
            if (rebuilt && id == DEV_ID_CAMERA && i != cameraIndex_) {
                qDebug() << "Module" << i << "with device id = 1 is not the camera package: left out";
                continue;
            }
            UgMdlPkgInfoHeader copy = mdl;
            if (rebuilt && i == cameraIndex_) {
                copy.setU32(4, quint32(camSize));
                copy.setU32(68, camCrc);
                copy.setBytes(72, camMd5);
                pieces.append({&camFile, 0, camSize});
            } else {
                pieces.append({file_, mdl.offset(), mdl.size()});
            }
            headers.append(copy);
        }
        if (!found) {
            qCritical() << "Cannot find module with device id =" << quint32(id);
            return false;
        }
    }
    return PackageIo::writeRebuilt(out, header_, 56, headers, pieces);
}

bool FirmwarePackage::generateUgsysFwPackage() {
    // Counts as success although no file is written: the package already has the wanted form.
    if (type_ == PKG_TYPE_UGSYS) {
        qInfo() << "Current package is already used for ugsys";
        return true;
    }
    if (!verified_) {
        qCritical() << "Please verify firmware first by calling verifyFirmware()";
        return false;
    }
    // The result holds just the camera module, reduced to its main part and one updater part.
    QList<DEV_ID> ids{DEV_ID_CAMERA};
    QList<CameraPackage::CAM_MDL_ID> camIds{CameraPackage::CAM_MDL_ID_MAIN};
    // Platforms other than the two SSC ones get module 7. If the package has no such module, the
    // generation fails; extractUpdaterfs instead rejects unknown platforms by name.
    camIds.append(isSscUpdaterPlatform(header_.platform()) ? CameraPackage::CAM_MDL_ID_UPDATERFS_SSC
                                                           : CameraPackage::CAM_MDL_ID_UPDATERFS);
    // Folder plus new name: the name may also occur elsewhere in the path.
    const int slash = path_.lastIndexOf(QLatin1Char('/'));
    // "/fw/X_1/X_1.bin" becomes "/fw/X_1/Ugsys_X_1.bin". Without a slash, lastIndexOf gives -1, so
    // the left part is empty and the whole name follows the prefix. FirmwareManager deletes this
    // twin along with its source.
    QString out = path_.left(slash + 1) + kUgsysPrefix + path_.mid(slash + 1);
    if (!generateFwPackage(ids, camIds, out)) {
        qCritical().noquote() << "Generate package failed: " + out;
        return false;
    }
    return true;
}

bool FirmwarePackage::generateFwPatchHead(QString& out, QList<quint32>& offsets) {
    if (!verified_) {
        qCritical() << "Please verify firmware first by calling verifyFirmware()";
        return false;
    }
    if (!camera_) {
        qCritical() << "camera fw does not exist";
        return false;
    }
    const qint64 hdrLen = header_.hdrLen();
    const qint64 camHdrLen = camera_->header().hdrLen();
    qint64 headSize = hdrLen;
    for (const UgMdlPkgInfoHeader& mdl : modules_)
        headSize += mdl.id() == DEV_ID_CAMERA ? camHdrLen : qint64(mdl.size());
    // Verification guarantees room for every module header, disjoint module data and a camera header area
    // inside each module of id 1, so the head, held in memory, is never larger than the package itself. The
    // check stays as the last word before the buffer is sized.
    Q_ASSERT(hdrLen >= RawHeader::kSize * (qint64(modules_.size()) + 1));
    if (hdrLen < RawHeader::kSize * (qint64(modules_.size()) + 1) || !cameraAreasFit() ||
        headSize > file_->size() || headSize > 0x7FFFFFFFLL - 1) {
        qCritical() << "Package header error";
        return false;
    }

    if (!file_->seek(0)) {
        qCritical().noquote() << "seek file failed:" << path_ << file_->errorString();
        return false;
    }
    // One buffer of the final size; the pieces are read straight into it.
    QByteArray head(int(headSize), Qt::Uninitialized);
    if (file_->read(head.data(), hdrLen) != hdrLen) {
        qCritical().noquote() << "read file failed" << path_ << file_->errorString();
        return false;
    }
    qint64 position = hdrLen;
    qint64 subOffset = camera_->offset();
    for (int i = 0; i < modules_.size(); ++i) {
        UgMdlPkgInfoHeader mdl = modules_[i];
        const qint64 piece = mdl.id() == DEV_ID_CAMERA ? camHdrLen : qint64(mdl.size());
        if (mdl.id() == DEV_ID_CAMERA)
            subOffset = mdl.offset();
        mdl.setU32(152, quint32(position));
        mdl.setU32(156, quint32(piece));
        mdl.updateCrc();
        std::copy(mdl.constData(), mdl.constData() + RawHeader::kSize,
                  head.data() + RawHeader::kSize * (i + 1));
        if (piece > 0 && !file_->seek(mdl.offset())) {
            qCritical().noquote() << "seek file failed" << path_ << file_->errorString();
            return false;
        }
        if (file_->read(head.data() + position, piece) != piece) {
            qCritical().noquote() << "read file failed" << path_ << file_->errorString();
            return false;
        }
        position += piece;
    }

    // Segment starts must ascend strictly: the patch list cuts the image between neighbours.
    QList<quint32> segments;
    for (const CameraPackage::UgCamMdlInfoHeader& cam : camera_->modules()) {
        if (cam.offset() != camHdrLen)
            segments.append(quint32(subOffset + cam.offset()));
    }
    segments.append(header_.totalSize());
    std::sort(segments.begin(), segments.end());
    segments.erase(std::unique(segments.begin(), segments.end()), segments.end());

    ReplacingFile output(out);
    if (!output.open()) {
        qCritical().noquote() << "open file failed:" << out << output.errorString();
        return false;
    }
    if (output.write(head) != head.size() || !output.commit()) {
        qCritical().noquote() << "write file failed:" << out << output.errorString();
        return false;
    }
    offsets.append(segments);
    return true;
}

bool FirmwarePackage::extractUpdaterfs(const QString& out) {
    const QString platform = header_.platform();
    CameraPackage::CAM_MDL_ID id;
    if (isSscUpdaterPlatform(platform)) {
        id = CameraPackage::CAM_MDL_ID_UPDATERFS_SSC;
    } else if (isHiUpdaterPlatform(platform)) {
        id = CameraPackage::CAM_MDL_ID_UPDATERFS;
    } else {
        qCritical() << "Only support Hi3516DV300, Hi3516CV500, SSC336Q, SSC339G at present";
        return false;
    }
    if (!verified_) {
        qCritical() << "Please verify firmware first by calling verifyFirmware()";
        return false;
    }
    const CameraPackage::UgCamMdlInfoHeader* found = nullptr;
    if (camera_) {
        for (const CameraPackage::UgCamMdlInfoHeader& cam : camera_->modules()) {
            if (cam.id() == quint32(id))
                found = &cam;
        }
    }
    if (!found || found->size() == 0) {
        qCritical() << "Cannot find updaterfs";
        return false;
    }
    ReplacingFile output(out);
    if (!output.open()) {
        qCritical().noquote() << "Open file failed:" << out << output.errorString();
        return false;
    }
    // The sub-package that was verified, so the bytes written are the ones its MD5 vouched for.
    const qint64 position = camera_->offset() + found->offset();
    if (!PackageIo::copyRange(file_, position, found->size(), output.device(), PackageIo::kBundleChunk) ||
        !output.commit()) {
        qCritical().noquote() << "Write file failed:" << out << output.errorString();
        return false;
    }
    return true;
}

QString FirmwarePackage::extractFirmware(const QString& pkg, const QString& platform, const QString& outDir) {
    const QFileInfo info(pkg);
    if (!info.exists()) {
        qWarning().noquote() << "File does not exist:" << pkg;
        return QString();
    }
    const QString name = info.fileName();
    QFile src(pkg);

    if (name.contains(platform)) {
        const QString dest = outDir + name;
        const QFileInfo destInfo(dest);
        if (destInfo.exists() && destInfo.canonicalFilePath() == info.canonicalFilePath())
            return dest;  // picked from the store itself
        if (!src.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "Open file failed:" << pkg;
            return QString();
        }
        // A stale file of that name is replaced; an identical one is kept as it is. Only a regular file is
        // read: opening a pipe would wait for a writer.
        if (destInfo.exists() && ReplacingFile::regularTarget(dest) && sameContent(src, dest))
            return dest;
        return copyWholeFile(src, dest) ? dest : QString();
    }

    if (!src.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "Open file failed:" << pkg;
        return QString();
    }
    const qint64 size = src.size();
    qint64 offset = 0;
    while (offset < size) {
        if (!src.seek(offset)) {
            qWarning() << "seek error";
            return QString();
        }
        UgFwPkgHeader hdr;
        QByteArray raw = src.read(RawHeader::kSize);
        if (raw.size() != RawHeader::kSize) {
            qWarning() << "read error";
            return QString();
        }
        hdr.setFromBytes(raw.constData());
        if (!hdr.crcValid()) {
            qWarning() << "crc32 check failed for package header:" << hdr.storedCrc() << "vs"
                       << hdr.computeCrc();
            return QString();
        }
        const qint64 total = hdr.totalSize();
        // A package is at least its header: smaller steps would crawl through a bundle byte by byte.
        if (hdr.magic() != UgFwPkgHeader::kMagic || total < RawHeader::kSize ||
            !PackageIo::inside(offset, total, size)) {
            qWarning() << "Package header error or size error";
            return QString();
        }
        if (!name.startsWith(hdr.product() + '_' + hdr.branch() + "_All")) {
            qCritical().noquote() << "File name invalid:" << name;
            return QString();
        }
        if (!versionInPath(pkg, hdr.version()))
            return QString();
        if (hdr.platform() == platform) {
            const QString dest = outDir + QString(name).replace(QLatin1String("All"), platform);
            ReplacingFile output(dest);
            if (!output.open()) {
                qDebug().noquote() << "Open output file failed:" << dest << output.errorString();
                return QString();
            }
            if (!PackageIo::copyRange(&src, offset, total, output.device(), PackageIo::kBundleChunk) ||
                !output.commit()) {
                qCritical().noquote() << "Write file failed:" << dest << output.errorString();
                return QString();
            }
            return dest;
        }
        offset += total;
    }
    return QString();
}

}  // namespace pc
}  // namespace zava
