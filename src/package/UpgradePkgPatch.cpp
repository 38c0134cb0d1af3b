#include "package/UpgradePkgPatch.h"

#include "package/InputFile.h"
#include "platform/bsdiff/bsdiff.h"
#include "platform/bsdiff/bspatch.h"
#include "platform/bsdiff/offt.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <bzlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <sys/stat.h>

using zava::pc::bsdiff_stream;
using zava::pc::bsdiff_sweep;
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

// bzip2 compression (block size 9, verbosity 0) into a FILE. Built on the low-level calls so that a failing
// file never strands the compressor state.
class Bz2FileWriter {
    // Records are full of long runs of zeros and repeats, on which bzip2's main block sort spends long
    // before it gives up on a block; a small work factor hands such blocks to the fallback sort sooner (about
    // 15 % faster on patches, no slower on code). The output is the same for any work factor.
    static constexpr int kWorkFactor = 4;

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
        const int rc = BZ2_bzCompressInit(&strm_, 9, 0, kWorkFactor);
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

// Opens an input of the file form, with the cause of a failure logged.
bool openInput(InputFile* in, const QString& path, bool map) {
    switch (in->open(path, map)) {
        case InputFile::Result::Ok:
            return true;
        case InputFile::Result::OpenFailed:
            qCritical() << "Open file failed:" << path;
            return false;
        case InputFile::Result::TooLarge:
            qCritical() << "Read file failed:" << path << "too large";
            return false;
        case InputFile::Result::ReadFailed:
            qCritical() << "Read file failed:" << path << in->errorString();
            return false;
    }
    return false;
}

void keepNewWindow(bsdiff_sweep* sweep, int64_t from, int64_t to) {
    static_cast<InputFile*>(sweep->opaque)->keepOnly(from, to);
}

// A record stream into `write`, with the C library's allocator.
bsdiff_stream streamTo(void* opaque, int (*write)(bsdiff_stream*, const void*, int)) {
    bsdiff_stream stream;
    stream.opaque = opaque;
    stream.malloc = std::malloc;
    stream.free = std::free;
    stream.write = write;
    return stream;
}

// The uncompressed records, kept in a file beside the patch until the inputs are let go, so that the
// compressor's work space never adds to theirs.
class RecordSpool {
public:
    explicit RecordSpool(const QString& patchFile) : file_(patchFile + QStringLiteral(".records.XXXXXX")) {}

    bool open() {
        if (!file_.open()) {
            qCritical() << "Open record file failed:" << file_.fileTemplate();
            return false;
        }
        return true;
    }

    static int write(bsdiff_stream* stream, const void* buffer, int size) {
        auto* self = static_cast<RecordSpool*>(stream->opaque);
        const char* bytes = static_cast<const char*>(buffer);
        while (size > 0) {
            const int part = std::min(size, int(sizeof self->buf_) - self->used_);
            std::memcpy(self->buf_ + self->used_, bytes, size_t(part));
            self->used_ += part;
            bytes += part;
            size -= part;
            if (self->used_ == int(sizeof self->buf_) && !self->flush()) {
                return -1;
            }
        }
        return 0;
    }

    bool flush() {
        if (used_ > 0 && file_.write(buf_, used_) != used_) {
            qCritical() << "Write record file failed:" << file_.errorString();
            return false;
        }
        used_ = 0;
        return file_.flush();
    }

    // Hands every spooled byte, in order, to `out`.
    bool replay(bsdiff_stream* out) {
        if (!file_.seek(0)) {
            return false;
        }
        for (;;) {
            const qint64 n = file_.read(buf_, sizeof buf_);
            if (n < 0) {
                qCritical() << "Read record file failed:" << file_.errorString();
                return false;
            }
            if (n == 0) {
                return true;
            }
            if (out->write(out, buf_, int(n)) != 0) {
                return false;
            }
        }
    }

private:
    QTemporaryFile file_;
    char buf_[1 << 16];
    int used_ = 0;
};

// Whether the two paths name one file (through links too).
bool sameFile(const QString& a, const QString& b) {
    struct stat sa {
    }, sb{};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Opens the patch file and writes its header; `timer` starts once it is written.
FilePtr createPatch(const QString& patchFile, int64_t newSize, QElapsedTimer* timer) {
    FilePtr file = openFile(patchFile, "wb");
    if (!file) {
        qCritical() << "Open patch file failed:" << patchFile;
        return nullptr;
    }
    uint8_t sizeBytes[8];
    zava::pc::offtout(newSize, sizeBytes);
    if (std::fwrite(kMagic, 1, sizeof kMagic, file.get()) != sizeof kMagic ||
        std::fwrite(sizeBytes, 1, sizeof sizeBytes, file.get()) != sizeof sizeBytes) {
        qCritical() << "Write patch file header failed";
        return nullptr;
    }
    timer->start();
    return file;
}

// The bzip2 stream of the patch: `produce` hands the records to the stream it is given.
int compressRecords(FILE* file, const std::function<bool(bsdiff_stream*)>& produce) {
    std::unique_ptr<Bz2FileWriter> bz(new (std::nothrow) Bz2FileWriter(file));
    const int openErr = bz ? bz->open() : BZ_MEM_ERROR;
    if (openErr != BZ_OK) {
        qCritical() << "BZ2_bzWriteOpen failed, bz2err =" << openErr;
        return -1;
    }
    bsdiff_stream stream = streamTo(bz.get(), writeToBz2);
    int result = produce(&stream) ? 0 : -1;
    const int closeErr = bz->close();
    if (closeErr != BZ_OK) {
        qCritical() << "BZ2_bzWriteClose failed, bz2err =" << closeErr;
        result = -1;
    }
    return result;
}

int finishPatch(FilePtr file, const QString& patchFile, int result) {
    if (!closeWritten(std::move(file))) {
        qCritical() << "Close patch file failed:" << patchFile;
        result = -1;
    }
    return result;
}

// The buffer form: records go straight into the compressor.
int writePatch(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
               const QString& patchFile, QElapsedTimer* timer) {
    if (oldSize < 0 || newSize < 0) {
        qCritical() << "Invalid data size:" << oldSize << newSize;
        return -1;
    }
    FilePtr file = createPatch(patchFile, newSize, timer);
    if (!file) {
        return -1;
    }
    const int result = compressRecords(file.get(), [&](bsdiff_stream* stream) {
        if (zava::pc::bsdiff(oldData, oldSize, newData, newSize, stream) != 0) {
            qDebug() << "bsdiff failed";
            return false;
        }
        return true;
    });
    return finishPatch(std::move(file), patchFile, result);
}

// The file form, in two steps so that its peak is the larger of the two, not their sum: the records of the
// mapped inputs go to a spool file (only a window of the new file is kept in memory), then the inputs are
// let go and the spool is compressed.
int writePatchFromFiles(InputFile* oldIn, InputFile* newIn, const QString& patchFile, QElapsedTimer* timer) {
    FilePtr file = createPatch(patchFile, newIn->size(), timer);
    if (!file) {
        return -1;
    }
    RecordSpool spool(patchFile);
    if (!spool.open()) {
        return finishPatch(std::move(file), patchFile, -1);
    }
    bsdiff_stream toSpool = streamTo(&spool, RecordSpool::write);
    bsdiff_sweep sweep{newIn, keepNewWindow};
    const bool diffed =
        zava::pc::bsdiff(oldIn->data(), oldIn->size(), newIn->data(), newIn->size(), &toSpool, &sweep) == 0 &&
        spool.flush();
    oldIn->close();
    newIn->close();
    if (!diffed) {
        qDebug() << "bsdiff failed";
        return finishPatch(std::move(file), patchFile, -1);
    }
    const int result =
        compressRecords(file.get(), [&](bsdiff_stream* stream) { return spool.replay(stream); });
    return finishPatch(std::move(file), patchFile, result);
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
    // The old file is read at random and stays whole in memory; the new one is read in passes that move
    // forward, so only a window of it needs to be. A patch written over the new file itself would cut the
    // mapping short under the reader, so then the new file is read whole too.
    InputFile oldIn, newIn;
    if (!openInput(&oldIn, oldFile, false) || !openInput(&newIn, newFile, !sameFile(newFile, patchFile))) {
        return -1;
    }
    QElapsedTimer timer;
    const int result = writePatchFromFiles(&oldIn, &newIn, patchFile, &timer);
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

    InputFile oldIn;
    if (!openInput(&oldIn, oldFile, false)) {
        return -1;
    }
    qDebug() << "old_size =" << oldIn.size();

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
        if (zava::pc::bspatch(oldIn.data(), oldIn.size(), newBytes.get(), newSize, &stream) != 0 ||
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
