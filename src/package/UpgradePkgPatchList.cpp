#include "package/UpgradePkgPatchList.h"

#include "comm/Util.h"
#include "package/InputFile.h"
#include "package/PackageIo.h"
#include "package/UpgradePkgPatch.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace UpgradePkgPatchList {

namespace {

// Shifting keeps the stored order independent of the host's: 320 (0x140) becomes the bytes 40 01
// 00 00.
void putLe32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = char(uint8_t(v >> (8 * i)));
    }
}

uint32_t le32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // Through uint8_t first: where char is signed, a byte of 0x80 or more would otherwise
        // widen with its sign and set all the higher bits of v.
        v |= uint32_t(uint8_t(p[i])) << (8 * i);
    }
    return v;
}

bool openImage(InputFile* in, const QString& path) {
    if (in->open(path, true) != InputFile::Result::Ok) {
        qCritical() << "open " << path << "failed";
        return false;
    }
    return true;
}

// One log line of a segment, kept until the calling thread reports the segment.
struct Line {
    QtMsgType type;
    QString text;
};

// Builds a line as qDebug() would print these values.
template <class... Args>
Line line(QtMsgType type, const Args&... args) {
    QString text;
    {
        QDebug d(&text);
        (d << ... << args);
    }
    if (text.endsWith(QLatin1Char(' '))) {
        text.chop(1);
    }
    return {type, text};
}

struct Segment {
    uint32_t start = 0;
    uint32_t length = 0;
    QByteArray patch;
    QList<Line> lines;
    bool done = false;
    bool ok = false;
};

// Runs the patches of every segment on `parallel` threads; `onReady` sees them in segment order on the
// calling thread as soon as each and its predecessors are made. Stops at the first failure or when `stop`
// is set; a segment not made by then counts as failed. Each segment's lines are logged on the calling
// thread in segment order.
class SegmentRunner {
public:
    SegmentRunner(const QByteArray& oldData, const QByteArray& newData, const QString& oldPath,
                  const QString& newPath, const QString& out, std::vector<Segment>& segments,
                  const std::atomic<bool>* stop)
        : old_(oldData),
          new_(newData),
          oldPath_(oldPath),
          newPath_(newPath),
          out_(out),
          segments_(segments),
          external_(stop) {
        // Longest first, so that one long segment started last does not keep the others waiting.
        for (size_t i = 0; i < segments_.size(); ++i) {
            order_.push_back(int(i));
        }
        std::stable_sort(order_.begin(), order_.end(), [this](int a, int b) {
            return segments_[size_t(a)].length > segments_[size_t(b)].length;
        });
    }

    bool run(int parallel, const std::function<bool(int)>& onReady) {
        std::vector<std::thread> workers;
        const int n = int(segments_.size());
        for (int t = 0; t < std::min(parallel, n); ++t) {
            workers.emplace_back([this] { work(); });
        }
        bool ok = true;
        int reported = 0;
        for (int i = 0; i < n && ok; ++i) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The workers take nothing new once stopped, so a segment not made by then never will be.
            while (!segments_[size_t(i)].done && !stopping()) {
                ready_.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (!segments_[size_t(i)].done) {
                ok = false;
                break;
            }
            ok = segments_[size_t(i)].ok;
            lock.unlock();
            report(i);
            reported = i + 1;
            ok = ok && onReady(i);
        }
        stop_ = true;
        for (std::thread& w : workers) {
            w.join();
        }
        // What the segments after the last one reported did, the failure among it.
        for (int i = reported; i < n; ++i) {
            report(i);
        }
        return ok;
    }

private:
    bool stopping() const { return stop_ || (external_ && *external_); }

    void report(int i) {
        for (const Line& l : segments_[size_t(i)].lines) {
            if (l.type == QtCriticalMsg) {
                qCritical().noquote() << l.text;
            } else {
                qInfo().noquote() << l.text;
            }
        }
        segments_[size_t(i)].lines.clear();
    }

    void work() {
        for (;;) {
            const int k = next_.fetch_add(1);
            if (k >= int(order_.size()) || stopping()) {
                return;
            }
            const int i = order_[size_t(k)];
            Segment& s = segments_[size_t(i)];
            const bool ok = makePatch(i, s);
            std::lock_guard<std::mutex> lock(mutex_);
            s.ok = ok;
            s.done = true;
            ready_.notify_all();
            if (!ok) {
                stop_ = true;
            }
        }
    }

    // Touches only its own segment; the lines wait in it.
    bool makePatch(int i, Segment& s) {
        s.lines.append(line(QtInfoMsg, "bsdiff start", i, s.start, s.length));
        const QString tmp = out_ + ".tmp" + QString::number(i);
        const auto* o = reinterpret_cast<const uint8_t*>(old_.constData()) + s.start;
        const auto* n = reinterpret_cast<const uint8_t*>(new_.constData()) + s.start;
        // The patch writer follows a link at the name, which could write outside the store, and would wait
        // for ever on a pipe there: only a regular file or nothing is written over.
        const bool taken = !zava::pc::ReplacingFile::regularTarget(tmp);
        if (taken) {
            s.lines.append(line(QtCriticalMsg, "open failed", tmp, "not a regular file"));
        } else if (beforeSegmentWrite) {
            beforeSegmentWrite(i);
        }
        const int rc = taken ? -1 : UpgradePkgPatch::generatePatchFile(o, s.length, n, s.length, tmp);
        if (rc != 0) {
            s.lines.append(line(QtCriticalMsg, "bsdiff failed", i, oldPath_, newPath_));
            QFile::remove(tmp);
            return false;
        }
        QFile f(tmp);
        if (!f.exists() || !f.open(QIODevice::ReadOnly)) {
            s.lines.append(line(QtCriticalMsg, "open failed", tmp, f.errorString()));
            QFile::remove(tmp);
            return false;
        }
        const qint64 size = f.size();
        s.patch = f.readAll();
        if (s.patch.size() != size) {
            s.lines.append(line(QtCriticalMsg, "read failed ", tmp, f.errorString()));
            f.close();
            QFile::remove(tmp);
            return false;
        }
        f.close();
        QFile::remove(tmp);
        return true;
    }

    const QByteArray& old_;
    const QByteArray& new_;
    const QString oldPath_;
    const QString newPath_;
    const QString out_;
    std::vector<Segment>& segments_;
    const std::atomic<bool>* external_;
    std::vector<int> order_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<int> next_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace

bool segmentBounds(const QList<uint32_t>& offsets, uint64_t size, QList<uint32_t>* bounds) {
    bounds->clear();
    uint64_t prev = 0;
    for (uint32_t x : offsets) {
        if (x < prev || x > size) {
            return false;
        }
        prev = x;
    }
    if (!offsets.isEmpty() && offsets.last() != size) {
        return false;
    }
    uint64_t last = 0;
    for (uint32_t x : offsets) {
        // An empty module shares its offset with the next one; a bound given twice would be an empty
        // segment, which the camera refuses.
        if (x == last) {
            continue;
        }
        while (last + kMaxSegment < x) {
            last += kMaxSegment;
            bounds->append(uint32_t(last));
        }
        bounds->append(x);
        last = x;
    }
    return true;
}

int defaultParallelism() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound: 0
    // gives 1, 2 gives 2, 16 gives 4.
    return int(std::max(1u, std::min(cores, 4u)));
}

bool generate(const QString& oldPath, const QString& newPath, const QString& out,
              const QList<uint32_t>& offsets, int share, const std::function<void()>& progressPoint,
              int parallel, const std::atomic<bool>* stop) {
    // Mapped: nothing is copied, and the workers read the pages of their segments in parallel.
    InputFile oldInput, newInput;
    if (!openImage(&oldInput, oldPath) || !openImage(&newInput, newPath)) {
        return false;
    }
    const QByteArray oldData = oldInput.bytes();
    const QByteArray newData = newInput.bytes();
    const uint64_t newSize = uint64_t(newData.size());
    const uint64_t step = share > 0 ? newSize / uint64_t(share) : 0;
    if (oldData.size() != newData.size()) {
        qCritical() << "length not match" << oldPath << "vs" << newPath;
        return false;
    }
    QList<uint32_t> bounds;
    if (!segmentBounds(offsets, newSize, &bounds)) {
        qCritical() << "invalid segment offsets" << offsets;
        return false;
    }
    const int n = bounds.size();
    const uint64_t tableSize = uint64_t(kHeaderSize) + uint64_t(kEntrySize) * uint64_t(n);
    if (tableSize > newSize && n > 0) {
        qCritical() << "patch list exceeds package size" << tableSize << newSize;
        return false;
    }
    // The list is built in a buffer the size of the new image; an empty list still needs its header. Only
    // the header and the table need zeros: the rest is written before it is used, and pages never written
    // are never touched.
    QByteArray buffer(int(std::max<uint64_t>(newSize, tableSize)), Qt::Uninitialized);
    char* b = buffer.data();
    std::memset(b, 0, size_t(tableSize));
    std::memcpy(b, "bspt", 4);
    putLe32(b + 4, uint32_t(tableSize));
    putLe32(b + 8, uint32_t(tableSize));
    putLe32(b + 12, uint32_t(n));

    std::vector<Segment> segments(static_cast<size_t>(n));
    uint32_t begin = 0;
    for (int i = 0; i < n; ++i) {
        segments[size_t(i)].start = begin;
        segments[size_t(i)].length = bounds[i] - begin;
        begin = bounds[i];
    }

    uint64_t pos = tableSize;
    uint64_t mark = 1;
    auto assemble = [&](int i) {
        const Segment& s = segments[size_t(i)];
        const uint64_t size = uint64_t(s.patch.size());
        if (pos + size > uint64_t(buffer.size())) {
            qCritical() << "patch list exceeds package size" << pos + size << buffer.size();
            return false;
        }
        char* e = b + kHeaderSize + kEntrySize * i;
        putLe32(e, uint32_t(i));
        putLe32(e + 4, uint32_t(pos));
        putLe32(e + 8, uint32_t(size));
        putLe32(e + 12, s.start);
        putLe32(e + 16, s.length);
        std::memcpy(b + pos, s.patch.constData(), size_t(size));
        const QByteArray md5 = QCryptographicHash::hash(s.patch, QCryptographicHash::Md5);
        std::memcpy(e + 20, md5.constData(), 16);
        putLe32(e + 60, zava::pc::Util::crc32ForBuf(e, 60));
        const uint32_t fileSize = le32(b + 8) + uint32_t(size);
        putLe32(b + 8, fileSize);
        qInfo() << "bsdiff successfully" << i << pos << size << "total size" << fileSize;
        if (step > 0 && uint64_t(s.start) + s.length >= mark * step) {
            ++mark;
            if (progressPoint) {
                progressPoint();
            }
        }
        pos += size;
        return true;
    };

    SegmentRunner runner(oldData, newData, oldPath, newPath, out, segments, stop);
    if (!runner.run(parallel > 0 ? parallel : defaultParallelism(), assemble)) {
        for (int i = 0; i < n; ++i) {
            QFile::remove(out + ".tmp" + QString::number(i));
        }
        return false;
    }
    std::memset(b + 16, 0, 16);
    putLe32(b + 60, zava::pc::Util::crc32ForBuf(b, 60));

    zava::pc::ReplacingFile file(out);
    if (!file.open()) {
        qCritical() << "open file failed" << out << file.errorString();
        return false;
    }
    const qint64 total = qint64(pos);
    if (file.write(b, total) != total || !file.commit()) {
        qCritical("fwrite %s %d failed", qPrintable(out), int(total));
        return false;
    }
    qInfo() << "generate patch list successfully" << out;
    return true;
}

}  // namespace UpgradePkgPatchList
