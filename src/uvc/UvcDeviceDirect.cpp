#include "comm/TimeScale.h"
#include "comm/Util.h"
#include "uvc/UvcCommandHelpers.h"
#include "uvc/UvcDevice.h"
#include "uvc/UvcTransfer.h"
#include "uvc/UvcUploadState.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cstring>
#include <functional>

namespace zava {
namespace pc {

namespace {

constexpr int kBlockLen = kXuBlockLen;

// The old selector-3 upload.
constexpr uint8_t kUploadSelector = 3;
// A data block has a 9-byte header, so 51 data bytes fill the 60-byte block exactly (9 + 51).
constexpr int kUploadPacketData = 51;
constexpr int kUploadNameMax = 50;
// Wall-clock limits in milliseconds: the send phase, the whole upload, and the gap between resends.
constexpr qint64 kSendPhaseLimitMs = 90000;
// Both limits run on the same clock, so a send phase that uses up its 90 s still leaves about 10 s
// for the check phase.
constexpr qint64 kUploadLimitMs = 100000;
constexpr qint64 kResendGapMs = 11;

}  // namespace

// Returns the byte count from xuControlRequest unchanged; callers compare it with kBlockLen, so a
// short transfer counts as a failure. `block` must hold kBlockLen bytes in both directions.
int UvcDevice::xuBlock(bool write, uint8_t selector, uint8_t* block) {
    if (write) {
        return xuControlRequest(uvcreq::kRequestTypeSet, uvcreq::kSetCur, selector, block, kBlockLen);
    }
    return xuControlRequest(uvcreq::kRequestTypeGet, uvcreq::kGetCur, selector, block, kBlockLen);
}

namespace {

// One primitive transfer: done only with the whole block moved. Reads go through a buffer of our own so a
// failed read leaves the caller's bytes alone.
bool primitive(UvcDevice& dev, int (UvcDevice::*xu)(bool, uint8_t, uint8_t*), bool write, uint8_t selector,
               uint8_t* buf, const char* failure) {
    int moved = -1;
    if (buf) {
        if (write) {
            moved = (dev.*xu)(true, selector, buf);
        } else {
            uint8_t tmp[kBlockLen] = {};
            moved = (dev.*xu)(false, selector, tmp);
            if (moved == kBlockLen) {
                std::memcpy(buf, tmp, kBlockLen);
            }
        }
    }
    if (moved != kBlockLen) {
        qCritical() << failure;
        return false;
    }
    return true;
}

}  // namespace

bool UvcDevice::transFileStart(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, true, 1, buf, "transFileStart failed");
}

// Returns 0 for success, not a bool. The block is copied straight over `state`, which must be at
// least kBlockLen bytes of plain data; a failed read leaves it unchanged.
int UvcDevice::transFileTransStateGet(UpgradeFileUpState* state) {
    return primitive(*this, &UvcDevice::xuBlock, false, 1, reinterpret_cast<uint8_t*>(state),
                     "transFileTransStateGet failed")
               ? 0
               : -1;
}

bool UvcDevice::ugSyscall(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, true, 3, buf, "ugSyscall failed");
}

bool UvcDevice::fileDownloadReq(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, true, 4, buf, "fileDownloadReq failed");
}

bool UvcDevice::fileDownloadStateGet(UpgradeFileDownloadState* state) {
    return primitive(*this, &UvcDevice::xuBlock, false, 4, reinterpret_cast<uint8_t*>(state),
                     "fileDownloadStateGet failed");
}

bool UvcDevice::ugUpCmd(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, true, 5, buf, "ZAVA_UPDATR_UVC_XU_CS_UP_CMD failed");
}

bool UvcDevice::ugUpCmdState(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, false, 5, buf, "ugUpCmdState failed");
}

int UvcDevice::transFileTrans(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, true, 6, buf, "transFileTrans failed") ? 0 : -1;
}

bool UvcDevice::transFileMagicGet(uint8_t* buf) {
    return primitive(*this, &UvcDevice::xuBlock, false, 6, buf, "transFileMagicGet failed");
}

// The version is the first four bytes, low byte first: 04 03 02 01 gives 0x01020304. A failed read
// gives 0, the same as a camera that reports 0.
uint32_t UvcDevice::getUpgradeProgramVer() {
    uint8_t buf[kBlockLen] = {};
    if (!primitive(*this, &UvcDevice::xuBlock, false, 7, buf, "getUpgradeProgramVer failed")) {
        return 0;
    }
    return UvcCommandHelpers::le32(buf);
}

// Only stores the request; no transfer happens here. True means that the path is an existing file
// and the request was stored. A further call replaces both names.
bool UvcDevice::startFileUploadAsync(const QString& localPath, const QString& targetName) {
    if (!QFileInfo(localPath).isFile()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(uploadMutex_);
        uploadLocalPath = localPath;
        uploadTargetName = targetName;
        // Cleared under the same lock as the new names, so the result of an earlier upload is not
        // taken for this one's.
        uploadResult = 0;
        uploadPending = true;
    }
    return true;
}

namespace {

// The engine's own codes and pacing.
constexpr uint8_t kAnnounceCode = 1;        // first block: a file follows
constexpr uint8_t kDataPacketCode = 4;      // byte 0 of every data block
constexpr uint32_t kStateReadEvery = 1000;  // packets between two state reads in the send phase
constexpr int kErrorLimit = 7;              // failed transfers or reads that end a phase
constexpr int kStartSleepMs = 10;
constexpr int kStateSleepMs = 20;
constexpr int kCheckPollMs = 10;
// uploadResult while and after the engine runs.
constexpr int kResultFailed = 3;
constexpr int kResultDone = 2;

struct UploadPacket {
    uint8_t block[kBlockLen] = {};
    int n = 0;
};

// A data block: [0]=4, seq, CRC-16 over bytes 1..8+n computed with its own field zero, n, data. Bytes after
// the data keep what `packet` held before, as the camera reads only n of them.
void buildDataPacket(UploadPacket& packet, uint32_t seq, const QByteArray& file, qint64 offset) {
    // `offset` must lie below the file size. Only the last packet is shorter: with 120 bytes and
    // offset 102, n = min(51, 18) = 18.
    const int n = int(qMin<qint64>(kUploadPacketData, file.size() - offset));
    uint8_t* b = packet.block;
    b[0] = kDataPacketCode;
    for (int i = 0; i < 4; ++i) {
        b[1 + i] = uint8_t(seq >> (8 * i));
    }
    // The packet is reused, so without this the CRC of the preceding packet would be counted into
    // the new one.
    b[5] = 0;
    b[6] = 0;
    b[7] = uint8_t(n & 0xFF);
    b[8] = uint8_t(n >> 8);
    std::memcpy(b + 9, file.constData() + offset, size_t(n));
    // Length 8 + n spans seq (4), the CRC field (2), n (2) and the data; byte 0 stays outside. A
    // full packet gives 59 bytes, up to the end of the block.
    const uint16_t crc = Util::crc16ForBuf(b + 1, quint32(8 + n));
    b[5] = uint8_t(crc & 0xFF);
    b[6] = uint8_t(crc >> 8);
    packet.n = n;
}

// The engine's selector with its time limits; everything goes through one 60-byte transfer function.
struct UploadLink {
    std::function<int(bool, uint8_t, uint8_t*)> xu;
    QElapsedTimer clock;
    qint64 sendLimit = 0;
    qint64 totalLimit = 0;
    qint64 resendGap = 0;

    bool write(uint8_t* block) const { return xu(true, kUploadSelector, block) == kBlockLen; }
    // The engine's state block lives on its own selector, beside the data it describes.
    bool readState(UpgradeFileUpState* out) const {
        uint8_t tmp[kBlockLen] = {};
        if (xu(false, kUploadSelector, tmp) != kBlockLen) {
            qCritical() << "transFileTransStateGet failed";
            return false;
        }
        std::memcpy(out, tmp, kBlockLen);
        return true;
    }
};

// Announce phase: the announce block, then the file's length, packet size and name.
bool announceUpload(const UploadLink& link, qint64 len, const QString& localPath, const QString& targetName) {
    uint8_t block[kBlockLen] = {};
    block[0] = kAnnounceCode;
    if (!link.write(block)) {
        qCritical() << "ZAVA_UVC_XU_CTRL_FILE_UPLOAD failed" << localPath;
        return false;
    }
    // The second block starts from zeros: byte 0 no longer holds the announce code, and the bytes
    // after the name stay zero.
    std::memset(block, 0, sizeof block);
    for (int i = 0; i < 4; ++i) {
        block[1 + i] = uint8_t(uint32_t(len) >> (8 * i));
    }
    block[5] = kUploadPacketData;
    block[6] = 0;
    const QByteArray name = targetName.toUtf8().left(kUploadNameMax);
    std::memcpy(block + 7, name.constData(), size_t(name.size()));
    // pack_cnt rounds up: 1000 bytes give 1050 / 51 = 20 packets, the last with 31 bytes.
    qInfo() << "send file len =" << len << "pack_cnt =" << (len + kUploadPacketData - 1) / kUploadPacketData;
    if (!link.write(block)) {
        qCritical() << "ZAVA_UVC_XU_CTRL_FILE_UPLOAD failed" << localPath;
        return false;
    }
    return true;
}

// Send phase: every packet once, the camera's state read before every kStateReadEvery-th. Leaves the next
// packet number and the last done_seq read.
bool sendUpload(const UploadLink& link, const QByteArray& data, uint32_t* nextSeq, uint32_t* lastDone) {
    const qint64 len = data.size();
    // Packets count from 1, so packet k starts at (k - 1) * 51. checkUpload relies on this to find
    // the packet it resends.
    uint32_t seq = 1;
    qint64 offset = 0;
    // Failed reads and failed writes share this count and a success does not reset it; the seventh
    // failure in the phase ends the upload.
    int errors = 0;
    UpgradeFileUpState state;
    UploadPacket packet;
    for (;;) {
        if (link.clock.elapsed() >= link.sendLimit) {
            qCritical() << "Timeout for upload file";
            return false;
        }
        // First true at packet 1000. Once the camera has reported completion, `state` keeps that
        // value and no further reads are made, while the remaining packets still go out.
        if (seq % kStateReadEvery == 0 && state.state != UpgradeBlocks::kUploadComplete) {
            state = UpgradeFileUpState();
            if (!link.readState(&state)) {
                if (++errors >= kErrorLimit) {
                    qCritical() << "Too many data transmission errors";
                    return false;
                }
                continue;
            }
            if (!UpgradeBlocks::sendStateFits(state, len, *lastDone)) {
                return false;
            }
            TimeScale::sleepMs(kStateSleepMs);
            *lastDone = state.done_seq;
        }
        // Tested after the state read: a file of exactly 999 packets arrives here with seq 1000
        // and so gets one more read first. An empty file leaves at once with seq 1.
        if (offset >= len) {
            break;
        }
        buildDataPacket(packet, seq, data, offset);
        // offset and seq move only after a full write, so a failed packet is built and sent again
        // on the next pass.
        if (link.write(packet.block)) {
            offset += packet.n;
            ++seq;
            if (seq % kStateReadEvery == 0) {
                qInfo() << "send len " << offset << seq;
            }
        } else {
            qCritical() << "ZAVA_UVC_XU_CTRL_FILE_UPLOAD failed";
            ++errors;
        }
        if (errors >= kErrorLimit) {
            qCritical() << "Too many data transmission errors";
            return false;
        }
    }
    *nextSeq = seq;
    return true;
}

// Check phase: poll until the camera has every packet, resending the first one it lacked at the last read.
bool checkUpload(const UploadLink& link, const QByteArray& data, uint32_t nextSeq, uint32_t lastDone) {
    qInfo() << "send finished";
    const qint64 len = data.size();
    UploadPacket resend;
    // 999 confirmed packets put packet 1000 at 999 * 51 = 50949. lastDone does not change in this
    // phase, so one prepared packet is enough. An offset at or past the end leaves nothing to
    // resend.
    const qint64 resendOffset = qint64(lastDone) * kUploadPacketData;
    if (resendOffset < len) {
        buildDataPacket(resend, lastDone + 1, data, resendOffset);
    }
    int errors = 0;
    qint64 lastTick = 0;
    for (;;) {
        if (link.clock.elapsed() >= link.totalLimit) {
            qCritical() << "Timeout for upload file";
            return false;
        }
        TimeScale::sleepMs(kCheckPollMs);
        const qint64 now = link.clock.elapsed();
        UpgradeFileUpState state;
        if (!link.readState(&state)) {
            if (++errors >= kErrorLimit) {
                qCritical() << "Too many data transmission errors";
                return false;
            }
            continue;
        }
        if (state.state == UpgradeBlocks::kUploadComplete) {
            return true;
        }
        if (state.state != UpgradeBlocks::kUploadReceiving) {
            qCritical() << "invalid transfer state: " << state.state;
            return false;
        }
        // Resends only while the camera still stands at the done_seq known from the send phase and
        // packets beyond it were sent. Files of fewer than 999 packets get no state read while
        // sending, so lastDone is 0 and packet 1 is the candidate.
        if (state.done_seq == lastDone && lastDone + 1 != nextSeq && resendOffset < len) {
            if (now - lastTick >= link.resendGap) {
                qInfo() << "need resend seq " << lastDone + 1;
                if (!link.write(resend.block)) {
                    qCritical() << "ZAVA_UVC_XU_CTRL_FILE_UPLOAD failed";
                    if (++errors >= kErrorLimit) {
                        qCritical() << "Too many data transmission errors";
                        return false;
                    }
                    // Skips the lastTick update, so the gap has still passed at the next poll and
                    // the packet is tried again then.
                    continue;
                }
            }
        } else {
            qDebug() << state.done_seq << lastDone;
        }
        lastTick = now;
    }
}

}  // namespace

// Blocks the calling thread for the whole upload and holds the entire file in memory.
bool UvcDevice::fileUploadByUvc(const QString& localPath, const QString& targetName) {
    UploadLink link;
    link.xu = [this](bool write, uint8_t selector, uint8_t* block) {
        return xuBlock(write, selector, block);
    };
    link.clock.start();
    link.sendLimit = TimeScale::ms64(kSendPhaseLimitMs);
    link.totalLimit = TimeScale::ms64(kUploadLimitMs);
    link.resendGap = TimeScale::ms64(kResendGapMs);
    const qint64 t0 = link.clock.msecsSinceReference();
    qInfo() << "start tick: " << t0;
    // Set first, so that each early return below leaves the failure code; only the last step
    // replaces it.
    uploadResult = kResultFailed;

    QFile file(localPath);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        qCritical() << "open file failed" << localPath << file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    file.close();
    const qint64 len = data.size();
    if (len > qint64(UINT32_MAX)) {
        qCritical() << "open file failed" << localPath << "file too large";
        return false;
    }
    if (!announceUpload(link, len, localPath, targetName)) {
        return false;
    }
    TimeScale::sleepMs(kStartSleepMs);
    uint32_t nextSeq = 1;
    uint32_t lastDone = 0;
    // The check phase runs only after a finished send phase and needs both of its outputs: nextSeq
    // is one past the last packet sent, lastDone the last one confirmed.
    if (!sendUpload(link, data, &nextSeq, &lastDone) || !checkUpload(link, data, nextSeq, lastDone)) {
        return false;
    }
    qInfo() << "transfer check finished";
    const qint64 end = link.clock.msecsSinceReference();
    qInfo() << "upload" << localPath << "end tick: " << end << " duration: " << end - t0;
    uploadResult = kResultDone;
    return true;
}

}  // namespace pc
}  // namespace zava
