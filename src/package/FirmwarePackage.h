#pragma once

#include "package/CameraPackage.h"
#include "package/RawHeader.h"

#include <QList>
#include <QString>

class QIODevice;

namespace zava {
namespace pc {

// One firmware package file: verification end to end, then the files the upgrade derives from it.
class FirmwarePackage {
public:
    enum PKG_TYPE {
        PKG_TYPE_NORMAL = 0,  // as published
        PKG_TYPE_UGSYS = 1    // the "Ugsys_" upgrade-system package
    };

    enum DEV_ID : quint32 {
        DEV_ID_CAMERA = 1  // the camera sub-package; every other id is opaque
    };

    struct UgFwPkgHeader : RawHeader {
        static constexpr quint32 kMagic = 0xAB20EC98;
        quint32 magic() const { return u32(0); }
        quint32 hdrLen() const { return u32(4); }
        quint32 totalSize() const { return u32(8); }
        quint32 moduleCount() const { return u32(12); }
        QString product() const { return text(16); }
        QString branch() const { return text(32); }
        quint32 version() const { return u32(48); }
        QByteArray md5() const { return bytes(56, 16); }
        QString platform() const { return text(72); }
        QString status() const { return text(88); }
        qint8 socVersion() const { return qint8(u8(104)); }
        void printInfo() const {}
    };

    struct UgMdlPkgInfoHeader : RawHeader {
        quint32 id() const { return u32(0); }
        quint32 size() const { return u32(4); }
        quint32 offset() const { return u32(8); }
        quint32 crc() const { return u32(68); }
        QByteArray md5() const { return bytes(72, 16); }
        quint32 pieceOffset() const { return u32(152); }
        quint32 pieceLength() const { return u32(156); }
        void printInfo() const {}
    };

    FirmwarePackage(QString path, PKG_TYPE type);
    // The same over the file's bytes held in memory; `path` still names the package for the name and
    // version checks and the folder of the files derived from it.
    FirmwarePackage(QString path, PKG_TYPE type, const QByteArray& content);
    ~FirmwarePackage();
    FirmwarePackage(const FirmwarePackage&) = delete;
    FirmwarePackage& operator=(const FirmwarePackage&) = delete;

    bool verifyFirmware();
    // The build type from the status text: 0 release, 1 test, 2 debug, 3 anything else.
    int getDeviceType();

    bool generateFwPackage(QList<DEV_ID>& ids, QList<CameraPackage::CAM_MDL_ID>& camIds, QString& out);
    bool generateUgsysFwPackage();
    bool generateFwPatchHead(QString& out, QList<quint32>& offsets);
    bool extractUpdaterfs(const QString& out);
    static QString extractFirmware(const QString& pkg, const QString& platform, const QString& outDir);

    const QString& path() const { return path_; }
    PKG_TYPE type() const { return type_; }
    bool isVerified() const { return verified_; }
    const UgFwPkgHeader& header() const { return header_; }
    const QList<UgMdlPkgInfoHeader>& modules() const { return modules_; }
    const CameraPackage* cameraPackage() const { return camera_; }
    CameraPackage* cameraPackage() { return camera_; }
    quint32 version() const { return header_.version(); }
    quint32 totalSize() const { return header_.totalSize(); }
    qint8 socVersion() const { return header_.socVersion(); }
    QString platform() const { return header_.platform(); }
    QString status() const { return header_.status(); }

private:
    void reset();
    bool checkLayout(qint64 fileSize) const;
    // Every module of id 1 holds the camera sub-package's header area (the piece the patch head takes).
    bool cameraAreasFit() const;

    QIODevice* file_;
    QString path_;
    UgFwPkgHeader header_;
    QList<UgMdlPkgInfoHeader> modules_;
    CameraPackage* camera_ = nullptr;
    int cameraIndex_ = -1;  // the module of modules_ that holds camera_
    bool verified_ = false;
    PKG_TYPE type_;
};

static_assert(sizeof(FirmwarePackage::UgFwPkgHeader) == 256, "package header is 256 bytes");
static_assert(sizeof(FirmwarePackage::UgMdlPkgInfoHeader) == 256, "module header is 256 bytes");

}  // namespace pc
}  // namespace zava
