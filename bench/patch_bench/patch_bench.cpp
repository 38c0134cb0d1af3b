// Measures generatePatchFile and generateNewFile on deterministic firmware-like pairs: wall and CPU time,
// peak resident memory and patch size, next to Debian's classic bsdiff on the same pair when it is installed
// (its patch holds three bzip2 streams instead of one; the sizes compare the whole files).
//
//   patch_bench [--classic-near-duplicate] [--keep DIR]
//
// Build it in a Release tree; a sanitizer build measures the sanitizer.

#include "FirmwarePairs.h"

#include "package/UpgradePkgPatch.h"
#include "platform/bsdiff/bspatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <bzlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

QTextStream out(stdout);

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double statusMiB(const char* key) {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return -1;
}

// Starts a new peak-RSS window at the current resident size.
void resetPeak() {
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly)) {
        f.write("5");
    }
}

struct Measure {
    double wall = 0, cpu = 0, peakMiB = 0, growthMiB = 0;
};

template <typename F>
Measure measure(F&& work) {
    resetPeak();
    const double before = statusMiB("VmRSS:");
    QElapsedTimer timer;
    const double cpu0 = cpuSeconds();
    timer.start();
    work();
    Measure m;
    m.wall = timer.nsecsElapsed() / 1e9;
    m.cpu = cpuSeconds() - cpu0;
    m.peakMiB = statusMiB("VmHWM:");
    m.growthMiB = m.peakMiB - before;
    return m;
}

struct Classic {
    bool ran = false;
    double wall = 0, peakMiB = 0;
    qint64 size = 0;
};

Classic runClassic(const QString& oldPath, const QString& newPath, const QString& patchPath) {
    Classic c;
    const QString tool = QStandardPaths::findExecutable("bsdiff");
    if (tool.isEmpty()) {
        return c;
    }
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        const QByteArray t = QFile::encodeName(tool), o = QFile::encodeName(oldPath),
                         n = QFile::encodeName(newPath), p = QFile::encodeName(patchPath);
        execl(t.constData(), t.constData(), o.constData(), n.constData(), p.constData(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return c;
    }
    c.ran = true;
    c.wall = timer.nsecsElapsed() / 1e9;
    c.peakMiB = usage.ru_maxrss / 1024.0;
    c.size = QFileInfo(patchPath).size();
    return c;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The record stream of a patch file, decompressed, for timing bspatch alone.
QByteArray records(const QByteArray& patch) {
    QByteArray rec(64 << 20, Qt::Uninitialized);
    unsigned int len = unsigned(rec.size());
    QByteArray body = patch.mid(24);
    if (BZ2_bzBuffToBuffDecompress(rec.data(), &len, body.data(), unsigned(body.size()), 0, 0) != BZ_OK) {
        return {};
    }
    rec.resize(int(len));
    return rec;
}

struct MemoryReader {
    const QByteArray* data;
    int pos = 0;
    static int read(const zava::pc::bspatch_stream* s, void* buf, int len) {
        auto* self = static_cast<MemoryReader*>(s->opaque);
        if (len > self->data->size() - self->pos) {
            return -1;
        }
        memcpy(buf, self->data->constData() + self->pos, size_t(len));
        self->pos += len;
        return 0;
    }
};

bool runCase(const QString& name, const patchbench::Pair& pair, bool classic, const QDir& dir) {
    const QString oldPath = dir.filePath(name + ".old"), newPath = dir.filePath(name + ".new");
    const QString patchPath = dir.filePath(name + ".patch"), rebuilt = dir.filePath(name + ".rebuilt");
    if (!writeFile(oldPath, pair.oldData) || !writeFile(newPath, pair.newData)) {
        out << name << ": cannot write the input files\n";
        return false;
    }
    int rc = -1;
    const Measure diff = measure([&] {
        rc = UpgradePkgPatch::generatePatchFile(
            reinterpret_cast<const uint8_t*>(pair.oldData.constData()), pair.oldData.size(),
            reinterpret_cast<const uint8_t*>(pair.newData.constData()), pair.newData.size(), patchPath);
    });
    const qint64 patchSize = QFileInfo(patchPath).size();
    int rcNew = -1;
    const Measure apply =
        measure([&] { rcNew = UpgradePkgPatch::generateNewFile(oldPath, rebuilt, patchPath); });
    const bool same = readFile(rebuilt) == pair.newData;

    const QByteArray rec = records(readFile(patchPath));
    QByteArray target(pair.newData.size(), Qt::Uninitialized);
    MemoryReader reader{&rec};
    zava::pc::bspatch_stream stream{&reader, MemoryReader::read};
    int rcPatch = -1;
    const Measure patchOnly = measure([&] {
        rcPatch =
            zava::pc::bspatch(reinterpret_cast<const uint8_t*>(pair.oldData.constData()), pair.oldData.size(),
                              reinterpret_cast<uint8_t*>(target.data()), target.size(), &stream);
    });

    const double inputMiB = (pair.oldData.size() + pair.newData.size()) / 1048576.0;
    out << "== " << name << ": old " << pair.oldData.size() << " B, new " << pair.newData.size() << " B\n";
    out << QString::asprintf(
        "  bsdiff+bzip2   %s  wall %.3f s  cpu %.3f s  peak RSS %.1f MiB (+%.1f MiB; budget "
        "%.1f MiB)  patch %lld B\n",
        rc == 0 ? "ok  " : "FAIL", diff.wall, diff.cpu, diff.peakMiB, diff.growthMiB, 8 * inputMiB + 16,
        patchSize);
    out << QString::asprintf("  generateNewFile %s wall %.3f s  cpu %.3f s  peak RSS %.1f MiB\n",
                             rcNew == 0 && same ? "ok  " : "FAIL", apply.wall, apply.cpu, apply.peakMiB);
    out << QString::asprintf("  bspatch alone  %s  wall %.3f s  (records already decompressed)\n",
                             rcPatch == 0 && target == pair.newData ? "ok  " : "FAIL", patchOnly.wall);
    if (classic) {
        const Classic c = runClassic(oldPath, newPath, dir.filePath(name + ".classic"));
        if (c.ran) {
            out << QString::asprintf(
                "  classic bsdiff       wall %.3f s  peak RSS %.1f MiB  patch %lld B  "
                "(ours/classic %.3f)\n",
                c.wall, c.peakMiB, c.size, double(patchSize) / double(c.size));
        } else {
            out << "  classic bsdiff: not installed or failed\n";
        }
    } else {
        out << "  classic bsdiff: skipped (--classic-near-duplicate runs it; it takes about a minute)\n";
    }
    out.flush();
    return rc == 0 && rcNew == 0 && same && rcPatch == 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules("*.debug=false");
    const QStringList args = app.arguments();
    const bool classicNearDuplicate = args.contains("--classic-near-duplicate");
    QTemporaryDir temp;
    QDir dir(temp.path());
    const int keep = args.indexOf("--keep");
    if (keep >= 0 && keep + 1 < args.size()) {
        dir = QDir(args.at(keep + 1));
        dir.mkpath(".");
    }

    bool ok = runCase("firmware-8MiB", patchbench::firmwarePair(8 << 20, 1), true, dir);
    ok = runCase("near-duplicate-256KiB", patchbench::nearDuplicatePair(256 << 10, 2), classicNearDuplicate,
                 dir) &&
         ok;
    return ok ? 0 : 1;
}
