/*
 * Keeps the packets of one download in a single flat buffer and tracks how far the run from packet
 * 1 is complete. begin() sizes the buffer and resets the counters, store() validates a frame and
 * copies it in, scan() moves doneSeq forward, and fileData() joins the payloads. Packet numbers
 * start at 1, so packet n lives in slot n - 1. The methods share s_ and take mutex_ before
 * touching it.
 */
#include "upgrade/UvcDownloadSlots.h"

#include "comm/Util.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QtDebug>

#include <climits>
#include <cstring>

namespace zava {
namespace pc {

using UpgradeBlocks::kStreamHeadLen;
using UpgradeBlocks::le32;

bool UvcDownloadSlots::begin(uint8_t state, uint32_t fileLen, uint32_t offset, uint32_t packLen) {
    if (fileLen == 0 || fileLen > kMaxFileLen || packLen == 0) {
        return false;
    }
    // Rounds up in 64 bits: 1000 bytes in packs of 400 give 3 packets and 3 * 412 = 1236 buffer
    // bytes. The int limit below exists because the buffer is sized with an int; a tiny packLen
    // can exceed it through the 12 head bytes per packet.
    const uint64_t count = (uint64_t(fileLen) + packLen - 1) / packLen;
    const uint64_t bytes = count * (uint64_t(packLen) + kStreamHeadLen);
    if (bytes > uint64_t(INT_MAX)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    s_.buffer = QByteArray(int(bytes), '\0');
    s_.packCount = uint32_t(count);
    s_.recvSeq = 0;
    s_.doneSeq = 0;
    s_.fileLen = fileLen;
    s_.offset = offset;
    s_.packLen = packLen;
    s_.state = state;
    return true;
}

bool UvcDownloadSlots::store(const QByteArray& frame) {
    const int size = frame.size();
    if (size <= kStreamHeadLen) {
        qWarning() << "Received size is less than" << kStreamHeadLen << ":" << size;
        return false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(frame.constData());
    const uint32_t seq = le32(p);
    const uint32_t crc = le32(p + 4);
    const uint32_t len = le32(p + 8);

    std::lock_guard<std::mutex> lock(mutex_);
    if (s_.state != UpgradeBlocks::kDownloadSending) {
        qWarning() << s_.state << " not trans state";
        return false;
    }
    if (seq == 0 || seq > s_.packCount) {
        qCritical() << "Invalid seq" << seq;
        return false;
    }
    // Packets up to doneSeq are settled. One above it may arrive again and overwrites its slot.
    if (seq <= s_.doneSeq) {
        qWarning() << "Repeated pack seq" << seq;
        return false;
    }
    // Every packet's length is fixed by the state: pack_len, and the rest of the file in the last one.
    const uint32_t expected = seq < s_.packCount ? s_.packLen : s_.fileLen - (s_.packCount - 1) * s_.packLen;
    if (len != expected) {
        qCritical() << "Invalid seq =" << seq << ", pack_len =" << len;
        return false;
    }
    if (uint64_t(size) != uint64_t(kStreamHeadLen) + len) {
        qCritical() << "size " << size << "!= " << kStreamHeadLen + uint64_t(len);
        return false;
    }
    // The checksum covers the packet with its own field zeroed. Writing to the copy detaches it
    // from the caller's frame, and the slot keeps the zeroed field.
    QByteArray packet = frame;
    std::memset(packet.data() + 4, 0, 4);
    const uint32_t actual = Util::crc32ForBuf(packet.constData(), quint32(size));
    if (actual != crc) {
        qCritical() << "Invalid crc:" << crc << "in seq" << seq;
        return false;
    }
    // With packs of 400, packet 3 starts at 2 * 412 = 824. A short last packet leaves the tail of
    // its slot zero.
    const qint64 slot = qint64(seq - 1) * (qint64(s_.packLen) + kStreamHeadLen);
    std::memcpy(s_.buffer.data() + slot, packet.constData(), size_t(size));
    // recvSeq is the highest number stored, not a count; gaps may lie below it.
    if (seq >= s_.recvSeq) {
        s_.recvSeq = seq;
        qDebug() << "trans_file_recv_seq =" << seq;
    }
    return true;
}

uint32_t UvcDownloadSlots::scan() {
    std::lock_guard<std::mutex> lock(mutex_);
    const qint64 slotLen = qint64(s_.packLen) + kStreamHeadLen;
    // The packCount bound keeps reads inside the buffer even if setRecvSeq() was given a larger
    // number.
    for (uint32_t i = s_.doneSeq; i < s_.recvSeq && i < s_.packCount; ++i) {
        const uint32_t seq = le32(reinterpret_cast<const uint8_t*>(s_.buffer.constData() + i * slotLen));
        // An unfilled slot reads as 0 and ends the run. With packets 1, 2, 4 and 5 stored, doneSeq
        // stops at 2; once 3 arrives, the next scan reaches 5.
        if (seq != i + 1) {
            qWarning() << "Invalid i =" << i << ", seq =" << seq;
            break;
        }
        s_.doneSeq = seq;
        if (i % 10 == 0) {
            qInfo() << "done_seq =" << s_.doneSeq;
        }
    }
    return s_.doneSeq;
}

void UvcDownloadSlots::setState(uint8_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.state = state;
}

uint8_t UvcDownloadSlots::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_.state;
}

uint32_t UvcDownloadSlots::packCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_.packCount;
}

uint32_t UvcDownloadSlots::doneSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_.doneSeq;
}

uint32_t UvcDownloadSlots::recvSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_.recvSeq;
}

// Changes just the limit of scan(); slots and doneSeq stay, and a later store() can raise it
// again.
void UvcDownloadSlots::setRecvSeq(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.recvSeq = seq;
}

QByteArray UvcDownloadSlots::fileData(bool* ok) const {
    std::lock_guard<std::mutex> lock(mutex_);
    QByteArray out;
    out.reserve(int(s_.fileLen));
    const qint64 slotLen = qint64(s_.packLen) + kStreamHeadLen;
    *ok = true;
    // An empty slot has length 0 and adds nothing while ok stays true, so completeness shows in
    // doneSeq against packCount.
    for (uint32_t i = 0; i < s_.packCount; ++i) {
        const char* slot = s_.buffer.constData() + i * slotLen;
        const uint32_t len = le32(reinterpret_cast<const uint8_t*>(slot + 8));
        if (len > s_.packLen) {
            qCritical() << "write file failed: i =" << i << ", len =" << len;
            *ok = false;
            return QByteArray();
        }
        out.append(slot + kStreamHeadLen, int(len));
    }
    return out;
}

UvcDownloadSlots::Snapshot UvcDownloadSlots::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The buffer is implicitly shared, so this copy is cheap; a store() while the snapshot lives
    // detaches first and leaves the snapshot unchanged.
    return s_;
}

}  // namespace pc
}  // namespace zava
