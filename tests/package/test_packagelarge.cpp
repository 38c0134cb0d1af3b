// A package of a few hundred MiB: verification and every derived file stream through small buffers, so the
// peak memory of the process stays far below the package size.

#include "package/FirmwarePackage.h"
#include "support/LogCapture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/resource.h>
#include <zlib.h>

using zava::pc::FirmwarePackage;

namespace {

// Size of one header, and the step between successive headers in a header area.
constexpr qint64 kHdr = 256;
constexpr qint64 kBigSize = 256LL << 20;  // the updater module, all zeros, a hole in the file
// kBigSize must be a multiple of this, because the loops below hash whole chunks: 256 rounds of 1
// MiB.
constexpr qint64 kChunk = 1 << 20;
// Far below the package size, well above a few copy buffers and the sanitizers' own bookkeeping.
constexpr qint64 kMaxGrowth = 64LL << 20;

// Must agree with the header fields written in initTestCase(): product P, branch B, the platform,
// the status and version 0x01000206 for 1.0.2.6.
const QString kName = QStringLiteral("P_B_Hi3516DV300_1.0.2.6_release.bin");

void put32(QByteArray& b, qint64 off, quint32 v) {
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data() + off));
}

// Writes no terminator, so the caller clears the field first. The replacement has equal length,
// which keeps the later offsets in place.
void putText(QByteArray& b, qint64 off, const char* text) {
    b.replace(int(off), int(qstrlen(text)), text);
}

// Covers the 252 bytes before the checksum field, so it must follow the last change to that
// header.
void fixCrc(QByteArray& b, qint64 base) {
    put32(b, base + 252, quint32(crc32(0, reinterpret_cast<const Bytef*>(b.constData() + base), 252)));
}

// The i >> 7 term shifts the pattern every 128 bytes, so it does not simply repeat every 256.
QByteArray filler(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 17 + (i >> 7)) & 0xFF);
    return b;
}

// ru_maxrss is a high-water mark that never falls, counted in KiB on Linux, hence the factor 1024.
qint64 peakRss() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

}  // namespace

class TestPackageLarge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void streamsThroughSmallBuffers();

private:
    QTemporaryDir dir_;
    QString path_;
    QByteArray bigMd5_;
};

// Layout: package header, module headers for [1, 2]; module 1 = camera sub-package with modules 0 (small)
// and 7 (kBigSize zeros); module 2 small. Checksums come from zlib and QCryptographicHash in one pass.
void TestPackageLarge::initTestCase() {
    QVERIFY(dir_.isValid());
    path_ = dir_.filePath(kName);

    const QByteArray cam0 = filler(1000, 1);
    const QByteArray mod2 = filler(1500, 2);
    // One package header and two module headers: 768 bytes. The camera sub-package has the same
    // shape.
    const qint64 hdrLen = 3 * kHdr;
    const qint64 camHdrLen = 3 * kHdr;
    const qint64 camTotal = camHdrLen + cam0.size() + kBigSize;
    const qint64 total = hdrLen + camTotal + mod2.size();
    // Sizes and offsets are stored as 32-bit values. The total here is 768 + 268437224 + 1500 =
    // 268439492.
    QVERIFY(total < 0xFFFFFFFFLL);

    QByteArray camHeaders(int(camHdrLen), '\x5A');  // carried bytes non-zero
    QByteArray zeros(int(kChunk), '\0');
    QCryptographicHash bigMd5(QCryptographicHash::Md5);
    // Covers the sub-package's data only, without its headers, so it can be finished before they
    // are filled in.
    QCryptographicHash camData(QCryptographicHash::Md5);
    camData.addData(cam0);
    for (qint64 done = 0; done < kBigSize; done += kChunk) {
        bigMd5.addData(zeros);
        camData.addData(zeros);
    }
    bigMd5_ = bigMd5.result();
    put32(camHeaders, kHdr, 0);
    put32(camHeaders, kHdr + 4, quint32(cam0.size()));
    put32(camHeaders, kHdr + 8, quint32(camHdrLen));
    camHeaders.replace(int(kHdr + 68), 16, QCryptographicHash::hash(cam0, QCryptographicHash::Md5));
    fixCrc(camHeaders, kHdr);
    put32(camHeaders, 2 * kHdr, 7);
    put32(camHeaders, 2 * kHdr + 4, quint32(kBigSize));
    // Relative to the start of the sub-package, not of the file: 768 + 1000 = 1768.
    put32(camHeaders, 2 * kHdr + 8, quint32(camHdrLen + cam0.size()));
    camHeaders.replace(int(2 * kHdr + 68), 16, bigMd5_);
    fixCrc(camHeaders, 2 * kHdr);
    camHeaders.replace(0, 4, "AMAC");
    put32(camHeaders, 4, quint32(camHdrLen));
    put32(camHeaders, 8, quint32(camTotal));
    put32(camHeaders, 12, 2);
    camHeaders.replace(20, 16, camData.result());
    fixCrc(camHeaders, 0);

    // Module 1's CRC and the payload MD5 run over the same bytes: the sub-package, then module 2.
    QCryptographicHash payload(QCryptographicHash::Md5);
    uLong camCrc = crc32(0, nullptr, 0);
    auto feed = [&](const QByteArray& part) {
        payload.addData(part);
        camCrc = crc32(camCrc, reinterpret_cast<const Bytef*>(part.constData()), uInt(part.size()));
    };
    // The order must be that of the file, since both checksums depend on it. All headers of the
    // sub-package must be final by now, as they are part of module 1's bytes.
    feed(camHeaders);
    feed(cam0);
    for (qint64 done = 0; done < kBigSize; done += kChunk)
        feed(zeros);
    // Goes to the payload digest only, because module 1's CRC ends with the sub-package.
    payload.addData(mod2);

    QByteArray head(int(hdrLen), '\x3C');
    put32(head, kHdr, 1);
    put32(head, kHdr + 4, quint32(camTotal));
    put32(head, kHdr + 8, quint32(hdrLen));
    put32(head, kHdr + 68, quint32(camCrc));
    fixCrc(head, kHdr);
    put32(head, 2 * kHdr, 2);
    put32(head, 2 * kHdr + 4, quint32(mod2.size()));
    put32(head, 2 * kHdr + 8, quint32(hdrLen + camTotal));
    put32(head, 2 * kHdr + 68,
          quint32(crc32(0, reinterpret_cast<const Bytef*>(mod2.constData()), uInt(mod2.size()))));
    fixCrc(head, 2 * kHdr);
    put32(head, 0, 0xAB20EC98);
    put32(head, 4, quint32(hdrLen));
    put32(head, 8, quint32(total));
    put32(head, 12, 2);
    // Clears product and branch together, so the short texts written next are followed by zeros
    // instead of the 0x3C fill.
    head.replace(16, 32, QByteArray(32, '\0'));
    putText(head, 16, "P");
    putText(head, 32, "B");
    put32(head, 48, 0x01000206);
    head.replace(56, 16, payload.result());
    head.replace(72, 32, QByteArray(32, '\0'));
    putText(head, 72, "Hi3516DV300");
    putText(head, 88, "release");
    head[104] = 0;
    // Comes last, after the payload digest and the texts, as the checksum covers them.
    fixCrc(head, 0);

    QFile file(path_);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(head) == head.size());
    QVERIFY(file.write(camHeaders) == camHeaders.size());
    QVERIFY(file.write(cam0) == cam0.size());
    // Seeking past the end leaves the zeros as a hole.
    QVERIFY(file.seek(file.pos() + kBigSize));
    QVERIFY(file.write(mod2) == mod2.size());
    QVERIFY(file.flush());
    QCOMPARE(file.size(), total);
}

void TestPackageLarge::streamsThroughSmallBuffers() {
    // Taken after initTestCase(), so the buffers used to build the package already count in the
    // starting peak.
    const qint64 before = peakRss();
    LogCapture log;
    const QString folder = QFileInfo(path_).path();
    {
        FirmwarePackage pkg(path_, FirmwarePackage::PKG_TYPE_NORMAL);
        QVERIFY(pkg.verifyFirmware());
        QVERIFY(pkg.generateUgsysFwPackage());
        QString head = folder + "/fwheader.bin";
        QList<quint32> offsets;
        QVERIFY(pkg.generateFwPatchHead(head, offsets));
        // The patch head holds the package's header area, the camera's header area and module 2
        // whole: 768 + 768 + 1500 = 3036 bytes. The 256 MiB of camera data stays out.
        QCOMPARE(QFileInfo(head).size(), qint64(3 * kHdr + 3 * kHdr + 1500));
        QVERIFY(pkg.extractUpdaterfs(folder + "/ugfs.bin"));
    }
    FirmwarePackage twin(folder + "/Ugsys_" + kName, FirmwarePackage::PKG_TYPE_UGSYS);
    QVERIFY(twin.verifyFirmware());
    QVERIFY(QDir().mkpath(folder + "/store"));
    const QString copy = FirmwarePackage::extractFirmware(path_, "Hi3516DV300", folder + "/store/");
    QCOMPARE(copy, folder + "/store/" + kName);
    QCOMPARE(log.messages(QtCriticalMsg), QStringList());
    // Read before the output is checked below, so only the work of the package class and its log
    // capture is measured.
    const qint64 growth = peakRss() - before;

    QCOMPARE(QFileInfo(copy).size(), QFileInfo(path_).size());
    QFile ugfs(folder + "/ugfs.bin");
    QVERIFY(ugfs.open(QIODevice::ReadOnly));
    QCOMPARE(ugfs.size(), kBigSize);
    QCryptographicHash md5(QCryptographicHash::Md5);
    // Hashes the extracted file from the device, so it need not be loaded whole, and compares it
    // with the digest made while building.
    QVERIFY(md5.addData(&ugfs));
    QCOMPARE(md5.result(), bigMd5_);
    QVERIFY2(growth < kMaxGrowth, qPrintable(QString("peak memory grew by %1 MiB").arg(growth >> 20)));
}

QTEST_GUILESS_MAIN(TestPackageLarge)
#include "test_packagelarge.moc"
