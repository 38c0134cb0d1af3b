// The upgrade commands on selector 5, the shell lines on selector 3 and the upgrade-program version on
// selector 7.

#include "sim/SimTime.h"
#include "sim/upgrade/SimBytes.h"
#include "sim/upgrade/SimPackage.h"
#include "sim/upgrade/SimPatchList.h"
#include "sim/upgrade/SimUpgradeServices.h"
#include "sim/upgrade/SimUpgradeSystem.h"

#include <cstring>

namespace zava {
namespace sim {
namespace upgrade {

namespace {

using U = SimUpgradeSystem;

const QString kLogArchive = QStringLiteral("/log/zava_log.tar.gz");
// The trailing space is part of the 16 bytes that RENAME compares; the file itself is looked up
// without it.
const QByteArray kRenamePath = "/app/updater/fw ";
const QByteArray kUpdaterPath = "/app/updater/ug";

QString text(const QByteArray& b) {
    return QString::fromLatin1(b);
}

// A finished patch shows its outcome and, when it succeeded, puts the image in place.
void settlePatch(SimUpgradeState& s, SimCameraState& cs) {
    SimUpgradeState::Patch& p = s.patch;
    // No timer runs: the outcome was decided when BSPATCH came in, and the first command request
    // after readyAtUs publishes it. With the bspatchState knob set the patch stays running, so no
    // image is placed and RENAME stays refused.
    if (p.running && !s.knobs.bspatchState && SimTime::nowUs() >= p.readyAtUs) {
        p.running = false;
        if (p.outcome == 2) {
            cs.files.insert(p.newPath, p.result);
        }
        p.result.clear();
    }
}

uint8_t patchState(const SimUpgradeState& s) {
    if (s.knobs.bspatchState) {
        return *s.knobs.bspatchState;
    }
    // Without a BSPATCH in this session the outcome is still 0.
    return s.patch.running ? 1 : s.patch.outcome;
}

void bspatch(SimCamera& c, SimUpgradeState& s, const QByteArray& b) {
    QByteArray spec;
    ++s.counters.bspatches;
    // A FREE_SOURCE sent before this patch no longer counts, so RENAME needs a new one.
    s.freed = false;
    SimUpgradeState::Patch& p = s.patch;
    p = SimUpgradeState::Patch();
    p.started = true;
    p.running = true;
    p.readyAtUs = dueUs(s.knobs.patchMs);
    // Failure is the starting value, so every early return below leaves outcome 3, which a state
    // read shows only after patchMs, like a success. All the work is done at once; just its result
    // is held back.
    p.outcome = 3;
    // The text is old image, new image and patch list, each closed by '#'. "/a#/b#/c#" splits into
    // "/a", "/b", "/c" and an empty fourth part, which is why four parts are required and the last
    // must be empty.
    const QStringList parts =
        textAt(b, 1, kBlock - 1, &spec) ? text(spec).split(QLatin1Char('#')) : QStringList();
    if (parts.size() != 4 || !parts[3].isEmpty() || parts[0].isEmpty() || parts[1].isEmpty() ||
        parts[2].isEmpty()) {
        c.reject(QStringLiteral("bspatch text \"%1\"").arg(text(spec)));
        return;
    }
    const QMap<QString, QByteArray>& files = c.state().files;
    if (!files.contains(parts[0]) || !files.contains(parts[2])) {
        c.reject(QStringLiteral("bspatch of missing files %1, %2").arg(parts[0], parts[2]));
        return;
    }
    QString why;
    QByteArray result;
    if (!SimPatchList::apply(files.value(parts[0]), files.value(parts[2]), &result, &why)) {
        c.reject(QStringLiteral("patch list: %1").arg(why));
        return;
    }
    // The flip comes after the patch list has passed, so verify() below is what can catch it. An
    // empty result has no middle byte to change.
    if (s.knobs.corruptPatchResult && !result.isEmpty()) {
        result[result.size() / 2] = char(result[result.size() / 2] ^ 0x01);
    }
    if (!SimPackage::verify(result, &why)) {
        c.reject(QStringLiteral("patched image: %1").arg(why));
        return;
    }
    p.outcome = 2;
    // The image waits in the patch state, not among the camera's files, until settlePatch() moves
    // it to this path.
    p.newPath = parts[1];
    p.result = result;
    c.note(QStringLiteral("patching %1 bytes").arg(result.size()));
}

// Installs nothing itself. It tests the session first and the image second, stops at the first
// refusal, and on success only fills s.leave, which leaving() acts on once installMs has passed.
void rename(SimCamera& c, SimUpgradeState& s, const QByteArray& b) {
    auto refuse = [&c, &s](const QString& why) {
        ++s.counters.renamesRefused;
        c.reject(QStringLiteral("rename: %1").arg(why));
    };
    if (s.knobs.rejectRename) {
        refuse(QStringLiteral("fault: refused"));
        return;
    }
    // command() has run settlePatch() just before, so a patch that is due no longer counts as
    // running. Without any BSPATCH in this session the patch tests pass, and whatever image is in
    // place can be installed.
    if (s.patch.running) {
        refuse(QStringLiteral("patching has not finished"));
        return;
    }
    // What the upgrade system would move into place after a failed patch is not the package.
    if (s.patch.started && s.patch.outcome != 2) {
        refuse(QStringLiteral("the patch failed"));
        return;
    }
    if (!s.freed) {
        refuse(QStringLiteral("no FREE_SOURCE since the last transfer or patch"));
        return;
    }
    if (b.mid(6, 16) != kRenamePath || b[22] != 0) {
        refuse(QStringLiteral("path \"%1\"").arg(text(b.mid(6, 16))));
        return;
    }
    const QString path = QStringLiteral("/app/updater/fw");
    if (!c.state().files.contains(path)) {
        refuse(QStringLiteral("no image"));
        return;
    }
    const QByteArray image = c.state().files.value(path);
    QString why;
    if (!SimPackage::verify(image, &why)) {
        refuse(why);
        return;
    }
    const uint8_t buildType = uint8_t(b[1]);
    // The version comes high byte first: 01 01 19 01 gives 0x01011901. Each byte goes through
    // uint8_t because a plain char may be signed, and 0x80 or above would then spread ones into
    // the higher bytes.
    const uint32_t version = uint32_t(uint8_t(b[2])) << 24 | uint32_t(uint8_t(b[3])) << 16 |
                             uint32_t(uint8_t(b[4])) << 8 | uint8_t(b[5]);
    if (version != SimPackage::version(image)) {
        refuse(QStringLiteral("version 0x%1, the image has 0x%2")
                   .arg(version, 8, 16, QLatin1Char('0'))
                   .arg(SimPackage::version(image), 8, 16, QLatin1Char('0')));
        return;
    }
    if (buildType != SimPackage::buildType(image)) {
        refuse(QStringLiteral("build type %1, the image has %2")
                   .arg(buildType)
                   .arg(SimPackage::buildType(image)));
        return;
    }
    ++s.counters.renames;
    SimUpgradeState::Leave& l = s.leave;
    l.pending = true;
    l.atUs = dueUs(s.knobs.installMs);
    // The image's own modules decide which system comes up next; the command has no say in it.
    l.toMain = !SimPackage::isUgsysShaped(image);
    l.image = image;
    l.version = version;
    l.buildType = buildType;
    c.note(QStringLiteral("installing the %1 system").arg(l.toMain ? "main" : "upgrade"));
}

void packLog(SimCamera& c, SimUpgradeState& s, const QByteArray& b) {
    // The stream type must have been set by its own command in this session and be repeated here
    // in byte 1.
    if (!s.streamType || uint8_t(b[1]) != *s.streamType) {
        c.reject(QStringLiteral("pack log with stream type %1").arg(uint8_t(b[1])));
        return;
    }
    s.pack.requested = true;
    s.pack.readyAtUs = dueUs(s.knobs.packMs);
}

// Byte 0 repeats the last command code, and that code decides what the other four mean: the patch
// state in byte 1, or the archive size in bytes 1-4. The size stays 0 until packing is due.
QByteArray commandState(SimCamera& c, SimUpgradeState& s) {
    QByteArray a(5, '\0');
    a[0] = char(s.lastCode);
    if (s.lastCode == U::kCodeBspatch) {
        a[1] = char(patchState(s));
    } else if (s.lastCode == U::kCodePackLog && s.pack.requested && SimTime::nowUs() >= s.pack.readyAtUs) {
        // The archive appears among the files through this read, not when the time runs out, so a
        // host that never polls finds no log.
        c.state().files.insert(kLogArchive, s.logArchive);
        const uint32_t size = s.knobs.logSize ? *s.knobs.logSize : uint32_t(s.logArchive.size());
        // emptyLog wins over logSize. Both change only the reported number; the stored archive
        // keeps its real content.
        putLe32(a, 1, s.knobs.emptyLog ? 0 : size);
    }
    return a;
}

// The transfer program formats the updater volume in two steps, then restarts into the new upgrade system.
void formatStep(SimCamera& c, SimUpgradeState& s, uint8_t code, const QByteArray& b) {
    // The path fills bytes 2-17, its closing zero included, so a longer name with the same
    // beginning does not match.
    if (b[1] != 6 || b.mid(2, 16) != kUpdaterPath + QByteArray(1, '\0')) {
        c.reject(QStringLiteral("format step %1 arguments").arg(code));
        return;
    }
    // Step 1 only leaves its code in lastCode, where step 2 looks for it. An accepted transfer
    // reset in between overwrites it, and step 2 is then refused.
    if (code == U::kCodeFormat1) {
        s.lastCode = code;
        return;
    }
    const QString path = QString::fromLatin1(kUpdaterPath);
    if (s.lastCode != U::kCodeFormat1 || !c.state().files.contains(path)) {
        c.reject(QStringLiteral("format step 2 without step 1 and an updater volume"));
        return;
    }
    // ugfs belongs to the persistent part of the state, so the new updater volume outlives the
    // session reset that follows the restart.
    s.ugfs = c.state().files.value(path);
    c.state().upgradeProgramVersion = s.knobs.upgradeProgramVersionAfter;
    ++s.counters.upgradeRestarts;
    c.restartInto(SimPersonality::UpgradeSystem, s.knobs.restartMs);
}

}  // namespace

int command(SimCamera& c, SimControlRequest& r) {
    // -1 fails the transfer itself. A command refused further down still returns kBlock, so the
    // host learns of it only by reading the state.
    if (!plainBlock(c, r) || leaving(c)) {
        return -1;
    }
    SimUpgradeState& s = sync(c);
    // Done ahead of both branches, so that a state read and a RENAME each see an outcome that has
    // just come due.
    settlePatch(s, c.state());
    if (r.in) {
        answer(r, commandState(c, s));
        return kBlock;
    }
    const QByteArray b = blockOf(r);
    const uint8_t code = uint8_t(b[0]);
    if (c.state().personality == SimPersonality::TransferProgram) {
        if (code == U::kCodeResetTrans) {
            resetTransfer(s);
            s.transferReset = true;
            s.lastCode = code;
        } else if (code == U::kCodeFormat1 || code == U::kCodeFormat2) {
            formatStep(c, s, code, b);
        } else {
            c.reject(QStringLiteral("command %1 in the transfer program").arg(code));
        }
        return kBlock;
    }
    switch (code) {
        case U::kCodeRename:
            rename(c, s, b);
            break;
        case U::kCodeFreeSource:
            ++s.counters.freeSources;
            // Stream and download session are both dropped before freed is set; uploaded files are
            // not touched.
            stopStream(s);
            s.download = SimUpgradeState::Download();
            s.freed = true;
            break;
        case U::kCodeBspatch:
            bspatch(c, s, b);
            break;
        case U::kCodeResetTrans:
            resetTransfer(s);
            s.transferReset = true;
            break;
        case U::kCodePackLog:
            packLog(c, s, b);
            break;
        case U::kCodeStreamType:
            if (uint8_t(b[1]) > 1) {
                c.reject(QStringLiteral("stream type %1").arg(uint8_t(b[1])));
                // Returning here keeps lastCode at the previous command.
                return kBlock;
            }
            s.streamType = uint8_t(b[1]);
            break;
        default:
            c.reject(QStringLiteral("upgrade command %1").arg(code));
            return kBlock;
    }
    // BSPATCH, RENAME and PACK_LOG get here even when refused, so after a bad BSPATCH a state read
    // still answers with that code and its patch state.
    s.lastCode = code;
    return kBlock;
}

int shell(SimCamera& c, SimControlRequest& r) {
    if (!plainBlock(c, r) || leaving(c)) {
        return -1;
    }
    SimUpgradeState& s = sync(c);
    if (r.in) {
        c.reject(QStringLiteral("shell read"));
        return -1;
    }
    QByteArray line;
    // The closing zero has to lie within the block, so a line that fills it completely is refused.
    if (!textAt(blockOf(r), 0, kBlock, &line)) {
        c.reject(QStringLiteral("shell line without its end"));
        return kBlock;
    }
    // Lines are compared whole, so one extra space makes a line unknown.
    if (line == "rm -f /app/updater/fwpt &") {
        c.state().files.remove(QStringLiteral("/app/updater/fwpt"));
    } else if (line == "echo 3 > /proc/sys/vm/drop_caches; free &") {
        // Frees the page cache: nothing to model.
    } else if (line == "reboot") {
        ++s.counters.upgradeRestarts;
        // The down time is the camera's normal reboot time, not the restartMs knob used after an
        // install.
        c.restartInto(SimPersonality::MainSystem, c.state().rebootDownMs);
    } else {
        s.counters.unknownShellLines.append(text(line));
        c.reject(QStringLiteral("unknown shell line \"%1\"").arg(text(line)));
        // Leaving here keeps the line out of shellLines, which holds only recognised ones.
        return kBlock;
    }
    s.counters.shellLines.append(text(line));
    return kBlock;
}

int programVersion(SimCamera& c, SimControlRequest& r) {
    if (!plainBlock(c, r) || leaving(c)) {
        return -1;
    }
    if (!r.in) {
        c.reject(QStringLiteral("write of the upgrade-program version"));
        return kBlock;
    }
    QByteArray a(4, '\0');
    // The version goes out low byte first, the reverse of RENAME's order: 0x01011901 is sent as 01
    // 19 01 01.
    putLe32(a, 0, c.state().upgradeProgramVersion);
    answer(r, a);
    return kBlock;
}

}  // namespace upgrade
}  // namespace sim
}  // namespace zava
