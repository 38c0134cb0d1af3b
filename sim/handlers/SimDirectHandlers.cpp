/*
 * Serves the extension unit's direct blocks on selectors 3 to 7 of the main system: target
 * selection or the old upload, two flags, settings and presets. Each handler lets strict() refuse
 * malformed requests with -1, then answers a GET or applies a SET to SimCommandState. A SET with
 * bad content goes to reject() but still returns the full block length, so the transfer itself
 * succeeds. A preset query takes two steps: a SET prepares the answer and the next GET fetches it.
 */
#include "sim/SimCamera.h"
#include "sim/SimCrc.h"
#include "sim/handlers/SimCommandState.h"
#include "sim/handlers/SimHandlers.h"

#include <cstring>

namespace zava {
namespace sim {

namespace {

constexpr int kBlock = SimCamera::kBlockSize;
// Data bytes per packet; with the 9 bytes before them they make 60.
constexpr int kLegacyPacket = 51;

QByteArray block(const SimControlRequest& r) {
    return QByteArray(reinterpret_cast<const char*>(r.data), kBlock);
}

void answer(SimControlRequest& r, const QByteArray& bytes) {
    // Cleared first, so bytes beyond a short answer go out as zero and not as leftovers of the
    // request.
    std::memset(r.data, 0, kBlock);
    std::memcpy(r.data, bytes.constData(), size_t(qMin(bytes.size(), kBlock)));
}

// Common checks of a direct block; false when the request is refused.
bool strict(SimCamera& c, const SimControlRequest& r) {
    // Full-length blocks only, as SET_CUR (0x01) or GET_CUR (0x81).
    if (r.wLength != kBlock || (r.bRequest != 0x01 && r.bRequest != 0x81)) {
        c.reject(QStringLiteral("direct selector %1: request 0x%2 length %3")
                     .arg(r.selector)
                     .arg(r.bRequest, 2, 16, QLatin1Char('0'))
                     .arg(r.wLength));
        return false;
    }
    return true;
}

// A SET the camera acknowledges without acting on it (fault knob).
bool ignored(SimCamera& c, const SimControlRequest& r) {
    SimCommandState& s = c.ext<SimCommandState>();
    auto it = s.ignoreNextSet.find(r.selector);
    // A GET does not use up the counter. With 2 stored for a selector, its next two SETs are
    // swallowed and the third acts.
    if (r.in || it == s.ignoreNextSet.end() || it.value() <= 0) {
        return false;
    }
    if (--it.value() == 0) {
        s.ignoreNextSet.erase(it);
    }
    c.note(QStringLiteral("fault: set not stored"));
    return true;
}

using Flag = uint8_t SimCommandState::*;

// The member pointer lets one handler serve several one-byte flags. Byte 0 carries the flag in
// both directions, and a swallowed SET returns the same length as a stored one.
SimCamera::ControlHandler flagHandler(Flag flag) {
    return [flag](SimCamera& c, SimControlRequest& r) {
        if (!strict(c, r)) {
            return -1;
        }
        SimCommandState& s = c.ext<SimCommandState>();
        if (r.in) {
            answer(r, QByteArray(1, char(s.*flag)));
        } else if (!ignored(c, r)) {
            s.*flag = r.data[0];
        }
        return kBlock;
    };
}

// The first byte of a SET picks the step: 1 starts, 0 brings the header, 4 a data packet. Packets
// are numbered from 1 and taken strictly in order; a GET reports doneSeq, the last one taken,
// which shows the sender where to resume.
int legacyUpload(SimCamera& c, SimControlRequest& r) {
    SimCommandState::LegacyUpload& u = c.ext<SimCommandState>().legacy;
    if (r.in) {
        ++u.stateReads;
        // Counts whole packets: 120 bytes need three, as 2 * 51 = 102 falls short and 3 * 51 = 153
        // does not. The 64-bit product cannot wrap.
        const bool complete = u.started && !u.stuck && uint64_t(u.doneSeq) * kLegacyPacket >= u.length;
        QByteArray st(9, '\0');
        st[0] = char(complete ? 2 : 1);
        std::memcpy(st.data() + 1, simLe32Bytes(u.doneSeq).constData(), 4);
        // reportLength alters only this field; completion is still judged by the real length.
        std::memcpy(st.data() + 5, simLe32Bytes(u.reportLength.value_or(u.length)).constData(), 4);
        answer(r, st);
        return kBlock;
    }
    const QByteArray b = block(r);
    switch (uint8_t(b[0])) {
        case 1:
            // A new start clears the progress but keeps stateReads, resendsTaken and the fault
            // settings.
            u.started = true;
            u.length = 0;
            u.data.clear();
            u.doneSeq = 0;
            u.highestSeen = 0;
            u.name.clear();
            return kBlock;
        case 0: {
            u.length = simLe32(b, 1);
            u.packetSize = simLe16(b, 5);
            // Bytes 7 to 57; one of them must be zero, so a name has at most 50 bytes.
            const QByteArray nameArea = b.mid(7, 51);
            const int nul = nameArea.indexOf('\0');
            if (u.packetSize != kLegacyPacket || nul < 0) {
                c.reject(QStringLiteral("legacy header"));
                return kBlock;
            }
            u.name = QString::fromUtf8(nameArea.left(nul));
            return kBlock;
        }
        case 4: {
            const uint32_t seq = simLe32(b, 1);
            const uint16_t crc = simLe16(b, 5);
            const uint16_t n = simLe16(b, 7);
            if (n < 1 || n > kLegacyPacket) {
                c.reject(QStringLiteral("legacy packet length %1").arg(n));
                return kBlock;
            }
            // Covers the sequence number, the checksum field, the length and the data. The
            // checksum at bytes 5 and 6 of the block lies at 4 and 5 here and counts as zero,
            // since it cannot include itself.
            QByteArray covered = b.mid(1, 8 + n);
            covered[4] = 0;
            covered[5] = 0;
            if (SimCrc::crc16(covered) != crc) {
                c.reject(QStringLiteral("legacy packet %1 crc").arg(seq));
                return kBlock;
            }
            // Removing the entry lets the resent packet through.
            if (u.dropOnce.removeOne(seq)) {
                c.note(QStringLiteral("fault: packet %1 lost").arg(seq));
                u.highestSeen = qMax(u.highestSeen, seq);
                return kBlock;
            }
            if (seq != u.doneSeq + 1) {
                c.note(QStringLiteral("legacy packet %1 out of order").arg(seq));
                u.highestSeen = qMax(u.highestSeen, seq);
                return kBlock;
            }
            // If packet 3 is lost once, 4 and 5 are refused as out of order and highestSeen
            // reaches 5. When 3, 4 and 5 come again, each is taken and resendsTaken grows by 3.
            if (seq <= u.highestSeen) {
                ++u.resendsTaken;
            }
            u.highestSeen = qMax(u.highestSeen, seq);
            u.data.append(b.mid(9, n));
            u.doneSeq = seq;
            return kBlock;
        }
        default:
            c.reject(QStringLiteral("legacy block %1").arg(uint8_t(b[0])));
            return kBlock;
    }
}

int targetSelectOrUpload(SimCamera& c, SimControlRequest& r) {
    if (!strict(c, r)) {
        return -1;
    }
    // Selector 3 has two uses, and this switch decides which one the block belongs to.
    if (c.ext<SimCommandState>().legacy.enabled) {
        return legacyUpload(c, r);
    }
    return flagHandler(&SimCommandState::targetSelect)(c, r);
}

int settings(SimCamera& c, SimControlRequest& r) {
    if (!strict(c, r)) {
        return -1;
    }
    SimCommandState& s = c.ext<SimCommandState>();
    if (r.in) {
        answer(r, s.cameraStatus);
        return kBlock;
    }
    if (ignored(c, r)) {
        return kBlock;
    }
    const QByteArray b = block(r);
    // Must come before the item check, which would refuse an all-zero block as item 0 with length
    // 0.
    if (b.count('\0') == kBlock) {
        ++s.gimbalResets;
        return kBlock;
    }
    // The items the camera keeps, with their value lengths; anything else is refused.
    static const QMap<uint8_t, int> kItemLength{{0, 1}, {1, 1}, {3, 1},  {4, 1},  {5, 1}, {6, 1},
                                                {7, 1}, {8, 3}, {10, 1}, {11, 2}, {12, 1}};
    const int len = uint8_t(b[1]);
    // An unknown item yields -1, which no length byte can equal. Item 8, for example, must have
    // length 3.
    if (kItemLength.value(uint8_t(b[0]), -1) != len) {
        c.reject(QStringLiteral("setting item %1 length %2").arg(uint8_t(b[0])).arg(len));
        return kBlock;
    }
    s.settingBlocks.append(b);
    s.settingItems.insert(uint8_t(b[0]), b.mid(2, len));
    return kBlock;
}

int presets(SimCamera& c, SimControlRequest& r) {
    if (!strict(c, r)) {
        return -1;
    }
    SimCommandState& s = c.ext<SimCommandState>();
    if (r.in) {
        answer(r, s.presetAnswer);
        // An answer is read once; a further GET without a new query returns zeros.
        s.presetAnswer.clear();
        return kBlock;
    }
    if (ignored(c, r)) {
        return kBlock;
    }
    const QByteArray b = block(r);
    const uint8_t id = uint8_t(b[1]);
    switch (uint8_t(b[0])) {
        case 0: {
            const int n = uint8_t(b[10]);
            // The name starts at byte 11, so its last byte, at 10 + n, must still lie inside the
            // block.
            if (10 + n > kBlock - 1) {
                c.reject(QStringLiteral("preset name length %1").arg(n));
                return kBlock;
            }
            // The record runs from the id through the name and leaves out the action byte.
            s.presets.insert(id, b.mid(1, 10 + n));
            return kBlock;
        }
        case 1:
            s.presets.remove(id);
            return kBlock;
        case 2: {
            const uint8_t queried = uint8_t(b[2]);
            QByteArray a(3, '\0');
            a[0] = char(0xAA);
            a[1] = 1;
            // A query needs 1 in byte 1 and the id in byte 2. The answer starts AA 01, then 0 and
            // the record if found, or 1 alone if not.
            if (b[1] != 1 || !s.presets.contains(queried)) {
                a[2] = 1;
            } else {
                a.append(s.presets.value(queried));
            }
            s.presetAnswer = a;
            return kBlock;
        }
        case 3:
            // Noted even when no preset is stored under the id.
            s.presetTriggers.append(id);
            return kBlock;
        default:
            c.reject(QStringLiteral("preset block %1").arg(uint8_t(b[0])));
            return kBlock;
    }
}

}  // namespace

void installDirectHandlers(SimCamera& camera) {
    camera.withLock([](SimCamera& c) {
        SimCommandState& s = c.ext<SimCommandState>();
        s.cameraStatus = QByteArray(kBlock, '\0');
        for (int i = 0; i < kBlock; ++i) {
            // A pattern that shows the offset: bytes 0 to 39 hold 0x30 to 0x57, then it repeats,
            // so bytes 5 and 45 are both 0x35.
            s.cameraStatus[i] = char(0x30 + i % 40);
        }
    });
    const SimPersonality main = SimPersonality::MainSystem;
    const SimUnit xu = SimUnit::ExtensionUnit;
    camera.setControlHandler(main, xu, 3, targetSelectOrUpload);
    camera.setControlHandler(main, xu, 4, flagHandler(&SimCommandState::gestureFlag));
    camera.setControlHandler(main, xu, 5, flagHandler(&SimCommandState::gimbalLockFlag));
    camera.setControlHandler(main, xu, 6, settings);
    camera.setControlHandler(main, xu, 7, presets);
}

}  // namespace sim
}  // namespace zava
