// The transfer service: a file comes in 52-byte packets on selector 6 after a start block on selector 1.

#include "sim/SimCrc.h"
#include "sim/upgrade/SimBytes.h"
#include "sim/upgrade/SimLzmaFile.h"
#include "sim/upgrade/SimUpgradeServices.h"
#include "sim/upgrade/SimUpgradeSystem.h"

namespace zava {
namespace sim {
namespace upgrade {

namespace {

// Data bytes in a full packet, which follow an 8-byte header; a start block that names another
// size is refused.
constexpr int kPacketData = 52;
constexpr uint8_t kFlagLzma = 4;
// 268,435,456 bytes; a length of exactly this much is still accepted.
constexpr uint32_t kMaxUpload = 256u << 20;

// Ends the running upload in state 2 (stored) or 3 (failed). It writes to the last upload record,
// so transferStart() must have appended one first. The file appears under its path only on
// success, replacing an earlier one there.
void complete(SimCamera& c, SimUpgradeState& s) {
    SimUpgradeState::Upload& u = s.upload;
    SimUploadRecord& record = s.counters.uploads.last();
    // Taken over the bytes as received, so for a packed file it is the checksum of the packed
    // form.
    record.crc = SimCrc::crc32(u.data);
    QByteArray content = u.data;
    if (u.flags & kFlagLzma) {
        QString why;
        QByteArray unpacked;
        if (s.knobs.badLzma) {
            why = QStringLiteral("fault: lzma undecodable");
        }
        // With the badLzma knob the reason is already set, and the short circuit skips unpacking
        // altogether.
        if (!why.isEmpty() || !SimLzmaFile::unpack(u.data, &unpacked, &why)) {
            c.reject(QStringLiteral("upload %1: %2").arg(u.path, why));
            u.state = 3;
            record.state = 3;
            return;
        }
        content = unpacked;
    }
    c.state().files.insert(u.path, content);
    u.state = 2;
    record.state = 2;
    ++s.counters.uploadsCompleted;
    c.note(QStringLiteral("upload of %1 complete, %2 bytes").arg(u.path).arg(content.size()));
}

// Appends the next packet in order, then those kept in `ahead` that now join up. With done at 3
// and packets 5 and 6 waiting, packet 4 brings done to 6.
void take(SimCamera& c, SimUpgradeState& s, uint32_t number, const QByteArray& data) {
    SimUpgradeState::Upload& u = s.upload;
    u.data.append(data);
    u.done = number;
    ++s.counters.packetsTaken;
    // Packets that came early follow now.
    while (u.ahead.contains(u.done + 1)) {
        u.data.append(u.ahead.take(u.done + 1));
        ++u.done;
        ++s.counters.packetsTaken;
    }
    // A 120-byte file needs three packets: 2 * 52 = 104 is too little, 3 * 52 = 156 is enough. The
    // product is taken in 64 bits so it cannot wrap.
    if (uint64_t(u.done) * kPacketData >= u.length) {
        complete(c, s);
    }
}

// Answers with the state in byte 0, the last packet taken in bytes 1 to 4 and the file length in
// bytes 5 to 8.
int state(SimCamera& c, SimControlRequest& r) {
    SimUpgradeState& s = sync(c);
    SimUpgradeState::Upload& u = s.upload;
    uint32_t done = u.done;
    uint8_t st = u.state;
    // Lets the reported progress lag behind. With a step of 2 and five packets done, successive
    // reads give 2, 4 and 5, and a finished upload still reads as running (1) until the count has
    // caught up.
    if (s.knobs.doneSeqStep > 0) {
        done = qMin(done, u.reported + s.knobs.doneSeqStep);
        u.reported = done;
        if (done < u.done && st == 2) {
            st = 1;
        }
    }
    QByteArray a(9, '\0');
    a[0] = char(s.knobs.uploadState.value_or(st));
    putLe32(a, 1, done);
    putLe32(a, 5, s.knobs.uploadFileLength.value_or(s.upload.length));
    answer(r, a);
    return kBlock;
}

}  // namespace

// Replaces the whole struct, so packets kept ahead or marked as seen in one transfer cannot leak
// into the next.
void resetTransfer(SimUpgradeState& s) {
    s.upload = SimUpgradeState::Upload();
}

// Returns -1 only for a malformed request or when the camera has just left. A refused start still
// returns kBlock, since the block itself was delivered.
int transferStart(SimCamera& c, SimControlRequest& r) {
    if (!plainBlock(c, r) || leaving(c)) {
        return -1;
    }
    if (r.in) {
        return state(c, r);
    }
    SimUpgradeState& s = sync(c);
    const QByteArray b = blockOf(r);
    const uint8_t flags = uint8_t(b[0]);
    const uint32_t length = le32At(b, 1);
    const uint16_t packet = le16At(b, 5);
    QByteArray path;
    // The checks on the block's contents come before the reset check, so a bad start neither uses
    // up the reset nor touches the previous transfer.
    if (flags != 0 && flags != kFlagLzma) {
        c.reject(QStringLiteral("transfer start flags 0x%1").arg(flags, 2, 16, QLatin1Char('0')));
        return kBlock;
    }
    if (packet != kPacketData) {
        c.reject(QStringLiteral("transfer start packet size %1").arg(packet));
        return kBlock;
    }
    if (!textAt(b, 7, 52, &path) || path.isEmpty() || !path.startsWith('/')) {
        c.reject(QStringLiteral("transfer start path"));
        return kBlock;
    }
    if (length > kMaxUpload) {
        c.reject(QStringLiteral("transfer start length %1").arg(length));
        return kBlock;
    }
    if (!s.transferReset) {
        // The previous transfer's state is not taken over: the refused start leaves a failed one.
        resetTransfer(s);
        s.upload.state = 3;
        c.reject(QStringLiteral("transfer start of %1 without RESET_TRANS_STATE first")
                     .arg(QString::fromLatin1(path)));
        return kBlock;
    }
    // One reset allows one start; another start is refused until the flag is set again.
    s.transferReset = false;
    s.freed = false;
    resetTransfer(s);
    SimUpgradeState::Upload& u = s.upload;
    u.state = 1;
    u.flags = flags;
    u.length = length;
    u.path = QString::fromLatin1(path);
    SimUploadRecord record;
    record.path = u.path;
    record.flags = flags;
    record.size = length;
    s.counters.uploads.append(record);
    c.note(QStringLiteral("upload of %1, %2 bytes, flags %3").arg(u.path).arg(length).arg(flags));
    // An empty file has to be completed here, because transferData() finds no packet that fits a
    // length of 0.
    if (length == 0) {
        complete(c, s);
    }
    return kBlock;
}

int transferData(SimCamera& c, SimControlRequest& r) {
    if (!plainBlock(c, r) || leaving(c)) {
        return -1;
    }
    SimUpgradeState& s = sync(c);
    if (r.in) {
        answer(r, c.state().personality == SimPersonality::TransferProgram
                      ? SimUpgradeSystem::kTransferMarker
                      : SimUpgradeSystem::kUpgradeMarker);
        return kBlock;
    }
    SimUpgradeState::Upload& u = s.upload;
    const QByteArray b = blockOf(r);
    const uint32_t number = le32At(b, 0);
    const uint16_t crc = le16At(b, 4);
    const uint16_t n = le16At(b, 6);
    if (u.state != 1) {
        c.reject(QStringLiteral("upload packet %1 without a transfer running").arg(number));
        return kBlock;
    }
    if (n < 1 || n > kPacketData) {
        c.reject(QStringLiteral("upload packet %1 of %2 bytes").arg(number).arg(n));
        return kBlock;
    }
    // The CRC covers header and data with its own two bytes set to zero. n was checked above
    // because it decides how many bytes are covered.
    QByteArray covered = b.left(8 + n);
    covered[4] = covered[5] = 0;
    if (SimCrc::crc16(covered) != crc) {
        c.reject(QStringLiteral("upload packet %1 crc").arg(number));
        return kBlock;
    }
    // Packets count from 1. In a 120-byte file packet 3 starts at 104 and must carry exactly 16
    // bytes, while packet 4 would start at 156 and is refused. Number 0 makes the subtraction
    // wrap, hence its own test.
    const uint64_t offset = (uint64_t(number) - 1) * kPacketData;
    if (number == 0 || offset >= u.length || n != qMin<uint64_t>(kPacketData, u.length - offset)) {
        c.reject(QStringLiteral("upload packet %1 of %2 bytes does not fit a %3-byte file")
                     .arg(number)
                     .arg(n)
                     .arg(u.length));
        return kBlock;
    }
    // Counted before the faults below, so a packet lost on purpose and sent again counts as
    // resent.
    if (u.seen.contains(number)) {
        ++s.counters.packetsResent;
    }
    u.seen.insert(number);
    // remove() also takes the number out of the set, so the repeated packet gets through.
    if (s.knobs.dropPackets.remove(number)) {
        c.note(QStringLiteral("fault: packet %1 lost").arg(number));
        return kBlock;
    }
    // Unlike a dropped packet, a stalled one is lost on each try for as long as the knob stays
    // set; 0 turns the stall off.
    if (s.knobs.stallUploadFrom != 0 && number >= s.knobs.stallUploadFrom) {
        c.note(QStringLiteral("fault: packet %1 lost, the upload stalls").arg(number));
        return kBlock;
    }
    const QByteArray data = b.mid(8, n);
    // Its bytes are already in the data, and appending them twice would shift the rest of the
    // file.
    if (number <= u.done) {
        c.note(QStringLiteral("packet %1 again, ignored").arg(number));
    } else if (number == u.done + 1) {
        take(c, s, number, data);
    } else if (s.knobs.strictOrder) {
        c.note(QStringLiteral("packet %1 ahead of %2, dropped").arg(number).arg(u.done + 1));
    } else {
        u.ahead.insert(number, data);
        c.note(QStringLiteral("packet %1 ahead of %2, kept").arg(number).arg(u.done + 1));
    }
    return kBlock;
}

}  // namespace upgrade
}  // namespace sim
}  // namespace zava
