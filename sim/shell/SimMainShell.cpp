/*
 * Imitates the few shell lines that bring a program onto the camera, working on the virtual files
 * in the camera state. A writer script is created and made executable, hex chunks are stored as
 * numbered files, and a script put together from m1 to m4 decodes them into one target. That file
 * is then unpacked, marked executable and started, which restarts the camera into the transfer
 * program. Steps depend on the files left by earlier ones, so a line out of order fails like a
 * missing file. The join has no timer: it takes effect when settle() runs after its due time.
 */
#include "sim/shell/SimMainShell.h"

#include "sim/SimCamera.h"
#include "sim/SimTime.h"

#include <QRegularExpression>

#include <lzma.h>

namespace zava {
namespace sim {

namespace {

// These lines are compared as whole strings, so one changed space makes a line unknown.
const QString kWriterLine = QStringLiteral("echo \"echo -n \\$1 > /log/\\$2\" > /log/r");
const QByteArray kWriterScript = QByteArrayLiteral("echo -n $1 > /log/$2\n");
const QString kChmodWriter = QStringLiteral("chmod +x /log/r");
const QString kM2Line = QStringLiteral("echo -n \"cat \\$i | while read -n 2 \" > /log/m2");
const QString kM3Line = QStringLiteral("echo -n \"j; do echo -en \\\"\\\\x\\$j\\\"\" > /log/m3");
const QString kJoin5 = QStringLiteral("cd /log&&mv m1 m&&cat m2>>m&&cat m3>>m");
const QString kJoin6 = QStringLiteral("cd /log&&mv m n&&cat m4>>n&&rm m*&&/bin/sh n&");
const QString kUnpack = QStringLiteral("cd /log&&mv tf tfx.lzma&&lzma -d tfx.lzma");
const QString kMakeExecutable = QStringLiteral("cd /log&&mv tfx tfu&&chmod +x tfu&");
const QString kStart = QStringLiteral("cd /log&&mv tfu t&&sleep 2&& ./t&");
const QStringList kPrepareLog{QStringLiteral("cp /app/private/LogFac* /log/ai/ -rf &"),
                              QStringLiteral("cp /factory/*.json /log/ai/ &")};

// The ".lzma" (LZMA-alone) file that "lzma -d" reads.
bool lzmaAloneDecode(const QByteArray& in, QByteArray* out) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the decoder's memory limit; the output is capped in the loop instead.
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
        return false;
    }
    out->clear();
    strm.next_in = reinterpret_cast<const uint8_t*>(in.constData());
    strm.avail_in = size_t(in.size());
    uint8_t buf[65536];
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        // LZMA_FINISH says that no more input follows, so a truncated file ends in an error
        // instead of a wait for more data.
        ret = lzma_code(&strm, LZMA_FINISH);
        out->append(reinterpret_cast<const char*>(buf), int(sizeof buf - strm.avail_out));
        // Output above 256 MiB (268435456 bytes) counts as a failure, which stops a small file
        // from expanding without bound.
        if (out->size() > (256 << 20)) {
            ret = LZMA_MEMLIMIT_ERROR;
        }
    }
    lzma_end(&strm);
    // Only a complete stream succeeds; after a failure the output may hold a partial result.
    return ret == LZMA_STREAM_END;
}

// Two digits make one byte, so an odd count is refused: "abc" passes the chunk pattern but fails
// here.
bool isLowerHex(const QByteArray& text) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (char ch : text) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

QString logPath(const QString& name) {
    return QStringLiteral("/log/") + name;
}

// "mv a b" in /log: false when a does not exist.
bool move(QMap<QString, QByteArray>& files, QSet<QString>& exec, const QString& from, const QString& to) {
    const QString a = logPath(from);
    if (!files.contains(a)) {
        return false;
    }
    files.insert(logPath(to), files.take(a));
    // The executable mark follows the file. Without the else branch, a plain file would inherit
    // the mark of an older file at the destination.
    if (exec.remove(a)) {
        exec.insert(logPath(to));
    } else {
        exec.remove(logPath(to));
    }
    return true;
}

// Decodes the hex text of parts 1 to count and appends it to the target, as the script's ">>"
// does: "4142" and "43" give the bytes "ABC". A missing part is skipped, and earlier content of
// the target stays in front.
void runJoin(SimCamera& c, SimMainShellState& s) {
    QMap<QString, QByteArray>& files = c.state().files;
    QByteArray& out = files[s.join.target];
    for (int i = 1; i <= s.join.count; ++i) {
        const QString part = logPath(QString::number(i));
        if (files.contains(part)) {
            out += QByteArray::fromHex(files.value(part));
        }
    }
    s.joined.insert(s.join.target, out);
    s.join.pending = false;
    c.note(QStringLiteral("joined %1 parts into %2").arg(s.join.count).arg(s.join.target));
}

// Returns true because the line was known, even though it failed. It lands in failures and not in
// lines.
bool fail(SimCamera& c, SimMainShellState& s, const QString& line, const QString& why) {
    s.failures.append(line);
    c.note(QStringLiteral("shell: %1").arg(why));
    return true;
}

}  // namespace

// run() compares the assembled script with this text byte for byte, so both must change together.
QByteArray SimMainShell::joinScript(int count, const QString& target) {
    return QStringLiteral(
               "for i in $(seq %1); do cat $i | while read -n 2 j; do echo -en \"\\x$j\" >> %2; done; done")
        .arg(count)
        .arg(target)
        .toLatin1();
}

// Clearing the pending flag in runJoin() makes a join run once, however often this is called.
void SimMainShell::settle(SimCamera& c) {
    SimMainShellState& s = c.ext<SimMainShellState>();
    if (s.join.pending && SimTime::nowUs() >= s.join.doneAtUs) {
        runJoin(c, s);
    }
}

bool SimMainShell::run(SimCamera& c, const QString& line) {
    // Comes first so that a join already due has written its target before this line looks for it.
    // An unpack line sent too early finds no tf and fails.
    settle(c);
    SimMainShellState& s = c.ext<SimMainShellState>();
    QMap<QString, QByteArray>& files = c.state().files;
    // The part number has no leading zero because runJoin() looks the files up by plain number:
    // "7" is found, "07" would not be.
    static const QRegularExpression chunk(QStringLiteral("^/log/r ([0-9a-f]+) ([1-9][0-9]*)$"));
    // The line carries a backslash before the dollar sign, as double quotes require; the stored
    // file gets the bare dollar sign.
    static const QRegularExpression m1(
        QStringLiteral("^echo -n \"for i in \\\\\\$\\(seq ([0-9]+)\\); do \" > /log/m1$"));
    static const QRegularExpression m4(
        QStringLiteral("^echo -n \" >> (/log/[A-Za-z0-9_.]+); done; done\" > /log/m4$"));

    if (kPrepareLog.contains(line)) {
        files.insert(QStringLiteral("/log/ai/LogFac.log"), QByteArrayLiteral("factory log\n"));
    } else if (line == kWriterLine) {
        files.insert(QStringLiteral("/log/r"), kWriterScript);
        // Writing the script again drops its mark, so the chmod line has to follow each time.
        s.executable.remove(QStringLiteral("/log/r"));
    } else if (line == kChmodWriter) {
        if (!files.contains(QStringLiteral("/log/r"))) {
            return fail(c, s, line, QStringLiteral("chmod: /log/r: no such file"));
        }
        s.executable.insert(QStringLiteral("/log/r"));
    } else if (const QRegularExpressionMatch m = chunk.match(line); m.hasMatch()) {
        // A missing file reads as empty and fails the comparison as well.
        if (files.value(QStringLiteral("/log/r")) != kWriterScript ||
            !s.executable.contains(QStringLiteral("/log/r"))) {
            return fail(c, s, line, QStringLiteral("/log/r: not an executable writer"));
        }
        if (!isLowerHex(m.captured(1).toLatin1())) {
            return false;
        }
        // The part stays hex text until the join, and sending the same number again replaces it.
        files.insert(logPath(m.captured(2)), m.captured(1).toLatin1());
    } else if (const QRegularExpressionMatch a = m1.match(line); a.hasMatch()) {
        files.insert(QStringLiteral("/log/m1"),
                     QStringLiteral("for i in $(seq %1); do ").arg(a.captured(1)).toLatin1());
    } else if (line == kM2Line) {
        files.insert(QStringLiteral("/log/m2"), QByteArrayLiteral("cat $i | while read -n 2 "));
    } else if (line == kM3Line) {
        files.insert(QStringLiteral("/log/m3"), QByteArrayLiteral("j; do echo -en \"\\x$j\""));
    } else if (const QRegularExpressionMatch b = m4.match(line); b.hasMatch()) {
        files.insert(QStringLiteral("/log/m4"),
                     QStringLiteral(" >> %1; done; done").arg(b.captured(1)).toLatin1());
    } else if (line == kJoin5) {
        if (!move(files, s.executable, QStringLiteral("m1"), QStringLiteral("m"))) {
            return fail(c, s, line, QStringLiteral("mv: m1: no such file"));
        }
        // m now holds m1, m2 and m3 in this order. A missing piece adds nothing here and shows up
        // when the finished script is checked.
        files[QStringLiteral("/log/m")] +=
            files.value(QStringLiteral("/log/m2")) + files.value(QStringLiteral("/log/m3"));
    } else if (line == kJoin6) {
        if (!move(files, s.executable, QStringLiteral("m"), QStringLiteral("n"))) {
            return fail(c, s, line, QStringLiteral("mv: m: no such file"));
        }
        files[QStringLiteral("/log/n")] += files.value(QStringLiteral("/log/m4"));
        // Stands for "rm m*"; m itself has already become n.
        for (const char* name : {"m1", "m2", "m3", "m4"}) {
            files.remove(logPath(QLatin1String(name)));
        }
        static const QRegularExpression script(
            QStringLiteral("^for i in \\$\\(seq ([0-9]+)\\); do cat \\$i \\| while read -n 2 j; do echo -en "
                           "\"\\\\x\\$j\" >> "
                           "(/log/[A-Za-z0-9_.]+); done; done$"));
        const QByteArray n = files.value(QStringLiteral("/log/n"));
        const QRegularExpressionMatch sm = script.match(QString::fromLatin1(n));
        // Rebuilding the script catches what the pattern lets through: "seq 012" matches, but
        // comes back as "seq 12" and is refused.
        if (!sm.hasMatch() || joinScript(sm.captured(1).toInt(), sm.captured(2)) != n) {
            return fail(c, s, line, QStringLiteral("sh: the joined script does not run"));
        }
        s.join.pending = true;
        s.join.count = sm.captured(1).toInt();
        s.join.target = sm.captured(2);
        // The due time is in microseconds: an unscaled joinMs of 5000 gives 5000000.
        s.join.doneAtUs = SimTime::nowUs() + qint64(SimTime::ms(s.knobs.joinMs)) * 1000;
    } else if (line == kUnpack) {
        // The rename happens before decoding, so after a decoding failure tf is gone and must be
        // joined again before another try.
        if (!move(files, s.executable, QStringLiteral("tf"), QStringLiteral("tfx.lzma"))) {
            return fail(c, s, line, QStringLiteral("mv: tf: no such file"));
        }
        QByteArray plain;
        if (s.knobs.lzmaFails || !lzmaAloneDecode(files.value(QStringLiteral("/log/tfx.lzma")), &plain)) {
            return fail(c, s, line, QStringLiteral("lzma: tfx.lzma: corrupt data"));
        }
        files.remove(QStringLiteral("/log/tfx.lzma"));
        files.insert(QStringLiteral("/log/tfx"), plain);
    } else if (line == kMakeExecutable) {
        if (!move(files, s.executable, QStringLiteral("tfx"), QStringLiteral("tfu"))) {
            return fail(c, s, line, QStringLiteral("mv: tfx: no such file"));
        }
        s.executable.insert(QStringLiteral("/log/tfu"));
    } else if (line == kStart) {
        if (!move(files, s.executable, QStringLiteral("tfu"), QStringLiteral("t"))) {
            return fail(c, s, line, QStringLiteral("mv: tfu: no such file"));
        }
        // The mark has travelled from tfu with the move. The content must equal the configured
        // program, and without a configured program nothing starts.
        const bool runs = s.executable.contains(QStringLiteral("/log/t")) &&
                          !s.knobs.transferProgram.isEmpty() &&
                          files.value(QStringLiteral("/log/t")) == s.knobs.transferProgram;
        if (!runs || s.knobs.programDoesNotStart) {
            return fail(c, s, line, QStringLiteral("./t: the transfer program does not start"));
        }
        ++s.programsStarted;
        c.restartInto(SimPersonality::TransferProgram, s.knobs.programStartDownMs);
    } else {
        // Unknown lines appear neither in lines nor in failures.
        return false;
    }
    s.lines.append(line);
    return true;
}

void SimMainShell::modify(SimCamera& camera, const std::function<void(SimMainShellState&)>& change) {
    camera.withLock([&change](SimCamera& c) { change(c.ext<SimMainShellState>()); });
}

// Returns a copy, so the caller can read it without the lock; settling first includes a join that
// has become due.
SimMainShellState SimMainShell::snapshot(SimCamera& camera) {
    SimMainShellState out;
    camera.withLock([&out](SimCamera& c) {
        SimMainShell::settle(c);
        out = c.ext<SimMainShellState>();
    });
    return out;
}

}  // namespace sim
}  // namespace zava
