#pragma once

#include <QByteArray>

#include <cstdint>
#include <mutex>

namespace zava {
namespace pc {

// The download bookkeeping of an upgrade job: the camera's download state as the job copied it, and one
// slot of 12 + pack_len bytes per packet. Video frames are stored from the GUI thread while the worker
// scans and resizes, so every access goes through one lock.
class UvcDownloadSlots {
public:
    // Larger files are refused before anything is allocated: the 30 s window of a download cannot carry
    // more at 30 frames/s anyway.
    static constexpr uint64_t kMaxFileLen = 256ull << 20;

    struct Snapshot {
        uint8_t state = 0;
        uint32_t fileLen = 0;
        uint32_t offset = 0;
        uint32_t packLen = 0;
        uint32_t packCount = 0;
        uint32_t recvSeq = 0;
        uint32_t doneSeq = 0;
        QByteArray buffer;
    };

    // Allocates the zeroed slots and copies the state; frames are stored from here on. False (nothing
    // changed) for a length of 0 or above kMaxFileLen, or a pack length of 0.
    bool begin(uint8_t state, uint32_t fileLen, uint32_t offset, uint32_t packLen);
    // Checks one packet and stores it in its slot; false when it was dropped (with its log line).
    bool store(const QByteArray& frame);
    // Advances done_seq over the stored run from packet 1; returns it.
    uint32_t scan();

    void setState(uint8_t state);
    uint8_t state() const;
    uint32_t packCount() const;
    uint32_t doneSeq() const;
    uint32_t recvSeq() const;
    void setRecvSeq(uint32_t seq);
    // The data of every slot in packet order, each slot's length from its own bytes 8-11.
    QByteArray fileData(bool* ok) const;
    Snapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    Snapshot s_;
};

}  // namespace pc
}  // namespace zava
