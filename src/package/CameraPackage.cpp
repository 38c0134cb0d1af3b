/*
 * Checks a camera sub-package in place inside a larger file and rebuilds it with a chosen set of
 * modules. verifyFirmware has to succeed first: it fills the header and module list that
 * generateCameraModule works from, and each new verification starts by dropping them. Offsets in
 * the headers count from the start of the sub-package, so reads add offset_. The device is
 * borrowed and must stay open and alive meanwhile.
 */
#include "package/CameraPackage.h"

#include "package/PackageIo.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QIODevice>

namespace zava {
namespace pc {

CameraPackage::CameraPackage(QIODevice* file, qint64 offset, qint64 moduleSize)
    : file_(file), offset_(offset), moduleSize_(moduleSize) {}

CameraPackage::~CameraPackage() {
    modules_.clear();
}

void CameraPackage::clear() {
    header_.clear();
    modules_.clear();
    verified_ = false;
}

bool CameraPackage::verifyFirmware() {
    clear();
    if (!file_ || !file_->isOpen()) {
        qCritical() << "There is no camera package in upgrade package";
        return false;
    }
    header_.readFrom(file_, offset_);
    if (!header_.crcValid()) {
        qCritical() << "crc32 check failed for package header:" << header_.storedCrc() << "vs"
                    << header_.computeCrc();
        return false;
    }
    const qint64 hdrLen = header_.hdrLen();
    const qint64 total = header_.totalSize();
    const qint64 count = header_.moduleCount();
    // Without a given module size, the sub-package may reach to the end of the file.
    const qint64 limit = moduleSize_ >= 0 ? moduleSize_ : file_->size() - offset_;
    // The header area must hold the package header and one header per module: two modules need 3 *
    // 256 = 768 bytes. The values are 64 bits wide, so a huge module count cannot wrap the
    // product.
    if (header_.magic() != UgCamPkgInfoHeader::kMagic || hdrLen < RawHeader::kSize * (count + 1) ||
        hdrLen > total || total > limit) {
        qCritical() << "Package header error";
        return false;
    }

    // The module headers are read first: their data must be disjoint areas after the headers, so the
    // digests below read each byte at most twice, whatever the headers claim. Reading stops at a header with
    // a bad CRC, which fails below with its own message before any data behind it is read.
    QList<UgCamMdlInfoHeader> headers;
    QList<PackageIo::Area> areas;
    UgCamMdlInfoHeader badHeader;
    bool sawBadHeader = false;
    for (qint64 i = 0; i < count && !sawBadHeader; ++i) {
        UgCamMdlInfoHeader mdl;
        // Slot 0 is the package header, so module i is read from slot i + 1.
        mdl.readFrom(file_, offset_ + RawHeader::kSize * (i + 1));
        sawBadHeader = !mdl.crcValid();
        if (sawBadHeader) {
            badHeader = mdl;
        } else {
            headers.append(mdl);
            areas.append({mdl.offset(), mdl.size()});
        }
    }
    if (!PackageIo::disjointInside(areas, hdrLen, total)) {
        qCritical() << "Package header error";
        return false;
    }

    QCryptographicHash md5(QCryptographicHash::Md5);
    // The MD5 covers the data from the end of the header area to the end of the sub-package; the
    // headers themselves are guarded by their CRCs.
    const bool read = PackageIo::md5Range(file_, offset_ + hdrLen, total - hdrLen, md5);
    // A failed read leaves the digest empty, which cannot equal the 16-byte field and so ends as a
    // mismatch.
    const QByteArray digest = read ? md5.result() : QByteArray();
    if (digest != header_.md5()) {
        qCritical().noquote() << "Md5 check failed:" << digest.toHex() << "vs" << header_.md5().toHex();
        return false;
    }

    for (const UgCamMdlInfoHeader& mdl : headers) {
        QCryptographicHash mdlMd5(QCryptographicHash::Md5);
        const bool ok = PackageIo::md5Range(file_, offset_ + mdl.offset(), mdl.size(), mdlMd5);
        const QByteArray mdlDigest = ok ? mdlMd5.result() : QByteArray();
        if (mdlDigest != mdl.md5()) {
            qCritical().noquote() << "Md5 check failed:" << mdlDigest.toHex() << "vs" << mdl.md5().toHex();
            return false;
        }
        // Filled as the checks proceed, so after a failure the list may hold some modules while
        // verified_ is still false.
        modules_.append(mdl);
    }
    if (sawBadHeader) {
        qCritical() << "crc32 check failed for package header:" << badHeader.storedCrc() << "vs"
                    << badHeader.computeCrc();
        return false;
    }
    qDebug() << "camera firmware verify successfully";
    verified_ = true;
    return true;
}

bool CameraPackage::generateCameraModule(QString& out, QList<CAM_MDL_ID>& ids, DevPlatformType platform) {
    Q_UNUSED(platform)
    if (!verified_ || !file_ || !file_->isOpen()) {
        qCritical() << "Please open package firmware and verify first";
        return false;
    }
    // The main module is part of every rebuild; the caller sees it added to its own list.
    if (!ids.contains(CAM_MDL_ID_MAIN))
        ids.append(CAM_MDL_ID_MAIN);

    // The count follows the headers written, so a module named twice still yields a sound layout.
    QList<RawHeader> headers;
    QList<PackageIo::Piece> pieces;
    // The output follows the order of ids, not that of the source. There is no early exit from the
    // inner loop, so each module carrying the id is taken.
    for (CAM_MDL_ID id : ids) {
        bool found = false;
        for (const UgCamMdlInfoHeader& mdl : modules_) {
            if (mdl.id() != quint32(id))
                continue;
            found = true;
            headers.append(mdl);
            pieces.append({file_, offset_ + mdl.offset(), mdl.size()});
        }
        if (!found) {
            qCritical() << "Cannot find module with packet id =" << quint32(id);
            return false;
        }
    }
    // 20 is where md5() finds the digest in the package header.
    return PackageIo::writeRebuilt(out, header_, 20, headers, pieces);
}

}  // namespace pc
}  // namespace zava
