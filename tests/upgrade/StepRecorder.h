#pragma once

// What the job did at each exchange with the camera, with the job's progress at that moment: the camera's
// transfer hook runs on the job's own thread right after each transfer, so the value is exact, unlike the
// timer's once-a-second samples. Also the progress arithmetic of the upgrade roads, worked out on its own.

#include "UpgradeFixture.h"

#include <QMutex>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>

namespace upgradetest {

using zava::sim::SimTraceEntry;

struct Step {
    enum class Kind {
        Frame,          // command channel (selector 2)
        TransferStart,  // selector 1 SET
        Command,        // selector 5 SET
        Download,       // selector 4 SET
        Marker,         // selector 6 GET
        Shell,          // selector 3 SET
    };
    Kind kind = Kind::Frame;
    int progress = 0;
    int generation = 0;
    bool ok = false;  // the transfer went through
    int code = 0;     // command code, download command; frames: set << 16 | id
    uint32_t length = 0;
    QByteArray text;  // path, marker, shell or shell-text line
};

class StepRecorder {
public:
    void attach(SimCamera& cam) {
        cam.setTransferHook([this](SimCamera& c, const SimTraceEntry& e) { onTransfer(c, e); });
    }
    void detach(SimCamera& cam) {
        cam.setTransferHook(nullptr);
        job_ = nullptr;
    }
    void watch(UvcPatchUpgrade* job) { job_ = job; }

    // Called after each of the job's exchanges (on the job's thread) once the step is recorded.
    std::function<void(SimCamera&, const Step&)> onStep;

    QList<Step> steps() const {
        QMutexLocker lock(&mutex_);
        return steps_;
    }
    QList<Step> of(Step::Kind kind, int code = -1) const {
        QList<Step> out;
        for (const Step& s : steps()) {
            if (s.kind == kind && (code < 0 || s.code == code)) {
                out.append(s);
            }
        }
        return out;
    }
    // Shell-text lines (frames 1/0x1CD) that went through, in order.
    QList<Step> shellTexts() const { return of(Step::Kind::Frame, 1 << 16 | 0x1CD); }

private:
    static QByteArray cString(const QByteArray& b, int from) {
        const QByteArray tail = b.mid(from);
        const int end = tail.indexOf('\0');
        return end < 0 ? tail : tail.left(end);
    }

    void onTransfer(SimCamera& cam, const SimTraceEntry& e) {
        UvcPatchUpgrade* job = job_;
        if (!job || QThread::currentThread() != job ||
            (e.kind != SimTraceEntry::Kind::Set && e.kind != SimTraceEntry::Kind::Get)) {
            return;
        }
        const bool set = e.kind == SimTraceEntry::Kind::Set;
        Step s;
        s.progress = job->currentProgress();
        s.generation = e.generation;
        s.ok = e.result > 0;
        const QByteArray& d = e.data;
        if (e.framed && set) {
            s.kind = Step::Kind::Frame;
            s.code = int(e.set) << 16 | e.id;
            if (d.size() > 13) {
                s.text = cString(d, 13);
            }
        } else if (e.framed) {
            return;
        } else if (e.selector == 1 && set && d.size() >= 8) {
            s.kind = Step::Kind::TransferStart;
            s.code = uint8_t(d[0]);
            s.length = uint32_t(uint8_t(d[1])) | uint32_t(uint8_t(d[2])) << 8 |
                       uint32_t(uint8_t(d[3])) << 16 | uint32_t(uint8_t(d[4])) << 24;
            s.text = cString(d, 7);
        } else if (e.selector == 5 && set && !d.isEmpty()) {
            s.kind = Step::Kind::Command;
            s.code = uint8_t(d[0]);
        } else if (e.selector == 4 && set && !d.isEmpty()) {
            s.kind = Step::Kind::Download;
            s.code = uint8_t(d[0]);
        } else if (e.selector == 6 && !set) {
            s.kind = Step::Kind::Marker;
            s.text = cString(d, 0);
        } else if (e.selector == 3 && set) {
            s.kind = Step::Kind::Shell;
            s.text = cString(d, 0);
        } else {
            return;
        }
        {
            QMutexLocker lock(&mutex_);
            steps_.append(s);
        }
        if (onStep) {
            onStep(cam, s);
        }
    }

    mutable QMutex mutex_;
    QList<Step> steps_;
    std::atomic<UvcPatchUpgrade*> job_{nullptr};
};

// The first step of `kind` (and `code`, and `text`) at or after `from`; -1 when there is none.
inline int find(const QList<Step>& steps, Step::Kind kind, int code = -1, int from = 0,
                const QByteArray& text = QByteArray()) {
    for (int i = std::max(from, 0); i < steps.size(); ++i) {
        if (steps[i].kind == kind && (code < 0 || steps[i].code == code) &&
            (text.isEmpty() || steps[i].text == text)) {
            return i;
        }
    }
    return -1;
}

// A transfer of `selector` in `direction` that fails once, after `skip` matching ones went through.
inline zava::sim::SimTransferFault failing(zava::sim::SimTransferFault::Direction direction, int selector,
                                           int skip) {
    zava::sim::SimTransferFault f;
    f.kind = zava::sim::SimTransferFault::Kind::Fail;
    f.direction = direction;
    f.selector = selector;
    f.skip = skip;
    f.times = 1;
    return f;
}

// Points an upload with progress share `share` adds: one before each packet numbered a multiple of
// packets / share, or before every packet when that step is 0.
inline int uploadPoints(uint32_t length, int share) {
    if (share <= 0) {
        return 0;
    }
    const uint32_t packets = (length + 51) / 52;
    const uint32_t step = packets / uint32_t(share);
    return int(step == 0 ? packets : packets / step);
}

// Points the patch list adds: at most one per segment, when its end reaches the next mark of
// size / share; segments end at the module offsets, cut every 8 MiB.
inline int patchListPoints(const QList<uint32_t>& offsets, uint32_t size, int share) {
    QList<uint64_t> bounds;
    uint64_t last = 0;
    for (uint32_t x : offsets) {
        while (last + 8388608 < x) {
            last += 8388608;
            bounds.append(last);
        }
        bounds.append(x);
        last = x;
    }
    const uint64_t step = size / uint32_t(share);
    int points = 0;
    uint64_t mark = 1;
    for (uint64_t b : bounds) {
        if (b >= mark * step) {
            ++points;
            ++mark;
        }
    }
    return points;
}

// The segment offsets of a package's patch head, as the independent generator computes them.
inline QList<uint32_t> headOffsets(const QString& package) {
    QTemporaryDir dir;
    const QString head = dir.filePath("head.bin");
    const QString list = dir.filePath("offsets.txt");
    QList<uint32_t> out;
    if (!fwpkg({"patchhead", package, head, list})) {
        return out;
    }
    for (const QByteArray& line : readAll(list).split('\n')) {
        if (!line.trimmed().isEmpty()) {
            out.append(uint32_t(line.trimmed().toULongLong(nullptr, 0)));
        }
    }
    return out;
}

// Runs one job (any task) to its end while `rec` watches; the job's own progress counter at the end.
struct JobRun {
    bool done = false;
    int finalProgress = -1;
};

inline JobRun runWatched(UpgradeFixture& fx, StepRecorder& rec, ReportSink& sink, int timeoutMs,
                         UvcPatchUpgrade::UvcTaskType task = UvcPatchUpgrade::TaskUpgrade) {
    JobRun r;
    auto* job = new UvcPatchUpgrade(fx.sn(), task);
    QObject::connect(job, &UvcPatchUpgrade::progressUpdate, &sink, &ReportSink::onProgress);
    rec.watch(job);
    rec.attach(*fx.cam);
    job->setStackSize(128u << 20);
    job->start(QThread::HighPriority);
    QElapsedTimer t;
    t.start();
    const auto ended = [&] {
        return task == UvcPatchUpgrade::TaskUpgrade ? sink.finals() > 0 : !sink.reports.isEmpty();
    };
    while (!ended() && t.elapsed() < timeoutMs) {
        QTest::qWait(10);
    }
    r.done = ended() && job->wait(10000);
    QTest::qWait(50);  // reports queued behind the final one would show here
    r.finalProgress = job->currentProgress();
    rec.detach(*fx.cam);
    delete job;
    return r;
}

}  // namespace upgradetest
