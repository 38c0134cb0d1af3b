#pragma once

#include "package/DevPlatformType.h"
#include "package/RawHeader.h"

#include <QList>
#include <QString>

class QIODevice;

namespace zava {
namespace pc {

// The camera sub-package that module 1 of a firmware package holds, read in place in the package file.
class CameraPackage {
public:
    enum CAM_MDL_ID : quint32 {
        CAM_MDL_ID_MAIN = 0,
        CAM_MDL_ID_UPDATERFS = 7,      // Hi3516DV300, Hi3516CV500
        CAM_MDL_ID_UPDATERFS_SSC = 10  // SSC336Q, SSC339G
    };

    struct UgCamPkgInfoHeader : RawHeader {
        static constexpr quint32 kMagic = 0x43414D41;  // "AMAC" in file order
        quint32 magic() const { return u32(0); }
        quint32 hdrLen() const { return u32(4); }
        quint32 totalSize() const { return u32(8); }
        quint32 moduleCount() const { return u32(12); }
        QByteArray md5() const { return bytes(20, 16); }
        void printInfo() const {}
    };

    struct UgCamMdlInfoHeader : RawHeader {
        quint32 id() const { return u32(0); }
        quint32 size() const { return u32(4); }
        quint32 offset() const { return u32(8); }
        QByteArray md5() const { return bytes(68, 16); }
        void printInfo() const {}
    };

    // `moduleSize` bounds the sub-package: it must lie inside the package module that holds it. The device is
    // the package file (or its bytes in memory), owned by the enclosing package.
    CameraPackage(QIODevice* file, qint64 offset, qint64 moduleSize = -1);
    ~CameraPackage();

    bool verifyFirmware();
    bool generateCameraModule(QString& out, QList<CAM_MDL_ID>& ids, DevPlatformType platform);
    void clear();

    bool isVerified() const { return verified_; }
    qint64 offset() const { return offset_; }
    const UgCamPkgInfoHeader& header() const { return header_; }
    const QList<UgCamMdlInfoHeader>& modules() const { return modules_; }

private:
    QIODevice* file_;
    qint64 offset_;
    UgCamPkgInfoHeader header_;
    QList<UgCamMdlInfoHeader> modules_;
    bool verified_ = false;
    qint64 moduleSize_;
};

static_assert(sizeof(CameraPackage::UgCamPkgInfoHeader) == 256, "camera header is 256 bytes");
static_assert(sizeof(CameraPackage::UgCamMdlInfoHeader) == 256, "camera module header is 256 bytes");

}  // namespace pc
}  // namespace zava
