// Measures generatePatchFile and generateNewFile on deterministic firmware-like pairs: wall and CPU time,
// peak resident memory and patch size, next to Debian's classic bsdiff on the same pair when it is installed
// (its patch holds three bzip2 streams instead of one; the sizes compare the whole files).
//
//   patch_bench [--classic-near-duplicate | --no-classic] [--keep DIR] [--pair OLD NEW] [--runs N]
//
// --pair measures two given files instead of the built-in pairs; --keep leaves the inputs and patches in DIR;
// --no-classic never starts the classic tool (for profiling ours alone); --runs repeats the side-by-side runs
// of the two programs N times and prints the medians.
//
// Build it in a Release tree; a sanitizer build measures the sanitizer.

#include "package/UpgradePkgPatch.h"
#include "platform/bsdiff/bspatch.h"
#include "platform/bsdiff/offt.h"
#include "support/FirmwarePairs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

QTextStream report(stdout);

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

// Runs `program [leading] old new patch` as a process of its own through this program's --measure form:
// its wall time, whole-process peak RSS and output size. (A child forked from this big process would count
// our pages as its own: the kernel carries the peak across exec.)
Classic runProgram(const QString& program, const QStringList& leading, const QString& oldPath,
                   const QString& newPath, const QString& patchPath) {
    Classic c;
    if (program.isEmpty()) {
        return c;
    }
    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher.start(QCoreApplication::applicationFilePath(),
                   QStringList{"--measure", program} + leading + QStringList{oldPath, newPath, patchPath});
    if (!launcher.waitForFinished(-1) || launcher.exitStatus() != QProcess::NormalExit ||
        launcher.exitCode() != 0) {
        return c;
    }
    const QList<QByteArray> figures = launcher.readAllStandardOutput().trimmed().split(' ');
    if (figures.size() != 2) {
        return c;
    }
    c.ran = true;
    c.wall = figures.at(0).toDouble();
    c.peakMiB = figures.at(1).toDouble() / 1024.0;
    c.size = QFileInfo(patchPath).size();
    return c;
}

// The --measure form: starts the program from this small process, waits, prints "seconds peak-KiB".
int measureChild(char** argv) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    std::printf("%.6f %ld\n", double(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9,
                usage.ru_maxrss);
    return 0;
}

Classic runClassic(const QString& oldPath, const QString& newPath, const QString& patchPath) {
    return runProgram(QStandardPaths::findExecutable("bsdiff"), {}, oldPath, newPath, patchPath);
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray bunzip(const QByteArray& in) {
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        return {};
    }
    QByteArray out;
    char buf[1 << 16];
    strm.next_in = const_cast<char*>(in.constData());
    strm.avail_in = unsigned(in.size());
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        rc = BZ2_bzDecompress(&strm);
        out.append(buf, int(sizeof buf - strm.avail_out));
        if (rc == BZ_OK && strm.avail_in == 0 && strm.avail_out > 0) {
            break;
        }
    }
    BZ2_bzDecompressEnd(&strm);
    return rc == BZ_STREAM_END ? out : QByteArray();
}

QByteArray bzip(const QByteArray& in) {
    QByteArray out(in.size() + in.size() / 100 + 1024, Qt::Uninitialized);
    unsigned int len = unsigned(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.constData()), unsigned(in.size()), 9,
                                 0, 0) != BZ_OK) {
        return {};
    }
    out.resize(int(len));
    return out;
}

int64_t number(const char* p) {
    return zava::pc::offtin(reinterpret_cast<const uint8_t*>(p));
}

// The classic tool's three streams put back into one record stream, compressed the way ours is: the size
// its records would have as a patch of our kind (0 if the file cannot be read).
qint64 classicAsOneStream(const QByteArray& patch) {
    if (patch.size() < 32 || !patch.startsWith("BSDIFF40")) {
        return 0;
    }
    const int64_t ctrlLen = number(patch.constData() + 8), diffLen = number(patch.constData() + 16);
    const QByteArray ctrl = bunzip(patch.mid(32, int(ctrlLen)));
    const QByteArray diff = bunzip(patch.mid(32 + int(ctrlLen), int(diffLen)));
    const QByteArray extra = bunzip(patch.mid(32 + int(ctrlLen + diffLen)));
    QByteArray records;
    int64_t d = 0, e = 0;
    for (int i = 0; i + 24 <= ctrl.size(); i += 24) {
        const int64_t x = number(ctrl.constData() + i), y = number(ctrl.constData() + i + 8);
        records += ctrl.mid(i, 24) + diff.mid(int(d), int(x)) + extra.mid(int(e), int(y));
        d += x;
        e += y;
    }
    return 24 + bzip(records).size();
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int g_runs = 1;

bool runCase(const QString& name, const patchbench::Pair& pair, bool classic, const QDir& dir) {
    const QString oldPath = dir.filePath(name + ".old"), newPath = dir.filePath(name + ".new");
    const QString patchPath = dir.filePath(name + ".patch"), rebuilt = dir.filePath(name + ".rebuilt");
    if (!writeFile(oldPath, pair.oldData) || !writeFile(newPath, pair.newData)) {
        report << name << ": cannot write the input files\n";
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

    const QByteArray rec = bunzip(readFile(patchPath).mid(24));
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
    report << "== " << name << ": old " << pair.oldData.size() << " B, new " << pair.newData.size() << " B\n";
    report << QString::asprintf("  generatePatchFile %s wall %.3f s  cpu %.3f s  patch %lld B\n",
                                rc == 0 ? "ok  " : "FAIL", diff.wall, diff.cpu, patchSize);
    report << QString::asprintf(
        "      peak RSS %.1f MiB (%.1f MiB more than before the call); budget 8 B per "
        "input byte + 16 MiB = %.1f MiB\n",
        diff.peakMiB, diff.growthMiB, 8 * inputMiB + 16);
    report << QString::asprintf("  generateNewFile %s wall %.3f s  cpu %.3f s  peak RSS %.1f MiB\n",
                                rcNew == 0 && same ? "ok  " : "FAIL", apply.wall, apply.cpu, apply.peakMiB);
    report << QString::asprintf("  bspatch alone  %s  wall %.3f s  (records already decompressed)\n",
                                rcPatch == 0 && target == pair.newData ? "ok  " : "FAIL", patchOnly.wall);
    // The file form in a fresh process of its own: what a caller pays in all, the inputs included.
    // Side by side, alternating, so that a change in the machine's load falls on both.
    std::vector<double> timeRatios, memoryRatios, ownPeaks;
    Classic own, c;
    for (int run = 0; run < g_runs; ++run) {
        own = runProgram(QCoreApplication::applicationFilePath(), {"--make-patch"}, oldPath, newPath,
                         dir.filePath(name + ".own"));
        report << QString::asprintf("  as a program      %s wall %.3f s  whole-process peak RSS %.1f MiB\n",
                                    own.ran ? "ok  " : "FAIL", own.wall, own.peakMiB);
        ownPeaks.push_back(own.peakMiB);
        if (!classic) {
            continue;
        }
        c = runClassic(oldPath, newPath, dir.filePath(name + ".classic"));
        if (c.ran && own.ran) {
            report << QString::asprintf(
                "      against classic bsdiff (%.3f s, %.1f MiB): time %.3f  peak memory %.3f\n", c.wall,
                c.peakMiB, own.wall / c.wall, own.peakMiB / c.peakMiB);
            timeRatios.push_back(own.wall / c.wall);
            memoryRatios.push_back(own.peakMiB / c.peakMiB);
        }
        report.flush();
    }
    if (g_runs > 1) {
        report << QString::asprintf("  median of %d runs: peak RSS %.1f MiB", g_runs, median(ownPeaks));
        if (!timeRatios.empty()) {
            report << QString::asprintf("; against classic bsdiff: time %.3f  peak memory %.3f",
                                        median(timeRatios), median(memoryRatios));
        }
        report << "\n";
    }
    if (classic) {
        if (c.ran) {
            const qint64 oneStream = classicAsOneStream(readFile(dir.filePath(name + ".classic")));
            report << QString::asprintf(
                "  classic bsdiff       wall %.3f s  peak RSS %.1f MiB  patch %lld B (three "
                "streams)\n",
                c.wall, c.peakMiB, c.size);
            report << QString::asprintf(
                "      its records as one bzip2 stream: %lld B; ours/classic %.3f (whole "
                "files: %.3f)\n",
                oneStream, double(patchSize) / double(oneStream), double(patchSize) / double(c.size));
        } else {
            report << "  classic bsdiff: not installed or failed\n";
        }
    } else {
        report
            << "  classic bsdiff: skipped (on the near-duplicate pair --classic-near-duplicate runs it, in "
               "about a minute)\n";
    }
    report.flush();
    return rc == 0 && rcNew == 0 && same && rcPatch == 0 && own.ran;
}

template <typename F>
bool inChild(F&& work) {
    report.flush();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = work();
        report.flush();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) {
        return measureChild(argv + 2);
    }
    // The child form: make one patch from files and nothing else, so its peak memory is the whole cost.
    if (argc == 5 && std::strcmp(argv[1], "--make-patch") == 0) {
        QLoggingCategory::setFilterRules("*.debug=false");
        return UpgradePkgPatch::generatePatchFile(QString::fromLocal8Bit(argv[2]),
                                                  QString::fromLocal8Bit(argv[3]),
                                                  QString::fromLocal8Bit(argv[4])) == 0
                   ? 0
                   : 1;
    }
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules("*.debug=false");
    const QStringList args = app.arguments();
    const bool noClassic = args.contains("--no-classic");
    const bool classicNearDuplicate = !noClassic && args.contains("--classic-near-duplicate");
    QTemporaryDir temp;
    QDir dir(temp.path());
    const int keep = args.indexOf("--keep");
    if (keep >= 0 && keep + 1 < args.size()) {
        dir = QDir(args.at(keep + 1));
        dir.mkpath(".");
    }

    const int runsAt = args.indexOf("--runs");
    if (runsAt >= 0 && runsAt + 1 < args.size()) {
        g_runs = std::max(1, args.at(runsAt + 1).toInt());
    }
    const int pairAt = args.indexOf("--pair");
    if (pairAt >= 0 && pairAt + 2 < args.size()) {
        const patchbench::Pair pair{readFile(args.at(pairAt + 1)), readFile(args.at(pairAt + 2))};
        return runCase("given-pair", pair, !noClassic, dir) ? 0 : 1;
    }
    // Each case runs in a child of its own, so that its peak memory is its own.
    bool ok = inChild(
        [&] { return runCase("firmware-8MiB", patchbench::firmwarePair(8 << 20, 1), !noClassic, dir); });
    ok = inChild([&] {
             return runCase("near-duplicate-256KiB", patchbench::nearDuplicatePair(256 << 10, 2),
                            classicNearDuplicate, dir);
         }) &&
         ok;
    return ok ? 0 : 1;
}
