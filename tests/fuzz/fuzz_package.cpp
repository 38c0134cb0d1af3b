// Package verification and the rebuild operations on arbitrary files.
// Input byte 0 selects help for the fuzzer: bit 0 recomputes every checksum the layout allows (so sizes,
// counts and offsets behind valid CRCs and MD5s are reached), bit 1 sets the total size to the file size.
// The rest is the package file, written under a name built from its own header texts.

#include "comm/Util.h"
#include "package/FirmwarePackage.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>
#include <cstring>

using zava::pc::CameraPackage;
using zava::pc::FirmwarePackage;
using zava::pc::Util;

namespace {

constexpr qint64 kHdr = 256;

quint32 get32(const QByteArray& b, qint64 off) {
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData() + off));
}

void put32(QByteArray& b, qint64 off, quint32 v) {
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data() + off));
}

bool fits(const QByteArray& b, qint64 off, qint64 len) {
    return off >= 0 && len >= 0 && off <= b.size() && len <= b.size() - off;
}

void fixCrc(QByteArray& b, qint64 base) {
    if (fits(b, base, kHdr))
        put32(b, base + 252, Util::crc32ForBuf(b.constData() + base, 252));
}

QByteArray md5(const QByteArray& b, qint64 off, qint64 len) {
    return QCryptographicHash::hash(b.mid(int(off), int(len)), QCryptographicHash::Md5);
}

void fixChecksums(QByteArray& b) {
    if (b.size() < kHdr)
        return;
    const qint64 n = std::min<qint64>(get32(b, 12), b.size() / kHdr);
    for (qint64 i = 0; i < n; ++i) {
        const qint64 base = kHdr * (i + 1);
        if (!fits(b, base, kHdr))
            break;
        const qint64 off = get32(b, base + 8);
        const qint64 size = get32(b, base + 4);
        if (get32(b, base) == FirmwarePackage::DEV_ID_CAMERA && fits(b, off, kHdr)) {
            const qint64 m = std::min<qint64>(get32(b, off + 12), (b.size() - off) / kHdr);
            for (qint64 k = 0; k < m; ++k) {
                const qint64 cb = off + kHdr * (k + 1);
                if (!fits(b, cb, kHdr))
                    break;
                const qint64 co = off + qint64(get32(b, cb + 8));
                const qint64 cs = get32(b, cb + 4);
                if (fits(b, co, cs))
                    b.replace(int(cb + 68), 16, md5(b, co, cs));
                fixCrc(b, cb);
            }
            const qint64 hdrLen = get32(b, off + 4);
            const qint64 total = get32(b, off + 8);
            if (hdrLen <= total && fits(b, off + hdrLen, total - hdrLen))
                b.replace(int(off + 20), 16, md5(b, off + hdrLen, total - hdrLen));
            fixCrc(b, off);
        }
        if (fits(b, off, size)) {
            put32(b, base + 68, size == 0 ? 0 : Util::crc32ForBuf(b.constData() + off, quint32(size)));
        }
        fixCrc(b, base);
    }
    const qint64 hdrLen = get32(b, 4);
    if (hdrLen <= b.size())
        b.replace(56, 16, md5(b, hdrLen, b.size() - hdrLen));
    fixCrc(b, 0);
}

QString text(const QByteArray& b, int off) {
    const QByteArray field = b.mid(off, 16);
    const QByteArray t = field.left(int(qstrnlen(field.constData(), uint(field.size()))));
    for (char c : t) {
        if (c < 0x21 || c > 0x7E || c == '/')
            return QStringLiteral("x");
    }
    return QString::fromLatin1(t);
}

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir* dir = [] {
        qInstallMessageHandler(silence);
        return new QTemporaryDir;
    }();
    if (size < 1 || size > (1u << 20))
        return 0;
    const uint8_t mode = data[0];
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
    if ((mode & 2) && bytes.size() >= kHdr)
        put32(bytes, 8, quint32(bytes.size()));
    if (mode & 1)
        fixChecksums(bytes);

    QString product = "P", branch = "B", platform = "X", version = "0.0.0.0";
    if (bytes.size() >= kHdr) {
        product = text(bytes, 16);
        branch = text(bytes, 32);
        platform = text(bytes, 72);
        version = Util::verUintToStr(get32(bytes, 48));
    }
    const QString folder = dir->path() + "/";
    const QString name = product + '_' + branch + '_' + platform + '_' + version + ".bin";
    const QString bundleName = product + '_' + branch + "_All_" + version + ".bin";
    for (const QString& n : {name, bundleName}) {
        QFile f(folder + n);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return 0;
    }

    {
        FirmwarePackage pkg(folder + name, FirmwarePackage::PKG_TYPE_NORMAL);
        if (pkg.verifyFirmware()) {
            pkg.verifyFirmware();
            pkg.generateUgsysFwPackage();
            QString head = folder + "fwheader.bin";
            QList<quint32> offsets;
            if (pkg.generateFwPatchHead(head, offsets)) {
                for (int i = 1; i < offsets.size(); ++i) {
                    if (offsets[i - 1] >= offsets[i])
                        __builtin_trap();
                }
                if (!offsets.isEmpty() && offsets.last() > pkg.totalSize())
                    __builtin_trap();
            }
            pkg.extractUpdaterfs(folder + "ugfs.bin");
            QList<FirmwarePackage::DEV_ID> ids{FirmwarePackage::DEV_ID_CAMERA, FirmwarePackage::DEV_ID(2)};
            QList<CameraPackage::CAM_MDL_ID> camIds{CameraPackage::CAM_MDL_ID(3)};
            QString out = folder + "rebuilt.bin";
            pkg.generateFwPackage(ids, camIds, out);
            FirmwarePackage twin(folder + "Ugsys_" + name, FirmwarePackage::PKG_TYPE_UGSYS);
            twin.verifyFirmware();
        }
    }
    QDir store(folder + "store");
    store.mkpath(".");
    FirmwarePackage::extractFirmware(folder + bundleName, platform, store.path() + "/");
    FirmwarePackage::extractFirmware(folder + bundleName, "SSC359G", store.path() + "/");
    store.removeRecursively();

    // Nothing but the inputs themselves may stay behind beside them, not even a temporary file.
    QDir top(dir->path());
    for (const QString& n : top.entryList(QDir::Files | QDir::Hidden)) {
        if (n.endsWith(".cam_temp"))
            __builtin_trap();
        QFile::remove(top.filePath(n));
    }
    return 0;
}
