#include "package/UpgradePkgPatch.h"

#include "platform/bsdiff/bsdiff.h"
#include "platform/bsdiff/bspatch.h"
#include "platform/bsdiff/offt.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <bzlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

using zava::pc::bsdiff_stream;
using zava::pc::bspatch_stream;

namespace {

const char kMagic[16] = {'E', 'N', 'D', 'S', 'L', 'E', 'Y', '/', 'B', 'S', 'D', 'I', 'F', 'F', '4', '3'};
constexpr int kHeaderSize = 24;
// Nothing the camera holds comes near this; a larger size in a patch header is refused before allocating.
constexpr int64_t kMaxNewFileSize = int64_t(1) << 30;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr openFile(const QString& path, const char* mode) {
    return FilePtr(std::fopen(path.toUtf8().constData(), mode));
}

// Closes a written file and reports whether everything written reached it (a full disk shows here).
bool closeWritten(FilePtr file) {
    FILE* f = file.release();
    const bool flushed = std::fflush(f) == 0 && std::ferror(f) == 0;
    return std::fclose(f) == 0 && flushed;
}

// bzip2 compression (block size 9, verbosity 0, default work factor) into a FILE. Built on the low-level
// calls so that a failing file never strands the compressor state.
class Bz2FileWriter {
public:
    explicit Bz2FileWriter(FILE* file) : file_(file) { std::memset(&strm_, 0, sizeof strm_); }
    ~Bz2FileWriter() {
        if (open_) {
            BZ2_bzCompressEnd(&strm_);
        }
    }
    Bz2FileWriter(const Bz2FileWriter&) = delete;
    Bz2FileWriter& operator=(const Bz2FileWriter&) = delete;

    int open() {
        const int rc = BZ2_bzCompressInit(&strm_, 9, 0, 0);
        open_ = rc == BZ_OK;
        return rc;
    }

    // The bzip2 result after taking the bytes: BZ_OK, or the failure.
    int write(const void* data, int len) {
        strm_.next_in = static_cast<char*>(const_cast<void*>(data));
        strm_.avail_in = unsigned(len);
        while (strm_.avail_in > 0) {
            const int rc = pass(BZ_RUN);
            if (rc != BZ_RUN_OK) {
                return rc;
            }
        }
        return BZ_OK;
    }

    // Ends the stream; BZ_OK when all of it went to the file.
    int close() {
        int rc;
        do {
            rc = pass(BZ_FINISH);
        } while (rc == BZ_FINISH_OK);
        BZ2_bzCompressEnd(&strm_);
        open_ = false;
        return rc == BZ_STREAM_END ? BZ_OK : rc;
    }

private:
    int pass(int action) {
        strm_.next_out = out_;
        strm_.avail_out = sizeof out_;
        const int rc = BZ2_bzCompress(&strm_, action);
        const size_t produced = sizeof out_ - strm_.avail_out;
        if (produced > 0 && std::fwrite(out_, 1, produced, file_) != produced) {
            return BZ_IO_ERROR;
        }
        return rc;
    }

    FILE* file_;
    bz_stream strm_;
    bool open_ = false;
    char out_[1 << 16];
};

int writeToBz2(bsdiff_stream* stream, const void* buffer, int size) {
    const int rc = static_cast<Bz2FileWriter*>(stream->opaque)->write(buffer, size);
    return (rc == BZ_OK || rc == BZ_STREAM_END) ? 0 : -1;
}

struct Bz2Source {
    BZFILE* bz;
    bool ended;
};

int readFromBz2(const bspatch_stream* stream, void* buffer, int size) {
    auto* source = static_cast<Bz2Source*>(stream->opaque);
    int bzErr = BZ_OK;
    const int n = BZ2_bzRead(&bzErr, source->bz, buffer, size);
    source->ended = bzErr == BZ_STREAM_END;
    return (n == size && (bzErr == BZ_OK || bzErr == BZ_STREAM_END)) ? 0 : -1;
}

// Reads past whatever the records left in the bzip2 stream up to its end, so that a cut or damaged file
// (the stream's CRC sits at its end) is not taken for a good one.
bool drainToStreamEnd(Bz2Source* source) {
    char sink[4096];
    int bzErr = source->ended ? BZ_STREAM_END : BZ_OK;
    while (bzErr == BZ_OK) {
        BZ2_bzRead(&bzErr, source->bz, sink, sizeof sink);
    }
    return bzErr == BZ_STREAM_END;
}

struct Bz2ReadCloser {
    void operator()(BZFILE* bz) const {
        int bzErr = BZ_OK;
        BZ2_bzReadClose(&bzErr, bz);
    }
};

bool readWholeFile(const QString& path, QByteArray* data) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical() << "Open file failed:" << file.fileName();
        return false;
    }
    // One allocation of the file's size: reading in growing pieces would hold two copies at the end.
    const qint64 size = file.size();
    if (size > std::numeric_limits<int>::max()) {
        qCritical() << "Read file failed:" << file.fileName() << "too large";
        return false;
    }
    data->resize(int(size));
    if (file.read(data->data(), size) != size) {
        qCritical() << "Read file failed:" << file.fileName() << file.errorString();
        return false;
    }
    return true;
}

// Steps of the buffer form; `timer` starts once the header is written.
int writePatch(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
               const QString& patchFile, QElapsedTimer* timer) {
    if (oldSize < 0 || newSize < 0) {
        qCritical() << "Invalid data size:" << oldSize << newSize;
        return -1;
    }
    FilePtr file = openFile(patchFile, "wb");
    if (!file) {
        qCritical() << "Open patch file failed:" << patchFile;
        return -1;
    }
    uint8_t sizeBytes[8];
    zava::pc::offtout(newSize, sizeBytes);
    if (std::fwrite(kMagic, 1, sizeof kMagic, file.get()) != sizeof kMagic ||
        std::fwrite(sizeBytes, 1, sizeof sizeBytes, file.get()) != sizeof sizeBytes) {
        qCritical() << "Write patch file header failed";
        return -1;
    }
    timer->start();

    int result = 0;
    {
        std::unique_ptr<Bz2FileWriter> bz(new (std::nothrow) Bz2FileWriter(file.get()));
        const int openErr = bz ? bz->open() : BZ_MEM_ERROR;
        if (openErr != BZ_OK) {
            qCritical() << "BZ2_bzWriteOpen failed, bz2err =" << openErr;
            return -1;
        }
        bsdiff_stream stream;
        stream.opaque = bz.get();
        stream.malloc = std::malloc;
        stream.free = std::free;
        stream.write = writeToBz2;
        if (zava::pc::bsdiff(oldData, oldSize, newData, newSize, &stream) != 0) {
            qDebug() << "bsdiff failed";
            result = -1;
        }
        const int closeErr = bz->close();
        if (closeErr != BZ_OK) {
            qCritical() << "BZ2_bzWriteClose failed, bz2err =" << closeErr;
            result = -1;
        }
    }
    if (!closeWritten(std::move(file))) {
        qCritical() << "Close patch file failed:" << patchFile;
        result = -1;
    }
    return result;
}

}  // namespace

UpgradePkgPatch::UpgradePkgPatch() = default;

UpgradePkgPatch::~UpgradePkgPatch() = default;

int UpgradePkgPatch::generatePatchFile(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData,
                                       int64_t newSize, const QString& patchFile) {
    QElapsedTimer timer;
    return writePatch(oldData, oldSize, newData, newSize, patchFile, &timer);
}

int UpgradePkgPatch::generatePatchFile(const QString& oldFile, const QString& newFile,
                                       const QString& patchFile) {
    if (!QFileInfo::exists(oldFile)) {
        qCritical() << "Old file does not exist:" << oldFile;
    }
    if (!QFileInfo::exists(newFile)) {
        qCritical() << "New file does not exist:" << newFile;
    }
    QByteArray oldBytes, newBytes;
    if (!readWholeFile(oldFile, &oldBytes) || !readWholeFile(newFile, &newBytes)) {
        return -1;
    }
    QElapsedTimer timer;
    const int result = writePatch(reinterpret_cast<const uint8_t*>(oldBytes.constData()), oldBytes.size(),
                                  reinterpret_cast<const uint8_t*>(newBytes.constData()), newBytes.size(),
                                  patchFile, &timer);
    qDebug() << oldFile;
    qDebug() << "Time for bsdiff:" << (timer.isValid() ? timer.elapsed() : 0);
    return result;
}

int UpgradePkgPatch::generateNewFile(const QString& oldFile, const QString& newFile,
                                     const QString& patchFile) {
    QElapsedTimer timer;
    timer.start();
    if (!QFileInfo::exists(oldFile)) {
        qCritical() << "Old file does not exist:" << oldFile;
    }
    if (!QFileInfo::exists(patchFile)) {
        qCritical() << "Patch file does not exist:" << patchFile;
    }
    FilePtr patch = openFile(patchFile, "rb");
    if (!patch) {
        qCritical() << "Open patch file failed:" << patchFile;
        return -1;
    }
    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, sizeof header, patch.get()) != sizeof header) {
        qCritical() << "Read patch header failed";
        return -1;
    }
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        qCritical() << "Patch header error";
        return -1;
    }
    const int64_t newSize = zava::pc::offtin(header + 16);
    if (newSize < 0 || newSize > kMaxNewFileSize) {
        qCritical() << "size error in patch header:" << newSize;
        return -1;
    }
    qDebug() << "new_size =" << newSize;

    QByteArray oldBytes;
    if (!readWholeFile(oldFile, &oldBytes)) {
        return -1;
    }
    qDebug() << "old_size =" << oldBytes.size();

    std::unique_ptr<uint8_t[]> newBytes(new (std::nothrow) uint8_t[size_t(newSize) + 1]);
    if (!newBytes) {
        qCritical() << "Allocate new file buffer failed, size =" << newSize;
        return -1;
    }
    {
        int bzErr = BZ_OK;
        std::unique_ptr<BZFILE, Bz2ReadCloser> bz(BZ2_bzReadOpen(&bzErr, patch.get(), 0, 0, nullptr, 0));
        if (!bz || bzErr != BZ_OK) {
            qCritical() << "BZ2_bzReadOpen failed, bz2err =" << bzErr;
            return -1;
        }
        Bz2Source source{bz.get(), false};
        bspatch_stream stream;
        stream.opaque = &source;
        stream.read = readFromBz2;
        if (zava::pc::bspatch(reinterpret_cast<const uint8_t*>(oldBytes.constData()), oldBytes.size(),
                              newBytes.get(), newSize, &stream) != 0 ||
            !drainToStreamEnd(&source)) {
            qCritical() << "bspatch failed";
            return -1;
        }
    }
    patch.reset();

    QFile out(newFile);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCritical() << "Open file failed:" << newFile;
        return -1;
    }
    if (out.write(reinterpret_cast<const char*>(newBytes.get()), newSize) != newSize || !out.flush()) {
        qCritical() << "Write new file failed";
        return -1;
    }
    out.close();
    qDebug() << "Time for bspatch:" << timer.elapsed();
    return 0;
}
